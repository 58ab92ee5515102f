"""The window's query worker against the local HTTPS stand-in of the fiscal services, on real threads."""

import os
import threading
import tkinter as tk

import pytest
from conftest import principal

from app_fixtures import read_json, release_tk_garbage, rows, run_until, write_json
from corvidel import distribuicao, recovery, settings
from corvidel.window import app as app_mod
from sefaz_sim import Cstat, SefazSim, Status, cancelled_res_nfe, chave_nfe

REAL_SPAWN = app_mod.App._spawn
REAL_CONSULTAR = distribuicao.consultar


@pytest.fixture
def live(env, monkeypatch):
    """The stand-in server, the real query worker and a window configured for the stand-in's company."""
    monkeypatch.setattr(app_mod.App, "_spawn", REAL_SPAWN)
    monkeypatch.setattr(distribuicao, "consultar", REAL_CONSULTAR)
    monkeypatch.setattr(settings, "TICK_MS", 10**8)
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        write_json(
            env.data_dir / "config.json",
            {"cnpj": sim.cnpj, "cert": sim.pfx, "ult_nsu": "0", "uf": "MS", "autostart": True},
        )
        env.keyring.set_password(settings.KEYRING_SERVICE, sim.cnpj, sim.password)
        threads = []

        def spawn(self, target, *args):
            thread = threading.Thread(target=target, args=args, daemon=True)
            threads.append(thread)
            thread.start()

        monkeypatch.setattr(app_mod.App, "_spawn", spawn)
        root = tk.Tk()
        app = app_mod.App(root, background_mode=False)
        try:
            yield sim, app
        finally:
            for thread in threads:
                thread.join(30)
            root.destroy()
            del app, root
            release_tk_garbage()


def test_monitoring_brings_notes_from_the_service(live, env):
    sim, app = live
    keys = [sim.add_note(numero=n) for n in (101, 102, 103)]
    sim.add_doc(cancelled_res_nfe(chave_nfe(numero=104)), "resNFe_v1.01.xsd")
    run_until(app, app.toggle_monitoring, lambda: app.monitoring and not app.query_running)
    # a note that arrives already cancelled is listed as such, out of the pending count
    cancelled = chave_nfe(numero=104)
    assert [(values[9], values[8]) for values, _ in rows(app)] == [(cancelled, "CANCELADA")] + [
        (k, "PENDENTE") for k in keys[::-1]]
    assert (app.total_text.get(), app.pending_text.get(), app.cancelled_text.get(), app.filtered_text.get()) == (
        "4", "3", "1", "4")
    last = f"{sim.max_nsu:015d}"
    assert app.status.get() == f"Concluído: 4 NF-e nova(s) com número. NSU {last}/{last}"
    assert read_json(env.data_dir / "config.json")["ult_nsu"] == last
    assert sorted(read_json(env.data_dir / "historico_notas.json")) == sorted([*keys, cancelled])
    assert app.tray_icon.notified == [("CORVIDEL", "4 nova(s) NF-e encontrada(s). Abra o Monitor para conferir.")]
    assert len(os.listdir(env.data_dir / "xml")) == 4
    # the page reached maxNSU, the end of the stream: the service's hour before the next query
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 1 hora"
    env.clock.advance(3600)
    run_until(app, app.schedule_tick, lambda: not app.query_running)
    assert app.status.get() == f"Concluído: 0 NF-e nova(s) com número. NSU {last}/{last}"
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 1 hora"
    assert len(rows(app)) == 4 and env.boxes.shown == [] and len(sim.requests) == 2


def test_manual_query_reports_http_error(live, env):
    sim, app = live
    sim.queue("nsu", Status(500, body=b"<erro/>"))
    run_until(app, lambda: app.start_query(manual=True), lambda: env.boxes.shown)
    assert app.status.get().startswith("Falha na consulta de 15/12/2026 às 09:00: A SEFAZ (127.0.0.1) respondeu")
    ((kind, title, message),) = env.boxes.shown
    assert (kind, title) == ("showerror", "Erro") and "500" in message
    assert read_json(env.data_dir / "config.json")["ult_nsu"] == "0"


def test_block_while_monitoring_waits_an_hour_quietly(live, env):
    sim, app = live
    sim.add_note(numero=7)
    sim.queue("nsu", Cstat("656", "Rejeição: Consumo Indevido"))
    run_until(app, app.toggle_monitoring, lambda: app.status.get().startswith("Falha na consulta"))
    assert app.auto_status.get() == "Falha: nova tentativa automática em 1 hora"
    assert (app.next_query_at - env.clock.t).total_seconds() == 3600
    assert env.boxes.shown == [] and rows(app) == []


def test_a_query_killed_before_its_end_is_continued_past_the_pages_it_stored(live, env):
    """Killed after the service delivered pages and their documents were stored, before the window stored the
    NSU: the next query asks from past those pages (asking again below what the service delivered earns a
    656), and their notes are listed from the xml folder. A query from another NSU (a history started again
    from 0) is not moved."""
    from lxml import etree

    sim, app = live
    keys = [sim.add_note(numero=n) for n in (201, 202, 203)]
    distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, "0", "50")  # the killed run's query
    delivered = f"{sim.max_nsu:015d}"
    sim.requests.clear()
    app.catch_up_from_xml_folder()  # as the entry does at start
    run_until(app, app.toggle_monitoring, lambda: app.monitoring and not app.query_running and len(rows(app)) == 3)
    asked = [etree.fromstring(r.body).findtext(".//{http://www.portalfiscal.inf.br/nfe}ultNSU") for r in sim.requests]
    assert asked == [delivered] and app.ult_nsu.get() == delivered
    assert sorted(values[9] for values, _ in rows(app)) == sorted(keys)
    assert recovery.nsu_recebido(principal(), sim.cnpj, "0") == delivered
    assert recovery.nsu_recebido(principal(), sim.cnpj, delivered) == delivered
    assert recovery.nsu_recebido(principal(), "99888777000166", "0") == "0"
