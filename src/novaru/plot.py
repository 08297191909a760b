"""A chart of AMD stability reports: one row per system.

Each row shows a system's planets at their semi-major axes (log scale), as
circles whose area is proportional to the planet's minimum mass, and under
them a bar per test, coloured by its beta (the tested AMD over its critical
value; stable below 1):

- under the star symbol at the row's left, the innermost test (star beta:
  the AMD over Lambda of the innermost planet);
- between each pair of neighbouring planets, the pair's beta. A pair closer
  than the spacing limit (code 2 whatever its beta) is hatched instead.

The colour scale is banded on log beta and diverging at beta = 1: blues for
AMD-stable values, reds for unstable ones, with six bands on each side, of
which three on each side cover 0.3 to 3, where measurement uncertainties
decide. Neighbouring bands differ by at least 10 in CIELAB lightness, and the
two bands that meet at 1 differ in hue. A black outline marks the test that
decides the code; the code and its beta stand at the end of the row. A system
that cannot be classified keeps its row, with the reason.

The x axis is one log scale for every row, so that the distance between two
planets (their period ratio) reads the same in every row. When the planets
span more than `MAX_DECADES` decades, the widest empty stretches of the axis
(more than a decade without any planet) are cut out and marked, so that one
far planet does not squash every other row.

`plot_stability` draws onto a matplotlib Axes (for a paper figure);
`plot_reports` writes a PNG, SVG or PDF file (``python -m novaru --plot``).
Matplotlib is an optional dependency (``pip install 'novaru[plot]'``),
imported only when a chart is drawn.
"""

from __future__ import annotations

import bisect
import math
import sys
import textwrap
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
    cast,
)

from novaru._format import CODE_NAMES, beta_parts
from novaru.report import StabilityReport

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = [
    "plot_stability",
    "plot_reports",
    "earth_masses",
    "beta_colour",
    "PlotError",
    "require_matplotlib",
    "FORMATS",
    "ROWS_PER_PAGE",
    "MAX_ROWS_IMAGE",
    "MAX_DECADES",
    "BETA_BOUNDS",
    "BETA_COLOURS",
    "EARTH_MASS_IN_SOLAR_MASSES",
]

INSTALL_HINT = "pip install 'novaru[plot]'"
FORMATS = (".png", ".svg", ".pdf")
ROWS_PER_PAGE = 60
MAX_ROWS_IMAGE = 2000
DEFAULT_DPI = 300.0  # PNG; vector formats hold no pixels
# Below this the smallest text is less than a pixel high: the font renderer
# refuses it, or the rasteriser divides by zero (SIGFPE).
MIN_DPI = 20.0
MAX_PIXELS = 25e6  # a taller PNG is drawn at a lower resolution (memory)

#: Band edges of the beta colour scale; beta = 1 is the stability limit.
BETA_BOUNDS = (0.01, 0.1, 0.3, 0.5, 0.7, 1.0, 1.4, 2.0, 3.0, 10.0, 100.0)
#: One colour per band, from beta < 0.01 to beta >= 100: ColorBrewer's RdBu
#: (as matplotlib's "RdBu_r") sampled at CIELAB lightness 26, 36, ..., 76 on
#: each side, leaving out its near-white middle.
BETA_COLOURS = (
    "#0c3d73",
    "#195696",
    "#2870b1",
    "#3f8ec0",
    "#65a9cf",
    "#8dc2dc",
    "#f5aa89",
    "#e6866a",
    "#d7634f",
    "#c43b3c",
    "#a81529",
    "#7f0823",
)
NAN_COLOUR = "0.6"  # no beta (NaN or negative)
PLANET_COLOUR = "#8c8279"  # a warm grey, apart from the scale and from text
STAR_COLOUR = "#f2c12e"
TOO_CLOSE_HATCH = "////"

#: Earth mass in solar masses: GM_earth / GM_sun, IAU 2015 nominal values
#: (3.986004e14 / 1.3271244e20).
EARTH_MASS_IN_SOLAR_MASSES = 3.003489e-6

# Axis
MAX_DECADES = 4.0  # wider than this, empty stretches are cut
MIN_CUT = 1.0  # decades without a planet before a stretch may be cut
CUT_WIDTH = 0.3  # decades that a cut stretch keeps on the axis
PAD = 0.25  # decades of margin around the planets
STAR_STRIP = 0.06  # axes fraction for the star column at the left

# Rows, in row units (1 = one system); y grows downwards.
BEAD_Y = -0.12  # centre line of the planets
BAR_Y = (0.17, 0.38)  # top and bottom of the test bars
MIN_BAR = 0.025  # shortest bar, as a fraction of the x span

# Figure, inches
ROW_HEIGHT = 0.4
PLOT_WIDTH = 7.5
RIGHT = 2.0  # codes
HEADER = 1.75  # title, colour key, legend
FOOTER = 0.6  # x axis label
TOP_LABELS = 0.45  # x tick labels repeated above a tall chart
TALL = 12  # rows from which the x axis is labelled at the top too

# Markers: area in points^2 (the square of the diameter)
MAX_AREA = 16.0**2  # the heaviest planet of the chart
MIN_AREA = 1.8**2  # lighter planets are drawn at this size, in black
UNKNOWN_AREA = 5.0**2  # hollow: mass not a positive number
NAME_CHARS = 36  # name lines wrap at this width


class PlotError(Exception):
    """The chart cannot be made (matplotlib missing, too many rows, bad file
    name, nothing classifiable)."""


def require_matplotlib(files: bool = True) -> Any:
    """Import matplotlib's pyplot.

    Parameters
    ----------
    files : bool, default True
        The chart goes to a file: select the non-interactive Agg backend,
        unless pyplot is already in use (a notebook or a script keeps its
        backend). With False the backend is left alone.

    Returns
    -------
    module
        ``matplotlib.pyplot``.

    Raises
    ------
    PlotError
        Matplotlib is not installed (the message says how to install it),
        or its import fails (an unknown ``MPLBACKEND``).
    """
    try:
        import matplotlib
    except ImportError:
        raise PlotError(f"--plot needs matplotlib; install it with: {INSTALL_HINT}") from None
    except Exception as exc:  # its configuration refused (MPLBACKEND=nonsense)
        raise PlotError(f"matplotlib cannot be imported: {exc}") from None
    if files and "matplotlib.pyplot" not in sys.modules:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


# ------------------------------------------------------------------ input


class _Row(NamedTuple):
    name: str
    report: Optional[StabilityReport]
    problem: Optional[str]  # why there is no report


Systems = Union[
    StabilityReport,
    Mapping[str, Union[StabilityReport, str]],
    Sequence[Union[StabilityReport, Tuple[str, Union[StabilityReport, str]]]],
]


def _rows(given: Systems) -> List[_Row]:
    """The systems to draw as rows, refusing anything else by name."""
    systems: Any = given
    if isinstance(systems, StabilityReport):
        return [_Row("", systems, None)]
    mapping = isinstance(systems, Mapping)
    sequence = isinstance(systems, Sequence) and not isinstance(systems, (str, bytes))
    items: List[Any]
    if mapping:
        items = list(systems.items())  # pyright: ignore[reportUnknownArgumentType]
    elif sequence:
        items = list(systems)  # pyright: ignore[reportUnknownArgumentType]
    else:
        raise TypeError(
            "systems must be a StabilityReport, a sequence of reports or of "
            f"(name, report or reason) pairs, or a mapping; got {systems!r}"
        )
    rows = [_row(k, item) for k, item in enumerate(items)]
    if not rows:
        raise ValueError("systems is empty: there is nothing to draw")
    return rows


def _row(k: int, item: object) -> _Row:
    """Item `k` of the systems as a row."""
    if isinstance(item, StabilityReport):
        return _Row(f"system {k + 1}", item, None)
    if isinstance(item, tuple) and len(item) == 2:  # pyright: ignore[reportUnknownArgumentType]
        name, what = cast(Tuple[object, object], item)
        if isinstance(name, str) and isinstance(what, StabilityReport):
            return _Row(name, what, None)
        if isinstance(name, str) and isinstance(what, str):
            return _Row(name, None, what)
    raise TypeError(
        f"systems[{k}] must be a StabilityReport or a (name, report) or "
        f"(name, reason it is not classifiable) pair; got {item!r}"
    )


def _nothing_classifiable(rows: Sequence[_Row]) -> Optional[str]:
    """Why no chart is worth drawing, or None."""
    if any(r.report is not None for r in rows):
        return None
    n = len(rows)
    more = f"; and {n - 1} more" if n > 1 else ""
    return (
        f"no chart: none of the {n} system{'s' if n > 1 else ''} could be classified "
        f"({rows[0].name}: {rows[0].problem}{more})"
    )


# ------------------------------------------------------------------ values


def earth_masses(report: StabilityReport) -> List[float]:
    """Minimum masses (m sin i) of a report's planets in Earth masses.

    Parameters
    ----------
    report : StabilityReport
        A report of `novaru.stability_report`.

    Returns
    -------
    list of float
        One mass per planet, in period order: the planet's mass ratio times
        the star mass, over `EARTH_MASS_IN_SOLAR_MASSES` (NaN where those
        are not numbers).
    """
    # The one place where the chart turns mass ratios into masses.
    scale = report.star_mass / EARTH_MASS_IN_SOLAR_MASSES
    return [p.mass_ratio * scale for p in report.planets]


def beta_colour(beta: float) -> str:
    """The colour of `beta` on the chart's banded scale.

    Parameters
    ----------
    beta : float
        A pair's or the star's beta.

    Returns
    -------
    str
        One of `BETA_COLOURS` (the band that holds `beta`; 1 opens the first
        unstable band), or grey for NaN or a negative value.
    """
    if not beta >= 0.0:
        return NAN_COLOUR
    return BETA_COLOURS[bisect.bisect_right(BETA_BOUNDS, beta)]


def _label(report: StabilityReport) -> str:
    """The code and its deciding beta, at the end of a row."""
    text = f"{report.code} {CODE_NAMES[report.code]}"
    beta = beta_parts(report)
    if beta is not None:
        text += f" ({beta[1]} β {beta[0]})"
    return text


def _literal(text: str) -> str:
    """`text` as matplotlib draws it literally: a pair of "$" would start math
    mode, whose parser refuses most names (``$\\foo{$``)."""
    return text.replace("$", r"\$")


def _wrapped(name: str) -> Tuple[str, float]:
    """A name on at most three lines, never cut, and its font size."""
    width = NAME_CHARS
    lines = textwrap.wrap(name, width, break_on_hyphens=False) or [""]
    if len(lines) <= 2:
        return _literal("\n".join(lines)), 8.0
    while len(lines) > 3:
        width += 4
        lines = textwrap.wrap(name, width, break_on_hyphens=False)
    return _literal("\n".join(lines)), 6.5


def _positive(values: Sequence[float]) -> List[float]:
    return [v for v in values if math.isfinite(v) and v > 0.0]


# ------------------------------------------------------------------ axis


class _Axis:
    """The x axis: log10 of the semi-major axis, with the widest empty
    stretches cut to `CUT_WIDTH` decades when the planets span more than
    `MAX_DECADES`. Piecewise linear in log a, so that each stretch that is
    not cut keeps one scale."""

    def __init__(self, semi_major_axes: Sequence[float]) -> None:
        logs = sorted({math.log10(a) for a in _positive(semi_major_axes)}) or [-2.0, 2.0]
        self.lo, self.hi = logs[0] - PAD, logs[-1] + PAD
        gaps = sorted(
            ((b - a, a + PAD, b - PAD) for a, b in zip(logs, logs[1:]) if b - a > MIN_CUT),
            reverse=True,
        )
        span = self.hi - self.lo
        self.cuts: List[Tuple[float, float]] = []
        for _width, start, stop in gaps:
            if span <= MAX_DECADES:
                break
            self.cuts.append((start, stop))
            span -= stop - start - CUT_WIDTH
        self.cuts.sort()
        # knots of log a -> axis coordinate, far enough out to cover any double
        self._logs = [-400.0] + [x for cut in self.cuts for x in cut] + [400.0]
        self._coords = [-400.0]
        for x0, x1 in zip(self._logs, self._logs[1:]):
            cut = (x0, x1) in self.cuts
            self._coords.append(self._coords[-1] + (CUT_WIDTH if cut else x1 - x0))

    def forward(self, a: Any) -> Any:
        """Axis coordinate of semi-major axes `a` (NaN where not positive)."""
        import numpy as np

        with np.errstate(divide="ignore", invalid="ignore"):
            x = np.log10(np.where(np.asarray(a, dtype=float) > 0.0, a, np.nan))
        return np.interp(x, self._logs, self._coords)

    def inverse(self, c: Any) -> Any:
        """Semi-major axes of axis coordinates `c`."""
        import numpy as np

        return 10.0 ** np.interp(np.asarray(c, dtype=float), self._coords, self._logs)

    def coord(self, a: float) -> float:
        return float(self.forward(a))

    def limits(self) -> Tuple[float, float]:
        """x limits in AU: the planets with a margin, and room for the star
        column at the left."""
        c0, c1 = self.coord(10.0**self.lo), self.coord(10.0**self.hi)
        c0 -= (c1 - c0) * STAR_STRIP / (1.0 - STAR_STRIP)
        return float(self.inverse(c0)), float(self.inverse(c1))

    def ticks(self) -> Tuple[List[float], List[float]]:
        """Major (decades) and minor ticks in AU, none inside a cut."""

        def shown(x: float) -> bool:
            return self.lo <= x <= self.hi and not any(a < x < b for a, b in self.cuts)

        decades = range(math.floor(self.lo), math.ceil(self.hi) + 1)
        major = [10.0**d for d in decades if shown(d)]
        if len(major) < 4:  # too few decades to read the scale: label 2 and 5 too
            major = [m * 10.0**d for d in decades for m in (1, 2, 5) if shown(d + math.log10(m))]
        minor = [m * 10.0**d for d in decades for m in range(2, 10) if shown(d + math.log10(m))]
        return major, minor

    def bar(self, a0: float, a1: float) -> Tuple[float, float]:
        """Ends in AU of the bar between `a0` and `a1`, widened about its
        middle to at least `MIN_BAR` of the axis."""
        c0, c1 = self.coord(a0), self.coord(a1)
        span = self.coord(10.0**self.hi) - self.coord(10.0**self.lo)
        if c1 - c0 < MIN_BAR * span:
            mid = (c0 + c1) / 2.0
            c0, c1 = mid - MIN_BAR * span / 2.0, mid + MIN_BAR * span / 2.0
        return float(self.inverse(c0)), float(self.inverse(c1))


def _tick_label(a: float) -> str:
    if 1e-3 <= a < 1e5:
        return f"{a:g}"
    mantissa, exponent = f"{a:.0e}".split("e")
    power = f"10^{{{int(exponent)}}}"
    return f"${power}$" if mantissa == "1" else rf"${mantissa}\times{power}$"


def _set_up_axis(ax: Any, axis: _Axis, rows: int) -> None:
    ax.set_xscale("function", functions=(axis.forward, axis.inverse))
    ax.set_xlim(*axis.limits())
    major, minor = axis.ticks()
    ax.set_xticks(major)
    ax.set_xticklabels([_tick_label(a) for a in major])
    ax.set_xticks(minor, minor=True)
    ax.set_ylim(rows - 0.5, -0.5)
    ax.set_xlabel("semi-major axis [AU]")
    if rows >= TALL:  # labels at the top as well
        ax.tick_params(axis="x", which="both", top=True, labeltop=True)
        ax.annotate(
            "semi-major axis [AU]",
            xy=(0.5, 1.0),
            xycoords="axes fraction",
            xytext=(0, 16),
            textcoords="offset points",
            ha="center",
            va="bottom",
        )
    ax.grid(axis="x", which="major", color="0.9", zorder=0)
    ax.plot(  # the star column's edge
        [STAR_STRIP, STAR_STRIP],
        [0.0, 1.0],
        transform=ax.transAxes,
        color="0.5",
        linewidth=0.6,
        linestyle=":",
        zorder=1,
    )
    for start, stop in axis.cuts:
        a0, a1 = 10.0**start, 10.0**stop
        ax.axvspan(a0, a1, facecolor="0.93", edgecolor="none", zorder=0)
        for a in (a0, a1):  # break marks on both spines
            for y in (0.0, 1.0):
                ax.annotate(
                    "/",
                    xy=(a, y),
                    xycoords=("data", "axes fraction"),
                    ha="center",
                    va="center",
                    fontsize=11,
                    annotation_clip=False,
                )


# ------------------------------------------------------------------ rows


class _Bar(NamedTuple):
    x0: float
    x1: float
    y: int
    beta: float
    too_close: bool
    deciding: bool


def _bars(report: StabilityReport, y: int, axis: _Axis) -> Iterator[_Bar]:
    """The pair bars of one row (AU), innermost first."""
    planets = report.planets
    for k, (pair, inner, outer) in enumerate(zip(report.pairs, planets, planets[1:])):
        a0, a1 = inner.semi_major_axis, outer.semi_major_axis
        if len(_positive([a0, a1])) < 2:
            continue
        x0, x1 = axis.bar(a0, a1)
        yield _Bar(x0, x1, y, pair.beta, pair.too_close, k == report.deciding_pair)


def _star_bar(report: StabilityReport, y: int) -> _Bar:
    """The innermost test's bar, in axes fraction across the star column."""
    decides = report.code != 0 and report.deciding_pair is None
    return _Bar(0.15 * STAR_STRIP, 0.85 * STAR_STRIP, y, report.star_beta, False, decides)


def _draw_bars(ax: Any, bars: Sequence[_Bar], transform: Any) -> None:
    """Bars coloured by beta; too close ones hatched; deciding ones outlined."""
    from matplotlib.collections import PolyCollection

    def box(b: _Bar) -> List[Tuple[float, float]]:
        top, bottom = b.y + BAR_Y[0], b.y + BAR_Y[1]
        return [(b.x0, top), (b.x1, top), (b.x1, bottom), (b.x0, bottom)]

    plain = [b for b in bars if not b.too_close]
    close = [b for b in bars if b.too_close]
    deciding = [b for b in bars if b.deciding]
    styles: Tuple[Tuple[List[_Bar], Dict[str, Any]], ...] = (
        (plain, {"facecolors": [beta_colour(b.beta) for b in plain], "edgecolors": "white"}),
        (close, {"facecolors": "white", "edgecolors": "0.15", "hatch": TOO_CLOSE_HATCH}),
        (deciding, {"facecolors": "none", "edgecolors": "black", "linewidths": 1.8}),
    )
    for group, style in styles:
        if group:
            style.setdefault("linewidths", 0.6)
            ax.add_collection(
                PolyCollection([box(b) for b in group], transform=transform, zorder=2, **style),
                autolim=False,
            )


class _Masses:
    """Marker areas: proportional to the minimum mass, the heaviest planet of
    the chart at `MAX_AREA`; lighter than `MIN_AREA` drawn at that size."""

    def __init__(self, rows: Sequence[_Row]) -> None:
        masses = _positive([m for r in rows if r.report for m in earth_masses(r.report)])
        self.top = max(masses) if masses else 1.0
        self.per_earth = MAX_AREA / self.top
        self.floor = MIN_AREA / self.per_earth  # Earth masses at the smallest marker
        self.unknown = any(
            len(_positive(earth_masses(r.report))) < len(r.report.planets) for r in rows if r.report
        )

    def area(self, mass: float) -> float:
        return mass * self.per_earth

    def key(self) -> List[float]:
        """Up to three round masses for the size key, heaviest first."""
        top = 10.0 ** math.floor(math.log10(self.top))
        if 3.0 * top <= self.top:
            top *= 3.0
        out = [top]
        while len(out) < 3 and out[-1] / 10.0 >= self.floor:
            out.append(out[-1] / 10.0)
        return out


def _draw_planets(ax: Any, report: StabilityReport, y: int, masses: _Masses) -> None:
    """The planets of one row: to scale (grey), too light to show (black
    dots), mass unknown (hollow)."""
    xs = [p.semi_major_axis for p in report.planets]
    groups: Dict[str, Tuple[List[float], List[float]]] = {
        "scale": ([], []),
        "floor": ([], []),
        "unknown": ([], []),
    }
    for x, m in zip(xs, earth_masses(report)):
        if not (math.isfinite(x) and x > 0.0):
            continue
        kind = "unknown" if not (math.isfinite(m) and m > 0) else "scale"
        if kind == "scale" and masses.area(m) < MIN_AREA:
            kind = "floor"
        area = {"scale": masses.area(m), "floor": MIN_AREA, "unknown": UNKNOWN_AREA}[kind]
        groups[kind][0].append(x)
        groups[kind][1].append(area)
    for kind, (gx, areas) in groups.items():
        if gx:
            ax.scatter(gx, [y + BEAD_Y] * len(gx), s=areas, zorder=3, **_PLANET_STYLE[kind])
    ax.scatter(
        [STAR_STRIP / 2.0],
        [y + BEAD_Y],
        s=9.0**2,
        marker="*",
        transform=ax.get_yaxis_transform(),
        **_STAR_STYLE,
    )


_PLANET_STYLE: Dict[str, Dict[str, Any]] = {
    "scale": {"facecolors": PLANET_COLOUR, "edgecolors": "black", "linewidths": 0.5, "alpha": 0.85},
    "floor": {"facecolors": "black", "edgecolors": "none"},
    "unknown": {"facecolors": "white", "edgecolors": "black", "linewidths": 0.7},
}
_STAR_STYLE: Dict[str, Any] = {
    "facecolors": STAR_COLOUR,
    "edgecolors": "black",
    "linewidths": 0.5,
    "zorder": 3,
}


def _draw_row(ax: Any, row: _Row, y: int, axis: _Axis, masses: _Masses) -> List[_Bar]:
    """One system: planets, the code at the right; returns its pair bars (the
    star bar included, in axes fraction) for drawing in one go."""
    if row.report is None:
        ax.text(
            0.5,
            y,
            _literal(f"not classifiable: {row.problem}"),
            transform=ax.get_yaxis_transform(),
            ha="center",
            va="center",
            fontsize=7.5,
            style="italic",
            color="0.3",
            clip_on=True,
        )
        _code_text(ax, y, "not classifiable", "0.3")
        return []
    _draw_planets(ax, row.report, y, masses)
    _code_text(ax, y, _literal(_label(row.report)), "firebrick" if row.report.code else "black")
    return list(_bars(row.report, y, axis))


def _code_text(ax: Any, y: int, text: str, colour: str) -> None:
    ax.annotate(
        text,
        xy=(1.01, y),
        xycoords=("axes fraction", "data"),
        va="center",
        fontsize=8,
        color=colour,
        annotation_clip=False,
    )


# ------------------------------------------------------------------ keys


def _colour_key(fig: Any, ax: Any, cax: Any) -> None:
    """The banded beta scale with the limit at 1, above the chart."""
    from matplotlib import cm, colors

    cmap = colors.ListedColormap(BETA_COLOURS[1:-1]).with_extremes(
        under=BETA_COLOURS[0], over=BETA_COLOURS[-1]
    )
    mappable = cm.ScalarMappable(
        norm=colors.BoundaryNorm(BETA_BOUNDS, len(BETA_COLOURS) - 2), cmap=cmap
    )
    where: Dict[str, Any] = (
        {"cax": cax} if cax is not None else {"ax": ax, "location": "top", "fraction": 0.04}
    )
    bar = fig.colorbar(
        mappable,
        orientation="horizontal",
        extend="both",
        spacing="uniform",
        ticks=list(BETA_BOUNDS),
        **where,
    )
    bar.ax.set_xticklabels([f"{b:g}" for b in BETA_BOUNDS], fontsize=7)
    bar.ax.xaxis.set_ticks_position("bottom")
    bar.ax.axvline(1.0, color="black", linewidth=2.5)
    for x, ha, text in (
        (0.0, "left", "← AMD-stable (β < 1)"),
        (1.0, "right", "unstable (β ≥ 1) →"),
    ):
        bar.ax.text(x, 1.3, text, transform=bar.ax.transAxes, ha=ha, va="bottom", fontsize=8)
    bar.ax.text(
        1.06,
        0.5,
        "β: the tested AMD over\nits critical value",
        transform=bar.ax.transAxes,
        ha="left",
        va="center",
        fontsize=8,
    )


def _legend(ax: Any, masses: _Masses, axis: _Axis, anchor: Any) -> None:
    """The size key (Earth masses) and what the symbols mean."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    def dot(area: float, kind: str, label: str) -> Line2D:
        style = _PLANET_STYLE[kind]
        return Line2D(
            [],
            [],
            linestyle="",
            marker="o",
            markersize=math.sqrt(area),
            markerfacecolor=style["facecolors"],
            markeredgecolor=style["edgecolors"],
            markeredgewidth=style.get("linewidths", 0.0),
            alpha=style.get("alpha"),
            label=label,
        )

    handles: List[Any] = [dot(masses.area(m), "scale", f"{m:g} M⊕") for m in masses.key()]
    handles.append(dot(MIN_AREA, "floor", f"< {masses.floor:.2g} M⊕ (not to scale)"))
    if masses.unknown:
        handles.append(dot(UNKNOWN_AREA, "unknown", "mass unknown"))
    handles += [
        Line2D(
            [],
            [],
            linestyle="",
            marker="*",
            markersize=9.0,
            markerfacecolor=_STAR_STYLE["facecolors"],
            markeredgecolor="black",
            markeredgewidth=0.5,
            label="star; bar under it: star β\n(innermost planet vs the star)",
        ),
        Patch(
            facecolor="white", edgecolor="0.15", hatch=TOO_CLOSE_HATCH, label="too close (code 2)"
        ),
        Patch(facecolor=NAN_COLOUR, label="β undefined (NaN)"),
        Patch(facecolor="none", edgecolor="black", linewidth=1.8, label="test that decides"),
    ]
    if axis.cuts:
        handles.append(Patch(facecolor="0.93", label="axis cut (no planet)"))
    ax.legend(
        handles=handles,
        title="marker area ∝ minimum mass (m sin i)",
        title_fontsize=8,
        fontsize=7.5,
        ncol=4,
        loc="upper left",
        frameon=False,
        **anchor,
    )


# ------------------------------------------------------------------ public


def plot_stability(
    systems: Systems,
    ax: Optional[Axes] = None,
    *,
    title: Optional[str] = None,
    keys: bool = True,
) -> Tuple[Figure, Axes]:
    """Draw AMD stability reports, one row per system, onto a matplotlib Axes.

    Each row shows the planets at their semi-major axes (log scale) with the
    marker area proportional to the minimum mass, a bar per test coloured by
    its beta (the innermost test under the star symbol at the left, each pair
    between its planets; too close pairs hatched), the test that decides the
    code outlined, and the code at the right.

    Parameters
    ----------
    systems : StabilityReport, sequence or mapping
        One report; a sequence of reports (named ``system 1``, ...) or of
        ``(name, item)`` pairs; or a mapping from names to items. An item is a
        `StabilityReport`, or a str saying why the system could not be
        classified (drawn as a row with that reason).
    ax : matplotlib.axes.Axes, optional
        Where to draw. Without it a figure sized for the rows is made. With
        it the colour scale takes space above `ax` and the legend goes below
        it (see `keys`).
    title : str, optional
        Title over the chart.
    keys : bool, default True
        Draw the colour scale and the legend (size key in Earth masses).

    Returns
    -------
    fig : matplotlib.figure.Figure
        The figure that holds `ax`.
    ax : matplotlib.axes.Axes
        The Axes drawn on: x is the semi-major axis in AU, row k sits at
        y = k (top to bottom).

    Raises
    ------
    PlotError
        Matplotlib is not installed.
    TypeError
        `systems` or one of its items is not one of the forms above.
    ValueError
        `systems` is empty, or none of its systems is classified.

    Notes
    -----
    For a PDF that journals accept (TrueType fonts, not Type 3), set
    ``matplotlib.rcParams["pdf.fonttype"] = 42`` before saving;
    `plot_reports` does so itself.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import matplotlib.pyplot as plt
    >>> from novaru import stability_report
    >>> from novaru.plot import plot_stability
    >>> inner = stability_report([[10.0, 3.0, 0.0, 0.05], [25.0, 2.0, 0.0, 0.1]], 0.9)
    >>> fig, axes = plt.subplots(2, 1, figsize=(8, 6))
    >>> fig, ax = plot_stability({"HD 1": inner, "HD 2": "no eccentricity"}, ax=axes[0])
    >>> [t.get_text() for t in ax.get_yticklabels()]
    ['HD 1', 'HD 2']
    >>> fig.savefig("figure.pdf")  # doctest: +SKIP
    """
    rows = _rows(systems)
    why = _nothing_classifiable(rows)
    if why is not None:
        raise ValueError(f"systems: {why}")
    plt = require_matplotlib(files=False)
    fig: Any
    target: Any = ax
    cax = None
    if target is None:
        fig, target, cax = _figure(plt, rows, title)
    else:
        fig = target.get_figure()
        if title:
            target.set_title(_literal(title), loc="left", fontweight="bold", fontsize=10)
    _draw(fig, target, cax, rows, _Masses(rows), keys)
    return fig, target


def _draw(fig: Any, ax: Any, cax: Any, rows: Sequence[_Row], masses: _Masses, keys: bool) -> None:
    """Rows, axis and keys onto `ax` (keys in `cax` and the figure's header
    when the figure is ours)."""
    axis = _Axis([p.semi_major_axis for r in rows if r.report for p in r.report.planets])
    _set_up_axis(ax, axis, len(rows))
    bars: List[_Bar] = []
    star_bars: List[_Bar] = []
    for y, row in enumerate(rows):
        bars += _draw_row(ax, row, y, axis, masses)
        if row.report is not None:
            star_bars.append(_star_bar(row.report, y))
    _draw_bars(ax, bars, ax.transData)
    _draw_bars(ax, star_bars, ax.get_yaxis_transform())
    names = [_wrapped(r.name) for r in rows]
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([text for text, _ in names])
    for label, (_, size) in zip(ax.get_yticklabels(), names):
        label.set_fontsize(size)
    if not keys:
        return
    _colour_key(fig, ax, cax)
    if cax is None:
        from matplotlib.transforms import ScaledTranslation

        below = ax.transAxes + ScaledTranslation(0.0, -0.45, fig.dpi_scale_trans)
        _legend(ax, masses, axis, {"bbox_to_anchor": (0.0, 0.0), "bbox_transform": below})
    else:
        _legend(ax, masses, axis, _header_anchor(fig, cax))


def _header_anchor(fig: Any, cax: Any) -> Dict[str, Any]:
    """The legend's place in our own figure: under the colour scale."""
    from matplotlib.transforms import ScaledTranslation

    under = cax.transAxes + ScaledTranslation(-0.1, -0.3, fig.dpi_scale_trans)
    return {"bbox_to_anchor": (0.0, 0.0), "bbox_transform": under}


def _figure(plt: Any, rows: Sequence[_Row], title: Optional[str]) -> Tuple[Any, Any, Any]:
    """A figure sized for `rows`: names at the left, codes at the right, the
    title and keys in a header; returns it, the chart's Axes and the colour
    scale's Axes."""
    widest = max(
        len(line) * size
        for text, size in map(_wrapped, (r.name for r in rows))
        for line in text.split("\n")
    )
    left = 0.3 + widest * 0.55 / 72.0  # average glyph width of DejaVu Sans ~0.55 em
    top = HEADER + (TOP_LABELS if len(rows) >= TALL else 0.0)
    body = ROW_HEIGHT * len(rows)
    width, height = left + PLOT_WIDTH + RIGHT, top + body + FOOTER
    fig = plt.figure(figsize=(width, height))
    ax = fig.add_axes((left / width, FOOTER / height, PLOT_WIDTH / width, body / height))
    cax = fig.add_axes(
        (left / width, (height - 0.7) / height, 0.62 * PLOT_WIDTH / width, 0.13 / height)
    )
    fig.text(
        left / width,
        (height - 0.12) / height,
        _literal(title or "AMD stability"),
        fontsize=10,
        va="top",
        weight="bold",
    )
    return fig, ax, cax


# ------------------------------------------------------------------ files


def _pages(n: int, suffix: str) -> List[Tuple[int, int]]:
    if suffix == ".pdf":
        return [(i, min(i + ROWS_PER_PAGE, n)) for i in range(0, n, ROWS_PER_PAGE)]
    if n > MAX_ROWS_IMAGE:
        raise PlotError(
            f"{n} systems are too many for one {suffix[1:].upper()} image "
            f"(at most {MAX_ROWS_IMAGE}); write a .pdf, which has pages"
        )
    return [(0, n)]


# Saved files: TrueType fonts in PDF and PostScript (journals refuse Type 3),
# and the same bytes for the same chart (no dates, fixed SVG ids).
_SAVE_RC: Any = {"pdf.fonttype": 42, "ps.fonttype": 42, "svg.hashsalt": "novaru"}
_METADATA = {
    ".png": {"Software": None},
    ".svg": {"Date": None},
    ".pdf": {"CreationDate": None},
}


def plot_reports(
    systems: Sequence[Tuple[str, Union[StabilityReport, str]]],
    path: str,
    title: Optional[str] = None,
    dpi: Optional[float] = None,
) -> int:
    """Draw one row per system and write the chart to `path`.

    Parameters
    ----------
    systems : sequence of (str, StabilityReport or str)
        Name and report of each system, top to bottom; a str in place of a
        report says why the system could not be classified (its row says so).
    path : str
        File to write; its suffix picks the format: ``.png``, ``.svg`` or
        ``.pdf`` (one page per `ROWS_PER_PAGE` systems, TrueType fonts).
    title : str, optional
        Title over the chart.
    dpi : float, optional
        Resolution of a PNG (default 300, at least `MIN_DPI`). A PNG that
        would exceed 25 million pixels is drawn at the resolution that fits.

    Returns
    -------
    int
        Number of pages written (1 for PNG and SVG).

    Raises
    ------
    PlotError
        Matplotlib is missing, the suffix is not one of `FORMATS`, a PNG or
        SVG would hold more than `MAX_ROWS_IMAGE` systems, or no system is
        classified (the chart would show nothing).
    ValueError
        `dpi` is not a number from `MIN_DPI` (20) up.
    OSError
        The file cannot be written.
    """
    suffix = "." + path.rsplit(".", 1)[-1].lower() if "." in path else ""
    if suffix not in FORMATS:
        raise PlotError(
            f"cannot tell the chart format from {path!r}: name a .png, .svg or .pdf file"
        )
    if dpi is not None and not (isinstance(dpi, (int, float)) and MIN_DPI <= dpi < math.inf):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise ValueError(f"dpi must be a number from {MIN_DPI:g} up; got {dpi!r}")
    rows = _rows(list(systems))
    why = _nothing_classifiable(rows)
    if why is not None:
        raise PlotError(why)
    pages = _pages(len(rows), suffix)
    plt = require_matplotlib()
    matplotlib: Any = __import__("matplotlib")

    masses = _Masses(rows)  # one size scale for every page
    with matplotlib.rc_context(_SAVE_RC):
        if suffix == ".pdf":
            from matplotlib.backends.backend_pdf import PdfPages

            pdf: Any
            with PdfPages(path, metadata=_METADATA[".pdf"]) as pdf:
                for first, stop in pages:
                    heading = title or "AMD stability"
                    if len(pages) > 1:
                        heading += f" (systems {first + 1} to {stop} of {len(rows)})"
                    fig = _page(plt, rows[first:stop], heading, masses)
                    pdf.savefig(fig)
                    plt.close(fig)
            return len(pages)
        fig = _page(plt, rows, title, masses)
        try:
            fig.savefig(path, dpi=_png_dpi(fig, dpi), metadata=_METADATA[suffix])
        finally:
            plt.close(fig)
    return 1


def _page(plt: Any, rows: Sequence[_Row], title: Optional[str], masses: _Masses) -> Any:
    fig, ax, cax = _figure(plt, rows, title)
    _draw(fig, ax, cax, rows, masses, True)
    return fig


def _png_dpi(fig: Any, dpi: Optional[float]) -> float:
    width, height = fig.get_size_inches()
    wanted = DEFAULT_DPI if dpi is None else float(dpi)
    return min(wanted, math.sqrt(MAX_PIXELS / (width * height)))
