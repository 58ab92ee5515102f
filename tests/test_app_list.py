"""The note list: order, listing rule, filters, counters, posted flag, key copy, menus and folder actions."""

import random

import pytest
from conftest import principal

from app_fixtures import (
    chave,
    counters,
    history,
    read_json,
    record,
    rows,
    select,
)
from corvidel import arquivos_empresa, consumo, formats, helpers, settings
from corvidel.window import app as app_mod
from corvidel.window import filters


def numeros(app) -> list[str]:
    return [values[4] for values, _ in rows(app)]


def test_restore_order_listing_rule_and_counters(make_app):
    dup_key = chave(77)
    hist = {
        "a": record(5, 50),
        "b": record(9, 90),
        "c": record(5, 51),  # same NSU as "a": history order
        "d": record("", 60),  # no NSU digits: after every positive NSU
        "e": record(7, 70, key=chave(70)[:43]),  # 43 digits: kept in history, not listed
        "f": record(8, "s/n"),  # number without digits: not listed
        "g": "not a record",
        "h": record(3, 77, key=dup_key),
        "i": record(2, 77, key=dup_key),  # same key under another entry: listed twice, counted once
        "j": record(1, 1, situacao=""),
    }
    posted = {dup_key: True, chave(99): True}  # a posted key with no listed record counts nowhere
    app = make_app(historico=hist, lancamentos=posted)
    assert numeros(app) == ["90", "50", "51", "77", "77", "1", "60"]
    assert counters(app) == ("6", "5", "1", "7")
    assert app.status.get() == "Histórico carregado: 7 NF-e. Aguardando novas notas."
    first = rows(app)[3]
    assert first == (
        (
            "000000000000003",
            "10/05/2024 14:30",
            "COMERCIO LTDA",
            "11222333000181",
            "77",
            "1",
            "150,00",
            "Autorizada",
            "LANÇADA",
            dup_key,
        ),
        ("lancada",),
    )
    assert rows(app)[5][0][7] == "Autorizada"  # a record without situacao
    assert rows(app)[0][1] == ("nao_lancada",)
    iid = app.tree.get_children()[0]
    assert app.row_files[iid] == hist["b"]["arquivo"]
    assert set(app.historico) == set(hist)  # nothing dropped from the history


def test_empty_history_keeps_status(make_app):
    app = make_app(historico={})
    assert rows(app) == [] and counters(app) == ("0", "0", "0", "0")
    assert app.status.get() == "Sistema pronto"


FILTER_HISTORY = [
    record(1, 12, fornecedor="COMERCIO LTDA", emissao="10/05/2024 14:30"),
    record(2, 120, fornecedor="Padaria Pão Quente", emissao="11/05/2024 08:00"),
    record(3, 3124, fornecedor="Distribuidora Ltda.", emissao="01/06/2024 09:15"),
    record(4, 45, fornecedor="Mercado Central", emissao="05/05/2023 10:00"),
]


@pytest.mark.parametrize(
    "de, ate, supplier, nf, expected",
    [  # the list starts newest emission first
        ("", "", "", "12", ["3124", "120", "12"]),
        ("", "", "", "abc", ["3124", "120", "12", "45"]),
        ("", "", "", "n 1-2", ["3124", "120", "12"]),
        ("", "", "ltda", "", ["3124", "12"]),
        ("", "", "  PÃO ", "", ["120"]),
        ("01/05/2024", "31/05/2024", "", "", ["120", "12"]),
        (" 1/5/2024 ", "31/05/2024", "", "", ["120", "12"]),
        ("01/05/2024", "31/05/2024", "ltda", "12", ["12"]),
        ("", "10/05/2024", "", "", ["12", "45"]),  # both ends count
        ("11/05/2024", "", "", "", ["3124", "120"]),
        ("01/01/2025", "", "", "", []),
        ("05/2024", "2024", "", "", ["3124", "120", "12", "45"]),  # no whole date yet: no date filter
        ("31/02/2024", "", "", "", ["3124", "120", "12", "45"]),  # no such day: no date filter
    ],
)
def test_filters(make_app, de, ate, supplier, nf, expected):
    app = make_app(historico=history(*FILTER_HISTORY))
    assert app.tree.heading("emissao", "text").endswith(" ▼")  # the order is shown
    app.filter_de.set(de)
    app.filter_ate.set(ate)
    app.filter_supplier.set(supplier)
    app.filter_nf.set(nf)
    app.apply_filters()
    assert numeros(app) == expected
    assert counters(app) == ("4", "4", "0", str(len(expected)))
    assert app.status.get() == f"Exibindo {len(expected)} nota(s) conforme os filtros."
    app.clear_filters()
    assert (app.filter_de.get(), app.filter_ate.get(), app.filter_supplier.get(), app.filter_nf.get()) == ("",) * 4
    assert numeros(app) == ["3124", "120", "12", "45"]
    assert app.status.get() == "Exibindo 4 nota(s) conforme os filtros."


SITUATION_HISTORY = [
    record(1, 11),  # pending
    record(2, 12),  # posted
    record(3, 13, situacao="Cancelada"),  # cancelled, not posted
    record(4, 14, situacao="Cancelada"),  # cancelled after it was posted
    record(5, 15, situacao="Denegada"),
    record(6, 16, schema="procNFe_v4.00.xsd"),  # the full invoice, pending
]


@pytest.mark.parametrize("situacao, card, expected", [
    ("Todas", "Todas", ["16", "15", "14", "13", "12", "11"]),
    ("Pendente", "Pendente", ["16", "11"]),
    ("Lançada", "Lançada", ["12"]),
    ("Cancelada", "Cancelada", ["14", "13"]),
    ("Só resumo", None, ["15", "14", "13", "12", "11"]),
])
def test_situation_filter_and_the_cards_that_set_it(make_app, situacao, card, expected):
    posted = {helpers.digits(r["chave"]): True for r in SITUATION_HISTORY if r["numero"] in ("12", "14")}
    app = make_app(historico=history(*SITUATION_HISTORY), lancamentos=posted)
    app.filter_situacao.set(situacao)
    app.apply_filters()
    assert numeros(app) == expected
    assert counters(app)[:3] == ("6", "2", "1")  # the cards count every note whatever the list shows
    if card is not None:  # a click on the card shows the same notes
        app.clear_filters()
        app.card_frames[card].event_generate("<Button-1>")
        assert app.filter_situacao.get() == situacao and numeros(app) == expected
    select(app, 0)
    if situacao == "Pendente":  # posted from the pending list: it leaves the list
        app.toggle_lancamento()
        app.apply_filters()
        assert numeros(app) == expected[1:]


def expected_list(app):
    """The list and counters exactly as a delete-everything-and-reinsert rebuild gives them."""
    recs = [r for r in app.historico.values() if isinstance(r, dict)]
    recs.sort(key=lambda r: int(helpers.digits(str(r.get("nsu", ""))) or 0), reverse=True)
    recs.sort(key=lambda r: "".join(reversed(str(r.get("emissao", ""))[:10].split("/"))) + str(r.get("emissao"))[11:],
              reverse=True)
    de = filters.data_do_filtro(app.filter_de.get())
    situacao = app.filter_situacao.get()
    supplier = app.filter_supplier.get().strip().lower()
    nf = helpers.digits(app.filter_nf.get())
    out, keys = [], set()
    for r in recs:
        key = helpers.digits(str(r.get("chave", "")))
        if len(key) != 44 or not helpers.digits(str(r.get("numero", ""))):
            continue
        keys.add(key)
        day = "".join(reversed(str(r.get("emissao", ""))[:10].split("/")))
        if de and day < de:
            continue
        posted = bool(app.lancamentos.get(key))
        if (situacao, posted) in (("Pendente", True), ("Lançada", False)) or (
                situacao == "Cancelada" and r.get("situacao") != "Cancelada"):
            continue
        if supplier and supplier not in str(r.get("fornecedor", "")).lower():
            continue
        if nf and nf not in helpers.digits(str(r.get("numero", ""))):
            continue
        posted = bool(app.lancamentos.get(key))
        values = tuple(str(r.get(k, "")) for k in ("nsu", "emissao", "fornecedor", "cnpj", "numero", "serie"))
        values += (formats.money_br(r["valor"]),)
        values += (str(r.get("situacao") or "Autorizada"), "LANÇADA" if posted else "PENDENTE", key)
        out.append((values, ("lancada" if posted else "nao_lancada",), str(r.get("arquivo", ""))))
    launched = sum(1 for k in keys if app.lancamentos.get(k))
    return out, (str(len(keys)), str(len(keys) - launched), str(launched), str(len(out)))


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_incremental_rebuild_equals_full_rebuild(make_app, env, seed):
    """Random filter edits, toggles, merged query results and DANFE paths: the list always equals a full rebuild."""
    rnd = random.Random(seed)
    suppliers = ["COMERCIO LTDA", "Padaria Pão", "Mercado Central", "Distribuidora Ltda.", "Auto Peças"]
    recs = []
    for i in range(400):
        r = record(rnd.randint(1, 150), rnd.randint(1, 3000), fornecedor=rnd.choice(suppliers))
        r["emissao"] = f"{rnd.randint(1, 28):02d}/{rnd.randint(1, 12):02d}/2024 10:00"
        if i % 50 == 0:
            r["numero"] = "s/n"
        recs.append(r)
    hist = history(*recs)
    hist["sem-nsu"] = record("", 999, key=chave(999, salt=1))
    hist["duplicada"] = dict(recs[3])  # the same key under a second entry
    hist["nao-mapa"] = ["x"]
    app = make_app(historico=hist, lancamentos={helpers.digits(r["chave"]): True for r in recs[::7]})
    tree = app.tree
    app._complete_fill()  # the start's list is already in the order a sort by the heading gives
    assert rows(app) == [(v, t) for v, t, _ in expected_list(app)[0]]
    filters = [app.filter_de, app.filter_supplier, app.filter_nf, app.filter_situacao]
    pool = [
        ["", "01/05/2024", "15/6/2024", "05/2024", "1/1/2024"],
        ["", "l", "lt", "ltda", "pão", "mercado", "a"],
        ["", "1", "12", "7", "x"],
        ["Todas", "Pendente", "Lançada", "Cancelada", "Só resumo"],
    ]
    next_nsu = 200
    for step in range(120):
        action = rnd.random()
        if action < 0.55:
            i = rnd.randrange(4)
            filters[i].set(rnd.choice(pool[i]))
            app.apply_filters()
        elif action < 0.7 and tree.get_children():
            select(app, rnd.randrange(len(tree.get_children())))
            app.toggle_lancamento()
        elif action < 0.85:
            returned = []
            for _ in range(rnd.randint(0, 4)):
                if rnd.random() < 0.4:
                    old = dict(rnd.choice(recs))  # a known note comes back with new values
                    old["fornecedor"] = rnd.choice(suppliers) + " (nova versão)"
                    returned.append(old)
                else:
                    next_nsu += 1
                    returned.append(record(next_nsu, rnd.randint(1, 3000), fornecedor=rnd.choice(suppliers)))
            app.finish(app.obj_atual, returned, f"{next_nsu:015d}", f"{next_nsu:015d}", "138", False)
        elif tree.get_children():
            iid = rnd.choice(tree.get_children())
            app.row_files[iid] = "C:\\dados\\xml\\completo.xml"  # what the DANFE action records
            continue
        if action < 0.55 or (0.7 <= action < 0.85 and any(f.get().strip() for f in filters)):
            want, want_counters = expected_list(app)
            got = rows(app)
            assert got == [(v, t) for v, t, _ in want], step
            assert counters(app) == want_counters, step
            assert [app.row_files[iid] for iid in tree.get_children()] == [a for _, _, a in want], step
            assert set(app.row_files) == set(tree.get_children())
            assert tree.selection() == ()


def test_rebuild_with_the_same_rows_refreshes_values_and_paths(make_app, env):
    known = record(5, 50, fornecedor="Padaria Velha")
    app = make_app(historico=history(known, record(4, 40, fornecedor="Mercado")))
    app.filter_de.set("01/05/2024")
    app.apply_filters()
    first = app.tree.get_children()[0]
    app.row_files[first] = "C:\\dados\\xml\\completo.xml"
    app.finish(app.obj_atual, [dict(known, fornecedor="Padaria Nova")], "6", "6", "138", False)
    assert [v[2] for v, _ in rows(app)] == ["Padaria Nova", "Mercado"]
    assert app.row_files[app.tree.get_children()[0]] == known["arquivo"]


def test_toggle_posted_flag_and_button(make_app, env):
    recs = [record(3, 30), record(2, 20), record(1, 10)]
    app = make_app(historico=history(*recs), lancamentos={helpers.digits(recs[0]["chave"]): True})
    assert counters(app) == ("3", "2", "1", "3")
    app.filter_supplier.set("comercio")
    app.apply_filters()
    select(app, 0)
    assert (app.btn_lancamento.cget("text"), app.btn_lancamento.cget("bg")) == ("DESMARCAR LANÇADA", "#18a864")
    assert app.btn_lancamento.cget("activebackground") == "#22c477"
    app.toggle_lancamento()
    key = helpers.digits(recs[0]["chave"])
    assert read_json(env.data_dir / "notas_lancadas.json") == {key: False}
    assert rows(app)[0] == (rows(app)[0][0][:8] + ("PENDENTE", key), ("nao_lancada",))
    assert counters(app) == ("3", "3", "0", "3")
    assert app.status.get() == "NF-e 30 marcada como PENDENTE"
    assert (app.btn_lancamento.cget("text"), app.btn_lancamento.cget("bg")) == ("MARCAR COMO LANÇADA", "#d84f5b")
    select(app, 1)
    app.toggle_lancamento()
    assert app.lancamentos == {key: False, helpers.digits(recs[1]["chave"]): True}
    assert counters(app) == ("3", "2", "1", "3")
    assert app.status.get() == "NF-e 20 marcada como LANÇADA"
    assert app.btn_lancamento.cget("text") == "DESMARCAR LANÇADA"
    assert len(rows(app)) == 3  # the filter is not applied again


def test_toggle_without_usable_selection(make_app, env):
    bad = record(1, 10, key="123")
    app = make_app(historico=history(record(2, 20)))
    app.toggle_lancamento()
    assert env.boxes.shown == [("showinfo", "Status de lançamento", "Selecione uma NF-e na lista.")]
    app.sort_column = None  # in the NSU order a note that arrives is added at the top as it is
    app.finish(app.obj_atual, [bad], "1", "1", "138", False)  # a row whose key is short
    select(app, 0)
    app.toggle_lancamento()
    assert env.boxes.last() == (
        "showwarning",
        "Status de lançamento",
        "Não foi possível identificar a chave desta NF-e.",
    )
    assert app.lancamentos == {}
    assert not (env.data_dir / "notas_lancadas.json").exists()
    assert app.copy_selected_key() == "break" and env.boxes.last()[1] == "Copiar chave"


def test_toggle_makes_history_record_when_missing(make_app, env):
    rec = record(4, 40)
    key = helpers.digits(rec["chave"])
    app = make_app(historico={"outra-entrada": rec})
    iid = select(app, 0)
    app.row_files[iid] = "C:\\dados\\xml\\completo.xml"
    app.toggle_lancamento()
    made = read_json(env.data_dir / "historico_notas.json")[key]
    assert made == {
        "nsu": rec["nsu"],
        "emissao": rec["emissao"],
        "fornecedor": rec["fornecedor"],
        "cnpj": rec["cnpj"],
        "numero": "40",
        "serie": "1",
        "valor": "150.00",
        "situacao": "Autorizada",
        "chave": key,
        "arquivo": "C:\\dados\\xml\\completo.xml",
        "autorizada": True,
    }


@pytest.mark.parametrize("failing", ["save_lancamentos", "save_historico"])
def test_toggle_write_failure_keeps_memory_equal_to_disk(make_app, env, monkeypatch, failing):
    rec = record(4, 40)
    key = helpers.digits(rec["chave"])
    app = make_app(historico={"outra-entrada": rec}, lancamentos={"x" * 44: True})
    real = getattr(type(app.loja), failing)

    def broken(loja, data, ticket=None):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(type(app.loja), failing, broken)
    select(app, 0)
    app.toggle_lancamento()
    kind, title, message = env.boxes.last()
    assert (kind, title) == ("showerror", "Status de lançamento")
    assert "No space left on device" in message
    assert app.lancamentos == read_json(env.data_dir / "notas_lancadas.json")
    assert app.historico == read_json(env.data_dir / "historico_notas.json")
    if failing == "save_lancamentos":
        assert rows(app)[0][1] == ("nao_lancada",)  # nothing changed
        assert list(app.lancamentos) == ["x" * 44]
    else:
        assert rows(app)[0][1] == ("lancada",)  # the flag reached the disk; the new record did not
        assert key not in app.historico
    monkeypatch.setattr(type(app.loja), failing, real)


def test_copy_key_from_button_and_keyboard(make_app, env):
    rec = record(1, 10)
    app = make_app(historico=history(rec))
    app.root.clipboard_clear()
    app.root.clipboard_append("anterior")
    app.tree.focus_force()
    app.tree.event_generate("<Control-c>")
    app.root.update()
    assert env.boxes.shown == []  # silent from the keyboard
    assert app.root.clipboard_get() == "anterior"
    assert app.copy_selected_key() == "break"
    assert env.boxes.shown == [("showinfo", "Copiar chave", "Selecione uma NF-e autorizada na lista.")]
    select(app, 0)
    app.tree.event_generate("<Control-c>")
    app.root.update()
    assert app.root.clipboard_get() == helpers.digits(rec["chave"])
    assert app.status.get() == f"Chave copiada: {helpers.digits(rec['chave'])}"
    assert len(env.boxes.shown) == 1


def test_context_menu_selects_row_under_pointer(make_app, monkeypatch):
    app = make_app(historico=history(record(2, 20), record(1, 10)))
    popped = []
    monkeypatch.setattr(app.tree_menu, "tk_popup", lambda x, y: popped.append((x, y)))
    first, second = app.tree.get_children()
    app.tree.selection_set(first)
    app.root.update()

    class Ev:
        def __init__(self, y):
            self.y, self.x_root, self.y_root = y, 500, 600

    app.show_tree_menu(Ev(app.tree.winfo_height() - 3))  # below the last row
    assert popped == [] and app.tree.selection() == (first,)
    _, y, _, h = app.tree.bbox(second)
    app.show_tree_menu(Ev(y + h // 2))
    app.root.update()
    assert popped == [(500, 600)]
    assert app.tree.selection() == (second,) and app.tree.focus() == second


@pytest.mark.parametrize("yes", [True, False])
def test_reset_nsu(make_app, env, yes):
    cfg = {"cnpj": "12345678000195", "cert": env.cert, "ult_nsu": "000000000000321", "uf": "SP", "extra": 1}
    app = make_app(config=cfg, historico=history(record(1, 10)))
    arquivos_empresa.note_nsu_recebido("12345678000195", "0", "000000000000321")  # the first query ever, from 0
    env.boxes.answer_yes = yes
    app.reset_nsu()
    # a reset is never skipped past the pages that first query stored
    assert arquivos_empresa.nsu_recebido("12345678000195", "0") == (None if yes else (321, None))
    [(kind, title, text)] = env.boxes.shown
    assert (kind, title) == ("askyesno", "Reiniciar NSU")
    assert text.startswith("Deseja reiniciar o NSU para zero? Isso não aumenta o período histórico liberado pela "
                           "SEFAZ.\n\nA SEFAZ guarda os documentos só dos últimos 90 dias")
    stored = read_json(env.data_dir / "config.json")
    if yes:
        assert app.ult_nsu.get() == "0"
        assert list(stored.items()) == [
            ("cnpj", "12345678000195"),
            ("cert", env.cert),
            ("ult_nsu", "0"),
            ("uf", "SP"),
            ("extra", 1),
            ("espera_sefaz", {"12345678000195": {"ate": "2026-12-15T10:00:00", "cStat": "137"}}),
        ]  # the query from 0 waits for the service's hour
        assert app.status.get() != "" and consumo.CONSUMO.espera("12345678000195") is not None
    else:
        assert app.ult_nsu.get() == "000000000000321" and stored == cfg
    assert len(rows(app)) == 1


def test_folders_and_certificate_dialog(make_app, env, monkeypatch):
    app = make_app()
    app.open_xml_dir()
    app.open_pdf_dir("icon", "item")
    assert env.opened == [principal().xml_dir, principal().pdf_dir]

    def broken(path):
        raise OSError("no handler")

    monkeypatch.setattr(helpers, "open_with_system", broken)
    app.open_xml_dir()  # ignored
    env.boxes.open_file = "/certs/empresa A1.pfx"
    app.choose_cert()
    assert app.cert.get() == "/certs/empresa A1.pfx"
    assert env.boxes.dialogs[-1]["filetypes"] == [("Certificado A1", "*.pfx *.p12"), ("Todos", "*.*")]
    env.boxes.open_file = ""
    app.choose_cert()
    assert app.cert.get() == "/certs/empresa A1.pfx"


def issued_by(doc: str, numero: int) -> str:
    """An access key of a note issued by this CNPJ (or CPF, left-filled to 14 digits)."""
    key = f"502405{doc:0>14}55001{numero:09d}1{numero:08d}"
    return key + str(sum(map(int, key)) % 10)


SEARCH_HISTORY = [
    record(1, 11, fornecedor="PAPELARIA ÁGUA CLARA", cnpj="11222333000181", key=issued_by("11222333000181", 11)),
    record(2, 12, fornecedor="Água Mineral São João Ltda", cnpj="98765432000110", key=issued_by("98765432000110", 12)),
    record(3, 13, fornecedor="Padaria Sao Joao", cnpj="12345678909", key=issued_by("12345678909", 13)),  # a CPF
]


@pytest.mark.parametrize(
    "supplier, key_or_cnpj, expected",
    [
        ("agua", "", ["12", "11"]),
        ("  AGUA clara ", "", ["11"]),
        ("são joão", "", ["13", "12"]),  # accents in the filter are dropped too
        ("", "11.222.333/0001-81", ["11"]),
        ("", "333/0001", ["11"]),
        ("", "123.456.789", ["13"]),
        ("", "abc", []),  # letters are searched too: CNPJs and keys may have them since 2026
        ("joao", "98.765", ["12"]),
    ],
)
def test_search_ignores_accents_and_finds_key_or_cnpj(make_app, supplier, key_or_cnpj, expected):
    app = make_app(historico=history(*SEARCH_HISTORY))
    app.filter_supplier.set(supplier)
    app.filter_chave.set(key_or_cnpj)
    app.apply_filters()
    assert numeros(app) == expected
    assert app.filtered_text.get() == str(len(expected))


def test_search_by_any_part_of_the_key(make_app):
    app = make_app(historico=history(*SEARCH_HISTORY))
    key = helpers.digits(SEARCH_HISTORY[1]["chave"])
    spaced = " ".join(key[i:i + 4] for i in range(20, 44, 4))  # as printed on a DANFE, from the middle on
    app.filter_chave.set(spaced)
    app.apply_filters()
    assert numeros(app) == ["12"]
    app.clear_filters()
    assert app.filter_chave.get() == "" and numeros(app) == ["13", "12", "11"]


SORT_HISTORY = [
    record(1, 9, fornecedor="Zeta Comércio", emissao="05/01/2025 10:00", valor="9.90"),
    record(2, 100, fornecedor="beta ltda", emissao="31/12/2024 23:00", valor="18450.90"),
    record(3, 10, fornecedor="Água Viva", emissao="05/01/2025 09:00", valor="100000"),
]


def _heading_point(app, column):
    """Where to click on a column's heading."""
    x = 0
    for col in app.tree["displaycolumns"]:
        width = app.tree.column(col, "width")
        if col == column:
            return x + width // 2, 12
        x += width
    raise AssertionError(column)


def _click(app, x, y):
    app.tree.event_generate("<ButtonPress-1>", x=x, y=y)
    app.tree.event_generate("<ButtonRelease-1>", x=x, y=y)
    app.root.update()


@pytest.mark.parametrize(
    "column, ascending",
    [
        ("emissao", ["100", "10", "9"]),
        ("numero", ["9", "10", "100"]),
        ("fornecedor", ["10", "100", "9"]),  # without accents and case: Água, beta, Zeta
        ("valor", ["9", "100", "10"]),  # by amount: 9,90 < 18.450,90 < 100.000,00
        ("lancamento", ["100", "10", "9"]),  # LANÇADA before PENDENTE, then the list order
    ],
)
def test_click_on_a_heading_sorts_and_a_second_click_reverses(make_app, column, ascending):
    app = make_app(historico=history(*SORT_HISTORY), lancamentos={helpers.digits(SORT_HISTORY[1]["chave"]): True})
    assert numeros(app) == ["9", "10", "100"]  # newest emission first, from the start
    assert [v[6] for v, _ in rows(app)] == ["9,90", "100.000,00", "18.450,90"]
    x, y = _heading_point(app, column)
    assert app.tree.identify_region(x, y) == "heading"
    _click(app, x, y)
    assert numeros(app) == ascending
    headings = {c: app.tree.heading(c, "text") for c in app.tree["displaycolumns"]}
    arrowed = [c for c, t in headings.items() if t.endswith(" ▲") or t.endswith(" ▼")]
    assert arrowed == [column] and headings[column].endswith(" ▲")
    _click(app, x, y)
    assert numeros(app) == (ascending[::-1] if column != "lancamento" else ["10", "9", "100"])
    assert app.tree.heading(column, "text").endswith(" ▼")
    app.filter_nf.set("1")  # a filter keeps the order
    app.apply_filters()
    assert numeros(app) == [n for n in (ascending[::-1] if column != "lancamento" else ["10", "9", "100"]) if "1" in n]


def test_sorted_list_takes_new_notes_in_their_place_and_keeps_the_selection(make_app, env):
    app = make_app(historico=history(*SORT_HISTORY))
    app.sort_by("numero")
    select(app, 1)
    key = app.get_selected_key()
    app.sort_by("numero")  # reversed: the same note stays selected
    assert numeros(app) == ["100", "10", "9"] and app.get_selected_key() == key
    app.finish(app.obj_atual, [record(9, 50)], "9", "9", "138", False)
    assert numeros(app) == ["100", "50", "10", "9"]


def test_double_click_on_a_heading_does_not_open_the_danfe(make_app, monkeypatch):
    opened = []
    monkeypatch.setattr(app_mod.App, "view_selected_danfe", lambda self, event=None: opened.append(event) or "break")
    app = make_app(historico=history(*SORT_HISTORY))
    select(app, 0)
    x, y = _heading_point(app, "valor")
    for _ in range(2):
        _click(app, x, y)
    assert opened == []
    _, row_y, _, h = app.tree.bbox(app.tree.get_children()[0])
    for _ in range(2):
        _click(app, 40, row_y + h // 2)
    assert len(opened) == 1


def test_nothing_is_cut_at_the_minimum_size(make_app):
    app = make_app(historico=history(*[record(i, i) for i in range(1, 12)]))  # first use: the panel is open
    root = app.root
    root.geometry("{}x{}".format(*root.minsize()))
    app.auto_status.set("Monitoramento automático: próxima verificação em 09:59")
    app.btn_lancamento.configure(text="MARCAR COMO LANÇADA")
    root.update()
    assert app.config_frame.winfo_ismapped()
    # four whole rows of the list beside the open panel
    fourth = app.tree.get_children()[3]
    _, y, _, h = app.tree.bbox(fourth)
    assert y + h <= app.tree.winfo_height()
    # every text of the window is shown whole, inside the window
    width = root.winfo_width()
    texts = []

    def walk(widget):
        for child in widget.winfo_children():
            if child.winfo_ismapped() and child.winfo_toplevel() is root and child not in (app.config_frame,):
                if "text" in child.keys() and str(child.cget("text") or "") or child.winfo_class() == "TLabel":
                    texts.append(child)
                walk(child)

    walk(root)
    assert texts
    for w in texts:
        right = w.winfo_rootx() - root.winfo_rootx() + w.winfo_width()
        assert w.winfo_width() >= w.winfo_reqwidth() and right <= width, (w.winfo_class(), str(w.cget("text")))
    assert sum(app.tree.column(c, "width") for c in app.tree["displaycolumns"]) <= app.tree.winfo_width()
    # the panel scrolls to show the rest of itself
    assert app.config_scroll.winfo_ismapped()
    app.toggle_config_panel()
    root.update()
    assert not app.config_frame.winfo_ismapped() and app.cards_frame.winfo_ismapped()


def _wait_for_fill(app):
    """Runs the start's remaining steps as the event loop would."""
    while app._fill_job is not None:
        job = app._fill_job
        app.root.tk.call("after", "info", job)  # still scheduled
        app.root.after_cancel(job)
        app._fill_rows()


@pytest.mark.parametrize("interrupt", ["none", "filter", "sort", "finish"])
def test_start_shows_the_first_rows_at_once_and_the_rest_after(make_app, env, monkeypatch, interrupt):
    monkeypatch.setattr(settings, "FIRST_ROWS", 30)
    monkeypatch.setattr(settings, "FILL_STEP", 25)
    monkeypatch.setattr(settings, "FILL_DELAY_MS", 60_000)  # the test runs the steps itself
    recs = [record(i, i, fornecedor="Padaria" if i % 3 else "Mercado") for i in range(1, 131)]
    app = make_app(historico=history(*recs))
    everything = [str(n) for n in range(130, 0, -1)]
    assert numeros(app) == everything[: len(app.tree.get_children())]
    assert len(app.tree.get_children()) == 30 and counters(app)[3] == "130"
    assert app.status.get() == "Histórico carregado: 130 NF-e. Aguardando novas notas."
    if interrupt == "filter":
        app.filter_supplier.set("merc")
        app.apply_filters()
        assert numeros(app) == [n for n in everything if int(n) % 3 == 0]
        app.clear_filters()
    elif interrupt == "sort":
        app.sort_by("numero")
        assert numeros(app) == everything[::-1]
        app.sort_by("numero")
    elif interrupt == "finish":
        app.finish(app.obj_atual, [record(131, 131), recs[-1]], "131", "131", "138", False)
        everything.insert(0, "131")
    _wait_for_fill(app)
    assert numeros(app) == everything
    assert set(app.row_files) == set(app.tree.get_children()) and len(app._rowinfo) == len(everything)
    assert counters(app)[3] == str(len(everything))
