"""Catalogues as the NASA Exoplanet Archive exports them, and the reader's
choices for what they leave open: missing eccentricities, star masses."""

import json
import math

import pytest

from novaru import stability_report
from novaru.__main__ import main
from novaru._format import beta_text
from novaru.catalogue import ReadOptions, read_systems

# The Planetary Systems table: one planet's eccentricity is missing, and the
# default parameter sets of the two planets give different star masses.
PS = """\
# This file was produced by the NASA Exoplanet Archive  http://exoplanetarchive.ipac.caltech.edu
# Sat Dec 12 09:00:00 2026
#
pl_name,hostname,default_flag,sy_pnum,pl_orbper,pl_rvamp,pl_orbeccen,st_mass
HD 5 b,HD 5,1,2,12.0,5.0,,0.86
HD 5 b,HD 5,0,2,12.1,5.2,0.05,0.90
HD 5 c,HD 5,1,2,60.0,8.0,0.1,0.89
HD 6 b,HD 6,1,1,100.0,5.0,0.1,0.80
"""

HD5_E = [0.0, 0.1]  # b taken as circular


def hd5(star_mass):
    return stability_report([[12.0, 5.0, 0.0, 0.0], [60.0, 8.0, 0.0, 0.1]], star_mass)


def run_json(tmp_path, capsys, text, *args):
    path = tmp_path / "planets.csv"
    path.write_text(text)
    assert main([str(path), "--format", "json", "--details", *args]) == 0
    return {r["system"]: r for r in json.loads(capsys.readouterr().out)}


@pytest.mark.parametrize(
    "args, star_mass, note",
    [
        (["--star-mass", "first"], 0.86, "star mass 0.86 by the rule 'first'"),
        (["--star-mass", "median"], (0.86 + 0.89) / 2, "star mass 0.875 by the rule 'median'"),
        (
            ["--star-mass-tolerance", "0.05"],
            (0.86 + 0.89) / 2,
            "star mass 0.875 by the rule 'agree' (within 0.05)",
        ),
    ],
    ids=["first", "median", "agree within 5%"],
)
def test_star_mass_rules(tmp_path, capsys, args, star_mass, note):
    records = run_json(tmp_path, capsys, PS, "--missing-eccentricity", "circular", *args)
    hd = records["HD 5"]
    expected = hd5(star_mass)
    assert hd["star_mass"] == star_mass
    assert (hd["code"], hd["amd"]) == (expected.code, expected.amd)
    assert hd["notes"] == [
        "HD 5 b has no eccentricity (pl_orbeccen): taken as 0 (circular orbit)",
        note + " from 0.86 (HD 5 b), 0.89 (HD 5 c)",
    ]
    assert [p["assumed_circular"] for p in hd["planets"]] == [True, False]
    assert [p["eccentricity"] for p in hd["planets"]] == HD5_E
    assert records["HD 6"]["notes"] == []  # nothing assumed where nothing is missing


@pytest.mark.parametrize(
    "args, problem",
    [
        ([], "HD 5 b has no eccentricity (pl_orbeccen)"),
        (
            ["--missing-eccentricity", "circular"],
            "its planets give star masses from 0.86 (HD 5 b) to 0.89 (HD 5 c)",
        ),
        (
            ["--missing-eccentricity", "circular", "--star-mass-tolerance", "0.03"],
            "its planets give star masses from 0.86 (HD 5 b) to 0.89 (HD 5 c), more than "
            "0.03 apart",
        ),
    ],
    ids=["missing eccentricity", "star masses differ", "beyond the tolerance"],
)
def test_strict_by_default(tmp_path, capsys, args, problem):
    path = tmp_path / "ps.csv"
    path.write_text(PS)
    assert main([str(path), *args]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"HD 5: not classifiable: {problem} (2 planets)"
    # the options that would classify it, and the composite table, are named
    hints = "\n".join(lines[lines.index("To classify the systems above that are not:") :])
    option = "--missing-eccentricity circular" if "eccentricity" in problem else "--star-mass"
    assert option in hints and "(PSCompPars)" in hints


def test_notes_follow_the_system_line(tmp_path, capsys):
    path = tmp_path / "ps.csv"
    path.write_text(PS)
    assert main([str(path), "--missing-eccentricity", "circular", "--star-mass", "first"]) == 0
    lines = capsys.readouterr().out.splitlines()
    report = hd5(0.86)
    assert lines[:3] == [
        f"HD 5: {report.code} {report.meaning}, β {beta_text(report)} (2 planets)",
        "  note: HD 5 b has no eccentricity (pl_orbeccen): taken as 0 (circular orbit)",
        "  note: star mass 0.86 by the rule 'first' from 0.86 (HD 5 b), 0.89 (HD 5 c)",
    ]
    assert lines[3].startswith("HD 6: ") and len(lines) == 4  # no remedies needed


@pytest.mark.parametrize(
    "rule, star_mass, problem",
    [
        ("agree", None, "b has no star mass (star_mass)"),
        ("first", 0.9, None),  # the first planet that gives one
        ("median", 0.95, None),
    ],
)
def test_a_missing_star_mass(rule, star_mass, problem):
    lines = [
        "system,planet,period,semi_amplitude,eccentricity,star_mass\n",
        "A,b,10,3,0,\n",
        "A,c,30,3,0,0.9\n",
        "A,d,90,3,0,1.0\n",
    ]
    (system,) = read_systems(lines, ReadOptions(star_mass=rule))
    assert (system.star_mass, system.problem) == (star_mass, problem)
    if problem is None:
        assert system.notes[-1].endswith("; none given by b")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"star_mass": "mean"}, "star_mass must be one of agree, first, median, not 'mean'"),
        ({"tolerance": -0.1}, "tolerance must be a finite number >= 0, not -0.1"),
        ({"tolerance": math.nan}, "tolerance must be a finite number >= 0, not nan"),
        ({"star_mass": "first", "tolerance": 0.1}, "a tolerance applies to the rule 'agree'"),
    ],
)
def test_read_options_refuse_what_they_cannot_apply(kwargs, message):
    with pytest.raises(ValueError, match=message):
        ReadOptions(**kwargs)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--star-mass", "first", "--star-mass-tolerance", "0.1"], "applies to --star-mass agree"),
        (["--star-mass-tolerance", "-1"], "not a fraction >= 0: '-1'"),
        (["--star-mass-tolerance", "inf"], "not a fraction >= 0: 'inf'"),
        (["--missing-eccentricity", "zero"], "invalid choice: 'zero'"),
    ],
)
def test_option_errors_are_usage_errors(tmp_path, capsys, args, message):
    path = tmp_path / "ps.csv"
    path.write_text(PS)
    with pytest.raises(SystemExit) as stop:
        main([str(path), *args])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


# The Planetary Systems Composite Parameters table, as its CSV export comes:
# one row per planet, no default_flag, uncertainty and reference columns,
# quoted HTML links holding commas.
PSCOMPPARS = """\
# This file was produced by the NASA Exoplanet Archive  http://exoplanetarchive.ipac.caltech.edu
# Sat Dec 12 09:00:00 2026
#
# COLUMN pl_name:        Planet Name
# COLUMN hostname:       Host Name
# COLUMN pl_orbper:      Orbital Period [days]
# COLUMN pl_rvamp:       Radial Velocity Amplitude [m/s]
# COLUMN pl_orbeccen:    Eccentricity
# COLUMN st_mass:        Stellar Mass [Solar mass]
#
pl_name,hostname,sy_snum,sy_pnum,discoverymethod,pl_orbper,pl_orbpererr1,pl_orbpererr2,\
pl_orbperlim,pl_orbper_reflink,pl_rvamp,pl_rvamperr1,pl_rvamperr2,pl_rvamplim,pl_orbeccen,\
pl_orbeccenerr1,pl_orbeccenerr2,pl_orbeccenlim,st_mass,st_masserr1,st_masserr2,st_masslim
HD 7 b,HD 7,1,2,Radial Velocity,14.65,0.01,-0.01,0,"<a refstr=A_ET_AL_2019 href=x>A, B 2019</a>",\
71.1,1.0,-1.0,0,0.01,0.01,-0.01,0,1.03,0.04,-0.04,0
HD 7 c,HD 7,1,2,Radial Velocity,44.4,0.2,-0.2,0,"<a refstr=C_2011 href=y>C, D 2011</a>",\
10.2,1.2,-1.2,0,0.05,0.05,-0.05,0,1.03,0.04,-0.04,0
HD 8 b,HD 8,1,1,Radial Velocity,100.0,,,,,5.0,,,,0.1,,,,0.80,,,
""".replace("\\\n", "")


def test_composite_parameters_export(tmp_path, capsys):
    path = tmp_path / "PSCompPars.csv"
    path.write_text(PSCOMPPARS)
    assert main([str(path)]) == 0
    hd7 = stability_report([[14.65, 71.1, 0.0, 0.01], [44.4, 10.2, 0.0, 0.05]], 1.03)
    hd8 = stability_report([[100.0, 5.0, 0.0, 0.1]], 0.80)
    assert capsys.readouterr().out.splitlines() == [
        f"HD 7: {hd7.code} {hd7.meaning}, β {beta_text(hd7)} (2 planets)",
        f"HD 8: {hd8.code} {hd8.meaning}, β {beta_text(hd8)} (1 planet)",
    ]
    systems = read_systems(PSCOMPPARS.splitlines(keepends=True))
    assert [s.source for s in systems] == ["PSCompPars", "PSCompPars"]
    assert systems[0].planets == ["HD 7 b", "HD 7 c"]
    assert read_systems(PS.splitlines(keepends=True))[0].source == "PS"
