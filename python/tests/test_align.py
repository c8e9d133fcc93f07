"""duetto.align and duetto.align_files against duetto-align itself."""

import pickle
import sys
from pathlib import Path
import threading
import warnings

import numpy as np
import pytest

import duetto
from conftest import read_wav, run, write_wav


def csv_of(alignment):
    return "time_a_sec,time_b_sec\n" + "".join(
        "%.6f,%.6f\n" % p for p in zip(alignment.a_sec, alignment.b_sec))


@pytest.fixture(scope="module")
def program_csv(pair, align_program):
    return run([align_program, str(pair.a_path), str(pair.b_path)])


# Every form of the same audio: int16 as the file holds it, floats as
# libsndfile reads it, stereo of identical channels, a strided view.
LAYOUTS = {
    "int16": lambda x: x,
    "float32": lambda x: x.astype(np.float32) / np.float32(32768),
    "float64": lambda x: x.astype(np.float64) / 32768,
    "stereo": lambda x: np.stack([x, x], axis=1),
    "strided": lambda x: np.stack([x, np.zeros_like(x)], axis=1).T.copy().T[:, 0],
    "list": lambda x: (x.astype(np.float64) / 32768).tolist(),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_align_arrays_gives_the_programs_path(pair, program_csv, layout, tmp_path):
    alignment = duetto.align(LAYOUTS[layout](pair.a), LAYOUTS[layout](pair.b), pair.rate)
    assert alignment.a_sec.dtype == np.float64
    assert csv_of(alignment) == program_csv
    out = tmp_path / "path.csv"
    alignment.to_csv(out)
    assert out.read_text() == program_csv


def test_align_files_and_parameters_give_the_programs_output(pair, align_program, tmp_path):
    options = ["--zone-width", "20", "--smooth", "--dist-norm", "log-sum-of-frames"]
    expected = run([align_program, str(pair.a_path), str(pair.b_path), "--reverse"] + options)
    for alignment in (
        duetto.align_files(pair.a_path, str(pair.b_path), zone_width=20, smooth=True,
                           dist_norm="log-sum-of-frames"),
        duetto.align(pair.a, pair.b, pair.rate, zonewidth=20.0, smooth="on", distnorm=2),
    ):
        out = tmp_path / "reverse.csv"
        alignment.to_csv(out, reverse=True)
        assert out.read_text() == expected
        assert alignment.parameters["zonewidth"] == 20
    assert duetto.align_files(pair.a_path, pair.b_path).file_a == str(pair.a_path)


def test_map_is_the_programs_at(pair, align_program):
    alignment = duetto.align(pair.a, pair.b, pair.rate)
    times = [0.0, 0.01, 1.0, 3.25, 12.5, 24.9, 25.0]
    for reverse in (False, True):
        flags = ["--reverse"] if reverse else []
        out = run([align_program, str(pair.a_path), str(pair.b_path)] + flags +
                  [f for t in times for f in ("--at", repr(t))])
        mapped = alignment.map(np.array(times).reshape(7, 1), reverse=reverse)
        assert mapped.shape == (7, 1)
        assert "".join("%.6f\n" % t for t in mapped.ravel()) == out
        assert alignment.map(times[3], reverse=reverse) == mapped[3, 0]
    with pytest.raises(ValueError, match=r"times: 30 is past the end of A \(25.000 s\)"):
        alignment.map([1.0, 30.0])
    for bad in (-1.0, float("nan")):
        with pytest.raises(ValueError, match="finite and not negative"):
            alignment.map(bad)


def test_different_rates_as_the_program_resamples(pair, align_program, tmp_path):
    b22 = pair.b[::2].copy()
    write_wav(tmp_path / "b22.wav", b22, 22050)
    expected = run([align_program, str(pair.a_path), str(tmp_path / "b22.wav")])
    alignment = duetto.align(pair.a, b22, (pair.rate, 22050))
    assert csv_of(alignment) == expected
    assert alignment.analysis_rate == pair.rate


def test_threads_align_as_one_after_the_other(pair):
    inputs = [(pair.a, pair.b), (pair.b, pair.a), (pair.a[: pair.rate * 10], pair.b),
              (pair.a, pair.b[pair.rate:])]
    serial = [duetto.align(a, b, pair.rate) for a, b in inputs]
    parallel = [None] * len(inputs)

    def work(i):
        parallel[i] = duetto.align(inputs[i][0], inputs[i][1], pair.rate)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s, p in zip(serial, parallel):
        assert np.array_equal(s.a_sec, p.a_sec) and np.array_equal(s.b_sec, p.b_sec)


def test_the_gil_is_released_while_aligning(pair):
    # The main thread counts while another aligns. Holding the GIL, the
    # alignment would let it count only within one switch interval (1 ms,
    # some thousands of turns) around the call; released, it counts all
    # through the alignment, hundreds of thousands of turns.
    a, b = np.tile(pair.a, 3), np.tile(pair.b, 3)
    seen = {}
    turns = 0

    def work():
        seen["before"] = turns
        duetto.align(a, b, np.int64(pair.rate), refine=False)
        seen["after"] = turns

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive():
            turns += 1
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen["after"] - seen["before"] > 100000, seen


def test_alignment_keeps_everything_through_pickle(pair):
    alignment = duetto.align(pair.a, pair.b, pair.rate, refine=False)
    copy = pickle.loads(pickle.dumps(alignment))
    assert repr(copy) == repr(alignment)
    assert "1419 points" in repr(alignment) and "25.000 s" in repr(alignment)
    for a, b in ((copy.a_sec, alignment.a_sec), (copy.tempo()[1], alignment.tempo()[1]),
                 (copy.map([3.0, 20.0]), alignment.map([3.0, 20.0]))):
        assert np.array_equal(a, b)
    times, ratios = alignment.tempo()
    assert len(times) == len(ratios) > 0 and np.all(ratios > 0)
    with pytest.raises(ValueError):
        alignment.a_sec[0] = 1.0


def test_inputs_that_mean_little_warn(pair):
    with pytest.warns(duetto.AlignmentWarning, match="b is digital silence"):
        alignment = duetto.align(pair.a, np.zeros(pair.rate * 5, np.int16), pair.rate)
    # Besides what is wrong with b, only the refinement's one line on why it kept the path.
    kept = [w for w in alignment.warnings if w.startswith("the path was not refined (")]
    assert len(kept) == 1
    assert alignment.warnings == [w for w in alignment.warnings if w.startswith("b ")] + kept


def test_parameters_list_the_whole_table():
    table = duetto.parameters()
    keywords = [p["keyword"] for p in table]
    assert keywords == ["frame_norm", "dist_norm", "spec_diff", "chroma", "gradient_limit",
                        "zone_width", "diagonal_weight", "smooth", "serialise"]
    zone = table[keywords.index("zone_width")]
    assert (zone["min"], zone["max"], zone["align_default"], zone["follow_default"]) == (1, 60, 30, 4)
    stub = (Path(duetto.__file__).parent / "__init__.pyi").read_text()
    for p in table:
        for doc in (duetto.align.__doc__, duetto.align_files.__doc__, duetto.Follower.__doc__):
            named = p["keyword"] + ("" if p["keyword"] == p["identifier"] else " (or " + p["identifier"] + ")")
            assert "    " + named + ": " in doc
        # align, align_files and Follower.__init__ each list every keyword.
        assert stub.count("\n    " + p["keyword"] + ":") + stub.count("\n        " + p["keyword"] + ":") == 3


ONE = np.ones(44100, np.float32) * 0.1
BAD_CALLS = [
    # (arguments, keywords, exception, message)
    ((ONE, ONE, 44100), {"zone_width": 100}, ValueError, "zonewidth 100 is outside its range 1 to 60"),
    ((ONE, ONE, 44100), {"gradient_limit": 2.5}, ValueError, "gradientlimit 2.5 is not a whole number"),
    ((ONE, ONE, 44100), {"frame_norm": "loud"}, ValueError, "framenorm: 'loud' is not one of none"),
    ((ONE, ONE, 44100), {"zone": 3}, TypeError, "unexpected keyword argument 'zone'"),
    ((ONE, ONE, 44100), {"zone_width": 3, "zonewidth": 4}, TypeError, "twice"),
    ((ONE, ONE, 44100), {"smooth": [1]}, TypeError, "smooth must be a bool"),
    ((ONE, np.array([0.0, np.nan] * 100), 44100), {}, ValueError, r"b holds a sample that is NaN or infinite \(at sample 1\)"),
    ((np.array([], np.float32), ONE, 44100), {}, ValueError, "a holds no samples"),
    ((ONE.astype(np.int32), ONE, 44100), {}, TypeError, "a has samples of dtype int32"),
    ((ONE, np.zeros((10, 10, 2), np.float32), 44100), {}, ValueError, "b has 3 dimensions"),
    ((ONE, np.zeros((2, 1000), np.float32), 44100), {}, ValueError, r"pass b\.T"),
    ((None, ONE, 44100), {}, TypeError, "a must be a numpy array"),
    ((ONE, ONE, 0), {}, ValueError, "sample_rate must be a whole number of Hz above 0"),
    ((ONE, ONE, 44100.5), {}, ValueError, "sample_rate must be"),
    ((ONE, ONE, (44100,)), {}, ValueError, "a pair"),
    ((ONE, ONE, (44100, "x")), {}, TypeError, r"sample_rate\[1\]"),
    ((ONE, ONE, 500), {}, ValueError, "a has a sample rate of 500 Hz, below the plug-in's minimum"),
]


@pytest.mark.parametrize("args,keywords,error,message", BAD_CALLS)
def test_bad_arguments_are_refused_naming_them(args, keywords, error, message):
    with pytest.raises(error, match=message):
        duetto.align(*args, **keywords)


def test_bad_files_are_refused_as_python_refuses_them(pair, tmp_path):
    with pytest.raises(FileNotFoundError):
        duetto.align_files(tmp_path / "missing.wav", pair.b_path)
    (tmp_path / "text.wav").write_text("not audio\n")
    with pytest.raises(ValueError, match="cannot read A '.*text.wav': not in a format libsndfile reads"):
        duetto.align_files(tmp_path / "text.wav", pair.b_path)
    alignment = duetto.align(pair.a, pair.b, pair.rate)
    with pytest.raises(OSError):
        alignment.to_csv(tmp_path / "no" / "such" / "folder.csv")


def test_refine_is_the_programs(pair, align_program, program_csv):
    # Refined by default, as the program is; refine=False is --no-refine.
    plain = run([align_program, str(pair.a_path), str(pair.b_path), "--no-refine"])
    assert plain != program_csv
    assert csv_of(duetto.align(pair.a, pair.b, pair.rate, refine=False)) == plain
    assert csv_of(duetto.align_files(pair.a_path, pair.b_path, refine=False)) == plain
    assert csv_of(duetto.align_files(pair.a_path, pair.b_path)) == program_csv


def midi_score(path):
    """A format 0 score: 16 quarter notes up and down a scale at 100 bpm."""
    events = bytearray(b"\x00\xff\x51\x03\x09\x27\xc0")   # tempo: 600000 us a beat
    for i, step in enumerate([0, 2, 4, 5, 7, 9, 11, 12] * 2):
        note = 60 + (step if i < 8 else 12 - step)
        events += bytes([0x00, 0x90, note, 96, 0x83, 0x60, 0x80, note, 0])   # 480 ticks on
    events += b"\x00\xff\x2f\x00"
    path.write_bytes(b"MThd" + (6).to_bytes(4, "big") + b"\x00\x00\x00\x01\x01\xe0" +
                     b"MTrk" + len(events).to_bytes(4, "big") + bytes(events))


def test_a_midi_score_aligns_as_in_the_program(pair, align_program, tmp_path):
    midi_score(tmp_path / "score.mid")
    expected = run([align_program, str(tmp_path / "score.mid"), str(pair.b_path)])
    assert csv_of(duetto.align_files(tmp_path / "score.mid", pair.b_path)) == expected
