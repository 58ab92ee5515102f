"""The manifestation on the real window: menus, confirmation, justification dialog, answers, automatic acknowledgment."""
import datetime
from tkinter import ttk

import pytest
import test_app_sefaz

from app_fixtures import read_json, rows, select
from corvidel import consumo
from corvidel.window import app as app_mod
from sefaz_sim import EventAnswer, Status

live = test_app_sefaz.live  # the stand-in and a window configured for it (a fixture, used by name)
run_until = test_app_sefaz.run_until

LABELS = ["Ciência da Operação", "Confirmação da Operação", "Desconhecimento da Operação", "Operação não Realizada..."]
TITLE = "Manifestação do destinatário"
JUST = "Mercadoria recusada na portaria por avaria"


def _submenu(app, menu, label):
    index = next(i for i in range(menu.index("end") + 1) if menu.type(i) == "cascade"
                 and menu.entrycget(i, "label") == label)
    return app.root.nametowidget(menu.entrycget(index, "menu"))


def test_both_menus_offer_the_four_events(make_app, monkeypatch):
    called = []
    monkeypatch.setattr(app_mod.App, "manifestar", lambda self, tp: called.append(tp))
    app = make_app()
    for menu, label in ((app.tree_menu, "Manifestar NF-e"), (app.more_menu, "Manifestar NF-e selecionada")):
        sub = _submenu(app, menu, label)
        assert [sub.entrycget(i, "label") for i in range(sub.index("end") + 1)] == LABELS
        for i in range(4):
            sub.invoke(i)
    assert called == ["210210", "210200", "210220", "210240"] * 2


def test_no_selection_and_no_password(make_app, env):
    app = make_app()
    app.manifestar("210200")
    assert env.boxes.shown == [("showinfo", TITLE, "Selecione uma NF-e na lista.")]


@pytest.fixture
def listed(live, env):
    """The live window listing one summary-only note of the stand-in."""
    sim, app = live
    key = sim.add_note(numero=4321, nome="ELÉTRICA PANTANAL LTDA")
    run_until(app, lambda: app.start_query(), lambda: not app.query_running)
    env.boxes.shown.clear()
    select(app, 0)
    return sim, app, key


def _wait_box(app, env, n=1):
    run_until(app, lambda: None, lambda: len(env.boxes.shown) >= n and not app.manifest_running)


def test_confirmation_registered_from_the_list_menu(listed, env):
    sim, app, key = listed
    _submenu(app, app.tree_menu, "Manifestar NF-e").invoke(1)
    _wait_box(app, env, 2)
    assert env.boxes.shown == [
        ("askyesno", TITLE, f'Registrar "Confirmação da Operação" para a NF-e 4321 de ELÉTRICA PANTANAL LTDA?\n\n'
                            "Empresa: 12.345.678/0001-95\n"  # a company without a name yet: its CNPJ
                            f"Chave: {key}\n\nO evento é assinado com o certificado A1 e enviado à SEFAZ. "
                            "Ele não pode ser desfeito."),
        ("showinfo", TITLE, 'A SEFAZ registrou o evento "Confirmação da Operação" para a NF-e 4321.\n\n'
                            "135: Evento registrado e vinculado a NF-e"),
    ]
    assert sim.manifests[key] == ["210200"]
    assert rows(app)[0][0][7] == "Autorizada · Confirmação da Operação"
    assert app.tree.selection() and app.get_selected_key() == key  # the note stays selected
    stored = read_json(env.data_dir / "eventos_nfe.json")[key]["manifestacao"]
    assert (stored["tpEvento"], stored["cStat"]) == ("210200", "135")
    assert app.status.get() == 'Evento "Confirmação da Operação" registrado: NF-e 4321'
    # again: the service's duplicate answer is shown as it comes
    env.boxes.shown.clear()
    app.manifestar("210200")
    _wait_box(app, env, 2)
    assert env.boxes.shown[1] == ("showinfo", TITLE, 'O evento "Confirmação da Operação" já estava registrado na '
                                                     "SEFAZ para a NF-e 4321.\n\n573: Rejeição: Duplicidade de evento")
    # a Ciência after it: the rejection with its xMotivo
    env.boxes.shown.clear()
    app.manifestar("210210")
    _wait_box(app, env, 2)
    assert env.boxes.shown[1] == ("showerror", TITLE, "Não foi possível registrar a Ciência da Operação. SEFAZ "
                                                      "retornou 655: Rejeição: Evento de Ciência da Operação "
                                                      "informado após a manifestação final do destinatário")
    assert rows(app)[0][0][7] == "Autorizada · Confirmação da Operação"


def test_operation_not_performed_asks_a_justification(listed, env):
    sim, app, key = listed
    seen = []

    def fill(text, then):
        dialog = app.justificativa_dialog
        if dialog is None:
            app.root.after(20, fill, text, then)
            return
        seen.append((dialog.top.title(), dialog.top.winfo_children()[0].cget("text")))
        dialog.text.delete("1.0", "end")
        dialog.text.insert("1.0", text)
        dialog.ok_button.invoke()
        seen.append(dialog.error.get())
        if then:
            app.root.after(20, then)

    # too short: the dialog says so and stays; then the person gives up: nothing is sent
    app.root.after(20, fill, "curta demais", lambda: app.justificativa_dialog.cancel_button.invoke())
    app.manifestar("210240")
    assert seen == [("Operação não Realizada", "Justificativa para a NF-e 4321 de ELÉTRICA PANTANAL LTDA\n"
                                               "(de 15 a 255 caracteres):"),
                    "A justificativa precisa ter pelo menos 15 caracteres."]
    assert env.boxes.shown == [] and sim.requests[-1].op != "evento"
    # a valid one: confirmation naming it, then the event with its xJust
    seen.clear()
    app.root.after(20, fill, f"  {JUST}\n", None)
    app.manifestar("210240")
    _wait_box(app, env, 2)
    assert env.boxes.shown[0][2].endswith(f"Chave: {key}\nJustificativa: {JUST}\n\nO evento é assinado com o "
                                          "certificado A1 e enviado à SEFAZ. Ele não pode ser desfeito.")
    assert env.boxes.shown[1][0] == "showinfo"
    assert sim.manifests[key] == ["210240"]
    assert f"<xJust>{JUST}</xJust>".encode() in sim.events[-1]
    assert rows(app)[0][0][7] == "Autorizada · Operação não Realizada"


def test_several_notes_in_one_step_with_one_confirmation_naming_the_company_and_the_count(listed, env):
    sim, app, first = listed
    keys = [first] + [sim.add_note(numero=5000 + i, nome=f"FORNECEDOR {i:02d}") for i in range(24)]
    sim.manifests[keys[3]] = ["210200"]  # one already confirmed elsewhere: the service says so (573)
    env.clock.advance(3600)
    run_until(app, lambda: app.start_query(), lambda: not app.query_running)
    env.boxes.shown.clear()
    app.tree.selection_set(app.tree.get_children())
    assert len(app.tree.selection()) == 25
    app.root.update()
    _, top, _, height = app.tree.bbox(app.tree.get_children()[2])
    click = type("Click", (), {"x": 10, "y": top + height // 2, "x_root": 0, "y_root": 0})
    app.tree_menu.tk_popup = lambda *a: None
    app.show_tree_menu(click)  # the menu over a selected row keeps the whole selection
    assert len(app.tree.selection()) == 25
    sent_before = len([r for r in sim.requests if r.op == "evento"])
    _submenu(app, app.tree_menu, "Manifestar NF-e").invoke(1)
    _wait_box(app, env, 2)
    (kind, _t, question), (kind2, _t2, answer) = env.boxes.shown
    company = "12.345.678/0001-95"
    assert kind == "askyesno" and question.startswith(f'Registrar "Confirmação da Operação" para 25 NF-e da '
                                                      f"empresa {company}?\n\nNF-e ")
    assert "... e mais 17 NF-e" in question and question.endswith("Eles não podem ser desfeitos.")
    assert (kind2, answer) == ("showinfo", 'A SEFAZ registrou o evento "Confirmação da Operação" para 25 de 25 NF-e.')
    assert len([r for r in sim.requests if r.op == "evento"]) - sent_before == 2  # batches of 20
    assert all("210200" in sim.manifests[k] for k in keys)
    stored = read_json(env.data_dir / "eventos_nfe.json")
    assert all(stored[k]["manifestacao"]["tpEvento"] == "210200" for k in keys)
    assert {v[7] for v, _ in rows(app)} == {"Autorizada · Confirmação da Operação"}


def test_declined_confirmation_sends_nothing(listed, env):
    sim, app, key = listed
    env.boxes.answer_yes = False
    app.manifestar("210220")
    assert [b[0] for b in env.boxes.shown] == ["askyesno"] and not app.manifest_running
    assert "evento" not in sim.ops()


def test_automatic_acknowledgment(live, env):
    sim, app = live
    keys = [sim.add_note(numero=100 + n) for n in range(25)]
    # the box is saved in config.json at once, and kept by monitoring's own writes
    box = next(w for w in _all(app.config_frame) if isinstance(w, ttk.Checkbutton)
               and str(w.cget("text")) == "Registrar Ciência automaticamente para notas novas")
    box.invoke()
    assert app.ciencia_auto.get() is True
    assert ciencia_da_empresa(env) is True
    sim.queue("evento", Status(500))  # the first batch fails: quiet, retried at the next cycle
    run_until(app, app.toggle_monitoring,
              lambda: app.monitoring and not app.query_running and not app.ciencia_running)
    queued = [k for k, e in app.eventos.items() if isinstance(e, dict) and e.get("ciencia_auto") == "pendente"]
    assert sim.manifests == {} and len(queued) == 25 and env.boxes.shown == []
    assert app.status.get().startswith("Ciência automática não registrada: ")
    assert ciencia_da_empresa(env) is True
    env.clock.advance(3600)  # that page reached maxNSU, the end of the stream: the next cycle after the hour
    run_until(app, app.schedule_tick, lambda: not app.query_running and not app.ciencia_running
              and not app.ciencia_pendente())
    batches = [len(e.split(b"<evento ")) - 1 for e in sim.events]
    assert batches == [20, 5]
    assert sorted(sim.manifests) == sorted(keys) and sim.ops().count("chave") == 0
    assert app.status.get() == "Ciência da Operação registrada automaticamente para 5 NF-e."
    assert {v[7] for v, _ in rows(app)} == {"Autorizada · Ciência da Operação"}
    # the full NF-e arrive through the stream (the last query found nothing: an hour's wait); no query by
    # key, and no new acknowledgment is sent
    env.clock.advance(3600)
    run_until(app, app.schedule_tick, lambda: not app.query_running and not app.ciencia_running)
    hist = read_json(env.data_dir / "historico_notas.json")
    assert {hist[k]["schema"] for k in keys} == {"procNFe_v4.00.xsd"}
    assert len(sim.events) == 2 and sim.ops().count("chave") == 0


@pytest.mark.parametrize("cstat, blocked", [("656", True), ("999", False)])  # the code tells a block, not the text
def test_automatic_acknowledgment_stops_on_a_block(live, env, cstat, blocked):
    sim, app = live
    sim.add_note(numero=7)
    app.ciencia_auto.set(True)  # the box ticked
    app.save_ciencia_auto()
    sim.queue("evento", EventAnswer(batch_cstat=cstat, batch_motivo="Rejeição: Consumo Indevido", with_ret=False))
    run_until(app, app.toggle_monitoring, lambda: app.monitoring and not app.query_running and not app.ciencia_running
              and len(sim.events) == 1)
    if not blocked:
        assert consumo.CONSUMO.ciencia_bloqueada(app.obj_atual.cnpj) is None
        assert app.status.get() == ("Ciência automática não registrada: Não foi possível registrar a Ciência da "
                                    "Operação. SEFAZ retornou 999: Rejeição: Consumo Indevido Nova tentativa na "
                                    "próxima verificação.")
        return
    assert (consumo.CONSUMO.ciencia_bloqueada(app.obj_atual.cnpj) - env.clock.t).total_seconds() == 3600
    until = consumo.CONSUMO.ciencia_bloqueada(app.obj_atual.cnpj)
    assert rows(app)[0][0][7] == f"Autorizada · Ciência bloqueada pela SEFAZ até {until:%H:%M}"  # told on its row
    env.clock.advance(600)
    run_until(app, app.schedule_tick, lambda: not app.query_running)
    assert len(sim.events) == 1 and len(app.ciencia_pendente()) == 1
    env.clock.advance(3600)
    run_until(app, app.schedule_tick, lambda: not app.query_running and not app.ciencia_running
              and not app.ciencia_pendente())
    assert len(sim.events) == 2


def test_a_batch_refused_as_a_whole_is_tried_a_few_times_with_growing_waits_then_left(live, env):
    sim, app = live
    key = sim.add_note(numero=9)
    app.ciencia_auto.set(True)  # the box ticked
    app.save_ciencia_auto()
    sim.queue("evento", *[EventAnswer(batch_cstat="650", batch_motivo="Rejeição: lote recusado", with_ret=False)] * 9)
    run_until(app, app.toggle_monitoring, lambda: app.monitoring and not app.query_running and not app.ciencia_running
              and len(sim.events) == 1)
    again = env.clock.t + datetime.timedelta(minutes=10)
    assert rows(app)[0][0][7] == f"Autorizada · Ciência recusada, nova tentativa às {again:%H:%M}"
    sends = []
    for _hour in range(8):  # the hourly queries after the 137: each wait is twice the last (10, 20, 40, 80 min)
        env.clock.advance(3600)
        run_until(app, app.schedule_tick, lambda: not app.query_running and not app.ciencia_running)
        sends.append(len(sim.events))
    assert sends == [2, 3, 4, 4, 5, 5, 5, 5]  # five sends in all, then the note is left
    assert app.ciencia_pendente() == [] and "Ciência não registrada" in app.situacao_texto(key, app.historico[key])
    stored = read_json(env.data_dir / "eventos_nfe.json")[key]
    assert stored["ciencia_auto"]["cStat"] == "650"


def test_off_by_default(live, env):
    sim, app = live
    sim.add_note(numero=8)
    assert app.ciencia_auto.get() is False
    run_until(app, app.toggle_monitoring, lambda: app.monitoring and not app.query_running)
    assert "evento" not in sim.ops() and app.ciencia_pendente() == []
    assert ciencia_da_empresa(env) is False  # the choice of a configuration made before: kept, now in its entry


def ciencia_da_empresa(env, cnpj="12345678000195"):
    """The automatic acknowledgment stored in a company's entry of config.json."""
    return next(c for c in read_json(env.data_dir / "config.json")["empresas"] if c["cnpj"] == cnpj)["ciencia_automatica"]


def _all(widget):
    out = [widget]
    for child in widget.winfo_children():
        out.extend(_all(child))
    return out
