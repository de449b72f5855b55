"""Flows of many frame pairs through any concurrent.futures-style executor (a dask.distributed Client
included), resumable: every output is written atomically and a pair whose output exists is skipped."""

import os

from . import _core


class PairsFailed(RuntimeError):
    """Some pairs failed; the others were computed. `failures` lists (pair, exception); `results` holds the
    outcome of every pair in order ("computed", "skipped", or the exception)."""

    def __init__(self, failures, results):
        lines = [f"{pair[0]} -> {pair[1]}: {error}" for pair, error in failures]
        super().__init__(f"{len(failures)} of {len(results)} pairs failed:\n" + "\n".join(lines))
        self.failures = failures
        self.results = results


def compute_pair(frame1, frame2, output, params, threads=None):
    """Computes the flow from the image file frame1 to frame2 into output (.flo or KITTI .png) unless output
    exists; returns "computed" or "skipped"."""
    if os.path.exists(output):
        return "skipped"
    folder = os.path.dirname(output)
    if folder:
        os.makedirs(folder, exist_ok=True)
    _core.compute_file_pair(frame1, frame2, output, params, threads)
    return "computed"


def _submitter(executor):
    # A dask Client keys tasks by their arguments and may hand back the result of an earlier identical task
    # instead of running it: a pair must be looked at again on every call.
    if type(executor).__module__.split(".")[0] == "distributed":
        return lambda *args: executor.submit(*args, pure=False)
    return executor.submit


def map_pairs(pairs, executor=None, *, threads=None, **model):
    """Computes the flow of every (frame1 path, frame2 path, output path) of `pairs`, on `executor` (anything
    with submit() returning futures: concurrent.futures executors, a dask.distributed Client) or, without one,
    one after the other here. Frames are any image file the library reads; outputs end in .flo or .png (KITTI)
    and their folders are made. Paths are made absolute here, so workers must see the same file system.

    Keywords: the model parameters of tezmar.flow (sigma, alpha, ...) and threads, the host threads of each pair.
    Returns the outcome of each pair in order, "computed" or "skipped" (its output existed); raises PairsFailed
    after all pairs ran when any failed, and ValueError at once for parameters out of range.
    """
    params = _core.ModelParams(**model)
    jobs = []
    for pair in pairs:
        if len(pair) != 3:
            raise ValueError(f"a pair is (frame1, frame2, output), not {pair!r}")
        jobs.append(tuple(os.path.abspath(os.fspath(p)) for p in pair))

    results = []
    if executor is None:
        for job in jobs:
            try:
                results.append(compute_pair(*job, params, threads))
            except Exception as error:  # reported with the others once all pairs ran
                results.append(error)
    else:
        submit = _submitter(executor)
        futures = [submit(compute_pair, *job, params, threads) for job in jobs]
        for future in futures:
            try:
                results.append(future.result())
            except Exception as error:
                results.append(error)
    failures = [(job, r) for job, r in zip(jobs, results) if isinstance(r, Exception)]
    if failures:
        raise PairsFailed(failures, results)
    return results
