"""Window test helpers: note records, a controllable clock, recorded boxes, tray and threads."""

import datetime
import gc
import json
import time
import tkinter as tk
import tkinter.filedialog
import tkinter.messagebox

import pytest

from corvidel import certificado, consumo, distribuicao, helpers, settings
from corvidel.window import app as app_mod
from corvidel.window import state_writer, tray

# ---------------------------------------------------------------------------- note records

CNPJ_EMIT = "11222333000181"


def chave(numero: int, serie: int = 1, salt: int = 0) -> str:
    """A 44-digit access key whose digits 26 to 34 hold the number."""
    key = f"50{2405}{CNPJ_EMIT}55{serie:03d}{numero:09d}1{salt:08d}"
    return key + str(sum(int(c) for c in key) % 10)


def record(nsu, numero, fornecedor="COMERCIO LTDA", emissao="10/05/2024 14:30", valor="150.00", **extra) -> dict:
    """A history record in the note-record key order; `key` overrides the access key."""
    key = extra.pop("key", None) or chave(int(numero) if str(numero).isdigit() else 0, salt=int(nsu or 0))
    rec = {
        "nsu": f"{int(nsu):015d}" if str(nsu).isdigit() else nsu,
        "schema": "resNFe_v1.01.xsd",
        "chave": key,
        "numero": str(numero),
        "serie": "1",
        "fornecedor": fornecedor,
        "cnpj": CNPJ_EMIT,
        "emissao": emissao,
        "valor": valor,
        "protocolo": "150240000000001",
        "situacao": "Autorizada",
        "autorizada": True,
        "arquivo": f"C:\\dados\\xml\\{nsu}_resNFe_v1.01.xsd.xml",
    }
    rec.update(extra)
    return rec


def history(*records) -> dict:
    """A history map keyed by the records' keys."""
    return {helpers.alnum(str(r["chave"])): r for r in records}


def write_json(path, data) -> None:
    """Writes a data file as the application would find it."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=2)


def read_json(path):
    """Reads a data file back."""
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def rows(app) -> list[tuple]:
    """The list's rows as (ten values as texts, tags)."""
    tree = app.tree
    out = []
    for iid in tree.get_children():
        values = tuple(str(v) for v in tree.tk.splitlist(tree.tk.call(tree, "item", iid, "-values")))
        out.append((values, tuple(tree.item(iid, "tags"))))
    return out


def counters(app) -> tuple[str, str, str, str]:
    """TOTAL, PENDENTES, LANÇADAS, EXIBIDAS as shown."""
    return (app.total_text.get(), app.pending_text.get(), app.launched_text.get(), app.filtered_text.get())


def select(app, index: int) -> str:
    """Selects the list row at an index (and lets the selection event run)."""
    iid = app.tree.get_children()[index]
    app.tree.selection_set(iid)
    app.root.update()
    return iid


# ---------------------------------------------------------------------------- doubles


class Clock:
    """The window's wall clock and monotonic clock, moved by hand."""

    def __init__(self):
        self.t = datetime.datetime(2026, 12, 15, 9, 0, 0)
        self.mono = 1000.0

    def advance(self, seconds: float) -> None:
        """Time passes: both clocks move."""
        self.t += datetime.timedelta(seconds=seconds)
        self.mono += seconds

    def set_wall(self, seconds: float) -> None:
        """The computer's clock set back or ahead: the monotonic clock does not move."""
        self.t += datetime.timedelta(seconds=seconds)


class Boxes:
    """Message boxes and the file dialog, recorded instead of shown."""

    def __init__(self):
        self.shown: list[tuple[str, str, str]] = []
        self.answer_yes = True
        self.open_file = ""
        self.dialogs: list[dict] = []

    def last(self):
        return self.shown[-1] if self.shown else None


class Threads:
    """Stands in for the worker threads: targets are kept and run when the test says."""

    def __init__(self):
        self.pending: list[tuple] = []

    def spawn(self, app, target, *args):
        self.pending.append((target, args))

    def run_workers(self, root) -> None:
        """Runs every pending query worker inline, then the calls it posted."""
        todo = [p for p in self.pending if getattr(p[0], "__name__", "") == "worker"]
        self.pending = [p for p in self.pending if p not in todo]
        for target, args in todo:
            target(*args)
        root.update()

    def run_all(self, root) -> None:
        """Runs every pending worker inline, in order, and what they post, until none is left."""
        while self.pending:
            target, args = self.pending.pop(0)
            target(*args)
            root.update()


class FakeSefaz:
    """`consultar` stand-in: answers from a queue of results or exceptions."""

    def __init__(self):
        self.answers: list = []
        self.calls: list[tuple] = []
        self.lojas: list = []

    def __call__(self, loja, cnpj, cert_path, password, ult_nsu, cuf_autor, progress=None, eventos=None, avisos=None,
                 danificados=None, vez=None, ciencia=False):
        self.calls.append((cnpj, cert_path, password, ult_nsu, cuf_autor))
        self.lojas.append(loja)  # the store of the company the request was made for
        if progress:
            progress("Consultando lote 1 a partir do NSU 000000000000000...")
        answer = self.answers.pop(0) if self.answers else ([], ult_nsu or "0", ult_nsu or "0", "137")
        if isinstance(answer, BaseException):
            raise answer
        if len(answer) == 5:  # a fifth member: the event documents the query met
            if eventos is not None:
                eventos.extend(answer[4])
            answer = answer[:4]
        return answer


class FakeIcon:
    """Recording stand-in for the tray icon."""

    def __init__(self, name, image, title, menu):
        self.name, self.image, self.title, self.menu = name, image, title, menu
        self.notified: list[tuple[str, str]] = []
        self.running = False
        self.stopped = False

    def run(self):
        self.running = True

    def stop(self):
        self.stopped = True

    def notify(self, message, title=None):
        self.notified.append((title, message))


class FakePystray:
    """Module-shaped stand-in for the tray library."""

    class Menu:
        SEPARATOR = "---"

        def __init__(self, *items):
            self.items = items

    class MenuItem:
        def __init__(self, text, action, default=False):
            self.text, self.action, self.default = text, action, default

    Icon = FakeIcon


# ---------------------------------------------------------------------------- fixtures


@pytest.fixture
def boxes(monkeypatch):
    """Intercepts message boxes and the file dialog at the toolkit's functions."""
    b = Boxes()
    for kind in ("showinfo", "showwarning", "showerror"):
        monkeypatch.setattr(
            tk.messagebox, kind, lambda title=None, message=None, _k=kind, **kw: b.shown.append((_k, title, message))
        )

    def askyesno(title=None, message=None, **kw):
        b.shown.append(("askyesno", title, message))
        return b.answer_yes

    def askopenfilename(**kw):
        b.dialogs.append(kw)
        return b.open_file

    monkeypatch.setattr(tk.messagebox, "askyesno", askyesno)
    monkeypatch.setattr(tk.filedialog, "askopenfilename", askopenfilename)
    return b


@pytest.fixture
def keyring_file(tmp_path, monkeypatch):
    """A file-backed credential store in the test's folder."""
    import keyring
    from keyrings.alt.file import PlaintextKeyring

    previous = keyring.get_keyring()
    kr = PlaintextKeyring()
    kr.file_path = str(tmp_path / "keyring_pass.cfg")
    keyring.set_keyring(kr)
    yield kr
    keyring.set_keyring(previous)


@pytest.fixture
def env(data_dir, boxes, keyring_file, monkeypatch):
    """Everything a window test needs around the window: clock, threads, tray, folders, service."""

    class Env:
        pass

    e = Env()
    e.data_dir = data_dir
    e.boxes = boxes
    e.keyring = keyring_file
    e.clock = Clock()
    e.threads = Threads()
    e.sefaz = FakeSefaz()
    e.opened = []
    monkeypatch.setattr(app_mod.App, "now", lambda self: e.clock.t)
    monkeypatch.setattr(app_mod.App, "monotonic", lambda self: e.clock.mono)
    monkeypatch.setattr(consumo.CONSUMO, "clock", lambda: e.clock.t)
    monkeypatch.setattr(consumo.CONSUMO, "mono", lambda: e.clock.mono)
    monkeypatch.setattr(app_mod.App, "_spawn", lambda self, target, *args: e.threads.spawn(self, target, *args))
    monkeypatch.setattr(tray, "_load_pystray", lambda: FakePystray)
    monkeypatch.setattr(helpers, "open_with_system", lambda path: e.opened.append(path))
    monkeypatch.setattr(distribuicao, "consultar", e.sefaz)
    monkeypatch.setattr(state_writer.StateWriter, "background", False)  # the state files written at once
    # the certificate as the window opens it: the fake company's, valid, whatever the password
    e.a1 = certificado.CertificadoA1(None, None, [], "EMPRESA TESTE LTDA", "12345678000195",
                              datetime.datetime(2099, 1, 1, tzinfo=datetime.UTC))

    def open_certificate(self, path, password):
        if isinstance(e.a1, BaseException):
            raise e.a1
        return e.a1

    monkeypatch.setattr(app_mod.App, "open_certificate", open_certificate)
    cert = data_dir.parent / "empresa.pfx"
    cert.write_bytes(b"not really a certificate")
    e.cert = str(cert)
    return e


@pytest.fixture
def make_app(env):
    """Builds the window over given data files; every root made is destroyed afterwards."""
    roots = []

    def build(config=None, historico=None, lancamentos=None, background=False, password=None):
        d = env.data_dir
        if config is not None:
            write_json(d / "config.json", config)
        if historico is not None:
            write_json(d / "historico_notas.json", historico)
        if lancamentos is not None:
            write_json(d / "notas_lancadas.json", lancamentos)
        if password is not None:
            env.keyring.set_password(settings.KEYRING_SERVICE, helpers.alnum((config or {}).get("cnpj", "")), password)
        root = tk.Tk()
        roots.append(root)
        app = app_mod.App(root, background_mode=background)
        root.update()
        return app

    yield build
    for root in roots:
        try:
            root.destroy()
        except tk.TclError:
            pass
    roots.clear()
    release_tk_garbage()


def release_tk_garbage() -> None:
    """Frees dead windows on the main thread: Tcl aborts when another thread's collection frees them."""
    gc.collect()


def full_config(env, **over) -> dict:
    """A complete configuration for the fake company."""
    cfg = {"cnpj": "12345678000195", "cert": env.cert, "ult_nsu": "0", "uf": "MS", "autostart": True}
    cfg.update(over)
    return cfg


def run_until(app, action, done, timeout=30.0):
    """Runs `action` inside the real event loop (workers post onto it) and the loop until `done()` holds."""
    end = time.monotonic() + timeout
    app.root.after(0, action)

    def poll():
        if done() or time.monotonic() > end:
            app.root.quit()
        else:
            app.root.after(20, poll)

    app.root.after(20, poll)
    app.root.mainloop()
    assert done(), "timed out"
