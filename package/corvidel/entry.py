"""The program's entry: the commands without a window, or the data folder, housekeeping, the single instance
and the window.

Uses every module; the only one main.py calls."""

import contextlib
import gc
import os
import sys
import threading
import time

from . import settings, store, xml_folder
from .empresa import armazem
from .helpers import log_tecnico
from .single_instance import NoGuardError, ShowRequestError, claim_single_instance, request_monitoring
from .store import remove_stale_temporaries


def _housekeeping(loja) -> None:
    """The start's background thread: brings the key index of the company the window opens on (its store `loja`)
    up to date, then prunes every company's logs now and once a day."""
    xml_folder.refresh_index(loja)
    while True:
        for root in store.company_roots():  # every company's request logs
            with contextlib.suppress(Exception):
                armazem(root).prune_logs()
        time.sleep(86400)


def prepare_data_dir() -> None:
    """Program load: creates the data folder and its folders, then copies data from older layouts."""
    os.makedirs(settings.DATA_DIR, exist_ok=True)
    armazem(settings.DATA_DIR).preparar()
    store.migrate_legacy_data()


def _tell(message: str, error: bool) -> None:
    """A box before the window exists (the start cannot go on)."""
    import tkinter as tk
    from tkinter import messagebox

    root = tk.Tk()
    root.withdraw()
    try:
        (messagebox.showerror if error else messagebox.showinfo)("CORVIDEL", message, parent=root)
    finally:
        root.destroy()


def declare_dpi_awareness() -> None:
    """Windows: the process draws at the display's scaling itself (sharp at 150 %) instead of being
    stretched by the system as a program of the 96-dpi era; elsewhere nothing."""
    if sys.platform != "win32":
        return
    import ctypes

    with contextlib.suppress(Exception):
        if ctypes.windll.shcore.SetProcessDpiAwareness(2) == 0:  # per-monitor aware
            return
    with contextlib.suppress(Exception):
        ctypes.windll.user32.SetProcessDPIAware()


def _logon_turn():
    """The logon start found another copy holding the guards. A window takes the monitoring over; a command (an
    hourly query, an export) is waited for, and this start goes on once it ends. The guards, or None when this
    start ends; either way a line in the technical log says what became of it."""
    if request_monitoring():
        log_tecnico("início com o Windows", "o monitor já estava aberto e foi avisado para monitorar")
        return None
    log_tecnico("início com o Windows", "outra cópia (um comando) usa a pasta de dados: nova tentativa em "
                f"{settings.LOGON_RETRY_SECONDS} s")
    deadline = time.monotonic() + settings.LOGON_RETRY_FOR_SECONDS
    while time.monotonic() < deadline:
        time.sleep(settings.LOGON_RETRY_SECONDS)
        guards = claim_single_instance(True)
        if guards is not None:
            log_tecnico("início com o Windows", "a outra cópia terminou: o monitor foi iniciado")
            return guards
        if request_monitoring():
            log_tecnico("início com o Windows", "o monitor foi aberto nesse meio tempo e foi avisado para monitorar")
            return None
    log_tecnico("início com o Windows", f"outra cópia usou a pasta de dados por {settings.LOGON_RETRY_FOR_SECONDS // 60} "
                "minutos: o monitor não foi iniciado; abra-o pelo atalho")
    return None


def main(argv: list[str] | None = None) -> None:
    """Starts the application: data folder, Tk root, window, event loop; or runs a command and exits with its code."""
    args = sys.argv[1:] if argv is None else argv
    if args:  # the commands' module only when the command line may hold one: the window comes up without it
        from . import comandos

        if comandos.is_command(args):
            sys.exit(comandos.run(args))
    background = "--background" in args
    with contextlib.suppress(OSError):
        os.makedirs(settings.DATA_DIR, exist_ok=True)  # a folder that cannot be made is told below
    try:
        guards = claim_single_instance(background)
        if guards is None and background:
            guards = _logon_turn()
        if guards is None:
            return  # another copy runs: it shows its window, or monitors for the logon start
    except (NoGuardError, ShowRequestError) as exc:
        log_tecnico("início", str(exc))
        _tell(str(exc), error=isinstance(exc, NoGuardError))
        return
    # the window's objects (the history's records first) are made at once and live as long as the process: the
    # cycle collector would walk them again and again while they are made (see `gc.freeze` below)
    gc.disable()
    prepare_data_dir()
    remove_stale_temporaries()
    declare_dpi_awareness()
    import tkinter as tk  # the window's modules only when there is a window: the commands need no display
    from tkinter import ttk

    from .window.app import App

    root = tk.Tk()
    if background:
        root.withdraw()  # nothing may flash on the screen at the start of Windows
    try:
        ttk.Style(root).theme_use("vista")
    except tk.TclError:
        pass
    app = App(root, background_mode=background)
    threading.Thread(target=_housekeeping, args=(app.loja,), daemon=True).start()
    if background and app.can_autostart():
        root.withdraw()
    app.watch_show_requests()
    app.catch_up_from_xml_folder()  # documents a run received but never stored in the history
    # the history and the window live as long as the process: the cycle collector need not walk them at
    # every collection (with tens of thousands of notes that walk was most of a keystroke's time)
    gc.freeze()
    gc.enable()
    root.mainloop()
    # the window's objects are freed here, on the thread that made them: a collection on a worker thread
    # freeing a Tk interpreter would end the process with Tcl's "wrong thread" error
    del app, root
    gc.unfreeze()
    gc.collect()
