"""A note's life after it arrives: cancellations and correction letters read from the stream and applied."""
import json
import pathlib

import pypdf
import pytest
from conftest import principal
from lxml import etree

from app_fixtures import counters, full_config, history, read_json, record, rows, select
from corvidel import danfe, distribuicao, helpers
from corvidel import records as records_mod
from sefaz_sim import (
    SUPPLIER_CNPJ,
    SefazSim,
    cancelled_res_nfe,
    cce_proc_evento,
    chave_nfe,
    proc_evento,
    proc_nfe,
    res_evento,
    res_nfe,
)

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "nfe"
KEY = chave_nfe(numero=321)


def evento(xml: bytes, nsu="000000000000050", schema="resEvento_v1.01.xsd"):
    """The event map a query hands over for a document."""
    ev = records_mod.extract_evento(nsu, schema, etree.fromstring(xml))
    ev["arquivo"] = f"C:\\dados\\xml\\{nsu}_{schema}.xml"
    return ev


# ---- reading the documents


def _rejected_proc_evento():
    return proc_evento(KEY).replace(b"<cStat>135</cStat>", b"<cStat>573</cStat>")


@pytest.mark.parametrize("xml, expected", [
    (res_evento(KEY, n_prot="150240000000123"),
     {"tipo": "cancelamento", "tpEvento": "110111", "nSeqEvento": "1", "descricao": "Cancelamento",
      "protocolo": "150240000000123", "dhEvento": "11/05/2024 09:00", "correcao": ""}),
    (proc_evento(KEY, "110112", "Cancelamento por substituicao"),
     {"tipo": "cancelamento", "tpEvento": "110112", "descricao": "Cancelamento por substituicao",
      "protocolo": "150240000000099"}),
    (cce_proc_evento(KEY, "Onde se lê rua A, leia-se rua B", n_seq=2),
     {"tipo": "cce", "tpEvento": "110110", "nSeqEvento": "2", "descricao": "Carta de Correcao",
      "correcao": "Onde se lê rua A, leia-se rua B", "protocolo": "150240000000077"}),
    (cancelled_res_nfe(KEY), {"tipo": "cancelamento", "tpEvento": "", "protocolo": ""}),
    (res_evento(KEY, "210210", "Ciencia da Operacao"), {"tipo": "manifestacao", "tpEvento": "210210"}),
    (res_evento(KEY, "610600", "CT-e Autorizado"), {"tipo": "outro"}),
    (res_nfe(KEY), None),
    (proc_nfe(KEY), None),
    (_rejected_proc_evento(), None),  # an event the service did not register
])
def test_extract_evento(xml, expected):
    got = records_mod.extract_evento("000000000000007", "x.xsd", etree.fromstring(xml))
    if expected is None:
        assert got is None
    else:
        assert got["chave"] == KEY and got["nsu"] == "000000000000007"
        assert {k: got[k] for k in expected} == expected


OTHER_CNPJ = "99888777000166"


@pytest.mark.parametrize("xml, tipo", [
    (res_evento(KEY), "cancelamento"),  # by the issuer the key names
    (res_evento(KEY, cnpj=OTHER_CNPJ), None),  # by anyone else: logged, not kept
    (proc_evento(KEY, "110112", cnpj=OTHER_CNPJ), None),
    (res_evento(KEY, cnpj=OTHER_CNPJ).replace(b"<cOrgao>50</cOrgao>", b"<cOrgao>91</cOrgao>"), "cancelamento"),
    (cce_proc_evento(KEY, "Corrige o CFOP").replace(SUPPLIER_CNPJ.encode(), OTHER_CNPJ.encode(), 1), "cce"),
], ids=["issuer", "other-resEvento", "other-procEvento", "national-environment", "cce-other-author"])
def test_a_cancellation_is_kept_only_from_the_issuer_or_the_service(data_dir, xml, tipo):
    got = records_mod.extract_evento("000000000000007", "x.xsd", etree.fromstring(xml))
    assert (got or {}).get("tipo") == tipo
    if tipo is None:
        assert "cancelamento ignorado" in (data_dir / "logs" / "corvidel.log").read_text(encoding="utf-8")


def test_query_hands_over_the_event_documents(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        key = sim.add_note(numero=11)
        other = chave_nfe(numero=12)
        nsus = [sim.cancel(key, doc="procEventoNFe"), sim.add_cce(other, "Corrige o endereco de entrega"),
                sim.cancel(other, doc="resNFe")]
        eventos = []
        regs, ult, mx, cstat = distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, "0", "50", eventos=eventos)
        # the summary of `other` arrives already cancelled: listed as such, besides its event
        assert [(r["chave"], r["situacao"]) for r in regs] == [(key, "Autorizada"), (other, "Cancelada")]
        assert (ult, mx, cstat) == (f"{nsus[-1]:015d}",) * 2 + ("138",)
        assert [(e["tipo"], e["chave"], e["nsu"]) for e in eventos] == [
            ("cancelamento", key, f"{nsus[0]:015d}"), ("cce", other, f"{nsus[1]:015d}"),
            ("cancelamento", other, f"{nsus[2]:015d}")]
        assert all(pathlib.Path(e["arquivo"]).is_file() for e in eventos)
        # without the list, the same query and the same result
        assert distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, "0", "50") == (regs, ult, mx, cstat)


# ---- the window


def run_query(app, env, records, eventos):
    env.sefaz.answers.append((records, "000000000000090", "000000000000099", "138", eventos))  # more to come
    app.start_query(manual=False)
    env.threads.run_workers(app.root)


@pytest.fixture
def window(make_app, env):
    def build(recs, posted=(), **kw):
        app = make_app(config=full_config(env), historico=history(*recs),
                       lancamentos={helpers.digits(r["chave"]): True for r in posted}, **kw)
        app.password.set("senha")
        return app
    return build


def test_cancellation_of_a_listed_note(window, env):
    a, b = record(3, 30, key=KEY), record(2, 20)
    app = window([a, b])
    before = list(read_json(env.data_dir / "historico_notas.json")[KEY])
    run_query(app, env, [], [evento(res_evento(KEY, n_prot="150240000000555"))])
    row = next(r for r in rows(app) if r[0][9] == KEY)
    assert row[0][7:9] == ("Cancelada", "CANCELADA") and row[1] == ("cancelada",)
    assert str(app.tree.tag_configure("cancelada", "foreground")) == "#f0b35a"
    stored = read_json(env.data_dir / "historico_notas.json")[KEY]
    assert list(stored) == before  # the record keeps its keys and their order
    assert (stored["situacao"], stored["autorizada"]) == ("Cancelada", False)
    assert counters(app) == ("2", "1", "0", "2") and app.cancelled_text.get() == "1"
    events = read_json(env.data_dir / "eventos_nfe.json")[KEY]["eventos"]
    assert [(e["tipo"], e["protocolo"]) for e in events] == [("cancelamento", "150240000000555")]
    assert env.boxes.shown == [] and app.tray_icon.notified == []  # a pending note: no warning
    # the same event again (its full form) changes nothing and warns nobody
    run_query(app, env, [], [evento(proc_evento(KEY), schema="procEventoNFe_v1.00.xsd")])
    assert len(read_json(env.data_dir / "eventos_nfe.json")[KEY]["eventos"]) == 1
    # the note arriving again (its full document) stays cancelled
    run_query(app, env, [dict(a, schema="procNFe_v4.00.xsd", situacao="Autorizada", autorizada=True)], [])
    assert read_json(env.data_dir / "historico_notas.json")[KEY]["situacao"] == "Cancelada"
    assert next(r for r in rows(app) if r[0][9] == KEY)[0][8] == "CANCELADA"


def test_edited_events_file_cancels_nothing_that_does_not_belong_to_the_note(window, env, make_app):
    a, b, c = record(3, 30, key=KEY), record(2, 20), record(4, 40, key=chave_nfe(numero=322))
    keys = [helpers.digits(r["chave"]) for r in (a, b, c)]
    canc = evento(res_evento(KEY))
    edited = {
        keys[0]: {"eventos": [dict(canc, chave=keys[1])]},  # another note's cancellation filed under this one
        keys[1]: {"eventos": [dict(canc, chave=keys[1], autor=OTHER_CNPJ)]},  # not its issuer
        keys[2]: {"eventos": [{k: v for k, v in dict(canc, chave=keys[2]).items() if k not in ("autor", "cOrgao")}]},
    }
    (env.data_dir / "eventos_nfe.json").write_text(json.dumps(edited), encoding="utf-8")
    app = window([])
    run_query(app, env, [a, b, c], [])  # the notes arrive after what the file says of them
    situation = {r[0][9]: r[0][7] for r in rows(app)}
    assert situation == {keys[0]: "Autorizada", keys[1]: "Autorizada", keys[2]: "Cancelada"}  # an older file's event counts


def test_cancellation_of_a_posted_note_warns(window, env):
    a = record(3, 30, key=KEY, fornecedor="METALÚRGICA SÃO JOÃO LTDA")
    app = window([a, record(2, 20)], posted=[a])
    run_query(app, env, [], [evento(res_evento(KEY, n_prot="150240000000555"))])
    assert app.tray_icon.notified == [("CORVIDEL", "A NF-e 30 de METALÚRGICA SÃO JOÃO LTDA foi cancelada pelo "
                                                   "emitente e está marcada como lançada.")]
    assert env.boxes.shown == [("showwarning", "NF-e cancelada",
                                "A NF-e 30 de METALÚRGICA SÃO JOÃO LTDA foi cancelada pelo emitente, mas está "
                                "marcada como LANÇADA.\n\nProtocolo do cancelamento: 150240000000555\n"
                                f"Chave: {KEY}\n\nConfira o lançamento. A marcação de lançada foi mantida.")]
    assert read_json(env.data_dir / "notas_lancadas.json")[KEY] is True  # their decision
    row = next(r for r in rows(app) if r[0][9] == KEY)
    assert row[0][8] == "CANCELADA (LANÇADA)" and row[1] == ("cancelada",)
    assert counters(app) == ("2", "1", "0", "2")  # neither pending nor posted: counted apart
    # toggling it keeps the cancelled look; warned once only
    select(app, [r[0][9] for r in rows(app)].index(KEY))
    app.toggle_lancamento()
    assert next(r for r in rows(app) if r[0][9] == KEY)[0][8] == "CANCELADA"
    env.boxes.shown.clear()
    run_query(app, env, [], [evento(res_evento(KEY))])
    assert env.boxes.shown == [] and len(app.tray_icon.notified) == 1


def test_hidden_window_warns_in_the_tray_only(window, env):
    a = record(3, 30, key=KEY)
    app = window([a], posted=[a])
    app.hide_window()
    run_query(app, env, [], [evento(cancelled_res_nfe(KEY), schema="resNFe_v1.01.xsd")])
    assert env.boxes.shown == [] and len(app.tray_icon.notified) == 1
    assert "não informado" not in app.tray_icon.notified[0][1]


def test_event_before_its_note_is_kept_and_applied_on_arrival(window, env, make_app):
    app = window([record(2, 20)])
    run_query(app, env, [], [evento(res_evento(KEY)), evento(cce_proc_evento(KEY, "Corrige o CFOP"),
                                                             schema="procEventoNFe_v1.00.xsd")])
    assert KEY in read_json(env.data_dir / "eventos_nfe.json")
    assert KEY not in read_json(env.data_dir / "historico_notas.json") and len(rows(app)) == 1
    # a restart in between: the events file carries it
    app2 = make_app()
    app2.password.set("senha")
    run_query(app2, env, [record(5, 50, key=KEY)], [])
    row = next(r for r in rows(app2) if r[0][9] == KEY)
    assert row[0][7:9] == ("Cancelada · CC-e", "CANCELADA") and row[1] == ("cancelada",)
    assert read_json(env.data_dir / "historico_notas.json")[KEY]["autorizada"] is False


def test_correction_letter_is_information(window, env):
    app = window([record(3, 30, key=KEY), record(2, 20)])
    run_query(app, env, [], [evento(cce_proc_evento(KEY, "Corrige o endereco de entrega"),
                                    schema="procEventoNFe_v1.00.xsd")])
    row = next(r for r in rows(app) if r[0][9] == KEY)
    assert row[0][7:9] == ("Autorizada · CC-e", "PENDENTE") and row[1] == ("nao_lancada",)
    assert read_json(env.data_dir / "historico_notas.json")[KEY]["situacao"] == "Autorizada"
    assert counters(app) == ("2", "2", "0", "2")
    run_query(app, env, [], [evento(cce_proc_evento(KEY, "Corrige a transportadora", n_seq=2),
                                    schema="procEventoNFe_v1.00.xsd")])
    assert next(r for r in rows(app) if r[0][9] == KEY)[0][7] == "Autorizada · CC-e (2)"
    select(app, [r[0][9] for r in rows(app)].index(KEY))
    app.show_eventos()  # "Ver eventos da NF-e" in the row's menu: a small window with the letters' texts
    assert app.eventos_window.title() == "Eventos da NF-e" and env.boxes.shown == []
    assert app.eventos_body.get("1.0", "end").strip() == (
        "Carta de Correção nº 1 de 11/05/2024 09:00: Corrige o endereco de entrega\n\n"
        "Carta de Correção nº 2 de 11/05/2024 09:00: Corrige a transportadora")
    menu = [app.tree_menu.entrycget(i, "label") for i in range(app.tree_menu.index("end") + 1)
            if app.tree_menu.type(i) == "command"]
    assert "Ver eventos da NF-e" in menu


def test_unreadable_events_file_is_kept_aside(window, env):
    (env.data_dir / "eventos_nfe.json").write_bytes(b"{not json")
    app = window([record(3, 30, key=KEY)])
    assert app.eventos == {}
    kept = list(env.data_dir.glob("eventos_nfe.json.ilegivel-*"))
    assert [p.read_bytes() for p in kept] == [b"{not json"]
    run_query(app, env, [], [evento(res_evento(KEY))])
    assert json.loads((env.data_dir / "eventos_nfe.json").read_text("utf-8"))[KEY]["eventos"]


# ---- the DANFE of a cancelled note


def _pdf_text(path):
    return [page.extract_text() for page in pypdf.PdfReader(path).pages]


def test_danfe_mark(data_dir):
    big = _pdf_text(danfe.generate_danfe_pdf(principal(), str(FIXTURES / "nfe_300_itens.xml"), cancelada=True))
    assert len(big) > 1 and all("NF-e CANCELADA" in t for t in big)
    assert not any("CANCELADA" in t for t in _pdf_text(danfe.generate_danfe_pdf(principal(), str(FIXTURES / "nfe_normal.xml"))))


def test_view_action_marks_a_cancelled_note(window, env, data_dir):
    xml = data_dir / "xml" / "nota.xml"
    xml.write_bytes((FIXTURES / "nfe_normal.xml").read_bytes())
    key = next(etree.parse(str(xml)).getroot().iter("{*}infNFe")).get("Id")[3:]
    app = window([record(3, int(key[25:34]), key=key, situacao="Cancelada", autorizada=False)])
    select(app, 0)
    app.view_selected_danfe()
    env.threads.run_all(app.root)  # the document worker, as the window's workers run here
    assert not app.danfe_running and env.boxes.shown == []
    assert all("NF-e CANCELADA" in t for t in _pdf_text(env.opened[-1]))
