"""Sphinx configuration of novaru's documentation (built by ``.ci/docs``)."""

import ast
import importlib.util
from pathlib import Path

import novaru

project = "novaru"
author = "The novaru developers"
copyright = "the novaru developers"
release = version = novaru.__version__

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "sphinx.ext.mathjax",
]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "data/README.md"]
templates_path: list = []

myst_enable_extensions = ["dollarmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"novaru {release}"
html_static_path = ["_static"]

autodoc_member_order = "bysource"
autodoc_typehints = "none"  # numpydoc's Parameters sections carry the types
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# The doctests run against the installed package; every page starts afresh,
# with what numpydoc examples may take as given: NumPy as np, and novaru's
# public names (the docstrings' Examples sections run too).
doctest_global_setup = """
import numpy as np
import novaru
from novaru import StabilityReport, classify_samples, sefta, stability_report, tellamir
"""
doctest_test_doctest_blocks = "default"


# tellamir and sefta are native modules whose functions carry no docstring at
# run time: the documentation they ship is in their type stubs (the .pyi files
# installed beside them, generated from src/novaru/stubs.pat). Autodoc reads
# those docstrings and parameter names here, so the reference shows what IDEs
# show.
def _read_stubs() -> tuple:
    docs, signatures = {}, {}
    package = Path(importlib.util.find_spec("novaru").origin).parent
    for module in ("tellamir", "sefta"):
        tree = ast.parse((package / f"{module}.pyi").read_text(encoding="utf-8"))
        docs[f"novaru.{module}"] = ast.get_docstring(tree)
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                name = f"novaru.{module}.{node.name}"
                docs[name] = ast.get_docstring(node)
                names = [a.arg for a in node.args.posonlyargs + node.args.args]
                slash = [] if not node.args.posonlyargs else ["/"]
                signatures[name] = "(" + ", ".join(names + slash) + ")"
    return docs, signatures


_STUB_DOCS, _STUB_SIGNATURES = _read_stubs()


def _signature(app, what, name, obj, options, signature, return_annotation):
    # nanobind's generated signature names the arguments arg0, arg1.
    if what == "function" and name in _STUB_SIGNATURES:
        return _STUB_SIGNATURES[name], None
    return None


def _docstring(app, what, name, obj, options, lines):
    if name in _STUB_DOCS and not any(line.strip() for line in lines[1:]):
        lines[:] = [*(_STUB_DOCS[name] or "").splitlines(), ""]


def setup(app):
    # numpydoc turns the docstring into reST at priority 500; the stub's text
    # must be in place before that.
    app.connect("autodoc-process-docstring", _docstring, priority=100)
    app.connect("autodoc-process-signature", _signature)
