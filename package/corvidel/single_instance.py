"""One running copy per user: the guards that keep a second copy from running beside the first, and the
request to show the running window.

Uses settings."""

import contextlib
import errno
import functools
import hashlib
import os
import sys
import tempfile
import time

from . import settings

INSTANCE_LOCK_NAME = "corvidel.lock"
SHOW_REQUEST_NAME = "mostrar_janela.pedido"
MONITOR_REQUEST_NAME = "monitorar.pedido"  # a logon start that found a copy running hands the monitoring over
_BUSY = (errno.EAGAIN, errno.EWOULDBLOCK, errno.EACCES, errno.EDEADLK, 36)  # 36: Windows' "deadlock avoided"


class InstanceLock:
    """The guards held by the running copy (open lock files, a mutex); they end with the process, however it ends."""

    def __init__(self, fds=(), handles=()):
        self.fds = list(fds)
        self.handles = list(handles)

    @property
    def fd(self) -> int | None:
        return self.fds[0] if self.fds else None

    def release(self) -> None:
        """Lets the guards go (a process that ends lets them go by itself)."""
        for fd in self.fds:
            with contextlib.suppress(OSError):
                os.close(fd)
        for handle in self.handles:
            with contextlib.suppress(Exception):
                _close_handle(handle)
        self.fds, self.handles = [], []


class NoGuardError(OSError):
    """No guard against a second copy could be made: the program must not start."""


class ShowRequestError(OSError):
    """Another copy runs, but it could not be asked to show its window."""


@functools.lru_cache(maxsize=8)  # asked twice a second by the running copy's look for show requests
def _key(folder: str) -> str:
    """A short name that stands for the data folder (the same folder gives the same name)."""
    return hashlib.sha256(os.path.normcase(os.path.realpath(folder)).encode("utf-8", "surrogatepass")).hexdigest()[:16]


def _temp_name(folder: str, suffix: str) -> str:
    return os.path.join(tempfile.gettempdir(), f"corvidel-{_key(folder)}{suffix}")


def _lock_file(path: str):
    """Locks a file without waiting: ("held", fd), ("busy", None), or ("none", reason) when no lock can be made.

    A file that cannot be opened for writing (read-only, a read-only folder) is locked through a read-only
    open, which locks just as well.
    """
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o666)
    except OSError as exc:
        try:
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
        except OSError:
            return "none", exc.strerror or str(exc)
    try:
        if sys.platform == "win32":
            import msvcrt

            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        else:
            import fcntl

            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as exc:
        os.close(fd)
        if exc.errno in _BUSY:
            return "busy", None
        return "none", exc.strerror or str(exc)
    return "held", fd


def _close_handle(handle) -> None:
    import ctypes

    ctypes.windll.kernel32.CloseHandle(handle)


def _named_mutex(folder: str):
    """Windows: a mutex named for the data folder in this session: ("held", handle), ("busy", None) or ("none", why)."""
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateMutexW.restype = wintypes.HANDLE
    kernel32.CreateMutexW.argtypes = (ctypes.c_void_p, wintypes.BOOL, wintypes.LPCWSTR)
    handle = kernel32.CreateMutexW(None, False, f"Local\\CORVIDEL-{_key(folder)}")
    error = ctypes.get_last_error()
    if not handle:
        return "none", f"erro {error}"
    if error == 183:  # ERROR_ALREADY_EXISTS: another copy created it
        _close_handle(handle)
        return "busy", None
    return "held", handle


def _guards(folder: str):
    """Every guard this user can have, in order: the lock file in the data folder, a lock file in the
    temporary folder named for the data folder, and on Windows a named mutex."""
    yield "fd", lambda: _lock_file(os.path.join(folder, INSTANCE_LOCK_NAME))
    yield "fd", lambda: _lock_file(_temp_name(folder, ".lock"))
    if sys.platform == "win32":
        yield "handle", lambda: _named_mutex(folder)


def claim_single_instance(background: bool, folder: str | None = None, wait: float = 5.0) -> InstanceLock | None:
    """Takes this user's one-running-copy guards, held until the process ends.

    Gives them, or None when another copy runs: that copy is then asked to show its window, unless this is
    a background start, and this one should end. Every guard that can be made is taken, and any one held
    by another copy means that copy runs; when none can be made, NoGuardError (the program must not run
    unguarded). ShowRequestError when the running copy could not be asked to show its window.
    """
    folder = folder or settings.DATA_DIR
    lock, busy, reasons = InstanceLock(), False, []
    for kind, take in _guards(folder):
        try:
            state, value = take()
        except Exception as exc:  # noqa: BLE001 - a guard that fails to work is one guard fewer
            state, value = "none", str(exc)
        if state == "busy":
            busy = True
            break
        if state == "held":
            (lock.fds if kind == "fd" else lock.handles).append(value)
        else:
            reasons.append(value)
    if busy:
        lock.release()
        if not background:
            _request_show(folder, wait)
        return None
    if not lock.fds and not lock.handles:
        raise NoGuardError(
            "Não foi possível garantir que só uma cópia do CORVIDEL esteja aberta: nem a pasta de dados "
            f'("{folder}") nem a pasta temporária permitem criar o arquivo de controle ({"; ".join(reasons)}). '
            "Para não consultar a SEFAZ duas vezes ao mesmo tempo, o monitor não foi iniciado. Verifique as "
            "permissões dessas pastas e abra o CORVIDEL novamente."
        )
    for path in (os.path.join(folder, SHOW_REQUEST_NAME), _temp_name(folder, ".pedido")):
        with contextlib.suppress(OSError):
            os.remove(path)  # left by a start that met a copy now gone
    return lock


def _request_show(folder: str, wait: float) -> None:
    """Asks the running copy to show its window and waits (up to `wait` seconds) until it has taken the request.

    The request goes into the data folder, or into the temporary folder when the data folder refuses it;
    ShowRequestError when neither takes it.
    """
    if sys.platform == "win32":
        with contextlib.suppress(Exception):
            import ctypes

            ctypes.windll.user32.AllowSetForegroundWindow(-1)  # ASFW_ANY: the running copy may come to the front
    why = ""
    for request in (os.path.join(folder, SHOW_REQUEST_NAME), _temp_name(folder, ".pedido")):
        try:
            _write_request(request)
            break
        except OSError as exc:
            why = why or exc.strerror or str(exc)
    else:
        raise ShowRequestError(
            "O CORVIDEL já está aberto neste computador, mas não foi possível pedir que ele mostre a janela "
            f"({why}). Procure o ícone do CORVIDEL na bandeja, perto do relógio, e clique nele."
        )
    _wait_taken(request, wait)


def _write_request(path: str) -> None:
    """Leaves a request for the running copy (this process's id in it); raises OSError."""
    with open(path, "wb") as f:
        f.write(str(os.getpid()).encode("ascii"))


def _wait_taken(path: str, wait: float) -> bool:
    """Waits (up to `wait` seconds) until the running copy has taken the request; whether it did."""
    deadline = time.monotonic() + wait
    while os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not os.path.exists(path)


def _take_request(*paths: str) -> bool:
    """Whether a request was left at any of these paths (each one found is consumed)."""
    asked = False
    for request in paths:
        try:
            os.remove(request)
        except OSError:
            continue  # none, or still being written: seen at the next look
        asked = True
    return asked


def request_monitoring(folder: str | None = None, wait: float = 5.0) -> bool:
    """Asks the running copy to monitor (a logon start that found it running); whether it took the request
    within `wait` seconds (a command holding the guards takes none: the request is withdrawn)."""
    request = os.path.join(folder or settings.DATA_DIR, MONITOR_REQUEST_NAME)
    try:
        _write_request(request)
    except OSError:
        return False
    if _wait_taken(request, wait):
        return True
    _take_request(request)
    return False


def take_monitor_request(folder: str | None = None) -> bool:
    """Whether a logon start asked this copy to monitor (the request is consumed)."""
    return _take_request(os.path.join(folder or settings.DATA_DIR, MONITOR_REQUEST_NAME))


def take_show_request(folder: str | None = None) -> bool:
    """Whether a second start asked this copy to show its window (the request is consumed)."""
    folder = folder or settings.DATA_DIR
    return _take_request(os.path.join(folder, SHOW_REQUEST_NAME), _temp_name(folder, ".pedido"))
