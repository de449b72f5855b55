import numpy as np
import pytest

import tezmar
from conftest import write_ppm

UNKNOWN = 1.6666668e9


def sample_flow():
    rng = np.random.default_rng(7)
    flow = rng.uniform(-40, 40, (5, 7, 2)).astype(np.float32)
    flow[1, 2] = UNKNOWN
    flow[3, 4, 0] = -0.0
    return flow


def test_flo_round_trip_keeps_every_bit(tmp_path):
    flow = sample_flow()
    path = tmp_path / "f.flo"
    tezmar.write_flo(str(path), flow)
    data = path.read_bytes()
    assert data[:4] == b"PIEH" and np.frombuffer(data[4:12], "<i4").tolist() == [7, 5]
    assert data[12:] == flow.tobytes()
    back = tezmar.read_flo(str(path))
    assert back.dtype == np.float32 and back.tobytes() == flow.tobytes()
    # Other dtypes are written as float32.
    tezmar.write_flo(str(path), flow.astype(np.float64))
    assert tezmar.read_flo(str(path)).tobytes() == flow.tobytes()


def test_kitti_round_trip_keeps_1_64_px_and_unknown_pixels(tmp_path):
    flow = sample_flow()
    path = str(tmp_path / "f.png")
    tezmar.write_kitti(path, flow)
    back = tezmar.read_kitti(path)
    known = np.abs(flow).max(axis=2) <= 1e9
    assert np.all(np.abs(back[known] - flow[known]) <= 1 / 128 + 1e-6)
    assert np.all(back[~known] > 1e9)


def test_kitti_refuses_flow_beyond_its_range(tmp_path):
    with pytest.raises(ValueError, match="f.png"):
        tezmar.write_kitti(str(tmp_path / "f.png"), np.full((3, 3, 2), 600, np.float32))


@pytest.mark.parametrize("content,error", [(None, OSError), (b"PIEH\x07\x00", ValueError),
                                           (b"not a flow file at all", ValueError)])
def test_unreadable_flo_is_refused_naming_the_file(tmp_path, content, error):
    path = tmp_path / "f.flo"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error, match="f.flo"):
        tezmar.read_flo(str(path))


def test_read_image_gives_the_frame_flow_takes(tmp_path):
    frame = np.random.default_rng(3).integers(0, 256, (26, 27, 3), dtype=np.uint8)
    write_ppm(tmp_path / "a.ppm", frame)
    read = tezmar.read_image(str(tmp_path / "a.ppm"))
    assert read.dtype == np.float32 and np.array_equal(read, frame)
    with pytest.raises(OSError, match="missing.png"):
        tezmar.read_image(str(tmp_path / "missing.png"))


@pytest.mark.parametrize("flow,shape", [(np.zeros((4, 5, 3)), "(4, 5, 3)"), (np.zeros((4, 5)), "(4, 5)")])
def test_flows_of_the_wrong_shape_are_refused(tmp_path, flow, shape):
    for call in (lambda: tezmar.write_flo(str(tmp_path / "f.flo"), flow), lambda: tezmar.flow_to_color(flow),
                 lambda: tezmar.epe(flow, flow)):
        with pytest.raises(ValueError, match=r"H x W x 2 .*" + shape.replace("(", r"\(").replace(")", r"\)")):
            call()


def test_colour_codings():
    flow = np.zeros((2, 3, 2), np.float32)
    flow[0, 1] = (4, 0)  # right, the longest vector: full red on the wheel
    flow[0, 2] = UNKNOWN
    wheel = tezmar.flow_to_color(flow)
    assert wheel.dtype == np.uint8 and wheel.shape == (2, 3, 3)
    assert wheel[0, 0].tolist() == [255, 255, 255]  # zero flow white
    assert wheel[0, 1].tolist() == [255, 0, 0]
    assert wheel[0, 2].tolist() == [0, 0, 0]  # unknown black
    # A larger scale pales the same vector towards white.
    assert wheel[0, 1, 1] < tezmar.flow_to_color(flow, max_flow=8)[0, 1, 1]
    system = tezmar.flow_to_color(flow, coding="system")
    assert system[0, 0].tolist() == [0, 0, 0] and system[0, 1].tolist() != [0, 0, 0]
    with pytest.raises(ValueError, match="wheel or system"):
        tezmar.flow_to_color(flow, coding="hsv")
    with pytest.raises(ValueError, match="max_flow"):
        tezmar.flow_to_color(flow, max_flow=0)


@pytest.mark.parametrize("computed,truth,epe,angle", [
    ((3, 4), (0, 0), 5.0, np.degrees(np.arccos(1 / np.sqrt(26)))),
    ((1, 0), (0, 0), 1.0, 45.0),
    ((2, -1), (2, -1), 0.0, 0.0),
])
def test_error_measures(computed, truth, epe, angle):
    flow = np.broadcast_to(np.array(computed, np.float32), (4, 5, 2))
    reference = np.broadcast_to(np.array(truth, np.float32), (4, 5, 2)).copy()
    reference[0, 0] = UNKNOWN  # a pixel without truth counts in neither measure
    flow = flow.copy()
    flow[0, 0] = (100, 100)
    assert tezmar.epe(flow, reference) == pytest.approx(epe, abs=1e-6)
    assert tezmar.angular_error(flow, reference) == pytest.approx(angle, abs=1e-3)


def test_error_measures_refuse_what_they_cannot_compare():
    flow = np.zeros((4, 5, 2), np.float32)
    with pytest.raises(ValueError, match="differ in size"):
        tezmar.epe(flow, np.zeros((4, 6, 2), np.float32))
    with pytest.raises(ValueError, match="no known pixel"):
        tezmar.epe(flow, np.full((4, 5, 2), UNKNOWN, np.float32))
    assert np.isnan(tezmar.angular_error(flow, np.full((4, 5, 2), UNKNOWN, np.float32)))
