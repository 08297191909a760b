"""python -m novaru: the example table, CSV catalogues, output formats, charts."""

import csv
import io
import json
import math
import os
import platform
import signal
import subprocess
import sys
import time
import warnings
from pathlib import Path

import pytest

import novaru
from child import run_python
from novaru import examples, stability_report
from novaru.__main__ import main


def run(*args):
    return run_python("novaru", *args, module=True)


def test_example_table():
    proc = run()
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    expected = {
        "Solar System, all eight planets": ("8", "1", "(star)", "collision"),
        "Solar System, inner planets": ("4", "0", "(max)", "stable"),
        "Solar System, giant planets": ("4", "0", "(max)", "stable"),
        "Eccentric outer giant (P = 10 d and 1000 d, e = 0.9)": ("2", "1", "(star)", "collision"),
        "Two planets sharing one period": ("2", "2", None, "too close"),
        "P = 10, 30 and 31 d, K = 3 m/s": ("3", "2", None, "too close"),
    }
    reports = {name: stability_report(planets, mass) for name, planets, mass in examples.EXAMPLES}
    for name, (n, code, source, meaning) in expected.items():
        line = next(ln for ln in lines if ln.startswith(name))
        cells = line[len(name) :].split()
        assert cells[:2] == [n, code] and " ".join(cells[-len(meaning.split()) :]) == meaning
        # beside the code, the beta that decides it
        _, beta = reports[name].deciding_beta()
        if source is None:
            assert cells[2] == "-"
        else:
            assert cells[2:4] == [f"{beta:.3g}", source]
    assert reports["Solar System, all eight planets"].star_beta > 1.0
    assert any(ln.startswith("sefta:") for ln in lines)


def test_semi_amplitudes_follow_the_standard_formula():
    # Jupiter around the Sun: about 12.5 m/s; Earth about 9 cm/s.
    assert math.isclose(examples.planet_row("Jupiter")[1], 12.47, rel_tol=1e-3)
    assert math.isclose(examples.planet_row("Earth")[1], 0.0894, rel_tol=1e-3)


def test_readme_usage_runs():
    import re
    from pathlib import Path

    readme = Path(__file__).resolve().parent.parent / "README.md"
    if not readme.exists():
        pytest.skip("README.md is not beside the tests")
    block = re.search(r"```python\n(.*?)```", readme.read_text(), re.S).group(1)
    names = {}
    exec(compile(block, "README.md", "exec"), names)
    assert names["code"] == 0


def test_package_version():
    assert novaru.__version__ == "0.1.0"


# ------------------------------------------------------------- CSV catalogues

OWN = """\
system,planet,period,semi_amplitude,eccentricity,star_mass,notes
Trio,b,10,3,0,1,inner
Trio,c,30,3,0,1,
Trio,d,31,3,0,1,
Pair,b,10,1,0,1,
Pair,c,1000,100,0.9,1,
Solo,b,365.25,1,0,1,
Gap,b,10,3,,1,
Gap,c,30,3,0,1,
Split,b,10,3,0,1,
Split,c,300,3,0,0.9,
"""

ARCHIVE = """\
# This file was produced by the NASA Exoplanet Archive  http://exoplanetarchive.ipac.caltech.edu
# Sat Dec 12 09:00:00 2026
#
# COLUMN pl_name:        Planet Name
# COLUMN hostname:       Host Name
#
pl_name,hostname,default_flag,pl_orbper,pl_rvamp,pl_orbeccen,st_mass,disc_facility
HD 1 b,HD 1,1,10.0,3.0,0.0,1.00,"La Silla, ESO"
HD 1 b,HD 1,0,10.2,3.3,0.1,1.02,"La Silla, ESO"
HD 1 c,HD 1,1,30.0,3.0,0.0,1.00,"La Silla, ESO"
HD 1 d,HD 1,1,31.0,3.0,0.0,1.00,"La Silla, ESO"
HD 2 b,HD 2,1,100.0,5.0,0.1,0.80,Keck
HD 3 b,HD 3,1,50.0,,0.1,0.80,Keck
"""


def write(tmp_path, text, name="planets.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize(
    "text, lines",
    [
        (
            OWN,
            [
                "Trio: 2 too close (3 planets)",
                "Pair: 1 collision, β 530 (star) (2 planets)",
                "Solo: 0 stable, β 0 (max) (1 planet)",
                "Gap: not classifiable: b has no eccentricity (eccentricity) (2 planets)",
                "Split: not classifiable: its planets give star masses from 0.9 (c) to 1 (b) "
                "(2 planets)",
                "",
                "To classify the systems above that are not:",
                "  - --missing-eccentricity circular takes a missing eccentricity as 0 "
                "(a circular orbit)",
                "  - --star-mass first or --star-mass median takes the star mass from the "
                "planets that give one, where they differ or leave it empty; "
                "--star-mass-tolerance FRACTION accepts a spread",
                "  - the NASA Exoplanet Archive's Planetary Systems Composite Parameters table "
                "(PSCompPars), read as exported, has one row per planet with gaps filled from "
                "other references",
            ],
        ),
        (
            ARCHIVE,
            [
                "HD 1: 2 too close (3 planets)",
                "HD 2: 0 stable, β 0.00501 (max) (1 planet)",
                "HD 3: not classifiable: HD 3 b has no semi amplitude (pl_rvamp) (1 planet)",
            ],
        ),
    ],
    ids=["own columns", "archive export"],
)
def test_csv_conventions(tmp_path, text, lines):
    proc = run(write(tmp_path, text))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == lines


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "line 1: no header"),
        ("# only comments\n", "line 1: no header"),
        ("name,period\nA,1\n", "line 1: the header must name the columns"),
        (
            "system,period,semi_amplitude,eccentricity,star_mass\nA,10,3,0,1\nA,x,3,0,1\n",
            "line 3: column 'period' holds 'x', which is not a number",
        ),
        (
            "# c\nsystem,period,semi_amplitude,eccentricity,star_mass\nA,10,3,0\n",
            "line 3: 4 fields where the header has 5",
        ),
        (
            "system,period,semi_amplitude,eccentricity,star_mass\n,10,3,0,1\n",
            "line 2: the system name is empty",
        ),
    ],
)
def test_malformed_files(tmp_path, text, message):
    proc = run(write(tmp_path, text))
    assert proc.returncode == 2
    assert message in proc.stderr
    assert proc.stdout == ""


def test_unreadable_file(tmp_path):
    proc = run(str(tmp_path / "missing.csv"))
    assert proc.returncode == 2 and "cannot read" in proc.stderr
    path = tmp_path / "binary.csv"
    path.write_bytes(b"\xff\xfe\x00bad")
    assert run(str(path)).returncode == 2


def test_help_documents_the_csv():
    proc = run("--help")
    assert proc.returncode == 0
    for word in ("FILE.csv", "semi_amplitude", "pl_rvamp", "not classifiable", "Exit status"):
        assert word in proc.stdout


def test_read_systems_rows():
    from novaru.catalogue import read_systems

    systems = read_systems(OWN.splitlines(keepends=True))
    trio = systems[0]
    assert trio.rows == [[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]]
    assert trio.star_mass == 1.0 and trio.classifiable


# ------------------------------------------------------------ malformed input

HEADER = "system,planet,period,semi_amplitude,eccentricity,star_mass\n"


@pytest.mark.parametrize(
    "masses, problem",
    [
        (("nan", "nan"), None),  # one value, not a disagreement (NaN != NaN)
        (("1", "nan"), "c gives the star mass nan, other planets 1"),
        (("nan", "1"), "c gives the star mass 1, other planets nan"),
    ],
)
def test_star_masses_agree_when_the_same(masses, problem):
    from novaru.catalogue import read_systems

    lines = [HEADER] + [f"A,{p},{period},3,0,{m}\n" for p, period, m in zip("bc", (10, 30), masses)]
    (system,) = read_systems(lines)
    assert system.problem == problem
    assert math.isnan(system.star_mass) if problem is None else system.star_mass is None


@pytest.mark.parametrize(
    "data, message",
    [
        (
            (HEADER + 'A,b,10,3,0,1\nA,"c,30,3,0,1\n').encode(),
            "line 3: a quote is opened but not closed",
        ),
        (
            (HEADER + 'A,b,10,3,0,1\nA,"c\nd",30,3,0,1\n').encode(),
            "line 3: a quoted field holds a line break (it runs to line 4)",
        ),
        (
            (HEADER + "A,b,10,3,0,1\nA," + "x" * 200_000 + ",30,3,0,1\n").encode(),
            "line 3: a field is longer than 131072 characters, the CSV module's limit",
        ),
        (
            HEADER.encode() + b"A,b,10,3,0,1\nA,c\xe9,30,3,0,1\n",
            "line 3: byte 0xe9 at column 4 is not UTF-8 text",
        ),
        ((HEADER + 'A,b,10,3,0,1\nA,"c"x,30,3,0,1\n').encode(), "line 3: malformed CSV: "),
        (("# comment\n" + HEADER).encode(), "line 2: the header is not followed by any planet"),
        ((HEADER + "\n# nothing\n").encode(), "line 1: the header is not followed by any planet"),
        (
            ARCHIVE.replace(",1,", ",0,").encode(),
            "line 7: no planet row has default_flag = 1 (the archive's default parameter set); "
            "all 6 rows are other parameter sets",
        ),
        (
            b"system,planet,period,semi_amplitude,eccentricity,star_mass,eccentricity\n"
            b"A,b,10,3,,1,0.1\nA,c,30,3,,1,0.2\n",
            "line 1: the header names the column 'eccentricity' 2 times (columns 5, 7)",
        ),
        (
            ARCHIVE.replace("disc_facility", "default_flag")
            .replace(',"La Silla, ESO"', ",0")
            .replace(",Keck", ",0")
            .encode(),
            "line 7: the header names the column 'default_flag' 2 times (columns 3, 8)",
        ),
        # What only Python reads as a number: 1_0 as 10, digits of other scripts.
        (
            (HEADER + "A,b,10,3,0,1\nA,c,3_0,3,0,1\n").encode(),
            "line 3: column 'period' holds '3_0', which is not a number",
        ),
        (
            (HEADER + "A,b,10,3,0,1\nA,c,\u0663\u0660,3,0,1\n").encode(),
            "line 3: column 'period' holds '\u0663\u0660', which is not a number",
        ),
    ],
    ids=[
        "unclosed quote",
        "quoted newline",
        "field over the limit",
        "not utf-8",
        "stray quote",
        "header only",
        "header and comments",
        "no default_flag 1",
        "a column twice",
        "default_flag twice",
        "underscore",
        "arabic-indic digits",
    ],
)
def test_malformed_files_name_the_line(tmp_path, capsys, data, message):
    path = tmp_path / "bad.csv"
    path.write_bytes(data)
    assert main([str(path)]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"python -m novaru: {path}: {message}")
    assert err.count("\n") == 1 and err.endswith("\n")


def test_utf8_byte_order_mark_and_crlf_are_read(tmp_path, capsys):
    path = tmp_path / "bom.csv"
    path.write_bytes(b"\xef\xbb\xbf" + OWN.replace("\n", "\r\n").encode())
    assert main([str(path)]) == 0
    assert capsys.readouterr().out.splitlines()[0] == "Trio: 2 too close (3 planets)"


# ------------------------------------------------------------ options


def test_dash_reads_standard_input(monkeypatch, capsys):
    monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(OWN.encode())))
    assert main(["-"]) == 0
    assert capsys.readouterr().out.splitlines()[0] == "Trio: 2 too close (3 planets)"


def test_version_option(capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--version"])
    assert stop.value.code == 0
    assert capsys.readouterr().out == f"novaru {novaru.__version__}\n"


def test_details_text(tmp_path, capsys):
    assert main([write(tmp_path, OWN), "--details"]) == 0
    lines = capsys.readouterr().out.splitlines()
    i = lines.index("Trio: 2 too close (3 planets)")
    assert lines[i + 1].startswith("  innermost test passes: star beta")
    assert lines[i + 2].split() == [
        "pair",
        "planets",
        "alpha",
        "spacing",
        "limit",
        "collision",
        "crit",
        "resonance",
        "crit",
        "relative",
        "AMD",
        "beta",
        "code",
    ]
    trio = stability_report(
        [[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]], 1.0
    )
    first, second = lines[i + 4].split(), lines[i + 5].split()
    assert first[:3] == ["0", "b-c", f"{trio.pairs[0].alpha:.6g}"]
    assert first[-2:] == ["0", "stable"]
    assert second[1] == "c-d" and second[-3:] == ["too", "close", "*"]
    assert second[7] == f"{trio.pairs[1].beta:.6g}"
    # an unclassifiable system has no details
    j = next(k for k, ln in enumerate(lines) if ln.startswith("Gap:"))
    assert lines[j + 1].startswith("Split:")


def test_details_show_warnings(tmp_path, capsys):
    text = HEADER + "W,b,10,-3,0,1\nW,c,30,3,1.5,1\n"
    assert main([write(tmp_path, text), "--details"]) == 0
    out = capsys.readouterr().out
    assert "  warning: Planet row 0: the semi-amplitude K is -3.0 m/s" in out
    assert "  warning: Planet row 1: the eccentricity is 1.5, outside [0, 1)." in out


def test_csv_format(tmp_path, capsys):
    assert main([write(tmp_path, OWN), "--format", "csv", "--details"]) == 0
    records = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    systems = [r for r in records if r["record"] == "system"]
    assert [r["system"] for r in systems] == ["Trio", "Pair", "Solo", "Gap", "Split"]
    assert [r["code"] for r in systems] == ["2", "1", "0", "", ""]
    assert systems[3]["problem"] == "b has no eccentricity (eccentricity)"
    pairs = [r for r in records if r["record"] == "pair" and r["system"] == "Trio"]
    trio = stability_report(
        [[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]], 1.0
    )
    assert len(pairs) == 2
    for row, pair in zip(pairs, trio.pairs):
        assert (row["inner_planet"], row["code"]) == ("bc"[pair.inner], str(pair.code))
        for name in (
            "alpha",
            "spacing_limit",
            "collision_critical",
            "resonance_critical",
            "relative_amd",
            "beta",
        ):
            assert float(row[name]) == getattr(pair, name)  # full precision
    assert main([write(tmp_path, OWN), "--format", "csv"]) == 0
    plain = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert len(plain) == 5 and "record" not in plain[0] and "alpha" not in plain[0]


def test_json_format(tmp_path, capsys):
    text = OWN + "Odd,b,10,3,0,1,\nOdd,c,20,3,nan,1,\n"
    assert main([write(tmp_path, text), "--format", "json", "--details"]) == 0
    out = capsys.readouterr().out
    records = json.loads(out)  # valid JSON: non-finite values are strings
    assert len(out.splitlines()) == len(records) + 2  # one record per line
    by_name = {r["system"]: r for r in records}
    assert by_name["Trio"]["code"] == 2 and by_name["Trio"]["pairs"][1]["code"] == 2
    assert by_name["Trio"]["pairs"][1]["inner_planet"] == "c"
    assert by_name["Gap"]["code"] is None and "no eccentricity" in by_name["Gap"]["problem"]
    assert by_name["Odd"]["planets"][1]["eccentricity"] == "NaN"
    assert any("eccentricity is nan" in w for w in by_name["Odd"]["warnings"])
    assert main([write(tmp_path, OWN), "--format", "json"]) == 0
    plain = json.loads(capsys.readouterr().out)
    assert "pairs" not in plain[0] and plain[1]["beta_of"] == "innermost test"


# ------------------------------------------------------------ ordinary events


def test_interrupt_is_one_line(monkeypatch, capsys):
    class Interrupted:
        def read(self):
            raise KeyboardInterrupt

    monkeypatch.setattr("sys.stdin", type("In", (), {"buffer": Interrupted()})())
    assert main(["-"]) == 130
    out, err = capsys.readouterr()
    assert (out, err) == ("", "python -m novaru: interrupted\n")


def big_catalogue(tmp_path, systems=3000):
    lines = [HEADER]
    for s in range(systems):
        lines += [f"S{s},b,10,3,0,1\n", f"S{s},c,{20 + s % 7},3,0.1,1\n"]
    return write(tmp_path, "".join(lines), "big.csv")


def test_closed_pipe_is_quiet(tmp_path):
    proc = subprocess.Popen(
        [sys.executable, "-m", "novaru", big_catalogue(tmp_path), "--details"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    first = proc.stdout.readline()
    proc.stdout.close()  # as `| head -1` does
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == 141
    assert first.startswith(b"S0: ") and err == b""


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="needs /dev/full")
def test_write_error_is_one_line(tmp_path):
    with open("/dev/full", "w") as full:
        proc = subprocess.run(
            [sys.executable, "-m", "novaru", big_catalogue(tmp_path, 50)],
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
        )
    assert proc.returncode == 1
    assert proc.stderr == "python -m novaru: cannot write the output: No space left on device\n"


# A stream closed at start (`<&-`, `>&-`, `2>&-`) is None in sys: no
# traceback, and no error message written to the other stream in its place.
@pytest.mark.parametrize(
    "closed, args, status, stdout, stderr",
    [
        (
            "stdin",
            ["-"],
            2,
            "",
            "python -m novaru: cannot read standard input: standard input is closed\n",
        ),
        (
            "stdout",
            [],
            1,
            "",
            "python -m novaru: cannot write the output: standard output is closed\n",
        ),
        ("stderr", ["no such file.csv"], 2, "", ""),
    ],
    ids=["stdin", "stdout", "stderr"],
)
def test_closed_standard_streams(closed, args, status, stdout, stderr):
    fd = ["stdin", "stdout", "stderr"].index(closed)
    code = (
        f"import os, sys\nos.close({fd})\n"
        f"os.execv(sys.executable, [sys.executable, '-m', 'novaru', *{args!r}])\n"
    )
    proc = run_python(code)
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_output_encoding_without_beta(tmp_path, encoding):
    # Names and the β column are written with a replacement character where
    # the output's encoding has none, not with a UnicodeEncodeError.
    path = write(tmp_path, HEADER + "Kepler-ε,b,10,3,0,1\n")
    env = dict(os.environ, PYTHONIOENCODING=encoding)
    for args, want in (([], "β"), ([path], "Kepler-ε: 0 stable, β 0 (max) (1 planet)\n")):
        proc = subprocess.run(
            [sys.executable, "-m", "novaru", *args], capture_output=True, env=env, timeout=120
        )
        assert (proc.returncode, proc.stderr) == (0, b""), proc.stderr.decode()[-3000:]
        assert want.encode(encoding, "replace") in proc.stdout


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or platform.machine() != "x86_64",
    reason="reads the x86-64 Linux system call number of read",
)
def test_ctrl_c_while_reading_standard_input():
    # `python -m novaru -` with the SIGINT handler it relies on set in the
    # process itself (a test run in the background inherits SIGINT ignored).
    run = (
        "import runpy, signal, sys\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "sys.argv[1:] = ['-']\n"
        "runpy.run_module('novaru', run_name='__main__', alter_sys=True)\n"
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", run],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        # Wait until it blocks reading file descriptor 0 (Linux: syscall 0 is read).
        deadline = time.monotonic() + 60
        while True:
            try:
                call = Path(f"/proc/{proc.pid}/syscall").read_text().split()
            except OSError:
                pytest.skip("cannot see the process's system call here")
            if call[:2] == ["0", "0x0"]:
                break
            assert time.monotonic() < deadline, "never blocked on standard input"
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill() if proc.poll() is None else None
    assert proc.returncode == 130
    assert (out, err) == (b"", b"python -m novaru: interrupted\n")


# ------------------------------------------------------------ charts


def test_plot_without_matplotlib_says_how_to_install(tmp_path, monkeypatch, capsys):
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import fails
    target = tmp_path / "chart.png"
    assert main(["--plot", str(target)]) == 2
    out, err = capsys.readouterr()
    assert out == "" and not target.exists()
    assert err == (
        "python -m novaru: --plot needs matplotlib; install it with: pip install 'novaru[plot]'\n"
    )


def test_plot_needs_a_known_suffix(tmp_path, capsys):
    assert main(["--plot", str(tmp_path / "chart.jpg")]) == 2
    assert "name a .png, .svg or .pdf file" in capsys.readouterr().err


@pytest.mark.parametrize(
    "system, file_name",
    [
        ("$\\foo{$", "planets.csv"),  # a name that mathtext cannot parse
        ("HD 1", "a$\\b$.csv"),  # the chart's title is the file's name
    ],
    ids=["system name", "file name"],
)
def test_plot_draws_dollar_signs_literally(tmp_path, capsys, system, file_name):
    pytest.importorskip("matplotlib")
    path = tmp_path / file_name
    path.write_text(HEADER + f"{system},b,10,3,0,1\n{system},c,30,3,0.1,1\n")
    target = tmp_path / "chart.svg"
    assert main([str(path), "--plot", str(target)]) == 0
    assert capsys.readouterr().err == ""
    svg = target.read_text()
    for text in (system, file_name):  # drawn as the characters they are
        assert f"{text} -->" in svg


@pytest.mark.parametrize(
    "suffix, magic", [(".png", b"\x89PNG"), (".svg", b"<?xml"), (".pdf", b"%PDF")]
)
@pytest.mark.parametrize("systems", [1, 300])
def test_plot_renders_one_and_many_systems(tmp_path, capsys, suffix, magic, systems):
    pytest.importorskip("matplotlib")
    lines = [HEADER]
    for s in range(systems):
        lines += [
            f"S{s},b,{10 + s},3,0,1\n",
            f"S{s},c,{30 + s},3,0.1,1\n",
            f"S{s},d,{31 + s},{s % 5},0.2,1\n",
        ]
    target = tmp_path / f"chart{suffix}"
    assert main([write(tmp_path, "".join(lines)), "--plot", str(target)]) == 0
    # a line per system (K = 0 adds a warning line under it)
    out = capsys.readouterr().out.splitlines()
    assert sum(not line.startswith("  ") for line in out) == systems
    data = target.read_bytes()
    assert data.startswith(magic)
    if suffix == ".pdf":  # one page per 60 systems
        pages = data.count(b"/Type /Page") - data.count(b"/Type /Pages")
        assert pages == -(-systems // 60)
    if suffix == ".png":
        import struct

        width, height = struct.unpack(">II", data[16:24])
        assert height > 25 * systems  # the figure grows with the rows
    if suffix == ".svg":
        assert data.count(b"S0") >= 1 and (systems == 1 or b"S299" in data)


def test_plot_of_the_samples(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    target = tmp_path / "samples.png"
    assert main(["--plot", str(target)]) == 0
    assert capsys.readouterr().out.startswith("AMD stability of example planetary systems")
    assert target.read_bytes().startswith(b"\x89PNG")


def test_plot_write_error_is_one_line(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    assert main(["--plot", str(tmp_path / "missing" / "chart.png")]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("python -m novaru: cannot write ")
    assert err.count("\n") == 1


# ------------------------------------------------------------ hostile names

# Names from a file reach the terminal in the system's line, in a problem, in
# a note, in the pair table and in error messages: control sequences (a window
# title, clearing the screen, the 8-bit CSI, a right-to-left override) are
# shown escaped wherever they arrive.
HOSTILE = ["\x1b]0;owned\x07", "\x1b[2J", "\x9b31m", "\u202e", "A\x0bB"]


@pytest.mark.parametrize(
    "rows", ["\x00,b,10,3,0,1\n", "A,b,10,3,0,1\nA,\x00c,30,3,0,1\n", "A,b,10,3,0,1\x00\n"]
)
def test_a_nul_byte_is_refused_naming_its_line(tmp_path, capsys, rows):
    # The same on every Python (the CSV reader refuses NUL before 3.11 only).
    line = 2 + rows.split("\n").index(next(r for r in rows.split("\n") if "\x00" in r))
    assert main([write(tmp_path, HEADER + rows)]) == 2
    out, err = capsys.readouterr()
    assert out == "" and f"line {line}: a NUL byte at column" in err
    assert_printable(err)


def assert_printable(text):
    assert all(c.isprintable() or c == "\n" for c in text), repr(text)


@pytest.mark.parametrize("name", HOSTILE)
@pytest.mark.parametrize(
    "rows, args",
    [
        ("{n},b,10,3,0,1\n{n},c,30,3,0.1,1\n", []),  # system name
        ("A,{n},10,3,,1\nA,c,30,3,0,1\n", []),  # planet name in a problem
        ("A,{n},10,3,,1\nA,c,30,3,0,1\n", ["--missing-eccentricity", "circular"]),  # a note
        ("A,{n},10,3,0,1\nA,c,30,3,0.1,1\n", ["--details"]),  # the pair table
        ("A,b,10,3,0,1\nA,c,{n},3,0,1\n", []),  # a value in an error message
        ("{n},b,10,3,0,1\n{n},c,30,3,0.1,1\n", ["--format", "json", "--details"]),
    ],
    ids=["system", "problem", "note", "pairs", "error", "json"],
)
def test_control_characters_are_shown_escaped(tmp_path, capsys, name, rows, args):
    path = write(tmp_path, HEADER + rows.format(n=name))
    main([path, *args])
    out, err = capsys.readouterr()
    assert_printable(out)
    assert_printable(err)
    if "json" in args:
        assert json.loads(out)[0]["system"] == name  # the data unchanged
    else:
        assert repr(name)[1:-1] in out + err.replace("\\\\", "\\")


def test_control_characters_in_a_chart_and_in_warnings(tmp_path, capsys, monkeypatch):
    pytest.importorskip("matplotlib")
    from novaru import plot

    name = HOSTILE[0] + HOSTILE[2]
    path = write(tmp_path, HEADER + f"{name},b,10,3,0,1\n{name},c,30,3,0.1,1\n", name + ".csv")
    target = tmp_path / "chart.svg"
    assert main([path, "--plot", str(target)]) == 0
    out, err = capsys.readouterr()
    assert_printable(out)
    assert err == ""  # no missing glyph: the chart shows the names escaped
    assert repr(name)[1:-1] in target.read_text()
    # whatever a library warns about, quoting a name, is shown escaped
    monkeypatch.setattr(plot, "plot_reports", lambda *a, **k: warnings.warn(name, stacklevel=1))
    with warnings.catch_warnings():
        warnings.simplefilter("always")  # shown even where pytest runs with -W ignore
        assert main([path, "--plot", str(target)]) == 0
    err = capsys.readouterr().err
    assert_printable(err)
    # (other libraries, radvel among them, replace warnings.formatwarning:
    # only the name's text is certain to be in the line)
    assert repr(name)[1:-1] in err


def test_control_characters_in_the_file_name(tmp_path, capsys):
    target = str(tmp_path / "\x1b]0;owned\x07.csv")
    assert main([target]) == 2
    err = capsys.readouterr().err
    assert_printable(err)
    assert err.startswith("python -m novaru: cannot read ") and "\\x1b]0;owned\\x07.csv" in err


@pytest.mark.parametrize(
    "argv",
    [
        ["a.csv", "\x1b]0;owned\x07"],  # unrecognized arguments
        ["--bogus\x1b[2J"],  # an unknown option
        ["--s=\x1b[2J"],  # an ambiguous option, quoted with its value
    ],
    ids=["argument", "option", "ambiguous"],
)
def test_control_characters_in_command_line_errors(capsys, argv):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert_printable(err)
    assert "\\x1b" in err


# CWE-1236: a spreadsheet runs a cell that starts with =, +, -, @, a tab or a
# carriage return as a formula. (The reader strips the blanks around a name,
# so a tab or a carriage return cannot start one read from a file.)
@pytest.mark.parametrize(
    "cell, written",
    [("=1+1", "'=1+1"), ("\t=1", "'\t=1"), ("\r=1", "'\r=1"), ("a=1", "a=1"), (-1.5, "-1.5")],
)
def test_csv_cell(cell, written):
    from novaru.__main__ import csv_cell

    assert csv_cell(cell) == written


@pytest.mark.parametrize("start", ["=", "+", "-", "@"])
def test_csv_cells_are_not_formulas(tmp_path, capsys, start):
    system, planet = f"{start}HYPERLINK(1)", f"{start}cmd|' /C calc'!A0"
    text = (
        HEADER + f'"{system}","{planet}",10,3,0,1\n"{system}",c,30,3,0,1\n"{system}",d,31,3,0,1\n'
    )
    text += f'Gap,"{planet}",10,3,,1\n'
    assert main([write(tmp_path, text), "--format", "csv", "--details"]) == 0
    records = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    first, pair = records[0], records[1]
    assert first["system"] == pair["system"] == "'" + system
    assert pair["inner_planet"] == "'" + planet
    assert records[-1]["problem"] == f"'{planet} has no eccentricity (eccentricity)"
    # numbers stay numbers, a negative one included
    trio = stability_report(
        [[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]], 1.0
    )
    assert trio.pairs[1].resonance_k < 0
    assert records[2]["resonance_k"] == repr(trio.pairs[1].resonance_k)
    assert first["planet_count"] == "3" and first["code"] == "2"


# ------------------------------------------------------------ default_flag


@pytest.mark.parametrize("flag", ["1", "1.0", "1.", "+1", "1e0", " 1 ", "1.000"])
def test_default_flag_one_in_any_spelling(tmp_path, capsys, flag):
    text = ARCHIVE.replace("HD 2,1,", f'HD 2,"{flag}",')
    assert main([write(tmp_path, text)]) == 0
    assert "HD 2: 0 stable, β 0.00501 (max) (1 planet)" in capsys.readouterr().out


@pytest.mark.parametrize("flag", ["0.0", "-0", "0e3"])
def test_default_flag_zero_in_any_spelling(tmp_path, capsys, flag):
    text = ARCHIVE.replace("HD 2,1,", f"HD 2,{flag},")
    assert main([write(tmp_path, text)]) == 0
    assert "HD 2" not in capsys.readouterr().out


@pytest.mark.parametrize("flag", ["", "yes", "2", "nan", "0.5", "true", "0_1", "\u0661"])
def test_other_default_flags_name_the_line(tmp_path, capsys, flag):
    text = ARCHIVE.replace("HD 2,1,", f"HD 2,{flag},")
    path = write(tmp_path, text)
    assert main([path]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err == (
        f"python -m novaru: {path}: line 12: default_flag holds {flag!r}; it must be 1 "
        "(the archive's default parameter set) or 0\n"
    )


# Two rows of one planet (an archive export whose default_flag column was
# left out keeps every parameter set) were classified as two planets on top
# of each other: "too close".
@pytest.mark.parametrize(
    "text, problem",
    [
        (
            "pl_name,hostname,pl_orbper,pl_rvamp,pl_orbeccen,st_mass\n"
            "HD 1 b,HD 1,10.0,3.0,0.0,1.0\nHD 1 c,HD 1,30,3,0,1\nHD 1 b,HD 1,10.2,3.3,0.1,1.0\n",
            "HD 1 b is on 2 rows (lines 2, 4); give one row per planet, or export "
            "default_flag with the rows",
        ),
        (
            HEADER + "HD 1,b,10,3,0,1\nHD 1,c,30,3,0,1\nHD 1,b,10.2,3.3,0.1,1\n",
            "b is on 2 rows (lines 2, 4); give one row per planet",
        ),
    ],
    ids=["archive", "own columns"],
)
def test_a_planet_on_two_rows_is_not_two_planets(tmp_path, capsys, text, problem):
    assert main([write(tmp_path, text)]) == 0
    assert capsys.readouterr().out == f"HD 1: not classifiable: {problem} (3 planets)\n"


# ------------------------------------------------------------ full disk


@pytest.mark.skipif(not hasattr(signal, "SIGXFSZ"), reason="needs a file size limit")
@pytest.mark.parametrize("suffix", [".pdf", ".png", ".svg"])
def test_plot_on_a_full_disk_leaves_no_file(tmp_path, suffix):
    # The file size limit fails a write as a full disk does (EFBIG instead of
    # ENOSPC); the PDF writer then fails again as it closes (a zlib error).
    pytest.importorskip("matplotlib")
    source = big_catalogue(tmp_path, 200)
    target = tmp_path / f"chart{suffix}"
    target.write_bytes(b"the previous chart")
    code = (
        "import resource, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))\n"
        "from novaru.__main__ import main\n"
        f"sys.exit(main([{source!r}, '--plot', {str(target)!r}]))\n"
    )
    proc = run_python(code, timeout=300)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"python -m novaru: cannot write {target}: File too large\n"
    # The old chart untouched, no partial file beside it.
    assert target.read_bytes() == b"the previous chart"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.csv", f"chart{suffix}"]


def test_plot_is_renamed_into_place(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    target = tmp_path / "chart.svg"
    assert main([write(tmp_path, OWN), "--plot", str(target)]) == 0
    assert target.read_bytes().startswith(b"<?xml")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["chart.svg", "planets.csv"]
    mode = target.stat().st_mode & 0o777
    umask = os.umask(0)
    os.umask(umask)
    assert mode == 0o666 & ~umask  # as a file written in place would be


# ------------------------------------------------------------ start-up


def test_runs_without_numpy_or_matplotlib(tmp_path):
    # The command line needs neither: NumPy made unimportable, matplotlib
    # never imported without --plot.
    path = write(tmp_path, OWN)
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "from novaru.__main__ import main\n"
        f"status = main([{path!r}])\n"
        "assert not [m for m in sys.modules if m.split('.')[0] == 'matplotlib']\n"
        "sys.exit(status)\n"
    )
    proc = run_python(code)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.startswith("Trio: 2 too close (3 planets)\n")


def test_console_script():
    script = Path(sys.executable).with_name("novaru")
    assert script.exists(), f"the console script is not installed beside {sys.executable}"
    proc = subprocess.run([str(script)], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == run().stdout
    proc = subprocess.run(
        [str(script), "no such file.csv"], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 2
    assert proc.stderr.startswith("novaru: cannot read no such file.csv")
