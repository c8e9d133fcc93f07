"""The Dask example on a local cluster of two worker processes: the same
alignments, and the same CSV files, as the pairs aligned one by one."""

import sys
from pathlib import Path

import numpy as np
import pytest

import duetto
from conftest import write_wav

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import dask_align_folder  # noqa: E402

distributed = pytest.importorskip("dask.distributed")


def test_a_folder_aligned_on_a_cluster_equals_one_by_one(pair, tmp_path):
    folder = tmp_path / "pairs"
    folder.mkdir()
    second = pair.rate
    write_wav(folder / "whole_a.wav", pair.a, pair.rate)
    write_wav(folder / "whole_b.wav", pair.b, pair.rate)
    write_wav(folder / "swapped_a.wav", pair.b, pair.rate)
    write_wav(folder / "swapped_b.wav", pair.a, pair.rate)
    write_wav(folder / "part_a.wav", pair.a[: 12 * second], pair.rate)
    write_wav(folder / "part_b.wav", pair.b[second:], pair.rate)
    write_wav(folder / "lonely_a.wav", pair.a, pair.rate)
    pairs = dask_align_folder.pairs_in(folder)
    assert [name for name, _, _ in pairs] == ["part", "swapped", "whole"]

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        got = dask_align_folder.align_folder(client, folder, tmp_path / "out", zone_width=20)

    assert sorted(got) == ["part", "swapped", "whole"]
    for name, a, b in pairs:
        alone = duetto.align_files(a, b, zone_width=20)
        assert np.array_equal(got[name].a_sec, alone.a_sec)
        assert np.array_equal(got[name].b_sec, alone.b_sec)
        assert got[name].file_a == a
        alone.to_csv(tmp_path / (name + ".csv"))
        assert (tmp_path / "out" / (name + ".csv")).read_bytes() == (tmp_path / (name + ".csv")).read_bytes()
