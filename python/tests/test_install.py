"""pip install --no-build-isolation from a copy of the checkout, offline,
into a fresh virtual environment: the installed module aligns as the one
in the build tree does."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

import duetto

SOURCE = Path(__file__).resolve().parents[2]


def test_pip_installs_the_module_offline(tmp_path):
    checkout = tmp_path / "checkout"
    shutil.copytree(SOURCE, checkout,
                    ignore=shutil.ignore_patterns(".git", "build", "build-*", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    environment = dict(os.environ, PIP_NO_INDEX="1", PYTHONPATH="")
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."],
                          cwd=checkout, env=environment, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    script = (
        "import duetto, numpy as np, sys\n"
        "t = np.arange(44100 * 3) / 44100\n"
        "a = np.sin(2 * np.pi * 440 * t) * (t % 0.5 < 0.25)\n"
        "b = np.concatenate([np.zeros(22050), a])\n"
        "r = duetto.align(a, b, 44100)\n"
        "print(duetto.__file__)\n"
        "np.save(sys.argv[1], np.stack([r.a_sec, r.b_sec]))\n")
    out = tmp_path / "path.npy"
    done = subprocess.run([python, "-c", script, str(out)], cwd=tmp_path, env=environment,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert str(venv) in done.stdout

    t = np.arange(44100 * 3) / 44100
    a = np.sin(2 * np.pi * 440 * t) * (t % 0.5 < 0.25)
    here = duetto.align(a, np.concatenate([np.zeros(22050), a]), 44100)
    assert np.array_equal(np.load(out), np.stack([here.a_sec, here.b_sec]))
