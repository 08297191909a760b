"""What the command line, the stability report and the chart write alike.

Code names, the label of the beta that decides a code, plain-text tables,
and the JSON-safe form of numbers: one definition of each, so that the three
outputs never disagree. Standard library only, imported at start-up by the
command line.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, cast

if TYPE_CHECKING:
    from novaru.report import StabilityReport

__all__ = ["CODE_NAMES", "beta_parts", "beta_text", "json_safe", "table"]

#: Name of each stability code.
CODE_NAMES = {0: "stable", 1: "collision", 2: "too close", 3: "resonance overlap"}


def beta_parts(report: StabilityReport) -> Optional[Tuple[str, str]]:
    """The beta that decides a report's code, as text, and what it belongs to.

    Parameters
    ----------
    report : StabilityReport
        The report.

    Returns
    -------
    (str, str) or None
        The beta to three significant digits and its source: ``"pair K"``
        for the deciding pair K, ``"star"`` for the innermost test, ``"max"``
        for a stable system (the largest beta of all); None where the
        spacing test decides (code 2) and no beta does.
    """
    source, beta = report.deciding_beta()
    if source is None:
        return None
    where = {"pair": f"pair {report.deciding_pair}", "star": "star"}.get(source, "max")
    return f"{beta:.3g}", where


def beta_text(report: StabilityReport) -> str:
    """The deciding beta with its source, ``1.3 (pair 2)``, ``5.2 (star)``,
    ``0.41 (max)``, or ``-`` when the spacing test decides.

    Parameters
    ----------
    report : StabilityReport
        The report.

    Returns
    -------
    str
    """
    parts = beta_parts(report)
    return "-" if parts is None else f"{parts[0]} ({parts[1]})"


def table(rows: Sequence[Sequence[str]], indent: str = "", name_column: bool = False) -> List[str]:
    """Lines of a plain-text table with a rule under its first row.

    Parameters
    ----------
    rows : sequence of sequences of str
        The header row, then the rows; all of one length.
    indent : str, default ""
        Written before every line.
    name_column : bool, default False
        Left-align the first column (names); otherwise it is right-aligned
        like the other columns of numbers. The last column is always
        left-aligned.

    Returns
    -------
    list of str
        The lines, without trailing blanks.
    """
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    last = len(widths) - 1
    out: List[str] = []
    for k, row in enumerate(rows):
        cells = [
            c.ljust(w) if i == last or (i == 0 and name_column) else c.rjust(w)
            for i, (c, w) in enumerate(zip(row, widths))
        ]
        out.append((indent + "  ".join(cells)).rstrip())
        if k == 0:
            out.append(indent + "  ".join("-" * w for w in widths))
    return out


def json_safe(x: Any) -> Any:
    """`x` with every non-finite float, also inside dicts, lists and tuples,
    written as the string ``"NaN"``, ``"Infinity"`` or ``"-Infinity"``.

    JSON has no NaN or infinity; ``float()`` reads each of these strings back.

    Parameters
    ----------
    x : object
        A number, string, None, or dicts, lists and tuples of them.

    Returns
    -------
    object
        `x` itself, or a copy (tuples become lists) where something changed
        form.
    """
    if isinstance(x, float) and not math.isfinite(x):
        return "NaN" if x != x else ("Infinity" if x > 0 else "-Infinity")
    # (The casts tell pyright what mypy already infers.)
    if isinstance(x, dict):
        mapping = cast(Dict[Any, Any], x)  # type: ignore[redundant-cast]
        return {k: json_safe(v) for k, v in mapping.items()}
    if isinstance(x, (list, tuple)):
        items = cast(Sequence[Any], x)
        return [json_safe(v) for v in items]
    return x
