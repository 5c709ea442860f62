"""The examples in the package's docstrings run as shown."""

import doctest

import pytest

import kestimage
from kestimage import _estimate, _functions, _kest, _operations, _types


@pytest.mark.parametrize(
    "module", [kestimage, _estimate, _functions, _kest, _operations, _types], ids=lambda m: m.__name__
)
def test_examples(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 or module is kestimage
    assert result.failed == 0


def test_the_stub_names_what_the_module_has():
    import ast
    import os

    from kestimage import _core

    stub = ast.parse(open(os.path.join(os.path.dirname(kestimage.__file__), "_core.pyi")).read())
    names = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert names == {name for name in dir(_core) if not name.startswith("_")}
    kest = next(node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == "Kest")
    methods = {node.name for node in kest.body if isinstance(node, ast.FunctionDef)} - {"__init__"}
    assert methods == {name for name in dir(_core.Kest) if not name.startswith("_")}


def test_py_typed_is_shipped():
    import os

    assert os.path.exists(os.path.join(os.path.dirname(kestimage.__file__), "py.typed"))
