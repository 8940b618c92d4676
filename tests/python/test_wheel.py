"""The wheel of scripts/wheel.sh installs into a fresh virtual environment and runs the
demo on a machine without htslib: the system's libhts is hidden in a mount namespace of
the test's own (unshare -m; nothing outside it changes), so only the copy bundled in
the wheel can serve."""

import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(platform.system() != "Linux" or shutil.which("unshare") is None,
                                reason="needs Linux and unshare for a mount namespace")


def system_libhts() -> list[str]:
    """The files of the system's htslib the dynamic loader would find."""
    listed = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    paths = {line.rsplit("=> ", 1)[1].strip() for line in listed.splitlines() if "libhts" in line and "=> " in line}
    return sorted({os.path.realpath(p) for p in paths if os.path.exists(p)})


def hidden(command: list[str], libraries: list[str]) -> list[str]:
    """`command` in a new mount namespace where each of `libraries` reads as an empty file."""
    mounts = " && ".join(f"mount --bind /dev/null {lib}" for lib in libraries)
    script = f'{mounts + " && " if mounts else ""}exec "$@"'
    return ["unshare", "-m", "sh", "-c", script, "sh", *command]


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    environment = {**os.environ, "VIRTUAL_ENV": sys.prefix,
                   "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"}
    done = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh"), str(out)], capture_output=True, text=True,
                          env=environment, timeout=900, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    wheels = list(out.glob("quillmarpython-*.whl"))
    assert len(wheels) == 1, done.stdout + done.stderr
    return wheels[0]


def test_the_wheel_runs_the_demo_without_a_system_htslib(wheel, tmp_path):
    assert "-manylinux_" in wheel.name
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    install = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", str(wheel)],
                             capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL)
    assert install.returncode == 0, install.stderr[-3000:]

    libraries = system_libhts()
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "VIRTUAL_ENV")}
    # Without the bundled copy the system's htslib cannot be loaded in the namespace.
    probe = subprocess.run(hidden([str(venv / "bin" / "python"), "-c", "import ctypes; ctypes.CDLL('libhts.so.3')"],
                                  libraries), capture_output=True, text=True, env=environment, cwd=tmp_path)
    assert probe.returncode != 0 and "OSError" in probe.stderr
    demo = subprocess.run(hidden([str(venv / "bin" / "quillmar"), "demo", "--n-animals", "150", "--n-markers",
                                  "200", "--keep", str(tmp_path / "demo"), "--quiet"], libraries),
                          capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=600,
                          stdin=subprocess.DEVNULL)
    assert demo.returncode == 0, demo.stderr
    assert "Mendelian check" in demo.stdout and "generation" in demo.stdout
    # The demo ran the package of the wheel, whose htslib is its own copy.
    check = subprocess.run(hidden([str(venv / "bin" / "python"), "-c",
                                   "import quillmarpython.herdbook as h; print(h.__file__)"], libraries),
                           capture_output=True, text=True, env=environment, cwd=tmp_path)
    assert check.returncode == 0 and check.stdout.startswith(str(venv)), check.stderr
    bundled = list((Path(check.stdout.strip()).parent.parent / "quillmarpython.libs").glob("libhts-*.so*"))
    assert bundled
    assert (tmp_path / "demo" / "out" / "report.html").exists()
