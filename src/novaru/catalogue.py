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
of fields, a quote that is not closed on its line (a quoted field holding a
line break included), a field longer than the CSV module's limit, bytes that
are not UTF-8, a header without the required columns or without any planet
row after it, and an archive export with no row flagged ``default_flag = 1``
make the file malformed (`CatalogueError`, naming the line).
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass, field
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, cast

# role -> column, for each convention
CONVENTIONS: Dict[str, Dict[str, str]] = {
    "novaru": {
        "system": "system",
        "period": "period",
        "semi_amplitude": "semi_amplitude",
        "eccentricity": "eccentricity",
        "star_mass": "star_mass",
        "planet": "planet",
    },
    "archive": {
        "system": "hostname",
        "period": "pl_orbper",
        "semi_amplitude": "pl_rvamp",
        "eccentricity": "pl_orbeccen",
        "star_mass": "st_mass",
        "planet": "pl_name",
    },
}
REQUIRED = ("system", "period", "semi_amplitude", "eccentricity", "star_mass")


class CatalogueError(ValueError):
    """The file cannot be read as a catalogue of planets."""


@dataclass
class System:
    """One planetary system of a catalogue.

    Attributes
    ----------
    name : str
        The system's name (``system`` or ``hostname``).
    rows : list of list of float
        One row [period, semi_amplitude, 0.0, eccentricity] per planet, in
        file order (None where the file leaves a value empty).
    star_mass : float or None
        The star mass its planets give.
    problem : str or None
        Why the system cannot be classified, or None.
    planets : list of str
        A name for each row: the ``planet``/``pl_name`` value, or
        ``line N``.
    """

    name: str
    rows: List[List[float]] = field(default_factory=list)
    star_mass: Optional[float] = None
    problem: Optional[str] = None  # why the system cannot be classified
    planets: List[str] = field(default_factory=list)  # a name for each row

    @property
    def classifiable(self) -> bool:
        """True when every value is present and the star masses agree."""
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
            f"line {line}: column {column!r} holds {text!r}, which is not a number"
        ) from None


def _parse_line(number: int, line: str, text: Sequence[str]) -> List[str]:
    """The fields of line `number` of `text` (the lines of the file, from line 1)."""
    try:
        return next(csv.reader([line], strict=True))
    except csv.Error as exc:
        problem = str(exc)
    if "field limit" in problem:
        raise CatalogueError(
            f"line {number}: a field is longer than {csv.field_size_limit()} characters, "
            "the CSV module's limit"
        ) from None
    if "end of data" in problem:
        # The quote opened on this line is not closed on it: either it is never
        # closed, or the field holds a line break.
        reader = csv.reader(iter(text[number - 1 :]), strict=True)
        try:
            next(reader)
            spans = reader.line_num
        except csv.Error:
            spans = 0
        if spans > 1:
            raise CatalogueError(
                f"line {number}: a quoted field holds a line break (it runs to line "
                f"{number + spans - 1}); fields must stay on their line"
            ) from None
        raise CatalogueError(f"line {number}: a quote is opened but not closed") from None
    raise CatalogueError(f"line {number}: malformed CSV: {problem}") from None


def decode_lines(data: bytes) -> List[str]:
    """The lines of a UTF-8 file, each with its line ending.

    Parameters
    ----------
    data : bytes
        The file; a leading byte-order mark is dropped.

    Returns
    -------
    list of str

    Raises
    ------
    CatalogueError
        Naming the first line that holds bytes that are not UTF-8.
    """
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines = []
    for number, raw in enumerate(data.splitlines(keepends=True), start=1):
        try:
            lines.append(raw.decode("utf-8"))
        except UnicodeDecodeError as exc:
            raise CatalogueError(
                f"line {number}: byte 0x{raw[exc.start]:02x} at column {exc.start + 1} is not "
                "UTF-8 text (save the file as UTF-8)"
            ) from None
    return lines


def load(data: bytes) -> List[System]:
    """Systems of a CSV file given as its bytes.

    Parameters
    ----------
    data : bytes
        The whole file, UTF-8 (a byte-order mark is allowed).

    Returns
    -------
    list of System

    Raises
    ------
    CatalogueError
        The file is malformed; the message begins with the line's number.
    """
    return read_systems(decode_lines(data))


def read_systems(stream: Iterable[str]) -> List[System]:
    """Systems in order of first appearance, each with its rows
    [period, semi_amplitude, 0.0, eccentricity].

    Parameters
    ----------
    stream : iterable of str
        The lines of the file (an open text file, or a list of lines).

    Returns
    -------
    list of System

    Raises
    ------
    CatalogueError
        The file is malformed; the message begins with the line's number.
    """
    text = list(stream)
    lines = [(number, line) for number, line in _lines(text)]
    if not lines:
        raise CatalogueError("line 1: no header line (the file has no data)")
    records = [(number, _parse_line(number, line, text)) for number, line in lines]

    header_line = records[0][0]
    header = [h.strip() for h in records[0][1]]
    columns = None
    for convention in CONVENTIONS.values():
        if all(convention[role] in header for role in REQUIRED):
            columns = {role: header.index(col) for role, col in convention.items() if col in header}
            break
    if columns is None:
        wanted = " or ".join(
            "(" + ", ".join(c[r] for r in REQUIRED) + ")" for c in CONVENTIONS.values()
        )
        raise CatalogueError(f"line {header_line}: the header must name the columns {wanted}")
    flag = header.index("default_flag") if "default_flag" in header else None
    if len(records) == 1:
        raise CatalogueError(f"line {header_line}: the header is not followed by any planet")

    systems: Dict[str, System] = {}
    for line, record in records[1:]:
        if len(record) != len(header):
            raise CatalogueError(
                f"line {line}: {len(record)} fields where the header has {len(header)}"
            )
        if flag is not None and record[flag].strip() != "1":
            continue
        name = record[columns["system"]].strip()
        if not name:
            raise CatalogueError(f"line {line}: the system name is empty")
        system = systems.setdefault(name, System(name))
        given_name = record[columns["planet"]].strip() if "planet" in columns else ""
        planet = given_name or f"the planet on line {line}"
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
            elif (
                mass != system.star_mass
                and system.problem is None
                and not (math.isnan(mass) and math.isnan(system.star_mass))
            ):
                system.problem = (
                    f"{planet} gives the star mass {mass:g}, other planets {system.star_mass:g}"
                )
        # An empty value stays None here; the system is then not classifiable.
        row = [values["period"], values["semi_amplitude"], 0.0, values["eccentricity"]]
        system.rows.append(cast(List[float], row))
        system.planets.append(given_name or f"line {line}")
    if not systems:
        raise CatalogueError(
            f"line {header_line}: no planet row has default_flag = 1 (the archive's default "
            f"parameter set); all {len(records) - 1} rows are other parameter sets"
        )
    return list(systems.values())
