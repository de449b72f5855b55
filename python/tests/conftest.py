import numpy as np
import pytest


def textured_pair(width, height, shift=(3, 2), seed=1):
    """A random colour texture and the same texture moved by shift = (dx, dy) pixels (wrapping around)."""
    frame1 = np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)
    frame2 = np.roll(frame1, (shift[1], shift[0]), axis=(0, 1))
    return frame1, frame2


def write_ppm(path, frame):
    height, width, _ = frame.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(np.ascontiguousarray(frame, dtype=np.uint8).tobytes())


@pytest.fixture(scope="session")
def pair():
    return textured_pair(64, 48)
