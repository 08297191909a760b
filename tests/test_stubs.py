"""The installed type stubs carry the parameter names and the documentation.

The extension modules register their functions without docstrings or
argument names; the stubs generated at build time add both. These tests read
the stubs as an IDE or a type checker does (they are never imported) and run
every docstring example against the extension modules.
"""

import ast
import doctest
import re
from pathlib import Path

import pytest

import novaru
from novaru import sefta, tellamir

FUNCTIONS = [
    (tellamir, "AMD_stable", ["planets", "star_mass"]),
    (sefta, "mean", ["a"]),
    (sefta, "std", ["a"]),
    (sefta, "gaussian", ["values", "centre", "sigma"]),
    (sefta, "boxcar", ["values", "centre", "width"]),
]
IDS = [name for _, name, _ in FUNCTIONS]
SECTIONS = ["Parameters", "Returns", "Raises", "Examples"]


def stub(module):
    path = Path(novaru.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    return ast.parse(path.read_text(encoding="utf-8"))


def stub_function(module, name):
    found = [n for n in stub(module).body if isinstance(n, ast.FunctionDef) and n.name == name]
    assert len(found) == 1, f"{name} is not defined exactly once in the stub"
    return found[0]


def sections(doc):
    """numpydoc sections: title -> body text."""
    parts = re.split(r"^(\w[\w ]*)\n-+\n", doc, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


@pytest.mark.parametrize("module", [tellamir, sefta], ids=["tellamir", "sefta"])
def test_stub_defines_exactly_the_public_functions(module):
    assert Path(novaru.__file__).with_name("py.typed").exists()
    public = [n for n in module.__dict__ if not n.startswith("_")]
    defined = [n.name for n in stub(module).body if isinstance(n, ast.FunctionDef)]
    assert defined == public
    doc = ast.get_docstring(stub(module))
    assert doc and all(name in doc for name in public)


@pytest.mark.parametrize("module, name, params", FUNCTIONS, ids=IDS)
def test_parameters_are_named_and_positional_only(module, name, params):
    fn = stub_function(module, name)
    args = fn.args
    assert [a.arg for a in args.posonlyargs] == params
    assert not (args.args or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)
    # The runtime takes as many arguments, all positional.
    runtime = getattr(module, name).__nb_signature__[0][0]
    assert len(re.findall(r"\barg\d*: ", runtime)) == len(params) and "/) -> " in runtime


@pytest.mark.parametrize("module, name, params", FUNCTIONS, ids=IDS)
def test_numpydoc_docstring(module, name, params):
    doc = ast.get_docstring(stub_function(module, name))
    assert doc, f"{name} has no docstring in the stub"
    summary, blank = doc.splitlines()[:2]
    assert summary.endswith(".") and blank == ""
    found = sections(doc)
    assert [s for s in found if s in SECTIONS] == SECTIONS
    documented = re.findall(r"^(\w+) : ", found["Parameters"], flags=re.M)
    assert documented == params
    assert ">>> " in found["Examples"]


@pytest.mark.parametrize("module, name, params", FUNCTIONS, ids=IDS)
def test_docstring_examples_hold(module, name, params):
    doc = ast.get_docstring(stub_function(module, name))
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert test.examples and runner.failures == 0, "".join(report)


def test_package_docstring_lists_the_public_api():
    for module, name, _ in FUNCTIONS:
        short = module.__name__.rsplit(".", 1)[1]
        assert f"novaru.{short}.{name}(" in novaru.__doc__
    assert "_reference" not in dir(novaru) and "_tellamir" not in dir(novaru)
    assert novaru.sefta is sefta and novaru.tellamir is tellamir
