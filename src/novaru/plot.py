"""A chart of AMD stability reports: one row per system.

Each row shows the planets of one system at their semi-major axes (log
scale), with marker areas growing with the planet's mass ratio, and the gap
of each pair of neighbouring planets coloured by its beta (relative AMD
over the critical value compared) on a diverging logarithmic colour scale
centred at beta = 1: blue is AMD-stable, red is not, grey is NaN. A dashed
gap marks a pair closer than the spacing limit (code 2 whatever beta is).
The code stands at the end of each row.

Matplotlib is an optional dependency (``pip install 'novaru[plot]'``); it
is imported only when a chart is drawn, with the non-interactive Agg
backend.

Figure size: the figure grows by a fixed height per row, so one system and
300 systems are equally legible. A PDF is split into pages of at most
`ROWS_PER_PAGE` systems; PNG and SVG make one tall image and accept at most
`MAX_ROWS_IMAGE` systems (use a PDF for more).
"""

from __future__ import annotations

import math
from typing import Any, List, Optional, Sequence, Tuple

from novaru._format import CODE_NAMES, beta_parts
from novaru.report import StabilityReport

__all__ = [
    "plot_reports",
    "PlotError",
    "require_matplotlib",
    "FORMATS",
    "ROWS_PER_PAGE",
    "MAX_ROWS_IMAGE",
]

INSTALL_HINT = "pip install 'novaru[plot]'"
FORMATS = (".png", ".svg", ".pdf")
ROWS_PER_PAGE = 60
MAX_ROWS_IMAGE = 2000

ROW_HEIGHT = 0.3  # inches per system
TOP = 1.35  # title and colour bar, inches
BOTTOM = 0.65  # axis label, inches
RIGHT = 2.3  # code labels, inches
WIDTH = 10.0  # inches
BETA_RANGE = (1e-4, 1e4)  # colour scale, centred at 1 in log space
AREA = (6.0, 160.0)  # marker area, points^2, for the smallest and largest mass


class PlotError(Exception):
    """The chart cannot be made (matplotlib missing, too many rows, bad file name)."""


def require_matplotlib() -> Any:
    """Import matplotlib with the Agg backend.

    Returns
    -------
    module
        ``matplotlib.pyplot``.

    Raises
    ------
    PlotError
        Matplotlib is not installed; the message says how to install it.
    """
    try:
        import matplotlib
    except ImportError:
        raise PlotError(f"--plot needs matplotlib; install it with: {INSTALL_HINT}") from None
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    return plt


def _label(code: int, report: StabilityReport) -> str:
    text = f"{code} {CODE_NAMES[code]}"
    beta = beta_parts(report)
    if beta is not None:
        text += f" ({beta[1]} β {beta[0]})"
    return text


def _pages(n: int, suffix: str) -> List[Tuple[int, int]]:
    if suffix == ".pdf":
        return [(i, min(i + ROWS_PER_PAGE, n)) for i in range(0, n, ROWS_PER_PAGE)] or [(0, 0)]
    if n > MAX_ROWS_IMAGE:
        raise PlotError(
            f"{n} systems are too many for one {suffix[1:].upper()} image "
            f"(at most {MAX_ROWS_IMAGE}); write a .pdf, which has pages"
        )
    return [(0, n)]


def _literal(text: str) -> str:
    """`text` as matplotlib draws it literally: a pair of "$" would start math
    mode, whose parser refuses most names (``$\\foo{$``)."""
    return text.replace("$", r"\$")


def _finite_positive(values: Sequence[float]) -> List[float]:
    return [v for v in values if math.isfinite(v) and v > 0.0]


def plot_reports(
    systems: Sequence[Tuple[str, StabilityReport]], path: str, title: Optional[str] = None
) -> int:
    """Draw one row per system and write the chart to `path`.

    Parameters
    ----------
    systems : sequence of (str, StabilityReport)
        Name and report of each system, drawn top to bottom.
    path : str
        File to write; its suffix picks the format: ``.png``, ``.svg`` or
        ``.pdf`` (one page per `ROWS_PER_PAGE` systems).
    title : str, optional
        Title over the chart.

    Returns
    -------
    int
        Number of pages written (1 for PNG and SVG).

    Raises
    ------
    PlotError
        Matplotlib is missing, the suffix is not one of `FORMATS`, or a PNG
        or SVG would hold more than `MAX_ROWS_IMAGE` systems.
    OSError
        The file cannot be written.
    """
    suffix = "." + path.rsplit(".", 1)[-1].lower() if "." in path else ""
    if suffix not in FORMATS:
        raise PlotError(
            f"cannot tell the chart format from {path!r}: name a .png, .svg or .pdf file"
        )
    plt = require_matplotlib()
    from matplotlib import colors
    from matplotlib.collections import LineCollection

    pages = _pages(len(systems), suffix)
    axes_all = _finite_positive([p.semi_major_axis for _, r in systems for p in r.planets])
    lo, hi = (min(axes_all), max(axes_all)) if axes_all else (0.01, 100.0)
    x_range = (lo / 2.0, hi * 2.0)
    masses = _finite_positive([p.mass_ratio for _, r in systems for p in r.planets])
    m_max = max(masses) if masses else 1.0

    cmap = plt.get_cmap("RdBu_r").with_extremes(bad="0.6")  # grey: NaN beta
    norm = colors.LogNorm(*BETA_RANGE)
    name_chars = min(40, max([len(n) for n, _ in systems] + [8]))
    left = 0.35 + 0.075 * name_chars

    def draw(first: int, stop: int) -> Any:
        rows = max(stop - first, 1)
        height = TOP + BOTTOM + ROW_HEIGHT * rows
        fig = plt.figure(figsize=(WIDTH + left, height))
        ax = fig.add_axes(
            (
                left / (WIDTH + left),
                BOTTOM / height,
                (WIDTH - RIGHT) / (WIDTH + left),
                ROW_HEIGHT * rows / height,
            )
        )
        segments, values, close = [], [], []
        for y, (_name, report) in enumerate(systems[first:stop]):
            planets = report.planets
            for pair, inner, outer in zip(report.pairs, planets, planets[1:]):
                a0, a1 = inner.semi_major_axis, outer.semi_major_axis
                if not (_finite_positive([a0, a1]) == [a0, a1]):
                    continue
                segments.append([(a0, y), (a1, y)])
                beta = pair.beta
                values.append(
                    min(max(beta, BETA_RANGE[0]), BETA_RANGE[1])
                    if not math.isnan(beta)
                    else math.nan
                )
                if pair.too_close:
                    close.append([(a0, y), (a1, y)])
            xs = [p.semi_major_axis for p in planets]
            sizes = [
                AREA[0] + (AREA[1] - AREA[0]) * min(p.mass_ratio / m_max, 1.0)
                if math.isfinite(p.mass_ratio) and p.mass_ratio > 0.0
                else AREA[0]
                for p in planets
            ]
            solid = [math.isfinite(p.mass_ratio) and p.mass_ratio > 0.0 for p in planets]
            keep = [i for i, x in enumerate(xs) if math.isfinite(x) and x > 0.0]
            for filled in (True, False):
                idx = [i for i in keep if solid[i] == filled]
                if idx:
                    ax.scatter(
                        [xs[i] for i in idx],
                        [y] * len(idx),
                        s=[sizes[i] for i in idx],
                        zorder=3,
                        linewidths=0.6,
                        edgecolors="black",
                        facecolors="0.25" if filled else "white",
                    )
            ax.annotate(
                _label(report.code, report),
                xy=(1.01, y),
                xycoords=("axes fraction", "data"),
                va="center",
                fontsize=8,
                color="firebrick" if report.code else "black",
                annotation_clip=False,
            )
        lines = LineCollection(segments, cmap=cmap, norm=norm, linewidths=5, zorder=2)
        import numpy as np

        lines.set_array(np.ma.masked_invalid(np.array(values, dtype=float)))
        ax.add_collection(lines)
        # too close: a dashed black line over the gap
        ax.add_collection(
            LineCollection(
                close, colors="black", linewidths=1.2, linestyles=(0, (3, 2)), zorder=2.5
            )
        )
        ax.set_xscale("log")
        ax.set_xlim(*x_range)
        ax.set_ylim(rows - 0.5, -0.5)
        ax.set_yticks(range(stop - first))
        ax.set_yticklabels(
            [_literal(n if len(n) <= 40 else n[:39] + "…") for n, _ in systems[first:stop]],
            fontsize=8,
        )
        ax.set_xlabel("semi-major axis [AU]")
        ax.grid(axis="x", which="major", color="0.9", zorder=0)
        cax = fig.add_axes(
            (
                left / (WIDTH + left),
                (height - 1.0) / height,
                (WIDTH - RIGHT) / (WIDTH + left),
                0.14 / height,
            )
        )
        bar = fig.colorbar(lines, cax=cax, orientation="horizontal", extend="both")
        bar.ax.xaxis.set_ticks_position("top")
        bar.ax.xaxis.set_label_position("top")
        bar.set_label(
            "β = relative AMD / critical AMD of each pair (β < 1: AMD-stable; "
            "dashed: too closely spaced; grey: NaN); marker area ∝ planet mass",
            fontsize=8,
        )
        bar.ax.tick_params(labelsize=7)
        heading = title or "AMD stability"
        if len(pages) > 1:
            heading += f" (systems {first + 1} to {stop} of {len(systems)})"
        fig.text(
            left / (WIDTH + left),
            (height - 0.1) / height,
            _literal(heading),
            fontsize=10,
            va="top",
            weight="bold",
        )
        return fig

    if suffix == ".pdf":
        from matplotlib.backends.backend_pdf import PdfPages

        with PdfPages(path) as pdf:
            for first, stop in pages:
                fig = draw(first, stop)
                pdf.savefig(fig)
                plt.close(fig)
    else:
        fig = draw(*pages[0])
        try:
            fig.savefig(
                path,
                dpi=100 if suffix == ".png" else None,
                metadata={"Software": None} if suffix == ".png" else None,
            )
        finally:
            plt.close(fig)
    return len(pages)
