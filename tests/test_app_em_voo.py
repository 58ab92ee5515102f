"""Tasks really in flight while the person switches company or removes one: a worker thread waits on an event
the test releases, the window's event loop runs meanwhile, and everything the task brings must land in the
company it was started for. Runs on Xvfb."""
import os
import threading

import pytest

from app_fixtures import full_config, history, read_json, record, rows, run_until, write_json
from corvidel import distribuicao, empresas, eventos, helpers, recovery, settings
from corvidel.distribuicao import PartialConsulta
from corvidel.helpers import FiscalError
from corvidel.window import app as app_mod
from corvidel.window import manifestacao
from corvidel.window.common import WORKERS
from sefaz_sim import chave_nfe, proc_nfe, res_nfe

PASSWORD = "segredo"
A = "12345678000195"  # the company whose task is in flight: its files in the data folder itself
B = "12345678000276"  # the company shown meanwhile, files in empresas/<CNPJ>


class Gate:
    """Holds a worker until the test releases it; `entered` tells that the worker got there."""

    def __init__(self):
        self.entered = threading.Event()
        self.released = threading.Event()

    def hold(self):
        self.entered.set()
        assert self.released.wait(30), "the test never released the worker"


@pytest.fixture
def office(make_app, env, monkeypatch):
    """Two companies, A shown, each with a note of its own; the window's workers are real threads."""
    monkeypatch.setattr(settings, "TICK_MS", 10**8)
    monkeypatch.setattr(app_mod.App, "_spawn", lambda self, target, *args: WORKERS.submit(target, *args))
    data = env.data_dir
    env.folder = {A: data, B: data / "empresas" / B}
    env.notes = {A: record(1, 101, fornecedor="DA MATRIZ"), B: record(2, 201, fornecedor="DA FILIAL")}
    for cnpj, rec in env.notes.items():
        (env.folder[cnpj] / "xml").mkdir(parents=True, exist_ok=True)
        write_json(env.folder[cnpj] / "historico_notas.json", history(rec))
    cfg = full_config(env, ciencia_automatica=True, empresas=[
        {"cnpj": A, "nome": "MATRIZ", "cert": env.cert, "uf": "MS"},
        {"cnpj": B, "nome": "FILIAL", "cert": env.cert, "uf": "MS"},
    ])
    env.keyring.set_password(settings.KEYRING_SERVICE, B, PASSWORD)
    return make_app(config=cfg, password=PASSWORD)


def files(env, cnpj, name):
    path = env.folder[cnpj] / name
    return read_json(path) if path.exists() else {}


def listed(app) -> set[str]:
    return {values[-1] for values, _tags in rows(app)}


def key_of(rec) -> str:
    return helpers.alnum(rec["chave"])


# ---------------------------------------------------------------------------- the cases
# each gives (what starts A's task on the event loop, whether it has ended, what must hold afterwards)


def ciencia_after_a_switch(app, env, gate, monkeypatch):
    """A's query brings a new summary; its automatic acknowledgment goes in A's name with A's keys only, while B
    (shown when it ends) has a note of its own waiting for one."""
    new = record(5, 105, fornecedor="NOVA DA MATRIZ")
    env.sefaz.answers.append(([new], "000000000000005", "000000000000005", "138"))
    b_events = {key_of(env.notes[B]): {"ciencia_auto": "pendente"}}
    write_json(env.folder[B] / "eventos_nfe.json", b_events)
    sent = []

    def registrar(loja, cnpj, cert, password, keys):
        sent.append((loja.root, cnpj, list(keys)))
        return {k: ("135", "Evento registrado") for k in keys}

    monkeypatch.setattr(manifestacao, "registrar_ciencia_lote", registrar)
    app.ciencia_auto.set(True)
    real = distribuicao.consultar
    monkeypatch.setattr(distribuicao, "consultar", lambda *a, **k: (gate.hold(), real(*a, **k))[1])

    def check():
        assert sent == [(str(env.folder[A]), A, [key_of(new)])]
        assert files(env, A, "eventos_nfe.json")[key_of(new)]["manifestacao"]["tpEvento"] == "210210"
        assert files(env, B, "eventos_nfe.json") == b_events  # B's queue is B's to send
        assert key_of(new) in files(env, A, "historico_notas.json")
        assert key_of(new) not in files(env, B, "historico_notas.json")

    return (lambda: app.start_query(manual=True)), (lambda: bool(sent) and not app.ciencia_running), check


def manifestation_answer(app, env, gate, monkeypatch):
    """A manual manifestation of A's note: its answer is recorded in A's events."""
    calls = []

    def enviar(loja, cnpj, cert, password, chave, tp_evento, just=""):
        gate.hold()
        calls.append((loja.root, cnpj, chave, password))
        return "135", "Evento registrado"

    monkeypatch.setattr(manifestacao, "enviar_evento_destinatario", enviar)
    app.tree.selection_set(app.tree.get_children()[0])
    key = key_of(env.notes[A])

    def check():
        assert calls == [(str(env.folder[A]), A, key, PASSWORD)]
        assert files(env, A, "eventos_nfe.json")[key]["manifestacao"]["tpEvento"] == "210200"
        assert key not in files(env, B, "eventos_nfe.json")

    return (lambda: app.manifestar("210200")), (lambda: calls and not app.manifest_running), check


def manifestation_with_another_cnpj_typed(app, env, gate, monkeypatch):
    """B's CNPJ typed in the panel while A's note is selected: the manifestation still goes in A's name, with A's
    saved password, and is recorded in A's events."""
    start, ended, check = manifestation_answer(app, env, gate, monkeypatch)

    def typed_then_start():
        app.cnpj.set(helpers.digits(B))
        app.password.set("outra senha")
        start()

    return typed_then_start, ended, check


def danfe_after_a_switch(app, env, gate, monkeypatch):
    """VISUALIZAR DANFE of A's summary: the full NF-e arrives after the acknowledgment's waits; the document,
    the acknowledgment and the PDF are A's."""
    key = chave_nfe(numero=101)
    rec = record(1, 101, fornecedor="DA MATRIZ", key=key)
    write_json(env.folder[A] / "historico_notas.json", history(rec))
    app.obj_atual.carregada = False
    app.obj_atual.carregar()
    app._reset_list()
    app.restore_historico()

    def fetch(loja, cnpj, cert, password, chave, cuf, progress=None, cancelada=False, ciencia=None, denegada=False):
        gate.hold()
        ciencia.append(("135", "Evento registrado"))
        path = os.path.join(loja.xml_dir, f"nfe_{chave}.xml")
        with open(path, "wb") as f:
            f.write(proc_nfe(chave))
        return path

    monkeypatch.setattr(eventos, "fetch_xml_completo", fetch)
    app.tree.selection_set(app.tree.get_children()[0])

    def check():
        assert (env.folder[A] / "xml" / f"nfe_{key}.xml").exists()
        assert (env.folder[A] / "danfe_pdf" / f"DANFE_{key}.pdf").exists()
        assert not any((env.folder[B] / "danfe_pdf").glob("*")) if (env.folder[B] / "danfe_pdf").exists() else True
        assert not (env.folder[B] / "xml" / f"nfe_{key}.xml").exists()
        assert files(env, A, "eventos_nfe.json")[key]["manifestacao"]["tpEvento"] == "210210"
        assert key not in files(env, B, "eventos_nfe.json")
        assert env.opened == [str(env.folder[A] / "danfe_pdf" / f"DANFE_{key}.pdf")]

    return (lambda: app.view_selected_danfe()), (lambda: gate.entered.is_set() and not app.danfe_running), check


def catch_up_at_start(app, env, gate, monkeypatch):
    """The start-up catch-up reads A's xml folder on a worker; it ends after a switch and merges into A."""
    key = chave_nfe(numero=77)
    (env.folder[A] / "xml" / "000000000000007_resNFe_v1.01.xsd.xml").write_bytes(res_nfe(key))
    real = recovery.notas_da_pasta
    done = []

    def notas(loja, known=-1):
        gate.hold()
        out = real(loja, known)
        done.append(loja.root)
        return out

    monkeypatch.setattr(recovery, "notas_da_pasta", notas)

    def check():
        assert done == [str(env.folder[A])]
        assert key in files(env, A, "historico_notas.json")
        assert key not in files(env, B, "historico_notas.json") and key not in listed(app)

    return app.catch_up_from_xml_folder, (lambda: done and key in app.objeto(A).historico), check


def typed_cnpj_in_the_panel(app, env, gate, monkeypatch):
    """B's CNPJ typed in the panel while A is shown: B's query stores into B's folder, and the list shown (A's)
    never takes B's notes."""
    new = record(9, 209, fornecedor="PARA A FILIAL")
    env.sefaz.answers.append(([new], "000000000000009", "000000000000009", "138"))
    real = distribuicao.consultar
    monkeypatch.setattr(distribuicao, "consultar", lambda *a, **k: (gate.hold(), real(*a, **k))[1])

    def start():
        app.cnpj.set(helpers.digits(B))
        app.password.set(PASSWORD)
        app.start_query(manual=True)

    def check():
        assert [loja.root for loja in env.sefaz.lojas] == [str(env.folder[B])]
        assert [call[0] for call in env.sefaz.calls] == [B]
        assert key_of(new) in files(env, B, "historico_notas.json")
        assert key_of(new) not in files(env, A, "historico_notas.json")
        assert key_of(new) not in listed(app) and app.empresa_atual == A

    return start, (lambda: env.sefaz.calls and not app.query_running), check


def cycle_result_while_its_cnpj_is_typed(app, env, gate, monkeypatch):
    """The cycle's query of B ends while B's CNPJ is typed in the panel and A is still shown: B's notes go to
    B's object and files, not to the list shown."""
    new = record(9, 209, fornecedor="PARA A FILIAL")
    env.sefaz.answers.append(([new], "000000000000009", "000000000000009", "138"))
    real = distribuicao.consultar
    monkeypatch.setattr(distribuicao, "consultar", lambda *a, **k: (gate.hold(), real(*a, **k))[1])

    def check():
        assert [call[0] for call in env.sefaz.calls] == [B]
        assert key_of(new) in files(env, B, "historico_notas.json") and key_of(new) in app.objeto(B).historico
        assert key_of(new) not in listed(app) and key_of(new) not in app.objeto(A).historico
        assert app.ult_nsu.get() == "000000000000009"  # the panel holds B's NSU now

    return app.query_other_companies, (lambda: env.sefaz.calls and not app.query_running), check


def nsus_after_a_656(app, env, gate, monkeypatch):
    """A's query meets a 656 naming NSU 4; the NSUs A lacks are checked against A's own folder, though B (shown
    when it ends) holds a document of NSU 2."""
    (env.folder[B] / "xml" / "000000000000002_resNFe_v1.01.xsd.xml").write_bytes(res_nfe(chave_nfe(numero=2)))
    (env.folder[A] / "xml" / "000000000000003_resNFe_v1.01.xsd.xml").write_bytes(res_nfe(chave_nfe(numero=3)))
    block = FiscalError("Rejeicao: Consumo Indevido", cstat="656")
    block.parcial = PartialConsulta([], "000000000000004", "000000000000004", "000000000000004")
    env.sefaz.answers.append(block)
    real = distribuicao.consultar
    monkeypatch.setattr(distribuicao, "consultar", lambda *a, **k: (gate.hold(), real(*a, **k))[1])

    def check():
        assert app.objeto(A).a_recuperar == ["000000000000001", "000000000000002", "000000000000004"]
        assert read_json(env.data_dir / "config.json")["nsu_a_recuperar"][A] == app.objeto(A).a_recuperar

    return (lambda: app.start_query(manual=True)), (lambda: env.sefaz.calls and not app.query_running), check


def removed_while_its_query_runs(app, env, gate, monkeypatch):
    """A is removed while its query runs: the end of the query never brings it back to the list."""
    new = record(5, 105, fornecedor="CHEGOU DEPOIS")
    env.sefaz.answers.append(([new], "000000000000005", "000000000000005", "138"))
    real = distribuicao.consultar
    monkeypatch.setattr(distribuicao, "consultar", lambda *a, **k: (gate.hold(), real(*a, **k))[1])

    def check():
        cfg = read_json(env.data_dir / "config.json")
        assert [c["cnpj"] for c in empresas.lista_empresas(cfg)] == [B]
        assert cfg["cnpj"] == B
        assert key_of(new) in files(env, A, "historico_notas.json")  # its files still get what it brought
        assert key_of(new) not in files(env, B, "historico_notas.json") and key_of(new) not in listed(app)

    return (lambda: app.start_query(manual=True)), (lambda: env.sefaz.calls and not app.query_running), check


def tray_folders(app, env, gate, monkeypatch):
    """The tray's "Abrir XMLs" and "Abrir DANFEs", on the tray's thread, open the folders of the company shown
    when they are clicked."""
    app.start_tray()
    menu = {item.text: item.action for item in app.tray_icon.menu.items if hasattr(item, "text")}

    def click():  # the tray's own thread, started before the switch and clicked after it
        gate.hold()
        menu["Abrir XMLs"]()
        menu["Abrir DANFEs"]()

    def start():
        threading.Thread(target=click, daemon=True).start()

    def check():
        assert env.opened == [str(env.folder[B] / "xml"), str(env.folder[B] / "danfe_pdf")]

    return start, (lambda: len(env.opened) == 2), check


CASES = [
    ("Ciência after a switch", ciencia_after_a_switch, "switch"),
    ("manifestation's answer", manifestation_answer, "switch"),
    ("manifestation, another CNPJ typed", manifestation_with_another_cnpj_typed, "switch"),
    ("VISUALIZAR DANFE", danfe_after_a_switch, "switch"),
    ("start-up catch-up", catch_up_at_start, "switch"),
    ("CNPJ typed in the panel", typed_cnpj_in_the_panel, "none"),
    ("cycle's result, CNPJ typed", cycle_result_while_its_cnpj_is_typed, "type"),
    ("NSUs to fetch after a 656", nsus_after_a_656, "switch"),
    ("removed while its query runs", removed_while_its_query_runs, "remove"),
    ("tray's folders", tray_folders, "switch"),
]


@pytest.mark.parametrize("name, case, meanwhile", CASES, ids=[c[0] for c in CASES])
def test_a_task_in_flight_works_for_its_own_company(office, env, monkeypatch, name, case, meanwhile):
    app = office
    gate = Gate()
    start, ended, check = case(app, env, gate, monkeypatch)
    run_until(app, start, gate.entered.is_set)  # the worker is under way, held
    if meanwhile == "switch":
        assert app.switch_company(B)
        assert listed(app) == {key_of(env.notes[B])}
    elif meanwhile == "remove":
        env.boxes.answer_yes = True
        app.remove_company()
        assert app.empresa_atual == B
    elif meanwhile == "type":
        app.cnpj.set(helpers.digits(B))
    run_until(app, gate.released.set, lambda: bool(ended()))
    app.root.update()
    check()
    if meanwhile == "switch":  # the list shown is B's alone all along
        assert listed(app) == {key_of(env.notes[B])}
