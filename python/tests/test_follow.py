"""duetto.Follower against duetto-follow itself."""

import numpy as np
import pytest

import duetto
from conftest import run, write_wav


def lines_of(positions):
    return "live_sec,reference_sec\n" + "".join("%.6f,%.6f\n" % p for p in positions)


def follow_in_blocks(follower, live, block):
    positions = []
    for start in range(0, len(live), block):
        positions += follower.push(live[start:start + block])
    return positions + follower.final()


@pytest.mark.parametrize("live_rate,block", [(44100, 1000), (44100, 1), (22050, 4099)])
def test_follower_gives_the_programs_lines(pair, follow_program, tmp_path, live_rate, block):
    live = pair.b if live_rate == pair.rate else pair.b[::2].copy()
    if block == 1:
        live = live[: pair.rate * 2]
    write_wav(tmp_path / "live.wav", live, live_rate)
    expected = run([follow_program, str(pair.a_path), str(tmp_path / "live.wav")])
    follower = duetto.Follower(pair.a, pair.rate, live_rate=live_rate)
    assert lines_of(follow_in_blocks(follower, live, block)) == expected


def test_final_path_and_parameters_as_the_program(pair, follow_program, tmp_path):
    expected = run([follow_program, str(pair.a_path), str(pair.b_path), "--zone-width", "5",
                    "--final", str(tmp_path / "final.csv")])
    stereo = np.stack([pair.b, pair.b], axis=1).astype(np.float32) / np.float32(32768)
    follower = duetto.Follower(pair.a, pair.rate, keep_path=True, zone_width=5)
    assert lines_of(follow_in_blocks(follower, stereo, 2205)) == expected
    reference, live = follower.final_path()
    assert "time_a_sec,time_b_sec\n" + "".join(
        "%.6f,%.6f\n" % p for p in zip(reference, live)) == (tmp_path / "final.csv").read_text()


def test_follower_refuses_what_the_program_refuses(pair):
    with pytest.raises(ValueError, match="zonewidth 0 is outside its range"):
        duetto.Follower(pair.a, pair.rate, zone_width=0)
    with pytest.raises(ValueError, match="reference holds no samples"):
        duetto.Follower(np.zeros(0, np.int16), pair.rate)
    with pytest.raises(ValueError, match="live_rate 100 Hz is below what the analysis supports"):
        duetto.Follower(pair.a, pair.rate, live_rate=100)
    with pytest.warns(duetto.AlignmentWarning, match="reference is only 0.500 s long"):
        duetto.Follower(pair.a[: pair.rate // 2], pair.rate)
    follower = duetto.Follower(pair.a[: pair.rate], pair.rate)
    with pytest.raises(ValueError, match="block holds a sample that is NaN"):
        follower.push(np.array([0.0, np.inf]))
    assert follower.push(np.zeros(0, np.float32)) == []
    follower.final()
    with pytest.raises(RuntimeError, match="after final"):
        follower.push(pair.b[:100])
    with pytest.raises(RuntimeError, match="keep_path=True"):
        follower.final_path()
