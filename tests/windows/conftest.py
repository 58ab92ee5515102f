"""The Windows stage's fixtures: one fresh Wine prefix per run on its own Xvfb display, whose user
is "José D'Ávila Souza" (a profile path with accents, a space and an apostrophe), and the Windows
test runtime (scripts/test-windows.sh lays it in build/wintest/runtime)."""
from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import start_xvfb  # noqa: E402  the same Xvfb start as the setup program's scenarios

RUNTIME = Path(os.environ.get("WIN_RUNTIME", ROOT / "build" / "wintest" / "runtime"))
USER = "José D'Ávila Souza"


def winpath(p: Path | str) -> str:
    """The Z: path Wine gives a host file."""
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


class WinStage:
    """A Wine prefix with the Windows runtime: runs winside.py commands and the real main.py."""

    def __init__(self) -> None:
        self.root = Path(tempfile.mkdtemp(prefix="corvidel-win-"))
        self.prefix = self.root / "prefix"
        self.xvfb, self.display = start_xvfb("1600x1000x24")
        (self.root / "home").mkdir()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.root / "home"),
            "USER": USER,
            "LOGNAME": USER,
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe=",
            "PYTHONUTF8": "1",
            "PYTHONDONTWRITEBYTECODE": "1",
        }
        r = subprocess.run(["wine", "wineboot", "-i"], env=self.env, capture_output=True, timeout=300)
        if r.returncode != 0 or not (self.prefix / "system.reg").exists():
            raise RuntimeError(f"wineboot failed: {r.stderr.decode(errors='replace')[-2000:]}")
        self.procs: list[subprocess.Popen] = []
        self.pids: list[int] = []
        where = self.py("where")
        self.data_dir = self.host(where["data_dir"])

    def host(self, path: str) -> Path:
        """The host file behind a C: path of the prefix."""
        assert path[:3].lower() == "c:\\", path
        return self.prefix / "drive_c" / Path(*path[3:].split("\\"))

    def py(self, *args: str, timeout: float = 180, env: dict | None = None) -> dict:
        """Runs a winside.py command with python.exe (pipes for the standard handles); its JSON."""
        # Python under Wine needs valid standard handles: pipes. A program it starts inherits the Unix
        # descriptors, so the output is read until the process ends, not until the pipe's end.
        p = subprocess.Popen(["wine", str(RUNTIME / "python.exe"), winpath(HERE / "winside.py"), *args],
                             env=dict(self.env, **(env or {})), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        p.stdin.close()
        out = output_until_exit(p, timeout, f"winside {args[0]}")
        lines = out.decode("utf-8", errors="replace").strip().splitlines()
        text = lines[-1] if lines and lines[-1].startswith("{") else ""
        err = "\n".join(lines)
        r = p
        if r.returncode != 0 or not text:
            raise AssertionError(f"winside {args[0]} failed ({r.returncode}):\n{err[-3000:]}")
        return json.loads(text)

    def spawn(self, *args: str, env: dict | None = None) -> int:
        """Starts pythonw.exe with args as Explorer does (no standard handles); its Windows process id."""
        pid = self.py("spawn", winpath(RUNTIME / "pythonw.exe"), *args, env=env)["pid"]
        self.pids.append(pid)
        return pid

    def alive(self, pid: int) -> bool:
        return self.py("alive", str(pid))["alive"]

    def kill(self, pid: int) -> None:
        self.py("kill", str(pid))

    def start(self, exe: str, *args: str, env: dict | None = None) -> subprocess.Popen:
        """Starts a program of the runtime (pythonw.exe main.py ...) without waiting for it."""
        p = subprocess.Popen(["wine", str(RUNTIME / exe), *args], env=dict(self.env, **(env or {})),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def windows(self, name: str) -> list[str]:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=self.env,
                           capture_output=True, text=True)
        return r.stdout.split()

    def reg(self, *args: str) -> None:
        subprocess.run(["wine", "reg", *args], env=self.env, capture_output=True, check=True, timeout=60)

    def screenshot(self, path: Path) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)  # a fresh clone has no build folder yet
        # the first capture of a fresh display can be refused while Wine's desktop is still being made: again
        for attempt in range(10):
            r = subprocess.run(["import", "-display", self.display, "-window", "root", str(path)],
                               capture_output=True, timeout=60)
            if r.returncode == 0:
                return path
            time.sleep(1)
        raise AssertionError(f"no screenshot of {self.display}: {r.stderr.decode(errors='replace')}")

    def stop(self) -> None:
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)
        self.xvfb.send_signal(signal.SIGTERM)
        self.xvfb.wait(timeout=10)
        if not os.environ.get("WIN_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)


def output_until_exit(p: subprocess.Popen, timeout: float, what: str) -> bytes:
    """A program's output, read until the process ends (not until the pipe's end: a program it starts under
    Wine inherits the Unix descriptors)."""
    os.set_blocking(p.stdout.fileno(), False)
    chunks, deadline = [], time.time() + timeout
    while True:
        done = p.poll() is not None
        with contextlib.suppress(BlockingIOError, TypeError):
            while chunk := os.read(p.stdout.fileno(), 65536):
                chunks.append(chunk)
        if done:
            break
        if time.time() > deadline:
            p.kill()
            p.wait()
            raise AssertionError(f"{what} still running after {timeout}s: {b''.join(chunks)!r}")
        time.sleep(0.05)
    p.stdout.close()
    return b"".join(chunks)


def wait_for(cond, timeout: float, what: str, shown=lambda: ""):
    """Waits for cond() to be true (its value returned); on time-out fails with what the person saw."""
    deadline = time.time() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"{what} not seen within {timeout}s. {shown()}")
        time.sleep(0.2)


@pytest.fixture(scope="session")
def win():
    if not (RUNTIME / "pythonw.exe").exists():
        raise RuntimeError(f"no Windows runtime in {RUNTIME}: run scripts/test-windows.sh")
    stage = WinStage()
    try:
        yield stage
    finally:
        stage.stop()


@pytest.fixture(autouse=True)
def _copies_left_running(request):
    """A test that failed half-way leaves the copies it started running, and the next test's start would hand
    over to them (one copy per user): they end with the test that started them."""
    yield
    if "win" not in request.fixturenames:
        return
    stage = request.getfixturevalue("win")
    for pid in stage.pids:
        with contextlib.suppress(Exception):
            if stage.alive(pid):
                stage.kill(pid)
    stage.pids.clear()
