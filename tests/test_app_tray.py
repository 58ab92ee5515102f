"""Tray icon, notifications, hide/show/quit and the background start."""

import time
import tkinter as tk

import pytest
from conftest import principal
from PIL import Image

from app_fixtures import (
    FakeIcon,
    FakePystray,
    full_config,
    read_json,
    record,
    release_tk_garbage,
    write_json,
)
from corvidel import helpers, settings
from corvidel.window import app as app_mod
from corvidel.window import tray

START_TEXT = "Monitoramento iniciado. O sistema ficará trabalhando em segundo plano."
NOT_STARTED_TEXT = ("Monitoramento não iniciado: o CNPJ da empresa não está configurado. Abra o CORVIDEL pelo ícone "
                    "da bandeja e confira a configuração.")


def test_tray_image():
    image = tray._tray_image()
    assert (image.size, image.mode) == ((64, 64), "RGB")
    bg, blue = (0x0F, 0x1A, 0x32), (0x31, 0x5E, 0xFB)
    px = image.load()
    # the square spans 5..59 inclusive with rounded corners of radius 14
    for point, colour in [
        ((0, 0), bg),
        ((4, 32), bg),
        ((5, 32), blue),
        ((59, 32), blue),
        ((60, 32), bg),
        ((32, 5), blue),
        ((32, 59), blue),
        ((32, 60), bg),
        ((6, 6), bg),  # cut off by the rounding
        ((58, 58), bg),
        ((10, 10), blue),
        ((12, 45), blue),
    ]:
        assert px[point] == colour, point
    # the letters are white, smoothed into the blue at their edges
    whites = [(x, y) for x in range(64) for y in range(64) if px[x, y][0] > 150]
    assert whites, "the letters are drawn"
    xs, ys = [x for x, _ in whites], [y for _, y in whites]
    assert min(xs) > 5 and min(ys) > 5 and max(xs) < 59 and max(ys) < 59  # inside the square
    assert max(xs) - min(xs) >= 36 and max(ys) - min(ys) >= 18  # big letters: legible at 16 px
    assert min(max(px[x, y] for x, y in whites)) >= 240  # near white at the strokes
    small = image.resize((16, 16), Image.LANCZOS).load()
    assert sum(1 for x in range(16) for y in range(16) if min(small[x, y]) > 200) >= 12  # strokes survive at 16 px


def test_tray_icon_menu_and_actions(make_app, env):
    app = make_app(historico={})
    icon = app.tray_icon
    assert isinstance(icon, FakeIcon)
    assert (icon.name, icon.title, icon.image.size) == ("Corvidel", "CORVIDEL • ativo em segundo plano", (64, 64))
    items = ["---" if item is FakePystray.Menu.SEPARATOR else (item.text, item.default) for item in icon.menu.items]
    assert items == [
        ("Abrir CORVIDEL", True),
        "---",
        ("Abrir DANFEs", False),
        ("Abrir XMLs", False),
        "---",
        ("Encerrar monitor", False),
    ]
    # the loop runs on a thread of its own
    ((target, args),) = [p for p in env.threads.pending if p[0].__name__ == "_run_tray"]
    target(*args)
    assert icon.running
    actions = {item.text: item.action for item in icon.menu.items if item is not FakePystray.Menu.SEPARATOR}
    actions["Abrir DANFEs"](icon, None)
    actions["Abrir XMLs"](icon, None)
    assert env.opened == [principal().pdf_dir, principal().xml_dir]
    app.hide_window()
    app.root.update()
    assert app.root.state() == "withdrawn"
    actions["Abrir CORVIDEL"]()
    app.root.update()
    assert app.root.state() == "normal" and app.root.winfo_viewable()
    app.root.iconify()
    app.root.update()
    actions["Abrir CORVIDEL"](icon, None)
    app.root.update()
    assert app.root.state() == "normal"
    actions["Encerrar monitor"](icon, None)
    assert icon.stopped
    app.root.update()
    with pytest.raises(tk.TclError):
        app.root.winfo_exists()


def test_quit_during_query_keeps_stored_nsu(make_app, env):
    app = make_app(config=full_config(env, ult_nsu="000000000000004"), password="x")
    app.start_query(manual=False)
    app.quit_app()
    app.root.update()
    assert read_json(env.data_dir / "config.json")["ult_nsu"] == "000000000000004"
    assert not (env.data_dir / "historico_notas.json").exists()


@pytest.mark.parametrize(
    "fault",
    ["import", "icon", "notify"],
)
def test_tray_failures_never_stop_the_window(make_app, env, monkeypatch, fault):
    if fault == "import":

        def broken():
            raise ImportError("no tray here")

        monkeypatch.setattr(tray, "_load_pystray", broken)
    elif fault == "icon":

        class Icon(FakeIcon):
            def __init__(self, *a):
                "CORVIDEL • ativo".encode("latin-1")

        monkeypatch.setattr(FakePystray, "Icon", Icon)
    app = make_app(config=full_config(env), password="x")
    if fault == "notify":

        def notify(message, title=None):
            raise OSError("no notification area")

        app.tray_icon.notify = notify
    else:
        assert app.tray_icon is None
    assert app.root.winfo_viewable()
    app.start_query(manual=False)
    env.sefaz.answers.append(([record(1, 10)], "000000000000001", "000000000000001", "138"))
    env.threads.run_workers(app.root)
    assert app.status.get().startswith("Concluído: 1 NF-e")
    app._start_notification()
    app.quit_app()
    app.root.update()


def test_real_tray_library_on_this_display(make_app, env, monkeypatch):
    """Whatever the tray library manages on this system, the window comes up and quits cleanly."""
    monkeypatch.setattr(tray, "_load_pystray", _real_loader)
    app = make_app()
    assert app.root.winfo_viewable()
    app._start_tray_once()
    # on X11 the icon's tooltip is written as Latin-1 ("•" cannot be): the icon exists all the same
    assert app.tray_icon is not None and app.tray_icon.title in (tray.TRAY_TOOLTIP, "CORVIDEL · ativo em segundo plano")
    app.quit_app()
    app.root.update()


def _real_loader():
    import pystray

    return pystray


def _scheduled(env, monkeypatch, background, autostart):
    """The delayed calls that the construction schedules, as (ms, method name)."""
    calls = []
    real_after = tk.Misc.after

    def after(self, ms, func=None, *args):
        calls.append((ms, getattr(func, "__name__", str(func))))
        return real_after(self, 10**8, func, *args)

    monkeypatch.setattr(tk.Misc, "after", after)
    monkeypatch.setattr(app_mod.App, "can_autostart", lambda self: autostart)
    root = tk.Tk()
    try:
        app_mod.App(root, background_mode=background)
    finally:
        root.destroy()
        release_tk_garbage()
    return sorted(calls)


@pytest.mark.parametrize(
    "background, autostart, expected",
    [
        (False, True, [(800, "auto_begin"), (2000, "_start_tray_once")]),  # the shortcut's window monitors too
        (True, False, [(2500, "_start_notification")]),
        (True, True, [(800, "auto_begin"), (1200, "hide_window"), (2500, "_start_notification")]),
    ],
)
def test_start_schedules(env, monkeypatch, background, autostart, expected):
    assert _scheduled(env, monkeypatch, background, autostart) == expected


@pytest.mark.parametrize("complete", [True, False])
def test_background_start_in_real_time(env, monkeypatch, complete):
    """The real event loop: the window is never seen; monitoring starts at ~800 ms; notification at 2500 ms."""
    cfg = full_config(env) if complete else full_config(env, cnpj="")
    write_json(env.data_dir / "config.json", cfg)
    if complete:
        env.keyring.set_password(settings.KEYRING_SERVICE, "12345678000195", "segredo")
    events = []
    real_begin = app_mod.App.auto_begin
    monkeypatch.setattr(
        app_mod.App, "auto_begin", lambda self: (events.append(("auto_begin", time.monotonic())), real_begin(self))
    )
    root = tk.Tk()
    root.withdraw()
    t0 = time.monotonic()
    app = app_mod.App(root, background_mode=True)
    if complete and app.can_autostart():
        root.withdraw()
    viewable = []

    def poll():
        viewable.append(root.winfo_viewable())
        if app.tray_icon.notified:
            events.append(("notified", time.monotonic()))
            root.quit()
            return
        if time.monotonic() - t0 > 5:
            root.quit()
            return
        root.after(20, poll)

    root.after(20, poll)
    root.mainloop()
    try:
        assert not any(viewable)
        assert app.tray_icon.notified == [("CORVIDEL", START_TEXT if complete else NOT_STARTED_TEXT)]
        names = [name for name, _ in events]
        assert names == (["auto_begin", "notified"] if complete else ["notified"])
        times = {name: t - t0 for name, t in events}
        assert 2.4 <= times["notified"] < 3.5
        if complete:
            assert 0.75 <= times["auto_begin"] < 1.2
            assert app.monitoring and app.query_running
        else:
            assert not app.monitoring and not env.threads.pending[1:]
            app.show_window()
            root.update()
            assert root.winfo_viewable() and app.config_frame.winfo_manager()
    finally:
        root.destroy()
        release_tk_garbage()


WRONG_PASSWORD = "Senha do certificado A1 incorreta. Confira a senha e tente novamente."


@pytest.mark.parametrize(
    "over, stored, certificate, why",
    [
        ({}, "segredo", None, None),
        ({"autostart": None}, "segredo", None, "o monitoramento ainda não foi iniciado neste computador."),
        ({"cnpj": ""}, "segredo", None, "o CNPJ da empresa não está configurado."),
        ({"cert": "/nao/existe.pfx"}, "segredo", None, "o certificado A1 não foi encontrado (/nao/existe.pfx)."),
        ({}, None, None, "a senha do certificado não está salva neste computador."),
        ({}, RuntimeError("cofre travado"), None, "o cofre de senhas do sistema não pôde ser lido."),
        # the test passed, but the saved password no longer opens the certificate
        ({}, "segredo", helpers.FiscalError(WRONG_PASSWORD), WRONG_PASSWORD),
    ],
)
def test_background_start_notification_says_whether_monitoring_began(make_app, env, monkeypatch, over, stored,
                                                                     certificate, why):
    cfg = {k: v for k, v in full_config(env, **over).items() if v is not None}
    write_json(env.data_dir / "config.json", cfg)
    if isinstance(stored, Exception):
        def broken(service, account):
            raise stored

        monkeypatch.setattr(env.keyring, "get_password", broken)
    elif stored:
        env.keyring.set_password(settings.KEYRING_SERVICE, "12345678000195", stored)
    if certificate is not None:
        env.a1 = certificate
    app = make_app(background=True)
    if app.can_autostart():
        app.auto_begin()  # as its timer would, 800 ms after the start
    app._start_notification()
    expected = START_TEXT if why is None else (
        f"Monitoramento não iniciado: {why} Abra o CORVIDEL pelo ícone da bandeja e confira a configuração.")
    assert app.tray_icon.notified == [("CORVIDEL", expected)]
    assert app.monitoring is (why is None)
