"""The documentation's code examples run and show what the code gives.

The pages under docs/ are Markdown (MyST) with Sphinx's doctest blocks:
```{doctest}, and ```{testcode} followed by ```{testoutput}. The docs build
(.ci/docs) runs them with Sphinx; this test runs the same blocks with the
standard library's doctest, page by page in one namespace as Sphinx does, so
that the suite catches an example that no longer holds without Sphinx.
"""

import contextlib
import doctest
import io
import re
import runpy
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent.parent / "docs"
PAGES = sorted(DOCS.rglob("*.md")) if DOCS.is_dir() else []
FENCE = re.compile(
    r"^(`{3,})\{(doctest|testcode|testoutput|testsetup)\}[^\n]*\n(.*?)^\1\s*$", re.M | re.S
)
FLAGS = {
    "+ELLIPSIS": doctest.ELLIPSIS,
    "+NORMALIZE_WHITESPACE": doctest.NORMALIZE_WHITESPACE,
}


def blocks(text):
    """(kind, options, body, line) of every doctest block of a page."""
    for match in FENCE.finditer(text):
        options, lines = {}, match.group(3).splitlines(keepends=True)
        while lines and lines[0].startswith(":"):
            key, _, value = lines.pop(0)[1:].partition(":")
            options[key.strip()] = value.strip()
        if options and lines and not lines[0].strip():
            lines.pop(0)
        line = text.count("\n", 0, match.start(3)) + 1
        yield match.group(2), options, "".join(lines), line


def flags(options):
    return sum(FLAGS[name] for name in options.get("options", "").replace(",", " ").split())


def global_setup():
    conf = runpy.run_path(str(DOCS / "conf.py"))
    return conf.get("doctest_global_setup", "")


EXAMPLE_PAGES = [p for p in PAGES if any(blocks(p.read_text(encoding="utf-8")))]


@pytest.mark.skipif(not PAGES, reason="docs/ is not beside the tests")
def test_the_pages_with_examples_are_found():
    # Among them the examples that the README used to carry (one system, the
    # report as printed, classify_samples) and the science page's numbers.
    names = {p.relative_to(DOCS).as_posix() for p in EXAMPLE_PAGES}
    assert {"getting-started.md", "science.md"} <= names


@pytest.mark.parametrize("page", EXAMPLE_PAGES, ids=lambda p: p.relative_to(DOCS).as_posix())
def test_page_examples(page):
    found = list(blocks(page.read_text(encoding="utf-8")))
    globs = {"__name__": "__docs__"}
    exec(global_setup(), globs)
    checker, failures = doctest.OutputChecker(), []
    pending = None  # the output of the last testcode block, awaiting its testoutput
    for kind, options, body, line in found:
        where = f"{page.name}:{line}"
        if "skipif" in options and eval(options["skipif"], globs):
            pending = None
            continue
        if kind == "doctest":
            test = doctest.DocTestParser().get_doctest(body, globs, where, str(page), line - 1)
            out = io.StringIO()
            runner = doctest.DocTestRunner(optionflags=flags(options))
            runner.run(test, out=out.write, clear_globs=False)
            globs.update(test.globs)  # DocTest works on a copy of the namespace
            if runner.failures:
                failures.append(out.getvalue())
        elif kind in ("testcode", "testsetup"):
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(compile(body, where, "exec"), globs)
            pending = out.getvalue() if kind == "testcode" else None
        else:  # testoutput
            assert pending is not None, f"{where}: testoutput without a testcode before it"
            if not checker.check_output(body, pending, flags(options)):
                failures.append(f"{where}: expected\n{body}got\n{pending}")
            pending = None
    assert not failures, "\n".join(failures)


def test_citation_file_matches_the_package_and_the_science_page():
    yaml = pytest.importorskip("yaml")
    cff = DOCS.parent / "CITATION.cff"
    if not cff.exists():
        pytest.skip("CITATION.cff is not beside the tests")
    import novaru

    citation = yaml.safe_load(cff.read_text(encoding="utf-8"))
    assert citation["cff-version"] == "1.2.0"
    assert str(citation["version"]) == novaru.__version__
    # Every paper cited with a DOI is given with the same DOI on the science page.
    science = (DOCS / "science.md").read_text(encoding="utf-8")
    dois = [ref["doi"] for ref in citation["references"] if "doi" in ref]
    assert dois and all(f"doi:[{doi}]" in science for doi in dois)
