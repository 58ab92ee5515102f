"""Many companies in the window: the selector, switching, adding and removing, posting several notes at once,
totals, and the cycle over every company. Runs on Xvfb."""
import pytest

from app_fixtures import counters, full_config, history, read_json, record, rows, select, write_json
from corvidel import empresas, helpers, settings, store

PASSWORD = "segredo"
A = "12345678000195"  # the first company: its files in the data folder itself
B = "12345678000276"  # a branch, files in empresas/<CNPJ>
C = "99887766000105"


@pytest.fixture
def office(make_app, env, monkeypatch):
    """A window over three companies, each with a history of its own; ticks never fire by themselves."""
    monkeypatch.setattr(settings, "TICK_MS", 10**8)
    data = env.data_dir
    notes = {A: [record(1, 101), record(2, 102, valor="50.25")],
             B: [record(3, 201, fornecedor="FILIAL FORNECE")],
             C: [record(4, 301, fornecedor="OUTRA EMPRESA"), record(5, 302, situacao="Cancelada")]}
    for cnpj, recs in notes.items():
        folder = data if cnpj == A else data / "empresas" / cnpj
        (folder / "xml").mkdir(parents=True, exist_ok=True)
        write_json(folder / "historico_notas.json", history(*recs))
    cfg = full_config(env, empresas=[
        {"cnpj": A, "nome": "MATRIZ COMERCIO LTDA", "cert": env.cert, "uf": "MS"},
        {"cnpj": B, "nome": "FILIAL CENTRO", "cert": env.cert, "uf": "MS"},
        {"cnpj": C, "nome": "PADARIA BOM PAO", "cert": env.cert, "uf": "SP"},
    ])
    for cnpj in (B, C):
        env.keyring.set_password(settings.KEYRING_SERVICE, cnpj, PASSWORD)
    app = make_app(config=cfg, password=PASSWORD)
    app.notes = {cnpj: {helpers.digits(r["chave"]) for r in recs} for cnpj, recs in notes.items()}
    return app


def listed(app) -> set[str]:
    return {values[-1] for values, _tags in rows(app)}


def test_switching_shows_each_company_alone(office, env):
    app = office
    notes_of_c = list(read_json(env.data_dir / "empresas" / C / "historico_notas.json").values())
    app.show_notes()  # from the overview, the first view of an office
    app.historico.update(history(*(record(100 + n, 1000 + n) for n in range(80))))  # a list longer than a screen
    app.restore_historico()
    app._complete_fill()
    app.root.update()
    app.tree.yview_moveto(1.0)
    app.root.update()
    assert app.tree.yview()[0] > 0
    write_json(env.data_dir / "empresas" / C / "historico_notas.json",
               history(*(record(300 + n, 3000 + n) for n in range(80))))
    assert app.switch_company(C)
    app._complete_fill()
    app.root.update()
    assert app.tree.yview()[0] == 0  # another company's list starts at its top
    write_json(env.data_dir / "empresas" / C / "historico_notas.json", history(*notes_of_c))
    assert app.switch_company(A)
    assert listed(app) == app.notes[A] and app.empresa_text.get() == "MATRIZ COMERCIO LTDA · 12.345.678/0001-95"
    assert app.totais_text.get() == "2 NF-e exibida(s) · Valor total: R$ 200,25"
    for cnpj in (C, B, A, C):
        assert app.switch_company(cnpj)
        app.root.update()
        assert listed(app) == app.notes[cnpj]
        assert app.cnpj.get() == helpers.digits(cnpj) or helpers.digits(app.cnpj.get()) == cnpj
        assert counters(app)[0] == str(len(app.notes[cnpj]))
    assert app.totais_text.get() == "2 NF-e exibida(s) · Valor total: R$ 150,00 (sem as 1 cancelada(s))"
    assert app.uf.get() == "SP" and app.password.get() == PASSWORD
    assert read_json(env.data_dir / "config.json")["cnpj"] == C  # the window opens on it next time
    # the list's files are the shown company's: posting a note there never touches another's
    select(app, 0)
    app.toggle_lancamento()
    assert set(read_json(env.data_dir / "empresas" / C / "notas_lancadas.json")) <= app.notes[C]
    assert not (env.data_dir / "notas_lancadas.json").exists()


def test_the_selector_finds_a_company_by_name_or_cnpj(office):
    app = office
    app.empresa_text.set("padaria")
    app._company_typed()
    assert list(app.company_combo.cget("values")) == ["PADARIA BOM PAO · 99.887.766/0001-05"]
    app.empresa_text.set("0002")
    app._company_entered()
    assert app.empresa_atual == B and listed(app) == app.notes[B]
    assert len(app.company_combo.cget("values")) == 3  # the whole list again for the next search


def test_several_notes_are_posted_and_unposted_in_one_step(office, env):
    app = office
    app.switch_company(C)
    app.switch_company(A)
    tree = app.tree
    tree.selection_set(tree.get_children())
    app.toggle_lancamento()
    saved = read_json(env.data_dir / "notas_lancadas.json")
    assert saved == {k: True for k in app.notes[A]}
    assert all(values[8] == "LANÇADA" for values, _tags in rows(app))
    assert app.status.get() == "2 NF-e marcada(s) como LANÇADA"
    select(app, 0)
    app.toggle_lancamento()  # one note back to pending: a mixed selection is posted as a whole
    tree.selection_set(tree.get_children())
    app.toggle_lancamento()
    assert read_json(env.data_dir / "notas_lancadas.json") == {k: True for k in app.notes[A]}
    app.toggle_lancamento()
    assert read_json(env.data_dir / "notas_lancadas.json") == {k: False for k in app.notes[A]}


def test_a_query_that_ends_after_a_switch_goes_to_its_own_company(office, env):
    app = office
    app.start_query(manual=True)  # company A's query is under way...
    app.switch_company(C)  # ...when the person looks at another company
    new = record(9, 109, fornecedor="CHEGOU DEPOIS")
    env.sefaz.answers.append(([new], "000000000000009", "000000000000009", "138"))
    env.threads.run_workers(app.root)
    assert listed(app) == app.notes[C]
    assert helpers.digits(new["chave"]) in read_json(env.data_dir / "historico_notas.json")
    assert helpers.digits(new["chave"]) not in read_json(env.data_dir / "empresas" / C / "historico_notas.json")
    assert empresas.ult_nsu_da_empresa(read_json(env.data_dir / "config.json"), A) == "000000000000009"


def test_the_automatic_cycle_queries_every_company_in_turn(office, env):
    app = office
    app.toggle_monitoring()
    b_note, c_note = record(20, 220, fornecedor="PARA A FILIAL"), record(30, 330, fornecedor="PARA A PADARIA")
    env.sefaz.answers.extend([
        ([], "000000000000002", "000000000000002", "138"),  # A
        ([b_note], "000000000000020", "000000000000020", "138"),  # B
        RuntimeError("conexão recusada"),  # C fails: the others were done all the same
    ])
    env.threads.run_all(app.root)
    assert [call[0] for call in env.sefaz.calls] == [A, B, C]
    assert not app.query_running
    assert helpers.digits(b_note["chave"]) in read_json(env.data_dir / "empresas" / B / "historico_notas.json")
    assert listed(app) == app.notes[A]  # nothing of the others in the shown list
    cfg = read_json(env.data_dir / "config.json")
    assert cfg["ult_nsu_outros_cnpj"][B] == "000000000000020"
    # the status line ends on the cycle's outcome, naming the company that failed, never on "Consultando..."
    assert app.status.get() == f"Consulta das empresas concluída às {env.clock.t:%H:%M}; falha em 1: PADARIA BOM PAO."
    notified = [text for _title, text in app.tray_icon.notified]
    assert "FILIAL CENTRO: 1 nova(s) NF-e encontrada(s). Abra o Monitor para conferir." in notified
    assert any(t.startswith("PADARIA BOM PAO: falha na consulta automática") for t in notified)
    assert c_note  # the failed company keeps its NSU for the next cycle
    assert cfg["ult_nsu_outros_cnpj"].get(C, "0") == "0"


def test_a_company_being_added_or_abandoned_never_stops_the_others_monitoring(office, env):
    app = office
    app.toggle_monitoring()
    env.sefaz.answers.extend([([], f"{n:015d}", f"{n:015d}", "138") for n in (2, 3, 4)])
    env.threads.run_all(app.root)
    app.new_company()  # "+ Nova empresa", then nothing typed: the person gave up
    assert app.monitoring and app.auto_status.get() != "Monitoramento automático: parado"
    env.sefaz.calls.clear()
    env.sefaz.answers.extend([([], f"{n:015d}", f"{n:015d}", "138") for n in (5, 6, 7)])
    env.clock.advance(settings.SAFE_WAIT_SECONDS + 1)  # the end of each stream: the service's hour
    app.update_countdown()
    env.threads.run_all(app.root)
    assert [call[0] for call in env.sefaz.calls] == [A, B, C]  # every company listed, in turn
    assert app.monitoring and env.boxes.shown == []
    assert app.status.get().startswith("Consulta das empresas concluída às")


def test_adding_and_removing_a_company_in_the_panel(office, env):
    app = office
    app.new_company()
    app.cnpj.set("12.345.678/0001-00")
    app.cert.set(env.cert)
    app.password.set(PASSWORD)
    app.toggle_monitoring()
    assert not app.monitoring
    assert "dígitos verificadores" in env.boxes.last()[2]
    novo = "12345678000357"  # another branch: the same certificate serves it
    app.cnpj.set(novo)
    app.toggle_monitoring()
    assert app.monitoring and app.empresa_atual == novo and listed(app) == set()
    assert (env.data_dir / "empresas" / novo / "xml").is_dir()
    assert env.keyring.get_password(settings.KEYRING_SERVICE, novo) == PASSWORD
    assert [c["cnpj"] for c in read_json(env.data_dir / "config.json")["empresas"]] == [A, B, C, novo]
    app.stop_monitoring()
    app.switch_company(B)
    env.boxes.answer_yes = True
    app.remove_company()
    cfg = read_json(env.data_dir / "config.json")
    assert [c["cnpj"] for c in cfg["empresas"]] == [A, C, novo]
    assert app.empresa_atual == A and listed(app) == app.notes[A]
    assert (env.data_dir / "empresas" / B / "historico_notas.json").exists()  # its files are kept
    assert cfg["empresa_da_pasta_principal"] == A
    assert store.load_config()["empresas"][0]["nome"] == "MATRIZ COMERCIO LTDA"


def test_each_company_has_its_own_automatic_acknowledgment(office, env, monkeypatch):
    from corvidel.window import manifestacao

    app = office
    # a configuration made before each company had its own choice, with none at its top: off kept for all of them
    assert app.ciencia_auto.get() is False
    for cnpj in (C, B):
        app.switch_company(cnpj)
        app.ciencia_auto.set(True)  # the box ticked while the company is shown
        app.save_ciencia_auto()
    stored = {c["cnpj"]: c["ciencia_automatica"] for c in read_json(env.data_dir / "config.json")["empresas"]}
    assert stored == {A: False, B: True, C: True}
    for cnpj, ticked in ((A, False), (C, True), (B, True)):
        app.switch_company(cnpj)
        assert app.ciencia_auto.get() is ticked  # the box follows the company shown
    app.switch_company(A)
    sent = []

    def registrar(loja, cnpj, cert, password, keys):
        sent.append((cnpj, list(keys)))
        return {k: ("135", "Evento registrado") for k in keys}

    monkeypatch.setattr(manifestacao, "registrar_ciencia_lote", registrar)
    new = {cnpj: record(40 + n, 400 + n, fornecedor=f"NOVA {n}") for n, cnpj in enumerate((A, B, C))}
    env.sefaz.answers.extend([([new[cnpj]], f"{40 + n:015d}", f"{40 + n:015d}", "138") for n, cnpj in enumerate((A, B, C))])
    app.toggle_monitoring()
    env.threads.run_all(app.root)
    assert [call[0] for call in env.sefaz.calls] == [A, B, C]
    # the cycle sends it for the companies not shown, each by its choice, one after the other
    assert sent == [(B, [helpers.digits(new[B]["chave"])]), (C, [helpers.digits(new[C]["chave"])])]
    c_events = read_json(env.data_dir / "empresas" / C / "eventos_nfe.json")
    assert c_events[helpers.digits(new[C]["chave"])]["manifestacao"]["tpEvento"] == "210210"
    app.stop_monitoring()
    app.new_company()
    assert app.ciencia_auto.get() is True  # a company added from now on: on
    novo = "12345678000357"
    app.cnpj.set(novo)
    app.cert.set(env.cert)
    app.password.set(PASSWORD)
    app.toggle_monitoring()
    stored = {c["cnpj"]: c["ciencia_automatica"] for c in read_json(env.data_dir / "config.json")["empresas"]}
    assert stored == {A: False, B: True, C: True, novo: True}
