"""Fixtures of the module's tests: the built programs (named by CTest in
DUETTO_ALIGN, DUETTO_FOLLOW and DUETTO_EXAMPLE_PAIR) and the example pair
they write, read back as numpy arrays."""

import os
import subprocess
import wave

import numpy as np
import pytest


def program(name):
    path = os.environ.get(name)
    if not path:
        pytest.skip(name + " is not set (run the tests through CTest)")
    return path


def run(args):
    """A program's standard output; it must succeed."""
    done = subprocess.run(args, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def read_wav(path):
    """16-bit samples as (samples, channels) int16, and the rate."""
    with wave.open(str(path)) as w:
        frames = w.readframes(w.getnframes())
        samples = np.frombuffer(frames, dtype="<i2").reshape(-1, w.getnchannels())
        return samples, w.getframerate()


def write_wav(path, samples, rate):
    samples = np.asarray(samples, dtype="<i2")
    if samples.ndim == 1:
        samples = samples[:, None]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


class Pair:
    def __init__(self, folder):
        self.folder = folder
        self.a_path = folder / "a.wav"
        self.b_path = folder / "b.wav"
        self.a, self.rate = read_wav(self.a_path)
        self.b, _ = read_wav(self.b_path)
        self.a = self.a[:, 0]
        self.b = self.b[:, 0]


@pytest.fixture(scope="session")
def pair(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pair")
    run([program("DUETTO_EXAMPLE_PAIR"), str(folder)])
    return Pair(folder)


@pytest.fixture(scope="session")
def align_program():
    return program("DUETTO_ALIGN")


@pytest.fixture(scope="session")
def follow_program():
    return program("DUETTO_FOLLOW")
