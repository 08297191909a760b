"""classify_samples on dask arrays: chunk by chunk, in this process and on a
local cluster of worker processes, with the same codes as in one call."""

import numpy as np
import pytest

from novaru import classify_samples

da = pytest.importorskip("dask.array")

from test_classify_samples import random_samples  # noqa: E402

# Arbitrary doubles on purpose: the domain warnings are tested in test_named.py.
pytestmark = pytest.mark.filterwarnings("ignore::novaru.PhysicalDomainWarning")


@pytest.fixture(scope="module")
def data():
    x, masses, counts = random_samples(6000, 4, seed=3)
    return x, masses, counts, classify_samples(x, masses, n_planets=counts)


@pytest.mark.parametrize(
    "samples_chunks, dask_masses, dask_counts",
    [
        ((1000, 4, 4), False, False),
        ((700, 2, 3), True, True),  # chunked along planets and columns: rechunked
        ((1500, 4, 4), True, False),
        (None, True, True),  # NumPy samples, dask masses and counts
    ],
)
def test_dask_arrays_give_the_same_codes(data, samples_chunks, dask_masses, dask_counts):
    x, masses, counts, want = data
    samples = x if samples_chunks is None else da.from_array(x, chunks=samples_chunks)
    m = da.from_array(masses, chunks=900) if dask_masses else masses
    c = da.from_array(counts, chunks=1100) if dask_counts else counts
    codes = classify_samples(samples, m, n_planets=c)
    assert type(codes).__module__.startswith("dask.")
    assert codes.dtype == np.int8 and codes.shape == (6000,)
    got = codes.compute(scheduler="threads")
    assert got.dtype == np.int8 and got.tolist() == want.tolist()


def test_dask_with_one_star_mass_and_no_counts(data):
    x = data[0][:, :1]
    x = np.where(np.isnan(x), 5.0, x)
    codes = classify_samples(da.from_array(x, chunks=(1000, 1, 4)), 0.8, threads=2)
    assert codes.compute().tolist() == classify_samples(x, 0.8).tolist()


@pytest.mark.parametrize(
    "star_mass, n_planets, error, message",
    [
        (np.ones(5), None, ValueError, r"star_mass has shape \(5,\)"),
        (1.0, np.ones(6000), TypeError, "n_planets must hold integers"),
        (1j, None, TypeError, "star_mass must hold real numbers"),
    ],
)
def test_dask_arguments_are_checked_before_computing(data, star_mass, n_planets, error, message):
    samples = da.from_array(data[0], chunks=(1000, 4, 4))
    with pytest.raises(error, match=message):
        classify_samples(samples, star_mass, n_planets=n_planets)
    with pytest.raises(ValueError, match=r"column"):
        classify_samples(samples[:, :, :3], 1.0)


def test_dask_counts_out_of_range_fail_when_computed(data):
    # The message names the index in the whole array, not in the chunk.
    x, masses, counts, _ = data
    bad = counts.copy()
    bad[4500] = 5
    codes = classify_samples(da.from_array(x, chunks=(1000, 4, 4)), masses, n_planets=bad)
    with pytest.raises(ValueError, match=r"n_planets\[4500\] = 5 is outside 0\.\.4"):
        codes.compute(scheduler="sync")


@pytest.mark.filterwarnings("ignore:Sending large graph")
def test_local_cluster_of_two_processes():
    distributed = pytest.importorskip("distributed")
    x, masses, counts = random_samples(200_000, 3, seed=4)
    want = classify_samples(x, masses, n_planets=counts)
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        samples = da.from_array(x, chunks=(20_000, 3, 4))
        assert samples.numblocks[0] == 10
        codes = classify_samples(samples, da.from_array(masses, chunks=20_000), n_planets=counts)
        got = client.compute(codes).result()
        workers = client.run(lambda: __import__("os").getpid())
    assert len(set(workers.values())) == 2
    assert got.dtype == np.int8 and got.tolist() == want.tolist()
