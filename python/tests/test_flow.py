import os
import subprocess
import threading
import time

import numpy as np
import pytest

import tezmar
from conftest import textured_pair, write_ppm


def test_flow_equals_the_command_line_bit_for_bit(pair, tmp_path):
    frame1, frame2 = pair
    write_ppm(tmp_path / "a.ppm", frame1)
    write_ppm(tmp_path / "b.ppm", frame2)
    subprocess.run([os.environ["TEZMAR_CLI"], "a.ppm", "b.ppm"], cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    written = (tmp_path / "a.ppmTEZMAR.flo").read_bytes()

    computed = tezmar.flow(frame1, frame2)
    assert computed.shape == (48, 64, 2) and computed.dtype == np.float32
    assert written[12:] == computed.tobytes()
    # The same samples as float32, and a strided view, give the same bits.
    as_float = tezmar.flow(frame1.astype(np.float32), np.asfortranarray(frame2))
    assert as_float.tobytes() == computed.tobytes()


def test_backward_flow_is_the_flow_of_the_swapped_pair(pair):
    frame1, frame2 = pair
    forward, backward = tezmar.flow(frame1, frame2, backward=True, eta=0.8)
    assert np.array_equal(forward, tezmar.flow(frame1, frame2, eta=0.8))
    assert np.array_equal(backward, tezmar.flow(frame2, frame1, eta=0.8))
    assert np.allclose(np.median(forward.reshape(-1, 2), axis=0), (3, 2), atol=0.05)
    assert np.allclose(np.median(backward.reshape(-1, 2), axis=0), (-3, -2), atol=0.05)


def test_grey_frame_is_three_equal_planes(pair):
    grey1, grey2 = pair[0][:, :, 1], pair[1][:, :, 1]
    colour = [np.repeat(g[:, :, None], 3, axis=2) for g in (grey1, grey2)]
    assert np.array_equal(tezmar.flow(grey1, grey2, eta=0.8), tezmar.flow(*colour, eta=0.8))


def test_match_finds_the_shift_at_sample_points(pair):
    points, displacements, confidence = tezmar.match(*pair)
    assert points.dtype == np.int32 and displacements.dtype == np.float32
    assert len(points) > 20 and points.shape == (len(confidence), 2) == displacements.shape
    # Sample points lie on the 4-pixel grid from 12, at least 12 pixels from the far border.
    assert np.all(points % 4 == 0) and points.min() >= 12
    assert np.all(points[:, 0] < 64 - 12) and np.all(points[:, 1] < 48 - 12)
    assert np.all(confidence > 0)
    assert np.mean(np.all(displacements == (3, 2), axis=1)) > 0.9


GOOD = np.zeros((30, 30, 3), np.uint8)
BAD_INPUT = [
    ({"frame1": GOOD.astype(np.float64)}, "uint8 or float32"),
    ({"frame1": GOOD.astype(np.int16)}, "uint8 or float32"),
    ({"frame2": np.zeros((30, 30, 4), np.uint8)}, "H x W x 3"),
    ({"frame1": np.zeros(900, np.uint8)}, "H x W x 3"),
    ({"frame1": np.zeros((24, 30, 3), np.uint8), "frame2": np.zeros((24, 30, 3), np.uint8)}, "at least 25"),
    ({"frame2": np.zeros((30, 31, 3), np.uint8)}, "differ in size"),
    ({"frame1": np.full((30, 30, 3), np.nan, np.float32)}, "not finite"),
    ({"sigma": -0.5}, "sigma must not be negative"),
    ({"sigma": float("nan")}, "sigma must be a finite"),
    ({"alpha": 0}, "alpha must be above 0"),
    ({"beta": -1}, "beta must not be negative"),
    ({"gamma": float("inf")}, "gamma must be a finite"),
    ({"gamma": 1e39}, "gamma must be a finite"),
    ({"eta": 1.0}, "eta must lie between 0 and 1"),
    ({"eta": 0}, "eta must lie between 0 and 1"),
    ({"fp_iters": 0}, "fp_iters must lie between 1"),
    ({"lin_iters": 2**40}, "lin_iters must lie between 1"),
    ({"threads": 0}, "threads must lie between 1 and 256"),
]


@pytest.mark.parametrize("change,message", BAD_INPUT)
def test_bad_input_is_refused_with_its_reason(change, message):
    args = {"frame1": GOOD, "frame2": GOOD, **change}
    with pytest.raises(ValueError, match=message):
        tezmar.flow(args.pop("frame1"), args.pop("frame2"), **args)


def test_model_params_and_presets():
    assert tezmar.ModelParams.preset("fast").eta == 0.8 and tezmar.ModelParams.preset("default").eta == 0.95
    assert repr(tezmar.ModelParams()) == ("ModelParams(sigma=0.8, alpha=30, beta=300, gamma=5, eta=0.95, "
                                          "fp_iters=5, lin_iters=10)")
    with pytest.raises(ValueError, match="preset"):
        tezmar.ModelParams.preset("slow")


def test_match_refuses_what_flow_refuses():
    with pytest.raises(ValueError, match="at least 25"):
        tezmar.match(GOOD[:20], GOOD[:20])
    with pytest.raises(ValueError, match="sigma must not be negative"):
        tezmar.match(GOOD, GOOD, sigma=-1)


def test_concurrent_calls_give_the_results_of_calls_one_at_a_time():
    # Pyramids of different factors use different filter taps: calls that shared the library's tables at the
    # same time would disturb each other's results.
    jobs = [(textured_pair(128, 96, shift, seed), eta)
            for seed, (shift, eta) in enumerate([((3, 2), 0.8), ((-2, 4), 0.9), ((5, -1), 0.6), ((1, 1), 0.7)])]
    alone = [tezmar.flow(*frames, eta=eta, threads=1) for frames, eta in jobs]
    results = [None] * len(jobs)

    def run(k):
        frames, eta = jobs[k]
        results[k] = tezmar.flow(*frames, eta=eta, threads=1 + k % 2)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, r in zip(alone, results):
        assert a.tobytes() == r.tobytes()


def busy_python(seconds_hint_loops):
    total = 0
    for i in range(seconds_hint_loops):
        total += i * i % 7
    return total


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the GIL test needs two processors")
def test_the_gil_is_released_while_computing():
    # One flow on one thread, and pure Python work of about the same length beside it: with the GIL held the
    # two would take the sum of their times, released about the longer one. A busy machine can slow one attempt
    # down, so the best of three counts; a held GIL gives the sum every time.
    frames = textured_pair(128, 96)

    def timed(work):
        start = time.perf_counter()
        work()
        return time.perf_counter() - start

    def both(loops):
        worker = threading.Thread(target=lambda: tezmar.flow(*frames, threads=1))
        worker.start()
        busy_python(loops)
        worker.join()

    ratios = []
    for _ in range(3):
        flow_alone = timed(lambda: tezmar.flow(*frames, threads=1))
        loops = 200_000
        python_alone = timed(lambda: busy_python(loops))
        loops = max(loops, int(loops * flow_alone / python_alone))
        python_alone = timed(lambda: busy_python(loops))
        together = timed(lambda: both(loops))
        print(f"flow {flow_alone:.3f} s, Python {python_alone:.3f} s, side by side {together:.3f} s")
        ratios.append(together / (flow_alone + python_alone))
        if ratios[-1] < 0.75:
            return
    pytest.fail(f"side by side took {min(ratios):.2f} of the two times' sum at best (a held GIL gives 1)")
