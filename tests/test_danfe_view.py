"""The DANFE view action on the real window: refusals, the document worker and its two continuations."""
import os
import pathlib
import shutil
import threading
import time
import tkinter as tk

import pytest
from lxml import etree

from app_fixtures import full_config, history, read_json, record
from corvidel import eventos, helpers, safexml, settings
from corvidel.window import app as app_mod
from corvidel.window.common import WORKERS
from sefaz_sim import Cstat, SefazSim

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "nfe"
NORMAL = FIXTURES / "nfe_normal.xml"
ESCAPE = FIXTURES / "nfe_escape.xml"


def key_of(xml_path) -> str:
    return next(etree.parse(str(xml_path)).getroot().iter("{*}infNFe")).get("Id")[3:]


@pytest.fixture
def open_window(env, make_app, monkeypatch):
    """The window listing one note (or none), with a password; boxes and status changes recorded."""

    # the document worker is a real thread, as in the window
    monkeypatch.setattr(app_mod.App, "_spawn", lambda self, target, *args: WORKERS.submit(target, *args))

    def build(key=None, password="senha", **config):
        notes = history(record(1, int(key[25:34]), key=key)) if key else {}
        app = make_app(config=full_config(env, **config), historico=notes)
        app.password.set(password)
        app.shown = []  # (kind, title, message, status line while the box was open)
        for kind in ("showinfo", "showwarning", "showerror"):
            monkeypatch.setattr(tk.messagebox, kind, lambda title=None, message=None, _k=kind, **kw:
                                app.shown.append((_k, title, message, app.status.get())))
        app.statuses = []
        app.status.trace_add("write", lambda *_: app.statuses.append(app.status.get()))
        if key:
            app.tree.selection_set(app.tree.get_children()[0])
            app.root.update()
        return app

    return build


def wait_idle(app, timeout=20.0):
    """Runs the event loop, as the window does, until the document worker has posted its continuation."""
    deadline = time.monotonic() + timeout

    def check():
        if not app.danfe_running or time.monotonic() > deadline:
            app.root.quit()
        else:
            app.root.after(5, check)

    app.root.after(0, check)
    app.root.mainloop()
    app.root.update()
    assert not app.danfe_running, "document worker never finished"


@pytest.mark.parametrize("case, kind, message", [
    ("no selection", "showinfo", "Selecione uma NF-e autorizada na lista."),
    ("busy", "showinfo", "Aguarde o processamento do DANFE atual."),
    ("invalid configuration", "showerror", "Informe um CNPJ com 14 caracteres: 12 letras ou dígitos e 2 dígitos verificadores."),
    ("no key", "showwarning", "Não foi possível identificar a chave desta NF-e."),
])
def test_refusals_show_their_box_and_change_nothing(open_window, env, monkeypatch, case, kind, message):
    shutil.copy(NORMAL, env.data_dir / "xml" / "nota.xml")
    app = open_window(key_of(NORMAL))
    if case == "no selection":
        app.tree.selection_set(())
    if case == "busy":
        app.danfe_running = True
    if case == "invalid configuration":
        app.cnpj.set("1234")
    if case == "no key":  # a listed row always carries a key; only a damaged row could lack one
        monkeypatch.setattr(app, "get_selected_key", lambda: "")
    title = "Dados inválidos" if case == "invalid configuration" else "Visualizar DANFE"
    app.statuses.clear()
    before = app.status.get()
    started = set(threading.enumerate())

    assert app.view_selected_danfe() == "break"
    app.root.update()

    assert app.shown == [(kind, title, message, before)]
    assert app.danfe_running is (case == "busy")
    assert app.statuses == [] and env.opened == []
    assert set(threading.enumerate()) <= started
    assert os.listdir(env.data_dir / "danfe_pdf") == []


def test_double_click_without_selection_is_consumed(open_window):
    app = open_window()  # empty list: the double click lands on no row
    later = []
    app.root.bind_all("<Double-Button-1>", later.append)
    try:
        for _ in range(2):
            app.tree.event_generate("<ButtonPress-1>", x=40, y=60)
            app.tree.event_generate("<ButtonRelease-1>", x=40, y=60)
        app.root.update()
    finally:
        app.root.unbind_all("<Double-Button-1>")
    assert [box[2] for box in app.shown] == ["Selecione uma NF-e autorizada na lista."]
    assert later == []


def test_full_xml_on_disk_renders_without_any_request(open_window, env):
    key = key_of(NORMAL)
    xml = env.data_dir / "xml" / "000000000000001_procNFe_v4.00.xml"
    shutil.copy(NORMAL, xml)
    app = open_window(key)
    item = app.tree.selection()[0]
    app.statuses.clear()

    app.view_selected_danfe()
    assert app.danfe_running is True and app.status.get() == "Preparando o DANFE..."
    wait_idle(app)

    pdf = os.path.join(str(env.data_dir / "danfe_pdf"), f"DANFE_{key}.pdf")
    assert app.shown == []
    assert env.opened == [pdf]
    assert pathlib.Path(pdf).read_bytes().startswith(b"%PDF-")
    assert app.statuses == ["Preparando o DANFE...", f"DANFE aberto: DANFE_{key}.pdf"]
    assert app.row_files[item] == str(xml)
    assert os.listdir(env.data_dir / "logs") == []  # every request to the services is logged there


@pytest.fixture
def sefaz(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        monkeypatch.setattr(settings, "ESPERAS_LIBERACAO", (0, 0, 0))
        yield sim


def test_summary_only_note_goes_through_the_service_with_progress(open_window, sefaz, env):
    key = sefaz.add_note(numero=4471, stream=False, nome="DISTRIBUIDORA <NORTE> & CIA")
    app = open_window(key, cnpj=sefaz.cnpj, cert=sefaz.pfx, password=sefaz.password, uf="MS")
    item = app.tree.selection()[0]
    app.statuses.clear()

    app.view_selected_danfe()
    wait_idle(app, timeout=60)

    assert app.shown == []
    assert app.statuses[:4] == [
        "Preparando o DANFE...",
        "Buscando o XML completo na SEFAZ...",
        "Registrando Ciência da Operação...",
        "Aguardando liberação do XML pela SEFAZ (1/3)...",
    ]
    # the person is told that the acknowledgment was registered, and it is the note's manifestation from now on
    assert app.statuses[-1] == f"Ciência da Operação registrada na SEFAZ. DANFE aberto: DANFE_{key}.pdf"
    assert "Ciência da Operação" in app._row_values(app.tree.selection()[0])[7]
    assert read_json(env.data_dir / "eventos_nfe.json")[key]["manifestacao"]["tpEvento"] == "210210"
    assert [r.op for r in sefaz.requests] == ["chave", "evento", "chave"]
    assert b"<cUFAutor>50</cUFAutor>" in sefaz.requests[0].body
    pdf = os.path.join(str(env.data_dir / "danfe_pdf"), f"DANFE_{key}.pdf")
    assert env.opened == [pdf]
    full = app.row_files[item]
    assert os.path.dirname(full) == str(env.data_dir / "xml")
    assert safexml.first_element(etree.parse(full).getroot(), "infNFe") is not None


def test_service_failure_reaches_the_user_and_frees_the_action(open_window, sefaz, env):
    key = sefaz.add_note(numero=4472, stream=False, release="always")
    sefaz.queue("chave", Cstat("656", "Rejeição: Consumo Indevido"))
    app = open_window(key, cnpj=sefaz.cnpj, cert=sefaz.pfx, password=sefaz.password)
    app.statuses.clear()

    app.view_selected_danfe()
    wait_idle(app, timeout=60)

    assert app.shown == [("showerror", "Não foi possível gerar o DANFE",
                          ("A SEFAZ bloqueou temporariamente por consumo indevido. "
                           "Aguarde uma hora antes de tentar novamente."),
                          "Falha ao gerar DANFE")]  # the status line no longer says the work goes on
    assert app.statuses[-1] == "Falha ao gerar DANFE"
    assert env.opened == []

    # the block holds the company's queries by key for an hour: no request is sent inside it
    app.shown.clear()
    app.view_selected_danfe()
    wait_idle(app, timeout=60)
    assert [s[2] for s in app.shown] == ["A SEFAZ bloqueou temporariamente as consultas deste CNPJ por consumo "
                                         "indevido. Próxima consulta permitida a partir das 10:00:00."]
    assert [r.op for r in sefaz.requests] == ["chave"]
    env.clock.advance(3600)
    app.view_selected_danfe()  # the action is free again and, after the hour, the service answers
    wait_idle(app, timeout=60)
    assert app.status.get() == f"DANFE aberto: DANFE_{key}.pdf"


def test_renderer_failure_shows_the_parser_message(open_window, env, monkeypatch):
    key = key_of(NORMAL)
    bad = env.data_dir / "xml" / "quebrado.xml"
    bad.write_text("<NFe><infNFe Id='NFe" + key + "'>", encoding="utf-8")
    monkeypatch.setattr(eventos, "fetch_xml_completo", lambda *args, **kw: str(bad))
    app = open_window(key)
    app.view_selected_danfe()
    wait_idle(app)

    with pytest.raises(etree.XMLSyntaxError) as parse_error:
        etree.fromstring(bad.read_bytes())
    assert app.shown == [("showerror", "Não foi possível gerar o DANFE", str(parse_error.value),
                          "Falha ao gerar DANFE")]
    assert app.status.get() == "Falha ao gerar DANFE"
    assert os.listdir(env.data_dir / "danfe_pdf") == []


@pytest.mark.parametrize("failure, why", [
    (FileNotFoundError(2, "No such file or directory", "xdg-open"),
     "nenhum programa para abrir arquivos PDF foi encontrado neste computador"),
    (OSError(5, "Acesso negado"), "o programa de PDF do computador não pôde abri-lo (Acesso negado)"),
], ids=["no viewer", "viewer failed"])
def test_viewer_that_cannot_open_the_pdf(open_window, env, monkeypatch, failure, why):
    def no_viewer(path):
        raise failure

    monkeypatch.setattr(helpers, "open_with_system", no_viewer)
    key = key_of(ESCAPE)
    shutil.copy(ESCAPE, env.data_dir / "xml" / "nota.xml")
    app = open_window(key)
    app.view_selected_danfe()
    wait_idle(app)

    pdf = os.path.join(str(env.data_dir / "danfe_pdf"), f"DANFE_{key}.pdf")
    status = f"DANFE gerado: DANFE_{key}.pdf"
    assert app.shown == [("showwarning", "DANFE gerado",
                          f"O DANFE foi gerado e salvo em:\n{pdf}\n\nEle não foi aberto porque {why}. Instale um "
                          "leitor de PDF, ou abra o arquivo pela pasta acima.", status)]
    assert app.status.get() == status
    assert os.path.isfile(pdf)


def test_a_cancelled_note_never_gets_an_acknowledgment(open_window, sefaz, env):
    key = sefaz.add_note(numero=4473, stream=False)
    app = open_window(key, cnpj=sefaz.cnpj, cert=sefaz.pfx, password=sefaz.password, uf="MS")
    app.eventos[key] = {"eventos": [{"tipo": "cancelamento", "chave": key, "tpEvento": "", "nSeqEvento": "",
                                     "origem": "resumo", "autor": "", "cOrgao": ""}]}
    app.view_selected_danfe()
    wait_idle(app, timeout=60)
    assert [r.op for r in sefaz.requests] == ["chave"]  # asked by key, never the acknowledgment
    [(kind, title, message, status)] = app.shown
    assert kind == "showerror" and "o XML completo de uma nota cancelada pode não estar disponível" in message


def test_unknown_state_never_leaves_the_action_busy(open_window, env):
    shutil.copy(NORMAL, env.data_dir / "xml" / "nota.xml")
    app = open_window(key_of(NORMAL), uf="XX")
    app.view_selected_danfe()
    wait_idle(app, timeout=5)
    assert [(kind, title) for kind, title, _m, _s in app.shown] == [("showerror", "Não foi possível gerar o DANFE")]
    assert '"XX"' in app.shown[0][2]
    assert app.status.get() == "Falha ao gerar DANFE" and env.opened == []
