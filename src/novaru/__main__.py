"""``python -m novaru [FILE.csv]``: classify planetary systems for AMD stability."""

from __future__ import annotations

import argparse
import array
import csv
import io
import json
import math
import os
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple

import novaru
from novaru import samples, sefta
from novaru.catalogue import CatalogueError, load
from novaru.inputs import FIELDS, report_domain_messages
from novaru.report import CODE_NAMES, Pair, StabilityReport, pair_table, stability_report, star_line

PROG = "python -m novaru"

# One classified (or unclassifiable) system: name, planet names, report or
# None, and why it could not be classified.
Entry = Tuple[str, List[str], Optional[StabilityReport], Optional[str]]


class WriteError(Exception):
    """Standard output could not be written (other than a closed pipe)."""


def format_table(rows: Sequence[Sequence[str]]) -> List[str]:
    """Lines of a plain-text table: first column left-aligned, the last one
    left-aligned, the others right-aligned; a rule under the first row."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = []
    for k, r in enumerate(rows):
        cells = [
            c.ljust(w) if i == 0 else c.rjust(w) if i < len(r) - 1 else c
            for i, (c, w) in enumerate(zip(r, widths))
        ]
        out.append("  ".join(cells).rstrip())
        if k == 0:
            out.append("  ".join("-" * w for w in widths))
    return out


def beta_text(report: StabilityReport) -> str:
    """The beta that decides the code, with what it belongs to: ``1.3 (pair 2)``,
    ``5.2 (star)``, ``0.41 (max)``, or ``-`` when the spacing test decides."""
    source, beta = report.deciding_beta()
    if source is None:
        return "-"
    if source == "pair":
        return f"{beta:.3g} (pair {report.deciding_pair})"
    return f"{beta:.3g} ({'star' if source == 'star' else 'max'})"


def sample_entries() -> List[Entry]:
    """The embedded sample systems with their reports (Solar System planets
    named, other rows ``row N``)."""
    known = {tuple(samples.planet_row(p[0])): p[0] for p in samples.SOLAR_SYSTEM}
    return [
        (
            name,
            [known.get(tuple(row), f"row {i}") for i, row in enumerate(planets)],
            stability_report(planets, star_mass, errors="ignore"),
            None,
        )
        for name, planets, star_mass in samples.SAMPLES
    ]


def file_entries(data: bytes) -> List[Entry]:
    """The systems of a CSV file (its bytes), each with its report, or with
    None and the reason it cannot be classified."""
    entries: List[Entry] = []
    for system in load(data):
        report = None
        if system.classifiable:
            assert system.star_mass is not None
            report = stability_report(system.rows, system.star_mass, errors="ignore")
        entries.append((system.name, system.planets, report, system.problem))
    return entries


def classify_samples() -> List[str]:
    """The main job's table: every sample system, its code, the deciding beta."""
    rows = [("system", "planets", "code", "β", "meaning")]
    for name, planets, report, _ in sample_entries():
        assert report is not None
        rows.append((name, str(len(planets)), str(report.code), beta_text(report), report.meaning))
    return format_table(rows)


def sefta_line() -> str:
    """The main job's sefta line: mean and std of the planets' semi-amplitudes."""
    k = array.array("d", (samples.planet_row(n)[1] for n in samples.INNER + samples.GIANTS))
    return (
        "sefta: semi-amplitudes of the eight planets, mean {:.3f} m/s, "
        "population std {:.3f} m/s".format(sefta.mean(k), sefta.std(k))
    )


# ------------------------------------------------------------------ output


def _planets(n: int) -> str:
    return f"{n} planet" + ("" if n == 1 else "s")


def detail_lines(names: Sequence[str], report: StabilityReport) -> List[str]:
    """The --details block of one system: innermost test, pairs, warnings."""
    lines = ["  " + star_line(report)]
    if report.pairs:
        lines += pair_table(report, names, indent="  ")
    lines += [f"  warning: {w}" for w in report.warnings]
    return lines


def domain_lines(names: Sequence[str], report: StabilityReport) -> List[str]:
    """Under a system's line: each quantity outside the physical domain
    (not finite, P or K not positive, e outside [0, 1), a star mass that
    cannot be a star's), whose code is then unlikely to mean anything."""

    def label(field: int, sample: int, planet: int) -> str:
        quantity = FIELDS[field].replace("_", " ")
        return quantity if field == 3 else f"{names[planet]}: {quantity}"

    return [f"  warning: {m}" for m in report_domain_messages(report, label)]


def text_output(entries: Sequence[Entry], details: bool) -> List[str]:
    """One line per system (its code and deciding beta), with --details blocks."""
    lines = []
    for name, names, report, problem in entries:
        if report is None:
            lines.append(f"{name}: not classifiable: {problem} ({_planets(len(names))})")
            continue
        beta = beta_text(report)
        beta = "" if beta == "-" else f", β {beta}"
        lines.append(f"{name}: {report.code} {report.meaning}{beta} ({_planets(len(names))})")
        lines += domain_lines(names, report)
        if details:
            lines += detail_lines(names, report)
    return lines


def _csv_value(x: Any) -> Any:
    if isinstance(x, float):
        return repr(x)
    if x is None:
        return ""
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
    "warnings",
]
PAIR_FIELDS = ["pair", "inner_planet", "outer_planet"] + [
    f for f in Pair._fields if f not in ("code", "beta")
]


def system_record(
    name: str, names: Sequence[str], report: Optional[StabilityReport], problem: Optional[str]
) -> Dict[str, Any]:
    """The csv/json record of one system (floats as they are)."""
    record: Dict[str, Any] = {"system": name, "planet_count": len(names)}
    if report is None:
        record.update(
            code=None,
            meaning=None,
            beta=None,
            beta_of=None,
            star_beta=None,
            amd=None,
            star_test=None,
            deciding_pair=None,
            problem=problem,
            warnings=[],
        )
        return record
    source, beta = report.deciding_beta()
    record.update(
        code=report.code,
        meaning=report.meaning,
        beta=None if source is None else beta,
        beta_of={
            "pair": "deciding pair",
            "star": "innermost test",
            "largest": "largest",
            None: None,
        }[source],
        star_beta=report.star_beta,
        amd=report.amd,
        star_test=report.star_test,
        deciding_pair=report.deciding_pair,
        problem=None,
        warnings=list(report.warnings),
    )
    return record


def pair_records(names: Sequence[str], report: StabilityReport) -> List[Dict[str, Any]]:
    """The csv/json records of a system's pairs, with the planets' names."""
    out = []
    for k, p in enumerate(report.pairs):
        record = {"pair": k, "inner_planet": names[p.inner], "outer_planet": names[p.outer]}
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
    for name, names, report, problem in entries:
        record = system_record(name, names, report, problem)
        record["warnings"] = " | ".join(record["warnings"])
        if details:
            record["record"] = "system"
        writer.writerow([_csv_value(record.get(h)) for h in header])
        if details and report is not None:
            for pair in pair_records(names, report):
                pair.update(record="pair", system=name)
                writer.writerow([_csv_value(pair.get(h)) for h in header])
    return out.getvalue()


def _json_safe(x: Any) -> Any:
    if isinstance(x, float) and not math.isfinite(x):
        return "NaN" if x != x else ("Infinity" if x > 0 else "-Infinity")
    if isinstance(x, dict):
        return {k: _json_safe(v) for k, v in x.items()}
    if isinstance(x, list):
        return [_json_safe(v) for v in x]
    return x


def json_output(entries: Sequence[Entry], details: bool) -> str:
    """A JSON list, one system object per line (non-finite numbers as strings)."""
    records = []
    for name, names, report, problem in entries:
        record = system_record(name, names, report, problem)
        if details and report is not None:
            full = report.to_dict()
            for key in ("star_mass", "star_lambda"):
                record[key] = full[key]
            record["planets"] = [dict(p, name=names[p["index"]]) for p in full["planets"]]
            record["pairs"] = [_json_safe(p) for p in pair_records(names, report)]
        records.append(json.dumps(_json_safe(record), allow_nan=False, ensure_ascii=False))
    return "[\n" + ",\n".join(records) + "\n]\n" if records else "[]\n"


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


# ---------------------------------------------------------------- command

EPILOG = """\
Without FILE, prints a table classifying sample systems (the Solar System as
a radial-velocity observer would see it, and worked examples), with the beta
that decides each code.

With FILE (or - for standard input), reads a CSV file of planets, one row per
planet, header required, and prints one line per system: its name, the
stability code, its meaning and the beta that decides it. Columns, either
convention:
  novaru:  system, period [d], semi_amplitude [m/s], eccentricity,
           star_mass [solar masses]; optional planet
  NASA Exoplanet Archive export: hostname, pl_orbper, pl_rvamp, pl_orbeccen,
           st_mass; optional pl_name; '#' comment lines are skipped, and
           with a default_flag column only rows flagged 1 are used.
A system with an empty value is reported as not classifiable, naming the
planet and the field. A malformed file is an error naming its line.

beta: a pair's relative AMD over its critical value (stable below 1); the
star beta is AMD / Lambda of the innermost planet (the innermost test fails
above 1). The beta shown is the deciding pair's "(pair K)", the star's
"(star)", or for a stable system the largest of them "(max)"; "-" where the
spacing test decides (code 2).

Codes: 0 stable, 1 collision, 2 too close, 3 resonance overlap.
Exit status: 0 on success, 2 when the file cannot be read or a chart cannot
be made, 1 when the output cannot be written, 130 when interrupted."""


def build_parser() -> argparse.ArgumentParser:
    """The command line's argument parser."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Classify planetary systems for stability under the angular "
        "momentum deficit (AMD) criterion.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "file", nargs="?", metavar="FILE.csv", help="CSV file of planets; - reads standard input"
    )
    parser.add_argument(
        "--details",
        action="store_true",
        help="under each system, its innermost test and a table of its pairs "
        "(with csv or json: a record per pair)",
    )
    parser.add_argument(
        "--format",
        choices=("text", "csv", "json"),
        default="text",
        help="output format (default text)",
    )
    parser.add_argument(
        "--plot",
        metavar="FILE.png|.svg|.pdf",
        help="also draw the classified systems to this file (needs "
        "matplotlib: pip install 'novaru[plot]'); a PDF has one page "
        "per 60 systems",
    )
    parser.add_argument("--version", action="version", version=f"novaru {novaru.__version__}")
    return parser


def _err(message: str) -> None:
    if sys.stderr is None:  # closed (`2>&-`): print(file=None) would write to stdout
        return
    try:
        print(f"{PROG}: {message}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _run(argv: Optional[Sequence[str]]) -> int:
    args = build_parser().parse_args(argv)

    if args.plot is not None:
        from novaru import plot

        try:
            if not args.plot.lower().endswith(plot.FORMATS):
                raise plot.PlotError(f"--plot {args.plot}: name a .png, .svg or .pdf file")
            plot.require_matplotlib()
        except plot.PlotError as exc:
            _err(str(exc))
            return 2

    if args.file is None:
        entries = sample_entries()
    else:
        where = "standard input" if args.file == "-" else args.file
        try:
            if args.file == "-":
                data = sys.stdin.buffer.read()
            else:
                with open(args.file, "rb") as f:
                    data = f.read()
            entries = file_entries(data)
        except CatalogueError as exc:
            _err(f"{where}: {exc}")
            return 2
        except OSError as exc:
            _err(f"cannot read {where}: {exc.strerror or exc}")
            return 2

    if args.format == "csv":
        text = csv_output(entries, args.details)
    elif args.format == "json":
        text = json_output(entries, args.details)
    elif args.file is None:
        lines = ["AMD stability of sample planetary systems (star mass 1 solar mass)", ""]
        lines += classify_samples()
        if args.details:
            for name, names, report, _ in entries:
                assert report is not None
                lines += ["", f"{name}: {report.code} {report.meaning}"]
                lines += detail_lines(names, report)
        lines += ["", sefta_line()]
        text = "\n".join(lines) + "\n"
    else:
        text = "".join(line + "\n" for line in text_output(entries, args.details))

    if args.plot is not None:
        from novaru import plot

        drawn = [(name, report) for name, _, report, _ in entries if report is not None]
        try:
            plot.plot_reports(
                drawn,
                args.plot,
                title="AMD stability of "
                + (
                    "sample planetary systems"
                    if args.file is None
                    else ("standard input" if args.file == "-" else os.path.basename(args.file))
                ),
            )
        except plot.PlotError as exc:
            _err(str(exc))
            return 2
        except OSError as exc:
            _err(f"cannot write {args.plot}: {exc.strerror or exc}")
            return 1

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
        0 on success, 1 when the output cannot be written, 2 for an
        unreadable or malformed file or a chart that cannot be made, 130
        when interrupted, 141 when the reader closes the output early.
    """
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


if __name__ == "__main__":
    sys.exit(main())
