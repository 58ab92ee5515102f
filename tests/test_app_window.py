"""The main window as built: start sequence, layout, styles, wiring, first-use rule, password lookup."""

import tkinter as tk
from tkinter import ttk

import pytest

from app_fixtures import full_config, history, record
from corvidel import entry as entry_mod
from corvidel import helpers, settings, store
from corvidel.window import app as app_mod
from corvidel.window import common


def _widgets(widget):
    """Every widget below a widget, depth first."""
    for child in widget.winfo_children():
        yield child
        yield from _widgets(child)


def _button(app, text):
    """The button with that text."""
    found = [w for w in _widgets(app.root) if isinstance(w, (ttk.Button, tk.Button)) and w.cget("text") == text]
    assert len(found) == 1, text
    return found[0]


def _s(value) -> str:
    """A Tk option value as plain text (lists joined by blanks)."""
    if isinstance(value, (tuple, list)):
        return " ".join(str(v) for v in value)
    return str(value)


def _outer(app):
    """The window's padded top frame, whose children are the layout's bands."""
    return app.root.winfo_children()[0]


def test_first_start_shows_config_panel_and_defaults(make_app):
    app = make_app()
    root = app.root
    assert root.title() == "CORVIDEL"
    assert root.geometry().startswith("1280x760")
    assert root.minsize() == (1040, 640)
    assert root.cget("bg") == "#06111f"
    assert ttk.Style(root).theme_use() == "clam"
    # the panel sits above the filter bar, in the place of the summary cards while it is open
    bands = _outer(app).pack_slaves()
    assert bands.index(app.config_frame) == bands.index(app.filters_frame) - 1 == 1
    assert app.cards_frame not in bands
    assert app.config_frame.pack_info()["pady"] in ((0, 12), "0 12")
    assert (app.cnpj.get(), app.cert.get(), app.ult_nsu.get(), app.uf.get()) == ("", "", "0", "MS")
    assert [app.total_text.get(), app.pending_text.get(), app.launched_text.get(), app.filtered_text.get()] == ["0"] * 4
    assert app.status.get() == "Sistema pronto"
    assert app.btn.cget("text") == "INICIAR MONITORAMENTO"
    assert app.auto_status.get() == "Monitoramento automático: parado"
    assert app.save_password.get() is True
    assert (app.monitoring, app.query_running, app.danfe_running, app.next_query_at, app.timer_job) == (
        False,
        False,
        False,
        None,
        None,
    )


@pytest.mark.parametrize(
    "config, shown",
    [
        ({}, True),
        ({"cnpj": "12345678000195", "cert": "   "}, True),
        ({"cnpj": "sem número", "cert": "C:\\cert.pfx"}, True),
        ({"cnpj": "12.345.678/0001-95", "cert": "C:\\cert.pfx", "uf": "XX", "ult_nsu": "000000000000042"}, False),
    ],
)
def test_first_use_rule(make_app, config, shown):
    app = make_app(config=config)
    assert bool(app.config_frame.winfo_manager()) is shown
    if not shown:
        assert app.uf.get() == "XX"  # a value outside the list is shown unchanged
        assert app.uf_combo.get() == "XX"
        assert app.ult_nsu.get() == "000000000000042"


def test_config_panel_toggles_above_filter_bar(make_app):
    app = make_app(config={"cnpj": "12345678000195", "cert": "C:\\a.pfx"})
    height = app.root.winfo_height()
    btn = _button(app, "⚙  CONFIGURAÇÃO")
    btn.invoke()
    app.root.update()
    bands = _outer(app).pack_slaves()
    assert bands.index(app.config_frame) == bands.index(app.filters_frame) - 1
    assert app.root.winfo_height() == height
    btn.invoke()
    app.root.update()
    assert not app.config_frame.winfo_manager()
    assert _outer(app).pack_slaves().index(app.cards_frame) == 1  # the cards are back below the header


STYLES = [
    ("App.TFrame", "background", "#06111f"),
    ("Panel.TFrame", "background", "#0b1c2f"),
    ("Card.TFrame", "background", "#0d2239"),
    ("Title.TLabel", "foreground", "#f5f9ff"),
    ("Title.TLabel", "font", "{Segoe UI} 22 bold"),
    ("Sub.TLabel", "foreground", "#95abc2"),
    ("Panel.TLabel", "foreground", "#e8f2ff"),
    ("Muted.TLabel", "foreground", "#89a1ba"),
    ("CardNum.TLabel", "font", "{Segoe UI} 22 bold"),
    ("CardCap.TLabel", "foreground", "#8fa8c0"),
    ("Primary.TButton", "background", "#20c875"),
    ("Primary.TButton", "padding", "16 9"),
    ("Blue.TButton", "background", "#1769e8"),
    ("Ghost.TButton", "foreground", "#dcecff"),
    ("Dark.TEntry", "fieldbackground", "#0d2239"),
    ("Dark.TEntry", "bordercolor", "#234766"),
    ("Dark.TCombobox", "arrowcolor", "#8fb6d8"),
    ("Treeview", "rowheight", "42"),
    ("Treeview", "fieldbackground", "#0a1c2f"),
    ("Treeview.Heading", "background", "#102b47"),
    ("Treeview.Heading", "relief", "flat"),
]


def test_styles_and_tags(make_app):
    app = make_app()
    style = ttk.Style(app.root)
    got = [(name, opt, _s(style.lookup(name, opt))) for name, opt, _ in STYLES]
    assert got == STYLES
    assert str(style.lookup("Primary.TButton", "background", ["active"])) == "#39dd8d"
    assert str(style.lookup("Treeview", "background", ["selected"])) == "#164e78"
    assert str(style.lookup("Treeview.Heading", "background", ["active"])) == "#153b60"
    assert str(style.lookup("Dark.TCombobox", "fieldbackground", ["readonly"])) == "#0d2239"
    assert str(app.tree.tag_configure("lancada", "background")) == "#0f3329"
    assert str(app.tree.tag_configure("nao_lancada", "foreground")) == "#ffd7db"
    b = app.btn_lancamento
    assert (b.cget("text"), b.cget("bg"), b.cget("activebackground"), b.cget("relief"), str(b.cget("cursor"))) == (
        "MARCAR COMO LANÇADA",
        "#d84f5b",
        "#ef6671",
        "flat",
        "hand2",
    )


def test_list_columns(make_app):
    app = make_app()
    tree = app.tree
    assert tuple(tree["columns"]) == common.COLUMNS
    assert tuple(tree["displaycolumns"]) == ("emissao", "numero", "fornecedor", "valor", "situacao", "lancamento")
    assert [str(v) for v in tree.tk.splitlist(tree.tk.call(tree, "cget", "-show"))] == ["headings"]
    assert str(tree.cget("selectmode")) == "extended"  # several notes are posted in one step
    shown = [
        (c, tree.heading(c, "text"), tree.column(c, "width"), tree.column(c, "minwidth"), str(tree.column(c, "anchor")))
        for c in tree["displaycolumns"]
    ]
    assert shown == [
        ("emissao", "DATA ▼", 145, 120, "center"),  # newest emission first
        ("numero", "Nº NF", 105, 85, "center"),
        ("fornecedor", "FORNECEDOR", shown[2][2], 260, "w"),
        ("valor", "VALOR", 130, 100, "e"),
        ("situacao", "SITUAÇÃO", shown[4][2], 150, "w"),
        ("lancamento", "STATUS", 175, 130, "center"),
    ]
    # the supplier and the situation share the width left: every column fits inside the list, and the
    # situation gets what its longest text needs
    assert shown[2][2] >= 260 and 150 <= shown[4][2] <= app._situacao_width()
    assert sum(c[2] for c in shown) <= tree.winfo_width()
    assert [c for c in common.COLUMNS if tree.column(c, "stretch")] == ["fornecedor"]
    for c in ("nsu", "cnpj", "serie", "chave"):
        assert (tree.column(c, "width"), tree.column(c, "minwidth")) == (0, 0)


def _menu_entries(menu):
    out = []
    for i in range(menu.index("end") + 1):
        kind = menu.type(i)
        out.append("---" if kind == "separator" else menu.entrycget(i, "label"))
    return out


def test_wiring_of_buttons_menus_and_bindings(make_app, monkeypatch):
    calls = []
    for name in (
        "toggle_monitoring",
        "choose_cert",
        "clear_filters",
        "start_query",
        "view_selected_danfe",
        "copy_selected_key",
        "toggle_lancamento",
        "show_more_menu",
        "open_xml_dir",
        "open_pdf_dir",
        "reset_nsu",
        "apply_filters",
        "show_tree_menu",
    ):
        monkeypatch.setattr(app_mod.App, name, lambda self, *a, _n=name, **k: calls.append((_n, a, k)))
    app = make_app()
    for text, expected in [
        ("INICIAR MONITORAMENTO", ("toggle_monitoring", (), {})),
        ("Selecionar", ("choose_cert", (), {})),
        ("LIMPAR", ("clear_filters", (), {})),
        ("ATUALIZAR NOTAS", ("start_query", (), {"manual": True})),
        ("VISUALIZAR DANFE", ("view_selected_danfe", (), {})),
        ("COPIAR CHAVE", ("copy_selected_key", (), {})),
        ("MARCAR COMO LANÇADA", ("toggle_lancamento", (), {})),
        ("MAIS ▾", ("show_more_menu", (), {})),
    ]:
        calls.clear()
        _button(app, text).invoke()
        assert calls == [expected], text
    assert _menu_entries(app.tree_menu) == [
        "Visualizar DANFE PDF",
        "Copiar chave NF-e",
        "---",
        "Alternar lançada / pendente",
        "---",
        "Manifestar NF-e",
        "Ver eventos da NF-e",
    ]
    assert _menu_entries(app.more_menu) == [
        "Abrir pasta de XML",
        "Abrir pasta de DANFEs",
        "---",
        "Reiniciar histórico (NSU 0)",
        "---",
        "Manifestar NF-e selecionada",
        "---",
        "Exportar período...",
        "---",
        "Banco de dados do escritório...",
    ]
    assert app.tree_menu.cget("tearoff") == app.more_menu.cget("tearoff") == 0
    calls.clear()
    for menu in (app.tree_menu, app.more_menu):
        for i in (0, 1, 3):
            menu.invoke(i)
    assert [c[0] for c in calls] == [
        "view_selected_danfe",
        "copy_selected_key",
        "toggle_lancamento",
        "open_xml_dir",
        "open_pdf_dir",
        "reset_nsu",
    ]
    # the bindings of the list and of the filter fields
    assert app.tree.bind("<Double-1>") and app.tree.bind("<Control-c>") and app.tree.bind("<Button-3>")
    assert app.tree.bind("<<TreeviewSelect>>")
    calls.clear()
    for entry in app.filter_entries:
        entry.focus_force()
        entry.event_generate("<KeyRelease>", keysym="a")
    app.root.update()
    assert [c[0] for c in calls] == ["apply_filters"] * 5  # the emission's range, supplier, number, key
    calls.clear()
    app.filter_situacao_box.event_generate("<<ComboboxSelected>>")
    app.root.update()
    assert [c[0] for c in calls] == ["apply_filters"]


def test_uf_box_is_read_only_with_the_27_units(make_app):
    app = make_app()
    assert str(app.uf_combo.cget("state")) == "readonly"
    values = list(app.uf_combo.cget("values"))
    assert values == "AC AL AP AM BA CE DF ES GO MA MT MS MG PA PB PR PE PI RJ RN RS RO RR SC SP SE TO".split()


def test_more_menu_pops_up_at_the_pointer(make_app, monkeypatch):
    app = make_app()
    app.root.event_generate("<Motion>", warp=True, x=300, y=200)
    app.root.update()
    posted = []
    monkeypatch.setattr(app.more_menu, "tk_popup", lambda x, y: posted.append((x, y)))
    released = []
    monkeypatch.setattr(app.more_menu, "grab_release", lambda: released.append(True))
    app.show_more_menu()
    assert posted == [app.root.winfo_pointerxy()]
    assert released == [True]


@pytest.mark.parametrize(
    "cnpj, account, expected",
    [
        ("12.345.678/0001-95", "12345678000195", "segredo"),
        ("", "default", "senha-padrão"),
        ("12345678000195", "99999999000199", ""),
    ],
)
def test_password_read_from_credential_store(make_app, env, cnpj, account, expected):
    env.keyring.set_password(settings.KEYRING_SERVICE, account, expected or "outra")
    app = make_app(config={"cnpj": cnpj, "cert": env.cert})
    assert app.password.get() == expected


def test_unreadable_credential_store_leaves_password_empty(make_app, env, monkeypatch):
    def broken(service, account):
        raise RuntimeError("cofre indisponível")

    monkeypatch.setattr(env.keyring, "get_password", broken)
    app = make_app(config=full_config(env))
    assert app.password.get() == ""
    assert app.root.winfo_viewable()


def test_close_request_hides_and_keeps_running(make_app):
    app = make_app()
    assert app.root.winfo_viewable()
    app.root.protocol("WM_DELETE_WINDOW")  # the handler is set
    app.root.tk.call(app.root.protocol("WM_DELETE_WINDOW"))
    app.root.update()
    assert app.root.state() == "withdrawn"
    assert app.tray_icon is not None and not app.tray_icon.stopped


@pytest.mark.parametrize(
    "argv, background",
    [
        ([], False),
        (["--background"], True),
        (["x", "--background", "y"], True),  # plain arguments are not options: ignored as before
        # an option the window does not take (a mistyped --background among them) prints the usage and exits 2:
        # never a window
        (["--Background"], None),
        (["-background"], None),
        (["---background"], None),
    ],
)
def test_entry_start_sequence(env, monkeypatch, tmp_path, argv, background):
    fresh = tmp_path / "novo" / "Nimbrela"
    monkeypatch.setattr(settings, "DATA_DIR", str(fresh))  # the company's folders follow it
    monkeypatch.setattr(settings, "CONFIG_FILE", str(fresh / "config.json"))
    monkeypatch.setattr(
        store, "migrate_legacy_data", lambda: seen.append(("migrated", sorted(p.name for p in fresh.iterdir())))
    )
    seen = []

    class Probe(app_mod.App):
        def __init__(self, root, background_mode=None):
            seen.append(("state at build", root.state(), background_mode))
            super().__init__(root, background_mode)

    def mainloop(root, n=0):
        seen.append(("state at loop", root.state()))
        root.destroy()

    monkeypatch.setattr(app_mod, "App", Probe)
    monkeypatch.setattr(tk.Tk, "mainloop", mainloop)
    if background is None:
        with pytest.raises(SystemExit) as done:
            entry_mod.main(argv)
        assert done.value.code == 2 and seen == []
        return
    entry_mod.main(argv)
    state = "withdrawn" if background else "normal"
    assert seen == [
        ("migrated", ["corvidel.lock", "danfe_pdf", "logs", "xml"]),  # the running copy's lock comes first
        ("state at build", state, background),
        ("state at loop", state),
    ]


def test_nothing_a_person_needs_is_cut_on_a_1366x768_screen(make_app, env, monkeypatch):
    import tkinter.font as tkfont

    monkeypatch.setattr(tk.Misc, "winfo_screenwidth", lambda self: 1366)
    monkeypatch.setattr(tk.Misc, "winfo_screenheight", lambda self: 768)
    rec = record(1, 1)
    key = helpers.digits(rec["chave"])
    app = make_app(historico=history(rec))
    app.eventos[key] = {"manifestacao": {"tpEvento": "210240", "cStat": "135"}}  # "Operação não Realizada"
    app.historico[key] = dict(app.historico[key])  # a new record object: its row is made again
    app.refresh_rows()
    app._show_config_panel()
    app.status.set("Falha na consulta de 15/12/2026 às 09:00: Não foi possível confirmar a identidade do servidor da "
                   "SEFAZ (www1.nfe.fazenda.gov.br): o certificado dele não é de uma autoridade conhecida.")
    app.root.update()
    assert app.root.winfo_height() <= 768 - 72  # the whole window above a taskbar
    canvas = app.config_canvas
    assert canvas.winfo_height() >= app.config_form.winfo_reqheight()  # the panel is whole, no scrolling
    checks = [w for w in app.config_form.winfo_children() if w.winfo_class() == "TCheckbutton"]
    assert len(checks) == 2
    for check in checks:
        assert check.winfo_width() >= check.winfo_reqwidth()
        assert check.winfo_y() + check.winfo_height() <= canvas.winfo_height()
    label = app.status_label
    assert label.winfo_width() >= label.winfo_reqwidth()  # the long text wraps instead of running off
    font = tkfont.Font(root=app.root, font=ttk.Style(app.root).lookup("Treeview", "font") or "TkDefaultFont")
    shown = app._row_values(app._order[0])[7]
    assert "Operação não Realizada" in shown and app.tree.column("situacao", "width") >= font.measure(shown) + 8


def test_a_destroyed_window_is_freed(env):
    """Tcl keeps what it calls (traces, timers, bindings) alive: once its root is destroyed, nothing of a window
    that monitored, listed notes and showed its tray is left in memory."""
    import gc
    import weakref

    from app_fixtures import write_json

    write_json(env.data_dir / "config.json", full_config(env))
    write_json(env.data_dir / "historico_notas.json", history(*(record(n, n) for n in range(1, 40))))
    env.keyring.set_password(settings.KEYRING_SERVICE, "12345678000195", "senha")
    gone = []
    for background in (False, True, False):
        root = tk.Tk()
        app = app_mod.App(root, background_mode=background)
        root.update()
        app.toggle_monitoring()
        app.filter_supplier.set("com")
        app.apply_filters()
        root.update()
        gone.append(weakref.ref(app))
        root.destroy()
        env.threads.pending.clear()  # the query the start began never runs: its worker holds the window
        del app, root
        gc.collect()
    assert [ref() is None for ref in gone] == [True, True, True]
