"""``python -m novaru [FILE.csv]``: classify planetary systems for AMD stability."""
from __future__ import annotations

import argparse
import array
import sys
from typing import List, Optional, Sequence

from novaru import samples, sefta, tellamir
from novaru.catalogue import CatalogueError, read_systems

CODE_NAMES = samples.CODE_NAMES


def format_table(rows: Sequence[Sequence[str]]) -> List[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = []
    for k, r in enumerate(rows):
        cells = [c.ljust(w) if i == 0 else c.rjust(w) if i < len(r) - 1 else c
                 for i, (c, w) in enumerate(zip(r, widths))]
        out.append("  ".join(cells).rstrip())
        if k == 0:
            out.append("  ".join("-" * w for w in widths))
    return out


def classify_samples() -> List[str]:
    rows = [("system", "planets", "code", "meaning")]
    for name, planets, star_mass in samples.SAMPLES:
        code = tellamir.AMD_stable(planets, star_mass)
        rows.append((name, str(len(planets)), str(code), CODE_NAMES[code]))
    return format_table(rows)


def sefta_line() -> str:
    k = array.array("d", (samples.planet_row(n)[1] for n in samples.INNER + samples.GIANTS))
    return ("sefta: semi-amplitudes of the eight planets, mean {:.3f} m/s, "
            "population std {:.3f} m/s".format(sefta.mean(k), sefta.std(k)))


def classify_file(path: str) -> List[str]:
    with open(path, newline="", encoding="utf-8-sig") as f:
        systems = read_systems(f)
    lines = []
    for system in systems:
        n = len(system.rows)
        planets = f"{n} planet" + ("" if n == 1 else "s")
        if system.classifiable:
            code = tellamir.AMD_stable(system.rows, system.star_mass)
            lines.append(f"{system.name}: {code} {CODE_NAMES[code]} ({planets})")
        else:
            lines.append(f"{system.name}: not classifiable: {system.problem} ({planets})")
    return lines


EPILOG = """\
Without FILE, prints a table classifying sample systems (the Solar System as
a radial-velocity observer would see it, and worked examples).

With FILE, reads a CSV file of planets, one row per planet, header required,
and prints one line per system: its name, the stability code and its meaning.
Columns, either convention:
  novaru:  system, period [d], semi_amplitude [m/s], eccentricity,
           star_mass [solar masses]; optional planet
  NASA Exoplanet Archive export: hostname, pl_orbper, pl_rvamp, pl_orbeccen,
           st_mass; optional pl_name; '#' comment lines are skipped, and
           with a default_flag column only rows flagged 1 are used.
A system with an empty value is reported as not classifiable, naming the
planet and the field. A malformed file is an error naming its line.

Codes: 0 stable, 1 collision, 2 too close, 3 resonance overlap.
Exit status: 0 on success, 2 when the file cannot be read."""


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m novaru",
        description="Classify planetary systems for stability under the angular "
                    "momentum deficit (AMD) criterion.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", nargs="?", metavar="FILE.csv", help="CSV file of planets")
    args = parser.parse_args(argv)

    if args.file is None:
        print("AMD stability of sample planetary systems (star mass 1 solar mass)")
        print()
        for line in classify_samples():
            print(line)
        print()
        print(sefta_line())
        return 0

    try:
        lines = classify_file(args.file)
    except CatalogueError as exc:
        print(f"python -m novaru: {args.file}: {exc}", file=sys.stderr)
        return 2
    except (OSError, UnicodeDecodeError) as exc:
        print(f"python -m novaru: cannot read {args.file}: {exc}", file=sys.stderr)
        return 2
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
