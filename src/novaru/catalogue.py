"""Planetary systems read from a CSV file of planets, one row per planet.

Two column conventions are understood:

- novaru's own: ``system``, ``period`` [days], ``semi_amplitude`` [m/s],
  ``eccentricity``, ``star_mass`` [solar masses], and optionally ``planet``;
- the NASA Exoplanet Archive's exports of its Planetary Systems table (PS)
  and of its Planetary Systems Composite Parameters table (PSCompPars):
  ``hostname``, ``pl_orbper``, ``pl_rvamp``, ``pl_orbeccen``, ``st_mass``,
  and optionally ``pl_name``. Their ``#`` comment lines are skipped, and
  where a ``default_flag`` column is present (PS) only the rows flagged 1
  (one parameter set per planet) are used; PSCompPars has one row per
  planet and no flag.

Other columns are ignored. A planet named on more than one row of its
system (several parameter sets of one planet) makes the system not
classifiable. So does a planet with an empty value, and so do planets that
give different star masses, unless `ReadOptions` say how to fill the gap: a
missing eccentricity taken as 0 (circular), the star mass taken from the
first planet giving one, from the median, or from planets agreeing within a
tolerance. Each such choice is
recorded in the system's `notes`. A value that is not a number, a row with
the wrong number of fields, a ``default_flag`` that is neither 1 nor 0, a
quote that is not closed on its line (a quoted field holding a line break
included), a field longer than the CSV module's limit, bytes that are not
UTF-8, a header without the required columns, naming a column that is read
(or ``default_flag``) twice, or without any planet row after it, and an
archive export with no row flagged ``default_flag = 1`` make the file
malformed (`CatalogueError`, naming the line).
"""

from __future__ import annotations

import csv
import math
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, cast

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


#: How the star mass of a system is taken from its planets' rows.
STAR_MASS_RULES = ("agree", "first", "median")


class ReadOptions:
    """How the reader fills what a catalogue leaves open.

    Parameters
    ----------
    circular : bool, default False
        Take a missing eccentricity as 0 (a circular orbit) instead of
        leaving the system unclassified; each such planet is named in the
        system's notes.
    star_mass : {"agree", "first", "median"}, default "agree"
        ``"agree"``: the planets' star masses must agree within `tolerance`
        (their median is used), and every planet must give one.
        ``"first"``: the first planet in the file that gives a star mass.
        ``"median"``: the median of the star masses the planets give.
        A mass taken from planets that disagree is recorded in the notes.
    tolerance : float, default 0.0
        With ``"agree"``: how far apart the star masses may be, as a
        fraction of the smallest (0.05: the largest at most 5% above the
        smallest). 0 asks for equal values.

    Raises
    ------
    ValueError
        An unknown rule, a negative or NaN tolerance, or a tolerance with a
        rule other than ``"agree"``.
    """

    __slots__ = ("circular", "star_mass", "tolerance")

    def __init__(
        self, circular: bool = False, star_mass: str = "agree", tolerance: float = 0.0
    ) -> None:
        if star_mass not in STAR_MASS_RULES:
            raise ValueError(
                f"star_mass must be one of {', '.join(STAR_MASS_RULES)}, not {star_mass!r}"
            )
        if not tolerance >= 0.0 or math.isinf(tolerance):
            raise ValueError(f"tolerance must be a finite number >= 0, not {tolerance!r}")
        if tolerance and star_mass != "agree":
            raise ValueError(f"a tolerance applies to the rule 'agree', not {star_mass!r}")
        self.circular = circular
        self.star_mass = star_mass
        self.tolerance = tolerance

    def __repr__(self) -> str:
        return (
            f"ReadOptions(circular={self.circular!r}, star_mass={self.star_mass!r}, "
            f"tolerance={self.tolerance!r})"
        )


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
        The star mass its planets give, by the rule of `ReadOptions`.
    problem : str or None
        Why the system cannot be classified, or None.
    planets : list of str
        A name for each row: the ``planet``/``pl_name`` value, or
        ``line N``.
    notes : list of str
        What the reader assumed for this system (a circular orbit, a star
        mass picked from values that differ).
    assumed_circular : list of bool
        For each row, True where a missing eccentricity was taken as 0.
    remedy : str or None
        For a system left unclassified by a missing eccentricity or by its
        star masses, the `ReadOptions` field that would classify it:
        ``"circular"`` or ``"star_mass"``.
    source : str
        What the file is: ``"novaru"`` (own columns), ``"PS"`` (the archive's
        Planetary Systems table, with ``default_flag``) or ``"PSCompPars"``
        (archive columns without ``default_flag``).
    """

    def __init__(self, name: str, source: str = "novaru") -> None:
        self.name = name
        self.rows: List[List[float]] = []
        self.star_mass: Optional[float] = None
        self.problem: Optional[str] = None
        self.planets: List[str] = []
        self.notes: List[str] = []
        self.assumed_circular: List[bool] = []
        self.remedy: Optional[str] = None
        self.source = source

    def __repr__(self) -> str:
        fields: Dict[str, Any] = dict(vars(self))
        return "System(" + ", ".join(f"{k}={v!r}" for k, v in fields.items()) + ")"

    @property
    def classifiable(self) -> bool:
        """True when every value is present and the star masses agree."""
        return self.problem is None


class _Row(NamedTuple):
    """One planet row as read: its line, system and values (None: empty)."""

    line: int
    system: str
    given_name: str
    values: Dict[str, Optional[float]]

    @property
    def label(self) -> str:
        """The planet as messages name it."""
        return self.given_name or f"the planet on line {self.line}"


def _lines(text: Iterable[str]) -> Iterator[Tuple[int, str]]:
    """Numbered lines, without comment lines and blank lines."""
    for number, line in enumerate(text, start=1):
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            yield number, line


def _float(text: str) -> float:
    """`text` as a number the way a CSV file writes one: ``float()``, less
    what only Python reads as a number (``1_0`` as 10, ``0_1`` as 1, digits
    of other scripts). Raises ValueError."""
    if "_" in text or not text.isascii():
        raise ValueError(text)
    return float(text)


def _number(text: str, column: str, line: int) -> Optional[float]:
    text = text.strip()
    if text == "":
        return None
    try:
        return _float(text)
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
        Naming the first line that holds bytes that are not UTF-8, or a NUL
        byte (which no text file holds, and which Python's CSV reader
        refuses before 3.11 and passes on from then on).
    """
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines: List[str] = []
    for number, raw in enumerate(data.splitlines(keepends=True), start=1):
        if b"\x00" in raw:
            raise CatalogueError(
                f"line {number}: a NUL byte at column {raw.index(0) + 1}; a CSV file holds text"
            )
        try:
            lines.append(raw.decode("utf-8"))
        except UnicodeDecodeError as exc:
            raise CatalogueError(
                f"line {number}: byte 0x{raw[exc.start]:02x} at column {exc.start + 1} is not "
                "UTF-8 text (save the file as UTF-8)"
            ) from None
    return lines


def load(data: bytes, options: Optional[ReadOptions] = None) -> List[System]:
    """Systems of a CSV file given as its bytes.

    Parameters
    ----------
    data : bytes
        The whole file, UTF-8 (a byte-order mark is allowed).
    options : ReadOptions, optional
        How to fill missing eccentricities and pick star masses (default:
        leave such systems unclassified).

    Returns
    -------
    list of System

    Raises
    ------
    CatalogueError
        The file is malformed; the message begins with the line's number.
    """
    return read_systems(decode_lines(data), options)


def read_systems(stream: Iterable[str], options: Optional[ReadOptions] = None) -> List[System]:
    """Systems in order of first appearance, each with its rows
    [period, semi_amplitude, 0.0, eccentricity].

    Parameters
    ----------
    stream : iterable of str
        The lines of the file (an open text file, or a list of lines).
    options : ReadOptions, optional
        How to fill missing eccentricities and pick star masses (default:
        leave such systems unclassified).

    Returns
    -------
    list of System

    Raises
    ------
    CatalogueError
        The file is malformed; the message begins with the line's number.
    """
    text = list(stream)
    records = [(number, _parse_line(number, line, text)) for number, line in _lines(text)]
    if not records:
        raise CatalogueError("line 1: no header line (the file has no data)")
    (header_line, header), body = records[0], records[1:]
    header = [h.strip() for h in header]
    columns = _columns(header_line, header)
    if not body:
        raise CatalogueError(f"line {header_line}: the header is not followed by any planet")
    flag = header.index("default_flag") if "default_flag" in header else None
    source = (
        "novaru"
        if header[columns["system"]] == "system"
        else "PS"
        if flag is not None
        else "PSCompPars"
    )

    by_system: Dict[str, List[_Row]] = {}
    for row in _planet_rows(body, header, columns, flag):
        by_system.setdefault(row.system, []).append(row)
    if not by_system:
        raise CatalogueError(
            f"line {header_line}: no planet row has default_flag = 1 (the archive's default "
            f"parameter set); all {len(body)} rows are other parameter sets"
        )
    names = {role: header[i] for role, i in columns.items()}
    options = options or ReadOptions()
    return [_system(name, rows, names, options, source) for name, rows in by_system.items()]


def _columns(line: int, header: List[str]) -> Dict[str, int]:
    """role -> column index, for the first convention whose columns the header names."""
    for convention in CONVENTIONS.values():
        if all(convention[role] in header for role in REQUIRED):
            used = [col for col in convention.values() if col in header] + ["default_flag"]
            for col in used:
                at = [i + 1 for i, h in enumerate(header) if h == col]
                if len(at) > 1:
                    raise CatalogueError(
                        f"line {line}: the header names the column {col!r} "
                        f"{len(at)} times (columns {', '.join(map(str, at))}); "
                        "which one holds the values is unclear"
                    )
            return {role: header.index(col) for role, col in convention.items() if col in header}
    wanted = " or ".join(
        "(" + ", ".join(c[r] for r in REQUIRED) + ")" for c in CONVENTIONS.values()
    )
    raise CatalogueError(f"line {line}: the header must name the columns {wanted}")


def _is_default(text: str, line: int) -> bool:
    """Whether a ``default_flag`` value marks the default parameter set: any
    spelling of the number 1 (``1``, ``1.0``, ``+1``, ``1e0``) or of 0."""
    try:
        value = _float(text.strip())
    except ValueError:
        value = math.nan
    if value == 1.0:
        return True
    if value == 0.0:
        return False
    raise CatalogueError(
        f"line {line}: default_flag holds {text.strip()!r}; it must be 1 (the archive's "
        "default parameter set) or 0"
    )


def _planet_rows(
    body: List[Tuple[int, List[str]]],
    header: List[str],
    columns: Dict[str, int],
    flag: Optional[int],
) -> Iterator[_Row]:
    """The planet rows to use, with their values read (None where empty)."""
    for line, record in body:
        if len(record) != len(header):
            raise CatalogueError(
                f"line {line}: {len(record)} fields where the header has {len(header)}"
            )
        if flag is not None and not _is_default(record[flag], line):
            continue
        name = record[columns["system"]].strip()
        if not name:
            raise CatalogueError(f"line {line}: the system name is empty")
        values = {
            role: _number(record[columns[role]], header[columns[role]], line)
            for role in ("period", "semi_amplitude", "eccentricity", "star_mass")
        }
        planet = record[columns["planet"]].strip() if "planet" in columns else ""
        yield _Row(line, name, planet, values)


def _system(
    name: str, rows: List[_Row], columns: Dict[str, str], options: ReadOptions, source: str
) -> System:
    """One system from its planet rows: missing values, then the star mass."""
    system = System(name, source=source)
    for row in rows:
        v = row.values
        circular = v["eccentricity"] is None and options.circular
        if circular:
            v["eccentricity"] = 0.0
            system.notes.append(
                f"{row.label} has no eccentricity ({columns['eccentricity']}): taken as 0 "
                "(circular orbit)"
            )
        # An empty value stays None here; the system is then not classifiable.
        system.rows.append(
            cast(List[float], [v["period"], v["semi_amplitude"], 0.0, v["eccentricity"]])
        )
        system.planets.append(row.given_name or f"line {row.line}")
        system.assumed_circular.append(circular)
    lines: Dict[str, List[int]] = {}
    for row in rows:
        if row.given_name:
            lines.setdefault(row.given_name, []).append(row.line)
    twice = next(((n, at) for n, at in lines.items() if len(at) > 1), None)
    if twice is not None:
        # Several parameter sets of one planet (an archive export without its
        # default_flag column) would be classified as planets on top of each other.
        system.problem = (
            f"{twice[0]} is on {len(twice[1])} rows (lines "
            f"{', '.join(map(str, twice[1]))}); give one row per planet"
            + ("" if source == "novaru" else ", or export default_flag with the rows")
        )
        return system
    for row in rows:
        missing = [
            role
            for role in ("period", "semi_amplitude", "eccentricity")
            if row.values[role] is None
        ]
        if missing:
            system.problem = (
                f"{row.label} has no {missing[0].replace('_', ' ')} ({columns[missing[0]]})"
            )
            system.remedy = "circular" if missing[0] == "eccentricity" else None
            return system
    _star_mass(system, rows, columns["star_mass"], options)
    return system


def _median(values: List[float]) -> float:
    if any(math.isnan(v) for v in values):
        return math.nan
    ordered = sorted(values)
    half = len(ordered) // 2
    return ordered[half] if len(ordered) % 2 else (ordered[half - 1] + ordered[half]) / 2.0


def _star_mass(system: System, rows: List[_Row], column: str, options: ReadOptions) -> None:
    """Set the system's star mass by the options' rule, or its problem."""
    given = [(row.label, row.values["star_mass"]) for row in rows]
    masses = [(label, m) for label, m in given if m is not None]
    rule = options.star_mass
    absent = [label for label, m in given if m is None]
    if absent and (rule == "agree" or not masses):
        system.problem = f"{absent[0]} has no star mass ({column})"
        system.remedy = "star_mass" if masses else None
        return
    values = [m for _, m in masses]
    differ = any(m != values[0] for m in values) and not all(math.isnan(m) for m in values)
    if rule == "first":
        system.star_mass = values[0]
    elif rule == "median" or not differ:
        system.star_mass = _median(values)
    else:
        lo, hi = min(values), max(values)
        if any(math.isnan(m) for m in values):
            first = values[0]
            label, other = next(
                (label, m) for label, m in masses if math.isnan(m) != math.isnan(first)
            )
            system.problem = f"{label} gives the star mass {other:g}, other planets {first:g}"
            system.remedy = "star_mass"
            return
        if hi > lo * (1.0 + options.tolerance):
            low = next(label for label, m in masses if m == lo)
            high = next(label for label, m in masses if m == hi)
            system.problem = f"its planets give star masses from {lo:g} ({low}) to {hi:g} ({high})"
            if options.tolerance:
                system.problem += f", more than {options.tolerance:g} apart"
            system.remedy = "star_mass"
            return
        system.star_mass = _median(values)
    if differ or absent:
        within = f" (within {options.tolerance:g})" if rule == "agree" else ""
        system.notes.append(
            f"star mass {system.star_mass:g} by the rule '{rule}'{within} from "
            + ", ".join(f"{m:g} ({label})" for label, m in masses)
            + (f"; none given by {', '.join(absent)}" if absent else "")
        )
