"""Dense optical flow between two frames: a variational coarse-to-fine method helped by dense HOG descriptor
matching, on NumPy arrays.

Frames are H x W x 3 (R, G, B) or H x W (grey) arrays of uint8 or float32 samples in 0..255, at least
MIN_FRAME_SIDE pixels wide and high; flows are H x W x 2 float32 arrays (u to the right, v downwards, in pixels).
Pixels without a flow (in files) hold values above 1e9. The library prints its progress and timing lines on the
process's standard output.
"""

from . import _core
from ._core import MIN_FRAME_SIDE, ModelParams
from .pairs import PairsFailed, compute_pair, map_pairs

__all__ = [
    "MIN_FRAME_SIDE",
    "ModelParams",
    "PairsFailed",
    "angular_error",
    "compute_pair",
    "epe",
    "flow",
    "flow_to_color",
    "map_pairs",
    "match",
    "read_flo",
    "read_image",
    "read_kitti",
    "write_flo",
    "write_kitti",
]

_DEFAULT = ModelParams()


def flow(frame1, frame2, *, sigma=_DEFAULT.sigma, alpha=_DEFAULT.alpha, beta=_DEFAULT.beta, gamma=_DEFAULT.gamma,
         eta=_DEFAULT.eta, fp_iters=_DEFAULT.fp_iters, lin_iters=_DEFAULT.lin_iters, backward=False, threads=None):
    """The flow from frame1 to frame2 as an H x W x 2 float32 array; with backward=True the pair
    (forward, backward), the backward flow going from frame2 to frame1.

    sigma: presmoothing (0: none); alpha: smoothness weight; beta: weight of the descriptor matches; gamma: weight
    of the gradient constancy term; eta: pyramid factor in (0, 1); fp_iters, lin_iters: fixed-point and
    linear-solver iterations. threads: host threads to compute on (default: the CPUs this process may use).
    The GIL is released while it computes; computations of several Python threads run one after the other.
    Raises ValueError for frames of the wrong shape, dtype or size and for parameters out of range.
    """
    params = ModelParams(sigma=sigma, alpha=alpha, beta=beta, gamma=gamma, eta=eta, fp_iters=fp_iters,
                         lin_iters=lin_iters)
    return _core.flow(frame1, frame2, params, backward, threads)


def match(frame1, frame2, *, sigma=_DEFAULT.sigma, threads=None):
    """The descriptor matches of the flow computation on their own, after the same presmoothing: a tuple
    (points, displacements, confidence) over the kept sample points, points an N x 2 int32 array (x, y),
    displacements N x 2 float32 (u, v, whole pixels) and confidence N float32 (above 0)."""
    return _core.match(frame1, frame2, sigma=sigma, threads=threads)


def read_image(path):
    """The image file (PPM/PGM, PNG or JPEG; 8 or 16 bits; grey or colour) as an H x W x 3 float32 frame in
    0..255, as the flow computation of map_pairs reads it."""
    return _core.read_image(path)


def read_flo(path):
    """The flow of a Middlebury .flo file as an H x W x 2 float32 array."""
    return _core.read_flo(path)


def write_flo(path, flow):
    """Writes an H x W x 2 flow as a Middlebury .flo file, atomically (a failed write leaves any previous file)."""
    _core.write_flo(path, flow)


def read_kitti(path):
    """The flow of a KITTI 16-bit PNG flow file; pixels not marked valid hold 1e10 (unknown)."""
    return _core.read_kitti(path)


def write_kitti(path, flow):
    """Writes an H x W x 2 flow as a KITTI 16-bit PNG (1/64 px precision, -512 to 512 px; values above 1e9 or
    NaN are written as invalid), atomically."""
    _core.write_kitti(path, flow)


def flow_to_color(flow, *, coding="wheel", max_flow=None):
    """An H x W x 3 uint8 picture of the flow: coding "wheel" (the Middlebury colour wheel, zero flow white) or
    "system" (the system's own coding, zero flow black); vectors of length max_flow (default: the largest known
    vector) at full colour; unknown flow black."""
    return _core.flow_to_color(flow, coding=coding, max_flow=max_flow)


def epe(flow, truth):
    """Mean endpoint error in pixels over the pixels whose truth is known (|u| and |v| at most 1e9)."""
    return _core.epe(flow, truth)


def angular_error(flow, truth):
    """Mean angular error in degrees between the space-time directions (u, v, 1) of flow and truth (Barron et
    al.), over the pixels whose truth is known; NaN when there is none."""
    return _core.angular_error(flow, truth)
