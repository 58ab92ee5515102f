"""The Windows side of the Windows stage: run by the test runtime's python.exe under Wine.

    python.exe winside.py COMMAND [ARGS]

Each command does one platform-sensitive thing with the real package and prints one JSON line with
what it saw. The package is imported from package/ of this checkout (a Z: path); the data folder is
the prefix user's own %LOCALAPPDATA%\\Nimbrela.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "package")
sys.path.insert(0, PACKAGE)

from corvidel import arquivos_empresa, danfe, distribuicao, eventos, helpers, settings, store  # noqa: E402

PYTHON = sys.executable


def principal():
    """The store of the company whose files are in the data folder itself."""

    return arquivos_empresa.ArquivosEmpresa(settings.DATA_DIR)


def out(**what) -> None:
    print(json.dumps(what, ensure_ascii=True), flush=True)


def hold_in_other_process(path: str):
    """Another Windows process opens `path` as most programs do (no delete sharing) and keeps it open
    until its stdin closes; returns that process once the file is open."""
    code = ("import sys; f = open(sys.argv[1], 'rb'); print('open', flush=True); sys.stdin.read()")
    holder = subprocess.Popen([PYTHON, "-c", code, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "open":
        raise SystemExit(f"the holder could not open {path}")
    return holder


def cmd_where() -> None:
    out(data_dir=settings.DATA_DIR, localappdata=os.environ.get("LOCALAPPDATA"), python=sys.version)


def cmd_state_held() -> None:
    """historico_notas.json held open by another process: refused after the retries, the person told,
    nothing lost; saved once the other program lets go."""
    os.makedirs(settings.DATA_DIR, exist_ok=True)
    principal().save_historico({"A": {"numero": "1"}})
    before = store.read_whole(principal().historico_file)
    holder = hold_in_other_process(principal().historico_file)
    t0 = time.monotonic()
    message = ""
    try:
        principal().save_historico({"A": {"numero": "1"}, "B": {"numero": "2"}})
    except store.StoreError as exc:
        message = str(exc)
    refused_after = time.monotonic() - t0
    kept = store.read_whole(principal().historico_file) == before
    temporaries = [n for n in os.listdir(settings.DATA_DIR) if n.startswith("historico_notas.json") and n != "historico_notas.json"]
    holder.stdin.close()
    holder.wait()
    principal().save_historico({"A": {"numero": "1"}, "B": {"numero": "2"}})
    after = sorted(principal().load_historico())
    out(message=message, refused_after=refused_after, kept=kept, temporaries=temporaries, after=after)


def cmd_danfe_held() -> None:
    """A DANFE PDF held open by a viewer: the new one is written beside it."""
    os.makedirs(principal().pdf_dir, exist_ok=True)
    path = os.path.join(principal().pdf_dir, "DANFE_teste.pdf")
    danfe.write_pdf(path, b"%PDF-1.4 old\n")
    holder = hold_in_other_process(path)
    try:
        written = danfe.write_pdf(path, b"%PDF-1.4 new\n")
    finally:
        holder.stdin.close()
        holder.wait()
    with open(path, "rb") as f:
        old = f.read()
    with open(written, "rb") as f:
        new = f.read()
    out(path=path, written=written, old=old.decode(), new=new.decode())


def cmd_credential() -> None:
    """The saved password goes to Windows' Credential Manager (keyring's Windows backend)."""
    import keyring
    from win32ctypes.pywin32 import win32cred

    account, secret = sys.argv[2], sys.argv[3]
    store.cred_set(account, secret)
    # keyring names the credential after the service, or "account@service" when the service's name is taken
    found = []
    for target in (settings.KEYRING_SERVICE, f"{account}@{settings.KEYRING_SERVICE}"):
        try:
            cred = win32cred.CredRead(Type=win32cred.CRED_TYPE_GENERIC, TargetName=target)
        except Exception:  # noqa: BLE001 - not under this name
            continue
        found.append([cred["UserName"], cred["CredentialBlob"].decode("utf-16-le")])
    out(backend=type(keyring.get_keyring()).__name__, read_back=store.cred_get(account), vault=found)


def cmd_sefaz() -> None:
    """The distribution query and a recipient event over mutual TLS with the A1 file."""
    from corvidel.entry import prepare_data_dir

    cnpj, pfx, password = sys.argv[2:5]
    prepare_data_dir()
    regs, ult, mx, cstat = distribuicao.consultar(principal(), cnpj, pfx, password, "0", "50")
    chaves = sorted({r["chave"] for r in regs})
    ev = eventos.enviar_ciencia_operacao(principal(), cnpj, pfx, password, chaves[0])
    out(chaves=chaves, ult=ult, max=mx, cstat=cstat, evento=list(ev))


def cmd_danfe() -> None:
    """A full NF-e written to xml\\, found through the key index, rendered as a DANFE."""
    from corvidel import xml_folder
    from corvidel.entry import prepare_data_dir

    prepare_data_dir()
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    xml_folder.write_document(principal(), os.path.join(principal().xml_dir, "nota.xml"), data)
    chave = sys.argv[3]
    found = xml_folder.find_full_xml(principal(), chave)
    pdf = danfe.generate_danfe_pdf(principal(), found)
    out(found=found, pdf=pdf)


def cmd_startfile() -> None:
    """open_with_system hands the file to the program registered for its type."""
    path = os.path.join(principal().pdf_dir, "DANFE_abrir.pdf")
    os.makedirs(principal().pdf_dir, exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n")
    helpers.open_with_system(path)
    out(path=path)


def cmd_viewer() -> None:
    """The PDF viewer double: records the file it was asked to open."""
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump({"argv": sys.argv[3:]}, f)


def cmd_spawn() -> None:
    """Starts a program as Explorer, the shortcut and the Run value do: detached, without standard
    handles (pythonw.exe then has sys.stdout and sys.stderr None); prints its process id."""
    p = subprocess.Popen(sys.argv[2:], creationflags=subprocess.DETACHED_PROCESS | subprocess.CREATE_NEW_PROCESS_GROUP,
                         close_fds=True, cwd=PACKAGE)
    out(pid=p.pid)


def _process(pid: int, access: int):
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.OpenProcess.restype = ctypes.c_void_p
    return kernel32, kernel32.OpenProcess(access, False, pid)


def cmd_alive() -> None:
    """Whether the process still runs, and its exit code when it ended."""
    import ctypes

    kernel32, h = _process(int(sys.argv[2]), 0x1000)  # PROCESS_QUERY_LIMITED_INFORMATION
    if not h:
        out(alive=False, code=None)
        return
    code = ctypes.c_ulong()
    kernel32.GetExitCodeProcess(ctypes.c_void_p(h), ctypes.byref(code))
    kernel32.CloseHandle(ctypes.c_void_p(h))
    out(alive=code.value == 259, code=code.value)  # STILL_ACTIVE


def cmd_kill() -> None:
    """Ends a process at once, as a crash would."""
    kernel32, h = _process(int(sys.argv[2]), 0x0001 | 0x00100000)  # PROCESS_TERMINATE | SYNCHRONIZE
    import ctypes

    ok = bool(h) and bool(kernel32.TerminateProcess(ctypes.c_void_p(h), 1))
    if h:
        kernel32.WaitForSingleObject(ctypes.c_void_p(h), 10000)
    out(killed=ok)


def cmd_pythonw_warnings() -> None:
    """Run by pythonw.exe: no console; library warnings, prints and logging to the console must not
    end the program; then the real program starts in the background."""
    import logging
    import threading
    import warnings

    report = sys.argv[2]

    def provoke():
        warnings.warn("aviso de uma biblioteca", DeprecationWarning, stacklevel=1)
        warnings.warn("outro aviso", UserWarning, stacklevel=1)
        logging.getLogger("biblioteca").warning("mensagem para o console")
        print("para a saída padrão")

    warnings.simplefilter("always")
    provoke()
    state = {"stdout": repr(sys.stdout), "stderr": repr(sys.stderr)}

    def later():
        time.sleep(3)
        provoke()
        with open(report + ".tmp", "w", encoding="utf-8") as f:  # whole or absent for the host that waits for it
            json.dump(dict(state, alive=True), f)
        os.replace(report + ".tmp", report)

    threading.Thread(target=later, daemon=True).start()
    from corvidel.entry import main

    main(["--background"])


def cmd_look() -> None:
    """The real window with its configuration panel open, for the host to look at its pixels: writes the
    screen rectangles of the parts to look at, waits for the host's first screenshot, then opens the
    "MAIS" menu (modal on Windows) and writes where."""
    import tkinter as tk

    from corvidel.entry import declare_dpi_awareness, prepare_data_dir
    from corvidel.window.app import App

    report, go_on = sys.argv[2], sys.argv[3]
    prepare_data_dir()
    declare_dpi_awareness()
    root = tk.Tk()
    app = App(root, background_mode=False)
    root.geometry("+0+0")

    def rect(w) -> list[int]:
        return [w.winfo_rootx(), w.winfo_rooty(), w.winfo_width(), w.winfo_height()]

    def write(data) -> None:
        with open(report + ".tmp", "w", encoding="utf-8") as f:
            json.dump(data, f)
        os.replace(report + ".tmp", report)

    def parts() -> None:
        checks = [w for w in app.config_frame.winfo_children()]
        while any(w.winfo_children() for w in checks):
            checks = [c for w in checks for c in (w.winfo_children() or [w])]
        checks = [w for w in checks if w.winfo_class() == "TCheckbutton"]
        scrolls = [w for w in app.table_frame.winfo_children() if w.winfo_class() == "TScrollbar"]
        write({"phase": 1, "checks": [rect(w) for w in checks], "table": rect(app.table_frame),
               "tree": rect(app.tree), "scroll": rect(scrolls[0]), "dpi": root.winfo_fpixels("1i"),
               "geometry": root.winfo_geometry(), "rowheight": ttk_rowheight(root), "dpi_aware": dpi_aware(),
               "minsize": list(root.minsize())})
        wait_host()

    def wait_host(step: int = 1) -> None:
        """The next part once the host has looked at the last one (it writes the step's number)."""
        seen = open(go_on).read() if os.path.exists(go_on) else ""
        if seen != str(step):
            root.after(100, wait_host, step)
            return
        if step == 1:  # the state box's list
            root.tk.call("ttk::combobox::Post", app.uf_combo)
            listbox = root.tk.call("ttk::combobox::PopdownWindow", app.uf_combo) + ".f.l"
            root.update()
            write({"phase": 2, "list": [int(root.tk.call("winfo", k, listbox)) for k in ("rootx", "rooty", "width", "height")]})
        elif step == 2:  # the export dialog with its progress bar half way
            root.tk.call("ttk::combobox::Unpost", app.uf_combo)
            app.open_export_dialog()
            app.export_dialog.progress["value"] = 0.5
            root.update()
            write({"phase": 3, "progress": rect(app.export_dialog.progress), "dialog": rect(app.export_dialog.top)})
        else:  # the "MAIS" menu (Windows runs a posted menu modally: the last part)
            app.close_export_dialog()
            x, y = root.winfo_rootx() + 300, root.winfo_rooty() + 300
            write({"phase": 4, "menu": [x, y]})
            app.more_menu.post(x, y)
            return
        root.after(100, wait_host, step + 1)

    def dpi_aware() -> bool:
        import ctypes

        return bool(ctypes.windll.user32.IsProcessDPIAware())

    def ttk_rowheight(root) -> int:
        from tkinter import ttk

        return int(ttk.Style(root).lookup("Treeview", "rowheight"))

    if not app.config_frame.winfo_manager():
        app.toggle_config_panel()
    root.after(1500, parts)
    root.mainloop()


if __name__ == "__main__":
    globals()["cmd_" + sys.argv[1].replace("-", "_")]()
