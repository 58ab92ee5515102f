"""One running copy per user: the lock in the data folder and the request to show the
running window. Uses settings."""

import contextlib
import os
import sys
import time

from . import settings

INSTANCE_LOCK_NAME = "corvidel.lock"
SHOW_REQUEST_NAME = "mostrar_janela.pedido"


class InstanceLock:
    """The open lock file of the running copy; the lock ends with the process, however it ends."""

    def __init__(self, fd: int | None):
        self.fd = fd


def _try_lock(path: str) -> InstanceLock | None:
    """Locks the file without waiting: the lock, or None when another process holds it."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o666)
    except OSError:
        return InstanceLock(None)  # no lock file can be made: run unguarded rather than not at all
    try:
        if sys.platform == "win32":
            import msvcrt

            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        else:
            import fcntl

            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return InstanceLock(fd)


def _request_show(folder: str, wait: float) -> None:
    """Asks the running copy to show its window and waits (up to `wait` seconds) until it has taken the request."""
    if sys.platform == "win32":
        with contextlib.suppress(Exception):
            import ctypes

            ctypes.windll.user32.AllowSetForegroundWindow(-1)  # ASFW_ANY: the running copy may come to the front
    request = os.path.join(folder, SHOW_REQUEST_NAME)
    try:
        with open(request, "wb") as f:
            f.write(str(os.getpid()).encode("ascii"))
    except OSError:
        return
    deadline = time.monotonic() + wait
    while os.path.exists(request) and time.monotonic() < deadline:
        time.sleep(0.05)


def claim_single_instance(background: bool, folder: str | None = None, wait: float = 5.0) -> InstanceLock | None:
    """Takes this user's one-running-copy lock, held until the process ends.

    Gives the lock, or None when another copy runs: that copy is then asked to show its window, unless
    this is a background start, and this one should end.
    """
    folder = folder or settings.DATA_DIR
    lock = _try_lock(os.path.join(folder, INSTANCE_LOCK_NAME))
    if lock is not None:
        with contextlib.suppress(OSError):
            os.remove(os.path.join(folder, SHOW_REQUEST_NAME))  # left by a start that met a copy now gone
        return lock
    if not background:
        _request_show(folder, wait)
    return None


def take_show_request(folder: str | None = None) -> bool:
    """Whether a second start asked this copy to show its window (the request is consumed)."""
    try:
        os.remove(os.path.join(folder or settings.DATA_DIR, SHOW_REQUEST_NAME))
    except OSError:
        return False  # none, or still being written: seen at the next look
    return True
