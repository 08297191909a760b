"""python -m novaru: the sample table."""
import math
import subprocess
import sys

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


def test_version():
    assert novaru.__version__ == "0.1.0"
