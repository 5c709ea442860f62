"""Fixtures shared by the package's tests: real photographs and small frames
with known content."""

import numpy as np
import pytest
import skimage.data


@pytest.fixture(scope="session")
def photo():
    """A real colour photograph, 400 x 600, blue, green, red, read-only."""
    img = np.ascontiguousarray(skimage.data.coffee()[..., ::-1])
    img.setflags(write=False)
    return img


@pytest.fixture(scope="session")
def slide():
    """A stained-slide photograph (immunohistochemistry), 512 x 512, blue,
    green, red, read-only."""
    img = np.ascontiguousarray(skimage.data.immunohistochemistry()[..., ::-1])
    img.setflags(write=False)
    return img


def bright_square(size=64, colour=(150, 180, 200)):
    """A black frame with one bright square of the given blue, green, red."""
    img = np.zeros((size, size, 3), np.uint8)
    img[size // 4 : 3 * size // 4, size // 4 : 3 * size // 4] = colour
    return img


def writable(img):
    return np.array(img, copy=True)
