import concurrent.futures
import os

import numpy as np
import pytest

import tezmar
from conftest import textured_pair, write_ppm

SHIFTS = [(3, 2), (-2, 1), (1, -3)]


@pytest.fixture
def pairs(tmp_path):
    """Three frame pairs as PPM files and their outputs (one of them a KITTI .png) in a folder still to make."""
    jobs = []
    for k, shift in enumerate(SHIFTS):
        frame1, frame2 = textured_pair(40, 32, shift, seed=k)
        write_ppm(tmp_path / f"{k}a.ppm", frame1)
        write_ppm(tmp_path / f"{k}b.ppm", frame2)
        output = tmp_path / "out" / (f"{k}.png" if k == 2 else f"{k}.flo")
        jobs.append((tmp_path / f"{k}a.ppm", tmp_path / f"{k}b.ppm", output))
    return jobs


def contents(jobs):
    return [open(job[2], "rb").read() for job in jobs]


def test_sequential_run_writes_the_flows_and_resumes(pairs):
    assert tezmar.map_pairs(pairs, eta=0.8) == ["computed"] * 3
    frames = [(tezmar.read_image(str(a)), tezmar.read_image(str(b))) for a, b, _ in pairs]
    assert tezmar.read_flo(str(pairs[0][2])).tobytes() == tezmar.flow(*frames[0], eta=0.8).tobytes()
    written = contents(pairs)
    os.remove(pairs[1][2])
    assert tezmar.map_pairs(pairs, eta=0.8) == ["skipped", "computed", "skipped"]
    assert contents(pairs) == written


def test_a_failing_pair_leaves_the_others_computed(pairs, tmp_path):
    broken = (tmp_path / "missing.ppm", pairs[0][1], tmp_path / "out" / "broken.flo")
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        with pytest.raises(tezmar.PairsFailed, match="missing.ppm") as failed:
            tezmar.map_pairs([broken] + pairs, executor, eta=0.8)
    assert failed.value.results[1:] == ["computed"] * 3
    assert isinstance(failed.value.failures[0][1], OSError)
    assert not os.path.exists(broken[2])


def test_bad_parameters_are_refused_before_any_pair_runs(pairs):
    with pytest.raises(ValueError, match="eta"):
        tezmar.map_pairs(pairs, eta=2)
    with pytest.raises(TypeError):
        tezmar.map_pairs(pairs, etta=0.5)
    assert not os.path.exists(pairs[0][2].parent)


def test_dask_cluster_gives_the_sequential_flows_and_resumes(pairs, tmp_path):
    distributed = pytest.importorskip("distributed")
    sequential = [(a, b, tmp_path / "seq" / out.name) for a, b, out in pairs]
    tezmar.map_pairs(sequential, eta=0.8)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert tezmar.map_pairs(pairs, client, eta=0.8, threads=1) == ["computed"] * 3
            assert contents(pairs) == contents(sequential)
            os.remove(pairs[0][2])
            assert tezmar.map_pairs(pairs, client, eta=0.8, threads=1) == ["computed", "skipped", "skipped"]
            assert contents(pairs) == contents(sequential)
