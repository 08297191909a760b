"""Planetary systems read from a CSV file of planets, one row per planet.

Two column conventions are understood:

- novaru's own: ``system``, ``period`` [days], ``semi_amplitude`` [m/s],
  ``eccentricity``, ``star_mass`` [solar masses], and optionally ``planet``;
- the NASA Exoplanet Archive's exports: ``hostname``, ``pl_orbper``,
  ``pl_rvamp``, ``pl_orbeccen``, ``st_mass``, and optionally ``pl_name``.
  Its ``#`` comment lines are skipped, and where a ``default_flag`` column is
  present only the rows flagged 1 (one parameter set per planet) are used.

Other columns are ignored. A planet with an empty value makes its system
not classifiable; a value that is not a number, a row with the wrong number
of fields, or a header without the required columns makes the file
malformed (`CatalogueError`, naming the line).
"""
from __future__ import annotations

import csv
import io
from dataclasses import dataclass, field
from typing import Dict, Iterable, Iterator, List, Optional, Tuple, cast

# role -> column, for each convention
CONVENTIONS: Dict[str, Dict[str, str]] = {
    "novaru": {"system": "system", "period": "period", "semi_amplitude": "semi_amplitude",
               "eccentricity": "eccentricity", "star_mass": "star_mass", "planet": "planet"},
    "archive": {"system": "hostname", "period": "pl_orbper", "semi_amplitude": "pl_rvamp",
                "eccentricity": "pl_orbeccen", "star_mass": "st_mass", "planet": "pl_name"},
}
REQUIRED = ("system", "period", "semi_amplitude", "eccentricity", "star_mass")


class CatalogueError(ValueError):
    """The file cannot be read as a catalogue of planets."""


@dataclass
class System:
    name: str
    rows: List[List[float]] = field(default_factory=list)
    star_mass: Optional[float] = None
    problem: Optional[str] = None  # why the system cannot be classified

    @property
    def classifiable(self) -> bool:
        return self.problem is None


def _lines(text: Iterable[str]) -> Iterator[Tuple[int, str]]:
    """Numbered lines, without comment lines and blank lines."""
    for number, line in enumerate(text, start=1):
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            yield number, line


def _number(text: str, column: str, line: int) -> Optional[float]:
    text = text.strip()
    if text == "":
        return None
    try:
        return float(text)
    except ValueError:
        raise CatalogueError(
            f"line {line}: column {column!r} holds {text!r}, which is not a number") from None


def read_systems(stream: Iterable[str]) -> List[System]:
    """Systems in order of first appearance, each with its rows
    [period, semi_amplitude, 0.0, eccentricity]."""
    lines = list(_lines(stream))
    if not lines:
        raise CatalogueError("line 1: no header line (the file has no data)")
    numbers = [n for n, _ in lines]
    try:
        records = list(csv.reader(io.StringIO("".join(
            ln if ln.endswith("\n") else ln + "\n" for _, ln in lines)), strict=True))
    except csv.Error as exc:
        raise CatalogueError(f"malformed CSV: {exc}") from None
    if len(records) != len(lines):
        raise CatalogueError("malformed CSV: a quoted field spans lines")

    header_line = numbers[0]
    header = [h.strip() for h in records[0]]
    columns = None
    for convention in CONVENTIONS.values():
        if all(convention[role] in header for role in REQUIRED):
            columns = {role: header.index(col) for role, col in convention.items()
                       if col in header}
            break
    if columns is None:
        wanted = " or ".join(
            "(" + ", ".join(c[r] for r in REQUIRED) + ")" for c in CONVENTIONS.values())
        raise CatalogueError(f"line {header_line}: the header must name the columns {wanted}")
    flag = header.index("default_flag") if "default_flag" in header else None

    systems: Dict[str, System] = {}
    for line, record in zip(numbers[1:], records[1:]):
        if len(record) != len(header):
            raise CatalogueError(
                f"line {line}: {len(record)} fields where the header has {len(header)}")
        if flag is not None and record[flag].strip() != "1":
            continue
        name = record[columns["system"]].strip()
        if not name:
            raise CatalogueError(f"line {line}: the system name is empty")
        system = systems.setdefault(name, System(name))
        planet = (record[columns["planet"]].strip() if "planet" in columns else "") \
            or f"the planet on line {line}"
        values = {}
        for role in ("period", "semi_amplitude", "eccentricity", "star_mass"):
            column = header[columns[role]]
            values[role] = _number(record[columns[role]], column, line)
            if values[role] is None and system.problem is None:
                system.problem = f"{planet} has no {role.replace('_', ' ')} ({column})"
        mass = values["star_mass"]
        if mass is not None:
            if system.star_mass is None:
                system.star_mass = mass
            elif mass != system.star_mass and system.problem is None:
                system.problem = (f"{planet} gives the star mass {mass:g}, "
                                  f"other planets {system.star_mass:g}")
        # An empty value stays None here; the system is then not classifiable.
        row = [values["period"], values["semi_amplitude"], 0.0, values["eccentricity"]]
        system.rows.append(cast(List[float], row))
    return list(systems.values())
