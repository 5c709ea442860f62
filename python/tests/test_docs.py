"""The examples in the package's docstrings run as shown."""

import doctest

import pytest

import kestimage
from kestimage import _functions, _kest, _types


@pytest.mark.parametrize("module", [kestimage, _functions, _kest, _types], ids=lambda m: m.__name__)
def test_examples(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 or module is kestimage
    assert result.failed == 0
