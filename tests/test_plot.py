"""The chart: what a reader sees must be what the reports say."""

from __future__ import annotations

import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

from child import run_python
from novaru import examples, stability_report
from novaru.__main__ import main

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.image as mimage  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from novaru import plot  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
HEADER = "system,planet,period,semi_amplitude,eccentricity,star_mass\n"

# Planet rows and star mass of the systems the tests draw. Reports are made
# inside each test: one kept at module level would outlive the native module.
SYSTEMS = {
    "stable": ([[10.0, 3.0, 0.0, 0.02], [40.0, 3.0, 0.0, 0.03]], 1.0),
    "too close": ([[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]], 1.0),
    "star fails": ([[10.0, 1.0, 0.0, 0.0], [1000.0, 100.0, 0.0, 0.9]], 1.0),
    "pair fails": ([[5.0, 12.0, 0.0, 0.05], [12.0, 8.0, 0.0, 0.1], [40, 30, 0, 0.3]], 1.0),
}


def report(name):
    return stability_report(*SYSTEMS[name])


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def _lab(colour):
    """CIELAB (D65) of a matplotlib colour."""
    rgb = np.array(mcolors.to_rgb(colour))
    lin = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    m = np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]])
    xyz = m @ lin / np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > 216 / 24389, np.cbrt(xyz), (24389 / 27 * xyz + 16) / 116)
    return np.array([116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])])


def _draw(systems, **kw):
    return plot.plot_stability(systems, **kw)


def _bar_groups(ax):
    """The bar collections: (filled by beta, hatched too close, outlines)."""
    polys = [c for c in ax.collections if type(c).__name__ == "PolyCollection"]
    hatched = [c for c in polys if c.get_hatch()]
    outlined = [c for c in polys if not c.get_hatch() and np.all(c.get_facecolor()[:, 3] == 0)]
    filled = [c for c in polys if c not in hatched and c not in outlined]
    return filled, hatched, outlined


def _boxes(collection):
    return [p.vertices[:4] for p in collection.get_paths()]


# ------------------------------------------------------------ colour scale


def test_colour_bands_are_visible_steps_with_the_limit_at_one():
    labs = [_lab(c) for c in plot.BETA_COLOURS]
    lightness = [lab[0] for lab in labs]
    half = len(labs) // 2
    # lighter towards 1 on both sides, never near-white against the page
    assert lightness[:half] == sorted(lightness[:half])
    assert lightness[half:] == sorted(lightness[half:], reverse=True)
    assert max(lightness) < 80
    steps = [float(np.linalg.norm(a - b)) for a, b in zip(labs, labs[1:])]
    assert min(steps) >= 10  # each band visibly apart from its neighbour
    assert steps[half - 1] >= 40  # and the two that meet at 1 far apart
    assert all(lab[2] < 0 for lab in labs[:half]) and all(lab[1] > 0 for lab in labs[half:])


@pytest.mark.parametrize(
    "beta, band",
    [
        (0.0, 0),
        (0.299, 2),
        (0.3, 3),
        (0.93, 5),
        (0.999999, 5),
        (1.0, 6),  # 1 opens the unstable side
        (2.43, 8),
        (2.999, 8),
        (3.0, 9),
        (1e300, 11),
        (math.inf, 11),
    ],
)
def test_beta_colour_bands(beta, band):
    assert plot.beta_colour(beta) == plot.BETA_COLOURS[band]


@pytest.mark.parametrize("beta", [math.nan, -0.5, -math.inf])
def test_beta_without_meaning_is_grey(beta):
    assert plot.beta_colour(beta) == plot.NAN_COLOUR


def test_the_deciding_range_has_six_colours():
    betas = [0.35, 0.6, 0.8, 1.2, 1.7, 2.5]
    assert len({plot.beta_colour(b) for b in betas}) == 6


# ------------------------------------------------------------ what is drawn


def test_bars_carry_each_pairs_and_the_stars_beta():
    _, ax = _draw([("unstable", report("pair fails"))])
    filled, _, _ = _bar_groups(ax)
    colours = [mcolors.to_hex(c) for coll in filled for c in coll.get_facecolor()]
    expected = [plot.beta_colour(p.beta) for p in report("pair fails").pairs]
    expected.append(plot.beta_colour(report("pair fails").star_beta))  # the star column
    assert colours == expected


def test_too_close_pairs_are_hatched_never_a_beta_colour():
    _, ax = _draw([("close", report("too close"))])
    filled, hatched, outlined = _bar_groups(ax)
    assert [p.too_close for p in report("too close").pairs] == [False, True]
    assert len(hatched) == 1 and len(_boxes(hatched[0])) == 1
    assert mcolors.to_hex(hatched[0].get_facecolor()[0]) == "#ffffff"
    # the bar of the too close pair is wide enough to see although the two
    # planets almost coincide on the axis
    (box,) = _boxes(hatched[0])
    left, right = ax.transData.transform(box[[0, 1]])[:, 0]
    assert right - left > 0.02 * ax.bbox.width
    # filled bars: the stable pair and the star, none for the too close one
    assert sum(len(_boxes(c)) for c in filled) == 2
    # and it decides (code 2): its box is the outlined one
    (outline,) = [b for c in outlined for b in _boxes(c)]
    assert np.allclose(outline, box)


@pytest.mark.parametrize(
    "name, star_decides",
    [("star fails", True), ("pair fails", False), ("stable", None)],
    ids=["star decides", "pair decides", "stable: nothing outlined"],
)
def test_the_deciding_test_is_outlined(name, star_decides):
    drawn = report(name)
    _, ax = _draw([("s", drawn)])
    _, _, outlined = _bar_groups(ax)
    boxes = [(c, b) for c in outlined for b in _boxes(c)]
    if star_decides is None:
        assert boxes == []
        return
    ((collection, box),) = boxes
    in_star_column = collection.get_transform() != ax.transData
    assert in_star_column == star_decides
    if not star_decides:
        k = drawn.deciding_pair
        planets = drawn.planets
        a0, a1 = planets[k].semi_major_axis, planets[k + 1].semi_major_axis
        assert box[0][0] == pytest.approx(a0) and box[1][0] == pytest.approx(a1)


def test_marker_area_is_proportional_to_mass_with_a_key_in_earth_masses():
    solar = stability_report(examples._rows(examples.INNER + examples.GIANTS), 1.0)
    masses = plot.earth_masses(solar)
    # Jupiter's m sin i (edge-on: its mass) is 317.8 Earth masses
    assert masses[4] == pytest.approx(1898.0 / 5.9722, rel=2e-3)
    _, ax = _draw([("Solar System", solar)])
    scatters = [c for c in ax.collections if type(c).__name__ == "PathCollection"]
    mass_at = {p.semi_major_axis: m for p, m in zip(solar.planets, masses)}
    (to_scale,) = [
        c for c in scatters if mcolors.to_hex(c.get_facecolor()[0]) == plot.PLANET_COLOUR
    ]
    per_earth = {
        round(float(size) / mass_at[x], 9)
        for (x, _), size in zip(to_scale.get_offsets(), to_scale.get_sizes())
    }
    assert len(to_scale.get_sizes()) == 4  # Jupiter to Neptune
    assert len(per_earth) == 1  # one area per Earth mass for every planet drawn to scale
    (ratio,) = per_earth
    key = {t.get_text(): h for t, h in zip(ax.get_legend().texts, ax.get_legend().legend_handles)}
    for text, handle in key.items():
        if text.endswith(" M⊕"):
            assert handle.get_markersize() ** 2 == pytest.approx(float(text[:-3]) * ratio)
    # planets too light to show at scale are drawn at the smallest size, in black
    floor = [c for c in scatters if mcolors.to_hex(c.get_facecolor()[0]) == "#000000"]
    assert len(floor[0].get_offsets()) == 4  # Mercury to Mars
    assert any(t.startswith("< ") and "not to scale" in t for t in key)


def test_one_far_planet_does_not_squash_the_other_rows():
    far = stability_report([[20.0, 5.0, 0.0, 0.0], [365.25e6, 3.0, 0.0, 0.1]], 1.0)
    _, ax = _draw([("near", report("pair fails")), ("far", far)])
    a = [p.semi_major_axis for p in report("pair fails").planets]
    xs = ax.transData.transform([(a[0], 0), (a[-1], 0)])[:, 0]
    assert (xs[1] - xs[0]) / ax.bbox.width > 0.25  # a shared log axis gives it 12%
    left, right = ax.get_xlim()
    assert left < far.planets[0].semi_major_axis and far.planets[1].semi_major_axis < right
    assert any("axis cut" in t.get_text() for t in ax.get_legend().texts)


def test_an_ordinary_spread_keeps_one_log_scale():
    _, ax = _draw([("near", report("pair fails")), ("wide", report("star fails"))])
    xs = ax.transData.transform([(0.01, 0), (0.1, 0), (1.0, 0)])[:, 0]
    assert xs[1] - xs[0] == pytest.approx(xs[2] - xs[1])
    assert not any("axis cut" in t.get_text() for t in ax.get_legend().texts)


@pytest.mark.parametrize(
    "a, label",
    [
        (0.002, "0.002"),
        (1.0, "1"),
        (20000.0, "20000"),
        (1e5, "$10^{5}$"),
        (2e-4, r"$2\times10^{-4}$"),
    ],
)
def test_axis_labels_name_the_tick(a, label):
    assert plot._tick_label(a) == label


def test_unclassifiable_systems_keep_a_row_with_the_reason():
    _, ax = _draw([("HD 1", report("stable")), ("HD 2", "HD 2 b has no eccentricity")])
    assert [t.get_text() for t in ax.get_yticklabels()] == ["HD 1", "HD 2"]
    texts = [t.get_text() for t in ax.texts]
    assert "not classifiable: HD 2 b has no eccentricity" in texts


def test_long_names_are_wrapped_not_cut():
    name = "A system whose catalogue name is really quite long (HIP 12345 = HD 67890 = GJ 9999)"
    _, ax = _draw([(name, report("stable")), ("b" * 130, report("stable"))])
    labels = [t.get_text() for t in ax.get_yticklabels()]
    assert labels[0].replace("\n", " ") == name
    assert labels[1].replace("\n", "") == "b" * 130
    assert all(label.count("\n") <= 2 for label in labels)


@pytest.mark.parametrize("rows, top", [(plot.TALL - 1, False), (plot.TALL, True)])
def test_tall_charts_label_the_axis_at_the_top_too(rows, top):
    _, ax = _draw([(f"S{k}", report("stable")) for k in range(rows)])
    assert ax.xaxis.majorTicks[0].label2.get_visible() == top
    tops = [t for t in ax.texts if t.get_text() == "semi-major axis [AU]"]
    assert len(tops) == int(top)


# ------------------------------------------------------------ the function


def test_draws_onto_a_given_axes_of_a_paper_figure():
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4))
    got_fig, got_ax = plot.plot_stability(
        {"b": report("pair fails")}, ax=right, title="(b)", keys=False
    )
    assert got_fig is fig and got_ax is right
    assert not left.collections and right.collections
    assert right.get_legend() is None and len(fig.axes) == 2
    plot.plot_stability([report("stable"), report("too close")], ax=left)
    assert [t.get_text() for t in left.get_yticklabels()] == ["system 1", "system 2"]
    assert len(fig.axes) == 3  # the colour scale
    fig.canvas.draw()


def test_one_report_alone():
    fig, ax = plot.plot_stability(report("stable"))
    assert fig is ax.figure and len(ax.get_yticklabels()) == 1


@pytest.mark.parametrize(
    "systems, error, words",
    [
        ("HD 1", TypeError, "systems must be"),
        (42, TypeError, "systems must be"),
        ([("HD 1", "stable", 3)], TypeError, "systems[0]"),
        (["stable", ("HD 2", None)], TypeError, "systems[1]"),
        ([(1, "stable")], TypeError, "systems[0]"),
        ([], ValueError, "empty"),
        ([("HD 1", "no period")], ValueError, "none of the 1 system could be classified"),
    ],
)
def test_refuses_what_it_cannot_draw(systems, error, words):
    # "stable" in a list stands for a report of that system
    if isinstance(systems, list):
        systems = [
            tuple(report(x) if x == "stable" else x for x in item)
            if isinstance(item, tuple)
            else report(item)
            for item in systems
        ]
    with pytest.raises(error) as info:
        plot.plot_stability(systems)
    assert words in str(info.value)


def test_importing_the_module_leaves_matplotlib_alone():
    code = "import sys, novaru.plot; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "False\n"


# ------------------------------------------------------------ files


def test_pdf_fonts_are_truetype(tmp_path):
    target = tmp_path / "chart.pdf"
    assert main(["--plot", str(target)]) == 0
    data = target.read_bytes()
    assert b"/Type3" not in data and b"/FontFile2" in data


@pytest.mark.parametrize("dpi, scale", [(None, 3.0), ("100", 1.0), ("600", 6.0)])
def test_png_resolution(tmp_path, capsys, dpi, scale):
    import struct

    target = tmp_path / "chart.png"
    assert main(["--plot", str(target)] + ([] if dpi is None else ["--dpi", dpi])) == 0
    width, _ = struct.unpack(">II", target.read_bytes()[16:24])
    fig, _ = plot.plot_stability(
        [(name, stability_report(rows, m)) for name, rows, m in examples.EXAMPLES]
    )
    assert width == pytest.approx(fig.get_figwidth() * 100 * scale, abs=1)


# Below 20 dpi the smallest text is under a pixel: the font renderer raised
# (1 to 5 dpi).
@pytest.mark.parametrize("dpi", ["0", "-3", "nan", "inf", "4"])
def test_a_bad_resolution_is_refused(tmp_path, capsys, dpi):
    target = tmp_path / "chart.png"
    assert main(["--plot", str(target), "--dpi", dpi]) == 2
    assert f"dpi must be a number from 20 up; got {float(dpi)!r}" in capsys.readouterr().err
    assert not target.exists()


@pytest.mark.parametrize("name", [".png", ".svg", ".PDF"])
def test_a_chart_named_by_its_suffix_alone(tmp_path, capsys, name):
    # The file written beside it under a temporary name keeps the suffix
    # that picks the format (it was read as the stem of a hidden file).
    assert main(["--plot", str(tmp_path / name)]) == 0
    assert capsys.readouterr().err == ""
    assert [p.name for p in tmp_path.iterdir()] == [name]


def test_a_matplotlib_that_fails_to_import_is_one_line(tmp_path):
    # An unknown backend in the environment: matplotlib's import raises
    # ValueError, which was a traceback.
    env = dict(os.environ, MPLBACKEND="no-such-backend")
    target = tmp_path / "chart.png"
    proc = run_python("novaru", "--plot", str(target), module=True, env=env)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith("python -m novaru: matplotlib cannot be imported: ")
    assert proc.stderr.count("\n") == 1 and "no-such-backend" in proc.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_resolution_below_one_dpi_is_refused_not_a_crash(tmp_path):
    # Under 1 dpi the rasteriser divided by zero: the process died of SIGFPE.
    target = tmp_path / "chart.png"
    proc = run_python("novaru", "--plot", str(target), "--dpi", "0.5", module=True)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == "python -m novaru: dpi must be a number from 20 up; got 0.5\n"
    assert list(tmp_path.iterdir()) == []


def test_a_file_with_nothing_classifiable_gives_a_message_not_a_chart(tmp_path, capsys):
    csv = tmp_path / "planets.csv"
    csv.write_text(HEADER + "HD 1,b,10,3,,1\nHD 2,b,10,,0.1,1\n")
    target = tmp_path / "chart.png"
    assert main([str(csv), "--plot", str(target)]) == 2
    err = capsys.readouterr().err
    assert "none of the 2 systems could be classified (HD 1: " in err and "; and 1 more)" in err
    assert err.count("\n") == 1
    assert not target.exists()


# The committed charts must be what the code draws today. Text rendering
# differs between matplotlib and FreeType releases, so pixels are not compared
# one by one: what carries the science is compared instead. The image size is
# exact (it follows from the layout); for every colour of the beta scale, the
# star and the planet markers, the number of pixels of that colour and their
# centre must match within 2% (and 30 pixels) and 3 pixels (a colour matches
# within 2 levels of 255 per channel). Text never has
# these colours; a bar that changes band, a bar or marker that grows by 10%
# or moves, a lost row or star fails.
COMMITTED = [
    ("amd_samples.png", []),
    ("docs/_static/rv_systems.png", ["docs/data/rv_systems.csv"]),
]


def _fingerprint(path):
    rgb = np.round(mimage.imread(path)[..., :3] * 255).astype(np.int32)
    packed = (rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2]
    marker = 0.85 * np.array(mcolors.to_rgb(plot.PLANET_COLOUR)) + 0.15
    colours = [mcolors.to_rgb(c) for c in plot.BETA_COLOURS + (plot.STAR_COLOUR,)] + [marker]
    near = np.array(
        [(r << 16) | (g << 8) | b for r in range(-2, 3) for g in range(-2, 3) for b in range(-2, 3)]
    )
    out = []
    for colour in colours:
        r, g, b = np.round(np.array(colour) * 255).astype(np.int32)
        ys, xs = np.nonzero(np.isin(packed, ((r << 16) | (g << 8) | b) + near))
        out.append((len(xs), xs.mean() if len(xs) else 0.0, ys.mean() if len(ys) else 0.0))
    return rgb.shape, out


@pytest.mark.parametrize("name, args", COMMITTED, ids=[c[0] for c in COMMITTED])
def test_committed_chart_is_reproduced(tmp_path, capsys, name, args):
    committed = ROOT / name
    if not committed.exists():
        pytest.skip(f"{name} is not in this tree")
    target = tmp_path / "chart.png"
    assert main([str(ROOT / a) for a in args] + ["--plot", str(target)]) == 0
    (shape, want), (got_shape, got) = _fingerprint(committed), _fingerprint(target)
    assert got_shape == shape
    for (n0, x0, y0), (n1, x1, y1) in zip(want, got):
        assert abs(n1 - n0) <= max(30, 0.02 * n0)
        assert abs(x1 - x0) <= 3 and abs(y1 - y0) <= 3


@pytest.mark.parametrize("suffix", [".png", ".svg", ".pdf"])
def test_the_same_input_gives_the_same_file(tmp_path, capsys, suffix):
    first, second = tmp_path / f"a{suffix}", tmp_path / f"b{suffix}"
    assert main(["--plot", str(first)]) == 0 and main(["--plot", str(second)]) == 0
    assert first.read_bytes() == second.read_bytes()
