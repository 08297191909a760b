"""``novaru [FILE.csv]`` (or ``python -m novaru``): classify planetary systems
for AMD stability.

The command runs in steps: `load_entries` reads the catalogue (or takes the
example systems) and classifies each system, `render` writes the text, CSV
or JSON output, `draw` the chart. It imports neither NumPy nor matplotlib itself
unless a chart is asked for.
"""

from __future__ import annotations

import argparse
import csv
import io
import os
import sys
import warnings
from typing import (
    Any,
    Callable,
    Dict,
    List,
    NamedTuple,
    NoReturn,
    Optional,
    Sequence,
    Set,
    TextIO,
    Type,
    Union,
)

import novaru
from novaru import examples, sefta
from novaru._format import CODE_NAMES, beta_text, json_safe, table
from novaru.catalogue import STAR_MASS_RULES, CatalogueError, ReadOptions, load
from novaru.inputs import FIELDS, report_domain_messages
from novaru.report import Pair, StabilityReport, pair_table, stability_report, star_line


def _prog() -> str:
    """The command's name in messages: ``novaru`` as the console script."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "novaru" if name in ("novaru", "novaru.exe") else "python -m novaru"


PROG = _prog()


class Entry(NamedTuple):
    """One classified (or unclassifiable) system, as the outputs show it."""

    name: str
    planets: List[str]  # a name for each input row
    report: Optional[StabilityReport]
    problem: Optional[str] = None  # why it could not be classified
    notes: Sequence[str] = ()  # what the reader assumed
    assumed_circular: Sequence[bool] = ()  # per row: eccentricity taken as 0
    remedy: Optional[str] = None  # the reader option that would classify it


class WriteError(Exception):
    """Standard output could not be written (other than a closed pipe)."""


def example_entries() -> List[Entry]:
    """The embedded example systems with their reports (Solar System planets
    named, other rows ``row N``)."""
    known = {tuple(examples.planet_row(p[0])): p[0] for p in examples.SOLAR_SYSTEM}
    return [
        Entry(
            name,
            [known.get(tuple(row), f"row {i}") for i, row in enumerate(planets)],
            stability_report(planets, star_mass, errors="ignore"),
        )
        for name, planets, star_mass in examples.EXAMPLES
    ]


def file_entries(data: bytes, options: Optional[ReadOptions] = None) -> List[Entry]:
    """The systems of a CSV file (its bytes), each with its report, or with
    None and the reason it cannot be classified."""
    entries: List[Entry] = []
    for system in load(data, options):
        report = None
        if system.classifiable:
            assert system.star_mass is not None
            report = stability_report(system.rows, system.star_mass, errors="ignore")
        entries.append(
            Entry(
                system.name,
                system.planets,
                report,
                system.problem,
                system.notes,
                system.assumed_circular,
                system.remedy,
            )
        )
    return entries


def example_table() -> List[str]:
    """The table of the example systems: each one's code and deciding beta."""
    rows = [("system", "planets", "code", "β", "meaning")]
    for entry in example_entries():
        report = entry.report
        assert report is not None
        rows.append(
            (
                entry.name,
                str(len(entry.planets)),
                str(report.code),
                beta_text(report),
                report.meaning,
            )
        )
    return table(rows, name_column=True)


def sefta_line() -> str:
    """The example output's sefta line: mean and std of the planets' semi-amplitudes."""
    import array

    k = array.array("d", (examples.planet_row(n)[1] for n in examples.INNER + examples.GIANTS))
    return (
        "sefta: semi-amplitudes of the eight planets, mean {:.3f} m/s, "
        "population std {:.3f} m/s".format(sefta.mean(k), sefta.std(k))
    )


# ------------------------------------------------------------ text output


def terminal_safe(text: str) -> str:
    """`text` with every character that is not printable written as its
    Python escape (``\\x1b``, ``\\u202e``): a name from a file cannot move
    the cursor, set the window title or reorder what the terminal shows.

    Parameters
    ----------
    text : str

    Returns
    -------
    str
    """
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _planets(n: int) -> str:
    return f"{n} planet" + ("" if n == 1 else "s")


def headline(entry: Entry) -> str:
    """The one line of a system: its code and deciding beta, or why it is
    not classifiable."""
    count = _planets(len(entry.planets))
    if entry.report is None:
        return f"{entry.name}: not classifiable: {entry.problem} ({count})"
    beta = beta_text(entry.report)
    beta = "" if beta == "-" else f", β {beta}"
    return f"{entry.name}: {entry.report.code} {entry.report.meaning}{beta} ({count})"


def notice_lines(entry: Entry, details: bool) -> List[str]:
    """What a reader of a system's line must know, under that line: what the
    catalogue reader assumed, the values outside the physical domain and,
    with --details, the report's warnings."""
    lines = [f"  note: {n}" for n in entry.notes]
    if entry.report is not None:
        lines += domain_lines(entry.planets, entry.report)
    if details and entry.report is not None:
        lines += [f"  warning: {w}" for w in entry.report.warnings]
    return lines


def domain_lines(names: Sequence[str], report: StabilityReport) -> List[str]:
    """Each quantity outside the physical domain (not finite, P or K not
    positive, e outside [0, 1), a star mass that cannot be a star's), whose
    code is then unlikely to mean anything; from the same native scan as
    the library's PhysicalDomainWarning, worded with the planets' names."""

    def label(field: int, sample: int, planet: int) -> str:
        quantity = FIELDS[field].replace("_", " ")
        return quantity if field == 3 else f"{names[planet]}: {quantity}"

    return [f"  warning: {m}" for m in report_domain_messages(report, label)]


def detail_lines(names: Sequence[str], report: StabilityReport) -> List[str]:
    """The --details block of one system: innermost test and pairs."""
    lines = ["  " + star_line(report)]
    if report.pairs:
        lines += pair_table(report, [terminal_safe(n) for n in names], indent="  ")
    return lines


# The reader options that classify what it left out, by System.remedy.
REMEDIES = {
    "circular": "--missing-eccentricity circular takes a missing eccentricity as 0 "
    "(a circular orbit)",
    "star_mass": "--star-mass first or --star-mass median takes the star mass from the "
    "planets that give one, where they differ or leave it empty; --star-mass-tolerance "
    "FRACTION accepts a spread",
}
COMPOSITE_HINT = (
    "the NASA Exoplanet Archive's Planetary Systems Composite Parameters table "
    "(PSCompPars), read as exported, has one row per planet with gaps filled "
    "from other references"
)


def remedy_lines(entries: Sequence[Entry]) -> List[str]:
    """After the systems: how to classify those left out for a missing
    eccentricity or disagreeing star masses."""
    wanted = [key for key in REMEDIES if any(e.remedy == key for e in entries)]
    if not wanted:
        return []
    return ["", "To classify the systems above that are not:"] + [
        f"  - {text}" for text in [REMEDIES[key] for key in wanted] + [COMPOSITE_HINT]
    ]


def text_output(entries: Sequence[Entry], details: bool) -> List[str]:
    """The text output for a file: one line per system, its notices under it,
    with --details its innermost test and pairs; then the remedies."""
    lines: List[str] = []
    for entry in entries:
        lines.append(headline(entry))
        lines += notice_lines(entry, details)
        if details and entry.report is not None:
            lines += detail_lines(entry.planets, entry.report)
    return lines + remedy_lines(entries)


def example_output(entries: Sequence[Entry], details: bool) -> List[str]:
    """The text output without a file: the table of example systems and the
    sefta line, with --details each system's innermost test and pairs."""
    lines = ["AMD stability of example planetary systems (star mass 1 solar mass)", ""]
    lines += example_table()
    if details:
        for entry in entries:
            assert entry.report is not None
            lines += ["", f"{entry.name}: {entry.report.code} {entry.report.meaning}"]
            lines += notice_lines(entry, details) + detail_lines(entry.planets, entry.report)
    return lines + ["", sefta_line()]


# ------------------------------------------------------------ csv and json

# A text cell that a spreadsheet would run as a formula starts with one of
# these; such a cell is written with a leading apostrophe.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def csv_cell(x: Any) -> Any:
    """A value as a CSV cell: floats at full precision (``repr``), None
    empty, and text that a spreadsheet would take for a formula prefixed with
    ``'`` (numbers stay numbers).

    Parameters
    ----------
    x : object

    Returns
    -------
    object
        What ``csv.writer`` writes.
    """
    if isinstance(x, float):
        return repr(x)
    if x is None:
        return ""
    if isinstance(x, str) and x.startswith(FORMULA_STARTS):
        return "'" + x
    return x


SYSTEM_FIELDS = [
    "system",
    "planet_count",
    "code",
    "meaning",
    "beta",
    "beta_of",
    "star_beta",
    "amd",
    "star_test",
    "deciding_pair",
    "problem",
    "notes",
    "warnings",
]
PAIR_FIELDS = ["pair", "inner_planet", "outer_planet"] + [
    f for f in Pair._fields if f not in ("code", "beta")
]
BETA_OF = {"pair": "deciding pair", "star": "innermost test", "largest": "largest", None: None}


def system_record(entry: Entry) -> Dict[str, Any]:
    """The csv/json record of one system (floats as they are)."""
    record: Dict[str, Any] = dict.fromkeys(SYSTEM_FIELDS)
    record.update(
        system=entry.name,
        planet_count=len(entry.planets),
        problem=entry.problem,
        notes=list(entry.notes),
        warnings=[],
    )
    report = entry.report
    if report is None:
        return record
    source, beta = report.deciding_beta()
    record.update(
        code=report.code,
        meaning=report.meaning,
        beta=None if source is None else beta,
        beta_of=BETA_OF[source],
        star_beta=report.star_beta,
        amd=report.amd,
        star_test=report.star_test,
        deciding_pair=report.deciding_pair,
        warnings=list(report.warnings),
    )
    return record


def pair_records(names: Sequence[str], report: StabilityReport) -> List[Dict[str, Any]]:
    """The csv/json records of a system's pairs, with the planets' names."""
    out: List[Dict[str, Any]] = []
    for k, p in enumerate(report.pairs):
        record: Dict[str, Any] = {
            "pair": k,
            "inner_planet": names[p.inner],
            "outer_planet": names[p.outer],
        }
        record.update(p._asdict())
        record["meaning"] = CODE_NAMES[p.code]
        out.append(record)
    return out


def csv_output(entries: Sequence[Entry], details: bool) -> str:
    """CSV: a record per system, and with `details` a record per pair."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    header = (["record"] if details else []) + SYSTEM_FIELDS + (PAIR_FIELDS if details else [])
    writer.writerow(header)
    for entry in entries:
        record = system_record(entry)
        for key in ("notes", "warnings"):
            record[key] = " | ".join(record[key])
        if details:
            record["record"] = "system"
        writer.writerow([csv_cell(record.get(h)) for h in header])
        if details and entry.report is not None:
            for pair in pair_records(entry.planets, entry.report):
                pair.update(record="pair", system=entry.name)
                writer.writerow([csv_cell(pair.get(h)) for h in header])
    return out.getvalue()


def _json_escape(char: str) -> str:
    n = ord(char)
    if n > 0xFFFF:  # a UTF-16 surrogate pair, as JSON writes such a character
        n -= 0x10000
        return f"\\u{0xD800 + (n >> 10):04x}\\u{0xDC00 + (n & 0x3FF):04x}"
    return f"\\u{n:04x}"


def json_output(entries: Sequence[Entry], details: bool) -> str:
    """A JSON list, one system object per line (non-finite numbers as
    strings; characters that are not printable as ``\\u`` escapes)."""
    import json  # here: not needed for the other formats, at start-up

    records: List[str] = []
    for entry in entries:
        record = system_record(entry)
        if details and entry.report is not None:
            full: Dict[str, Any] = entry.report.to_dict()
            for key in ("star_mass", "star_lambda"):
                record[key] = full[key]
            planets: List[Dict[str, Any]] = full["planets"]
            circular = list(entry.assumed_circular) or [False] * len(entry.planets)
            record["planets"] = [
                {**p, "name": entry.planets[p["index"]], "assumed_circular": circular[p["index"]]}
                for p in planets
            ]
            record["pairs"] = pair_records(entry.planets, entry.report)
        text = json.dumps(json_safe(record), allow_nan=False, ensure_ascii=False)
        records.append(
            text
            if text.isprintable()
            else "".join(c if c.isprintable() else _json_escape(c) for c in text)
        )
    return "[\n" + ",\n".join(records) + "\n]\n" if records else "[]\n"


# ------------------------------------------------------------ writing


def write_stdout(text: str) -> None:
    """Write and flush; a closed pipe raises BrokenPipeError, any other
    failure WriteError."""
    if sys.stdout is None:  # started with standard output closed (`>&-`)
        raise WriteError("standard output is closed")
    encoding = getattr(sys.stdout, "encoding", None)
    if encoding:
        # An encoding without β (PYTHONIOENCODING=ascii, a Latin-1 locale):
        # a replacement character in its place, not a UnicodeEncodeError.
        try:
            text.encode(encoding)
        except UnicodeEncodeError:
            text = text.encode(encoding, "replace").decode(encoding)
        except LookupError:
            pass
    try:
        # In pieces: one large write to a pipe whose reader has gone can end
        # as a short write instead of an error.
        for start in range(0, len(text), 8192):
            sys.stdout.write(text[start : start + 8192])
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise WriteError(exc.strerror or str(exc)) from None


def _detach_stdout() -> None:
    # Whatever is still buffered would fail again when the interpreter
    # flushes standard output at exit: send it to the null device instead.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        pass


def write_whole(path: str, write: Callable[[str], object]) -> None:
    """Have `write` make a file under a temporary name in the folder of
    `path`, then rename it to `path`: the file appears whole or not at all.

    Parameters
    ----------
    path : str
        The file to make; an existing one is replaced only on success.
    write : callable
        Writes the file whose name it is given (same suffix as `path`).

    Raises
    ------
    Exception
        Whatever `write` or the rename raises; the temporary file is removed.
    """
    folder, name = os.path.split(path)
    # The suffix as the chart reads it: ".png" is a PNG file, not a stem.
    stem, dot, extension = name.rpartition(".")
    suffix = dot + extension if dot else ""
    for attempt in range(100):
        partial = os.path.join(folder, f".{stem}.{os.getpid()}-{attempt}.partial{suffix}")
        try:
            # 0o666 less the umask: the permissions a new file would have.
            os.close(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(f"no free temporary name beside {path}")
    try:
        write(partial)
        os.replace(partial, path)
    except BaseException:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise


def _os_error(exc: BaseException) -> Optional[OSError]:
    """The OSError behind `exc`: itself, or one it was raised while handling
    (a writer that fails again as it closes the file)."""
    seen: Set[int] = set()
    cause: Optional[BaseException] = exc
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, OSError):
            return cause
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__
    return None


# ---------------------------------------------------------------- command

EPILOG = """\
Without FILE, prints a table classifying example systems (the Solar System as
a radial-velocity observer would see it, and worked examples), with the beta
that decides each code.

With FILE (or - for standard input), reads a CSV file of planets, one row per
planet, header required, and prints one line per system: its name, the
stability code, its meaning and the beta that decides it. Columns, either
convention:
  novaru:  system, period [d], semi_amplitude [m/s], eccentricity,
           star_mass [solar masses]; optional planet
  NASA Exoplanet Archive exports of the Planetary Systems table (PS) or the
  Planetary Systems Composite Parameters table (PSCompPars): hostname,
           pl_orbper, pl_rvamp, pl_orbeccen, st_mass; optional pl_name;
           '#' comment lines are skipped, and with a default_flag column
           (PS) only rows flagged 1 are used.
A system with an empty value, or whose planets give different star masses,
is reported as not classifiable, naming the planet and the field, unless
--missing-eccentricity and --star-mass say how to fill the gap; each value
so chosen is noted under the system. A malformed file is an error naming its
line.

beta: a pair's relative AMD over its critical value (stable below 1); the
star beta is AMD / Lambda of the innermost planet (the innermost test fails
above 1). The beta shown is the deciding pair's "(pair K)", the star's
"(star)", or for a stable system the largest of them "(max)"; "-" where the
spacing test decides (code 2).

Text output shows names with control characters escaped; CSV output writes a
text cell that starts with =, +, -, @, a tab or a carriage return with a
leading ' so that spreadsheets do not run it as a formula.

Codes: 0 stable, 1 collision, 2 too close, 3 resonance overlap.
Exit status: 0 on success, 2 when the file cannot be read or a chart cannot
be made, 1 when the output or the chart cannot be written, 130 when
interrupted."""


def _tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0.0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"not a fraction >= 0: {text!r}")
    return value


class _HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """argparse's formatter, given the terminal's width: left to find it
    itself, it imports shutil (with its compression modules) at start-up."""

    def __init__(
        self,
        prog: str,
        indent_increment: int = 2,
        max_help_position: int = 24,
        width: Optional[int] = None,
    ) -> None:
        if width is None:
            try:
                columns = int(os.environ.get("COLUMNS", ""))
            except ValueError:
                columns = 0
            if columns <= 0:
                stdout = sys.__stdout__  # None when started with it closed
                try:
                    columns = os.get_terminal_size(stdout.fileno() if stdout else 1).columns
                except (AttributeError, ValueError, OSError):
                    columns = 80
            width = columns - 2
        super().__init__(prog, indent_increment, max_help_position, width)


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose error messages show what is not printable
    escaped: they quote the arguments as given (``unrecognized arguments:``,
    ``ambiguous option:``), which may hold a file's names or control
    sequences."""

    def error(self, message: str) -> NoReturn:
        super().error(terminal_safe(message))


def build_parser() -> argparse.ArgumentParser:
    """The command line's argument parser.

    Returns
    -------
    argparse.ArgumentParser
    """
    parser = _Parser(
        prog=PROG,
        description="Classify planetary systems for stability under the angular "
        "momentum deficit (AMD) criterion.",
        epilog=EPILOG,
        formatter_class=_HelpFormatter,
    )
    parser.add_argument(
        "file", nargs="?", metavar="FILE.csv", help="CSV file of planets; - reads standard input"
    )
    parser.add_argument(
        "--details",
        action="store_true",
        help="under each system, its warnings, its innermost test and a table of its pairs "
        "(with csv or json: a record per pair)",
    )
    parser.add_argument(
        "--format",
        choices=("text", "csv", "json"),
        default="text",
        help="output format (default text)",
    )
    parser.add_argument(
        "--missing-eccentricity",
        choices=("refuse", "circular"),
        default="refuse",
        help="a planet without an eccentricity leaves its system not classifiable "
        "(refuse, the default), or is taken as circular (e = 0), noted under the system",
    )
    parser.add_argument(
        "--star-mass",
        choices=STAR_MASS_RULES,
        default="agree",
        help="the star mass of a system whose planets' rows differ or leave it empty: "
        "agree (the default) classifies a system only when every planet gives one and "
        "they agree within --star-mass-tolerance; first takes the first planet's, median "
        "the median; noted under the system",
    )
    parser.add_argument(
        "--star-mass-tolerance",
        type=_tolerance,
        default=0.0,
        metavar="FRACTION",
        help="with --star-mass agree: how far apart the planets' star masses may be, "
        "as a fraction of the smallest (default 0: equal); their median is used",
    )
    parser.add_argument(
        "--plot",
        metavar="FILE.png|.svg|.pdf",
        help="also draw the classified systems to this file (needs "
        "matplotlib: pip install 'novaru[plot]'); a PDF has one page "
        "per 60 systems",
    )
    parser.add_argument(
        "--dpi",
        type=float,
        default=None,
        help="resolution of a --plot PNG in dots per inch (default 300)",
    )
    parser.add_argument("--version", action="version", version=f"novaru {novaru.__version__}")
    return parser


def _show_warning(
    message: Union[Warning, str],
    category: Type[Warning],
    filename: str,
    lineno: int,
    file: Optional[TextIO] = None,
    line: Optional[str] = None,
) -> None:
    """Python's warning display, with what is not printable escaped (a
    library's warning may quote a name from the file)."""
    stream = file or sys.stderr
    if stream is None:
        return
    text = warnings.formatwarning(message, category, filename, lineno, line)
    try:
        stream.write("\n".join(terminal_safe(part) for part in text.split("\n")))
    except (OSError, ValueError):
        pass


def _err(message: str) -> None:
    if sys.stderr is None:  # closed (`2>&-`): print(file=None) would write to stdout
        return
    try:
        print(terminal_safe(f"{PROG}: {message}"), file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


class Failure(Exception):
    """An ordinary failure: one line for standard error, and an exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


def _read_options(args: argparse.Namespace) -> ReadOptions:
    return ReadOptions(
        circular=args.missing_eccentricity == "circular",
        star_mass=args.star_mass,
        tolerance=args.star_mass_tolerance,
    )


def load_entries(args: argparse.Namespace) -> List[Entry]:
    """The systems to show: the examples, or those of the file named."""
    if args.file is None:
        return example_entries()
    where = "standard input" if args.file == "-" else args.file
    try:
        if args.file != "-":
            with open(args.file, "rb") as f:
                data = f.read()
        elif sys.stdin is None:  # started with standard input closed (`<&-`)
            raise Failure("cannot read standard input: standard input is closed", 2)
        else:
            data = sys.stdin.buffer.read()
        return file_entries(data, _read_options(args))
    except CatalogueError as exc:
        raise Failure(f"{where}: {exc}", 2) from None
    except OSError as exc:
        raise Failure(f"cannot read {where}: {exc.strerror or exc}", 2) from None


def render(args: argparse.Namespace, entries: Sequence[Entry]) -> str:
    """The whole output in the format asked for."""
    if args.format == "csv":
        return csv_output(entries, args.details)
    if args.format == "json":
        return json_output(entries, args.details)
    if args.file is None:
        lines = example_output(entries, args.details)
    else:
        lines = text_output(entries, args.details)
    return "".join(terminal_safe(line) + "\n" for line in lines)


def check_plot(args: argparse.Namespace) -> None:
    """Before any work: the chart's file name and matplotlib."""
    from novaru import plot

    try:
        if not args.plot.lower().endswith(plot.FORMATS):
            raise plot.PlotError(f"--plot {args.plot}: name a .png, .svg or .pdf file")
        plot.require_matplotlib()
    except plot.PlotError as exc:
        raise Failure(str(exc), 2) from None


def draw(args: argparse.Namespace, entries: Sequence[Entry]) -> None:
    """Write the chart of the classified systems, whole or not at all."""
    from novaru import plot

    # Names as the text output shows them: a control character would be a
    # missing glyph in the chart.
    # Systems that could not be classified are drawn as a row saying why.
    drawn = [(terminal_safe(e.name), e.report or terminal_safe(str(e.problem))) for e in entries]
    source = (
        "example planetary systems"
        if args.file is None
        else "standard input"
        if args.file == "-"
        else terminal_safe(os.path.basename(args.file))
    )
    try:
        write_whole(
            args.plot,
            lambda path: plot.plot_reports(
                drawn, path, title=f"AMD stability of {source}", dpi=args.dpi
            ),
        )
    except (plot.PlotError, ValueError) as exc:
        raise Failure(str(exc), 2) from None
    except Exception as exc:
        # A full disk can surface as the writer's next error (a PDF's zlib
        # error as it closes), raised while handling the OSError.
        cause = _os_error(exc)
        if cause is None:
            raise
        raise Failure(f"cannot write {args.plot}: {cause.strerror or cause}", 1) from None


def _run(argv: Optional[Sequence[str]]) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.star_mass_tolerance and args.star_mass != "agree":
        parser.error(f"--star-mass-tolerance applies to --star-mass agree, not {args.star_mass}")
    try:
        if args.plot is not None:
            check_plot(args)
        entries = load_entries(args)
        text = render(args, entries)
        if args.plot is not None:
            draw(args, entries)
    except Failure as exc:
        _err(str(exc))
        return exc.status
    write_stdout(text)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments after the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        0 on success, 1 when the output or the chart cannot be written, 2
        for an unreadable or malformed file or a chart that cannot be made,
        130 when interrupted, 141 when the reader closes the output early.
    """
    shown = warnings.showwarning
    warnings.showwarning = _show_warning
    try:
        return _run(argv)
    except KeyboardInterrupt:
        _err("interrupted")
        return 130
    except BrokenPipeError:
        # The reader closed the pipe (`| head -1`): stop quietly, as a
        # program ended by SIGPIPE would.
        _detach_stdout()
        return 141
    except WriteError as exc:
        _detach_stdout()
        _err(f"cannot write the output: {exc}")
        return 1
    finally:
        warnings.showwarning = shown


if __name__ == "__main__":
    sys.exit(main())
