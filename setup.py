"""Builds and installs the Python module duetto from the checkout:

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation .

The extension is built by the project's own CMake build (its target
duetto-python, over the libraries the programs link), for the Python that
runs this script; Debian's cmake, g++, pybind11-dev, python3-dev and the
libraries scripts/setup.sh installs are all it needs, offline.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(here, "CMakeLists.txt")) as f:
        return re.search(r"project\(duetto VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call([
            "cmake", "-S", here, "-B", tree, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DDUETTO_TESTS=OFF", "-DDUETTO_BENCH=OFF", "-DDUETTO_PYTHON=" + sys.executable])
        jobs = str(os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", tree, "--target", "duetto-python", "-j", jobs])
        built = glob.glob(os.path.join(tree, "python", "duetto", "_duetto*.so"))
        if len(built) != 1:
            raise RuntimeError("the CMake build made no single duetto extension: %r" % built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="duetto",
    version=project_version(),
    description="Aligns two recordings of the same music; follows a live performance",
    license="MIT",
    python_requires=">=3.9",
    install_requires=["numpy"],
    package_dir={"": "python"},
    packages=["duetto"],
    package_data={"duetto": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("duetto._duetto", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
