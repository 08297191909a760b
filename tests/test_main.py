"""python -m novaru: the sample table."""
import math
import subprocess
import sys

import pytest

import novaru
from novaru import samples


def run(*args):
    return subprocess.run([sys.executable, "-m", "novaru", *args],
                          capture_output=True, text=True, timeout=120)


def test_sample_table():
    proc = run()
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    expected = {
        "Solar System, all eight planets": ("8", "1", "collision"),
        "Solar System, inner planets": ("4", "0", "stable"),
        "Solar System, giant planets": ("4", "0", "stable"),
        "Eccentric outer giant (P = 10 d and 1000 d, e = 0.9)": ("2", "1", "collision"),
        "Two planets sharing one period": ("2", "2", "too close"),
        "P = 10, 30 and 31 d, K = 3 m/s": ("3", "2", "too close"),
    }
    for name, (n, code, meaning) in expected.items():
        line = next(ln for ln in lines if ln.startswith(name))
        assert line[len(name):].split(None, 2) == [n, code, meaning]
    assert any(ln.startswith("sefta:") for ln in lines)


def test_semi_amplitudes_follow_the_standard_formula():
    # Jupiter around the Sun: about 12.5 m/s; Earth about 9 cm/s.
    assert math.isclose(samples.planet_row("Jupiter")[1], 12.47, rel_tol=1e-3)
    assert math.isclose(samples.planet_row("Earth")[1], 0.0894, rel_tol=1e-3)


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


def test_version():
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
        (OWN, [
            "Trio: 2 too close (3 planets)",
            "Pair: 1 collision (2 planets)",
            "Solo: 0 stable (1 planet)",
            "Gap: not classifiable: b has no eccentricity (eccentricity) (2 planets)",
            "Split: not classifiable: c gives the star mass 0.9, other planets 1 (2 planets)",
        ]),
        (ARCHIVE, [
            "HD 1: 2 too close (3 planets)",
            "HD 2: 0 stable (1 planet)",
            "HD 3: not classifiable: HD 3 b has no semi amplitude (pl_rvamp) (1 planet)",
        ]),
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
        ("system,period,semi_amplitude,eccentricity,star_mass\nA,10,3,0,1\nA,x,3,0,1\n",
         "line 3: column 'period' holds 'x', which is not a number"),
        ("# c\nsystem,period,semi_amplitude,eccentricity,star_mass\nA,10,3,0\n",
         "line 3: 4 fields where the header has 5"),
        ("system,period,semi_amplitude,eccentricity,star_mass\n,10,3,0,1\n",
         "line 2: the system name is empty"),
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
