"""``python -m novaru``: classify sample planetary systems for AMD stability."""
from __future__ import annotations

import sys
from typing import List, Optional, Sequence

from novaru import samples, sefta, tellamir


def format_table(rows: Sequence[Sequence[str]]) -> List[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = []
    for k, r in enumerate(rows):
        out.append("  ".join(c.ljust(w) if i == 0 else c.rjust(w) if i < len(r) - 1 else c
                             for i, (c, w) in enumerate(zip(r, widths))).rstrip())
        if k == 0:
            out.append("  ".join("-" * w for w in widths))
    return out


def classify_samples() -> List[str]:
    rows = [("system", "planets", "code", "meaning")]
    for name, planets, star_mass in samples.SAMPLES:
        code = tellamir.AMD_stable(planets, star_mass)
        rows.append((name, str(len(planets)), str(code), samples.CODE_NAMES[code]))
    return format_table(rows)


def sefta_line() -> str:
    import array

    k = array.array("d", (samples.planet_row(n)[1] for n in samples.INNER + samples.GIANTS))
    return ("sefta: semi-amplitudes of the eight planets, mean {:.3f} m/s, "
            "population std {:.3f} m/s".format(sefta.mean(k), sefta.std(k)))


def main(argv: Optional[Sequence[str]] = None) -> int:
    print("AMD stability of sample planetary systems (star mass 1 solar mass)")
    print()
    for line in classify_samples():
        print(line)
    print()
    print(sefta_line())
    return 0


if __name__ == "__main__":
    sys.exit(main())
