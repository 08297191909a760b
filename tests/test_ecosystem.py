"""Pickling for process pools."""

import concurrent.futures
import multiprocessing
import pickle
import random

import pytest

from novaru import sefta, tellamir

PUBLIC = [tellamir.AMD_stable, sefta.mean, sefta.std, sefta.gaussian, sefta.boxcar]


@pytest.mark.parametrize("fn", PUBLIC, ids=lambda f: f.__name__)
def test_functions_pickle_by_reference(fn):
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(fn, protocol)
        assert fn.__name__.encode() in data and len(data) < 100
        assert pickle.loads(data) is fn


def random_systems(count, seed=11):
    rng = random.Random(seed)
    systems = []
    for _ in range(count):
        n = rng.randint(1, 6)
        periods = sorted(rng.uniform(1.0, 3000.0) for _ in range(n))
        rows = [[p, rng.uniform(0.1, 80.0), 0.0, rng.uniform(0.0, 0.6)] for p in periods]
        rng.shuffle(rows)
        systems.append(rows)
    masses = [rng.uniform(0.2, 1.6) for _ in range(count)]
    return systems, masses


def test_process_pool_matches_serial():
    systems, masses = random_systems(10_000)
    serial = [tellamir.AMD_stable(s, m) for s, m in zip(systems, masses)]
    assert len(set(serial)) >= 3
    ctx = multiprocessing.get_context("spawn")  # workers import novaru afresh
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as pool:
        parallel = list(pool.map(tellamir.AMD_stable, systems, masses, chunksize=500))
        gauss = pool.submit(sefta.gaussian, [0.0, 1.0], 1.0, 1.0).result()
    assert parallel == serial
    assert gauss == sefta.gaussian([0.0, 1.0], 1.0, 1.0)
