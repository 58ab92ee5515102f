"""The distribution service's consumption rules: the stand-in enforces them, the app never earns a 656."""
import datetime

import pytest
from conftest import principal

from app_fixtures import Clock, read_json, release_tk_garbage, rows
from corvidel import constants, consumo, distribuicao, exchange, helpers, safexml, settings
from corvidel.window import app as app_mod
from sefaz_sim import Cstat, Delay, Page, Reset, Rules, SefazSim, Trickle, chave_nfe, res_nfe

REAL_CONSULTAR = distribuicao.consultar


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def sim(data_dir, monkeypatch, clock):
    """The stand-in in rules mode on the test's clock, with the app's own rules on the same clock."""
    with SefazSim(rules=Rules(clock=lambda: clock.t)) as s:
        s.apply(monkeypatch)
        monkeypatch.setattr(consumo.CONSUMO, "clock", lambda: clock.t)
        monkeypatch.setattr(consumo.CONSUMO, "mono", lambda: clock.mono)
        yield s


def ask(sim, nsu="0", chave=None):
    """One raw request (no rule of the app in the way): (cStat, ultNSU, maxNSU) or "falha"."""
    body = distribuicao.build_soap(sim.cnpj, nsu, "50") if chave is None else distribuicao.build_dist_chave_soap(sim.cnpj, chave, "50")
    headers = exchange.soap_headers(constants.NS_WS, "nfeDistDFeInteresse", "teste")
    try:
        with exchange.make_session(sim.pfx, sim.password) as session:
            root = exchange.soap_exchange(session, sim.url_distribuicao, headers, body, "", principal())
    except helpers.FiscalError:
        return "falha"
    return safexml.text(root, "cStat"), safexml.text(root, "ultNSU"), safexml.text(root, "maxNSU")


def p(n) -> str:
    return f"{int(n):015d}"


KEYS = [chave_nfe(numero=n) for n in range(1, 23)]
# steps: (seconds to advance the clock, NSU asked or a key index, expected answer); "q" queues an item
RULE_CASES = {  # pages of two documents: the stream holds three
    "an hour's wait at the end of the stream, on a page of documents": (
        [(0, "0", ("138", p(2), p(3))), (0, "2", ("138", p(3), p(3))),  # its ultNSU reaches maxNSU: the end
         (3599, "3", ("656", p(3), p(0))),  # inside the hour: refused, and blocked for an hour from now
         (3599, "3", ("656", p(3), p(0))),  # still blocked (the block starts again)
         (3600, "3", ("137", p(3), p(3)))],
        ["espera_137", "bloqueio"],
    ),
    "an hour's wait after 137": (
        [(0, "3", ("137", p(3), p(3))), (3599, "3", ("656", p(3), p(0))), (3600, "3", ("137", p(3), p(3)))],
        ["espera_137"],
    ),
    "an NSU below the last ultNSU delivered": (
        [(0, "0", ("138", p(2), p(3))), (0, "1", ("656", p(2), p(0))), (3600, "2", ("138", p(3), p(3)))],
        ["nsu_anterior"],
    ),
    "asking again from the last ultNSU is fine": (
        [(0, "0", ("138", p(2), p(3))), (0, "2", ("138", p(3), p(3))), (3600, "3", ("137", p(3), p(3)))],
        [],
    ),
    "twenty queries by key an hour": (
        [*[(60, f"k{i}", ("137", p(0), p(3))) for i in range(20)],
         (0, "k20", ("656", p(0), p(0))),
         (0, "0", ("656", p(0), p(0))),  # the block holds every query of the company
         (3600, "k21", ("137", p(0), p(3)))],
        ["limite_chave", "bloqueio"],
    ),
    "a scripted 656 blocks for an hour": (
        [(0, ("q", Cstat("656", "Rejeicao: Consumo Indevido")), None), (0, "0", ("656", p(0), p(3))),
         (1800, "0", ("656", p(0), p(0))), (3599, "0", ("656", p(0), p(0))), (3600, "0", ("138", p(2), p(3)))],
        ["bloqueio", "bloqueio"],
    ),
    "an answer lost to a time-out was never delivered": (
        [(0, ("q", Delay(0.8)), None), (0, "0", "falha"), (0, "0", ("138", p(2), p(3)))],
        [],
    ),
    "an answer lost to a trickle was never delivered": (
        [(0, ("q", Trickle(interval=0.01)), None), (0, "0", "falha"), (0, "0", ("138", p(2), p(3)))],
        [],
    ),
    "an answer lost to a reset was never delivered": (
        [(0, ("q", Reset()), None), (0, "0", "falha"), (0, "0", ("138", p(2), p(3)))],
        [],
    ),
}


@pytest.mark.parametrize("steps, broken", RULE_CASES.values(), ids=RULE_CASES.keys())
def test_the_stand_in_enforces_each_rule(sim, clock, monkeypatch, steps, broken):
    monkeypatch.setattr(settings, "HTTP_TIMEOUT", 0.5)
    sim.page_size = 2
    for n in range(1, 4):
        sim.add_doc(res_nfe(chave_nfe(numero=100 + n)), "resNFe_v1.01.xsd")
    for advance, what, expected in steps:
        clock.advance(advance)
        if isinstance(what, tuple):
            sim.queue("chave" if what[1] is None else "nsu", what[1])
            continue
        answer = ask(sim, chave=KEYS[int(what[1:])]) if what.startswith("k") else ask(sim, what)
        assert answer == expected, (advance, what)
    assert [v.rule for v in sim.rules.violations] == broken
    assert len(sim.answered_656) == sum(1 for *_, e in steps if e != "falha" and e and e[0] == "656")


# ---- consultar keeps what arrived before a failure

@pytest.mark.parametrize("page_size, items, failure, parcial", [
    (2, [None, Reset()], None, ([101, 102], p(2), p(5), "")),
    (2, [Reset()], None, None),
    (2, [None, Page(cstat="656", ult_nsu=p(1), max_nsu=p(0))], "656", ([101, 102], p(2), p(5), "")),
    (2, [Page(cstat="656", ult_nsu=p(4), max_nsu=p(0))], "656", ([], p(4), p(4), p(4))),
    (2, [Page(cstat="656", ult_nsu=p(0), max_nsu=p(0))], "656", None),
])
def test_a_failed_query_carries_the_pages_it_stored(sim, page_size, items, failure, parcial):
    sim.page_size = page_size
    for n in range(1, 6):
        sim.add_doc(res_nfe(chave_nfe(numero=100 + n)), "resNFe_v1.01.xsd")
    sim.queue("nsu", *items)
    eventos = []
    with pytest.raises(Exception) as err:
        distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, "0", "50", eventos=eventos)
    assert getattr(err.value, "cstat", "") == (failure or getattr(err.value, "cstat", ""))
    got = getattr(err.value, "parcial", None)
    if parcial is None:
        assert got is None
    else:
        assert ([int(r["numero"]) for r in got.registros], got.ult_nsu, got.max_nsu, got.nsu_da_sefaz) == parcial


def test_a_query_stops_after_its_page_bound_and_goes_on_next_time(sim, monkeypatch):
    monkeypatch.setattr(settings, "MAX_PAGINAS", 3)
    sim.page_size = 1
    for n in range(1, 6):
        sim.add_doc(res_nfe(chave_nfe(numero=100 + n)), "resNFe_v1.01.xsd")
    regs, ult, mx, cstat = REAL_CONSULTAR(principal(), sim.cnpj, sim.pfx, sim.password, "0", "50")
    assert (len(regs), ult, mx, cstat, len(sim.requests)) == (3, p(3), p(5), "138", 3)
    regs, ult, mx, cstat = REAL_CONSULTAR(principal(), sim.cnpj, sim.pfx, sim.password, ult, "50")
    assert (len(regs), ult, cstat, len(sim.requests)) == (2, p(5), "138", 5)
    assert sim.rules.violations == []


def test_queries_by_key_stay_within_the_hourly_limit(sim, clock):
    for key in KEYS:
        sim.set_key(key, res_nfe(key))
    for key in KEYS[:20]:
        clock.advance(60)
        assert distribuicao.consultar_por_chave(principal(), sim.cnpj, sim.pfx, sim.password, key, "50") is None
    with pytest.raises(helpers.FiscalError) as err:
        distribuicao.consultar_por_chave(principal(), sim.cnpj, sim.pfx, sim.password, KEYS[20], "50")
    assert str(err.value) == ("A SEFAZ aceita no máximo 20 consultas por chave por hora para cada CNPJ, e esse "
                              "limite foi atingido. Tente novamente a partir das 10:01:00.")
    assert [r.op for r in sim.requests] == ["chave"] * 20  # refused here, not sent
    clock.advance(41 * 60)  # 10:01, the first query of the hour leaves the window: one more is allowed
    distribuicao.consultar_por_chave(principal(), sim.cnpj, sim.pfx, sim.password, KEYS[20], "50")
    assert len(sim.requests) == 21 and sim.rules.violations == [] and sim.answered_656 == []


# ---- the window never earns a 656

@pytest.fixture
def window(sim, env, make_app, monkeypatch, clock):
    """A configured window for the stand-in's company: real `consultar`, workers run inline, one clock."""
    monkeypatch.setattr(distribuicao, "consultar", REAL_CONSULTAR)
    monkeypatch.setattr(settings, "TICK_MS", 10**8)
    monkeypatch.setattr(app_mod.App, "now", lambda self: clock.t)
    monkeypatch.setattr(app_mod.App, "monotonic", lambda self: clock.mono)
    monkeypatch.setattr(consumo.CONSUMO, "clock", lambda: clock.t)
    monkeypatch.setattr(consumo.CONSUMO, "mono", lambda: clock.mono)
    env.a1 = env.a1._replace(cnpj=sim.cnpj)

    def build(ult_nsu="0"):
        cfg = read_json(env.data_dir / "config.json") if (env.data_dir / "config.json").exists() else {
            "cnpj": sim.cnpj, "cert": sim.pfx, "ult_nsu": ult_nsu, "uf": "MS", "autostart": True}
        return make_app(config=cfg, password=sim.password)

    return build


def run(app, env):
    """Runs the query worker the window started, if any, and what it posted; whether one ran."""
    todo = [t for t in env.threads.pending if t[0].__name__ == "worker"]
    env.threads.pending = [t for t in env.threads.pending if t[0].__name__ != "worker"]
    for target, args in todo:
        target(*args)
    app.root.update()
    return bool(todo)


def test_no_query_inside_the_hour_after_the_end_of_the_stream(window, sim, env, clock, monkeypatch):
    for n in (1, 2):
        sim.add_note(numero=n)
    app = window()
    app.toggle_monitoring()
    last = p(sim.max_nsu)
    assert run(app, env) and app.status.get() == f"Concluído: 2 NF-e nova(s) com número. NSU {last}/{last}"
    # a page of documents whose ultNSU reached maxNSU ends the stream as a 137 does: the service's hour
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 1 hora"
    assert read_json(env.data_dir / "config.json")["espera_sefaz"] == {
        sim.cnpj: {"ate": "2026-12-15T10:00:00", "cStat": "137"}}
    clock.advance(600)
    app.schedule_tick()
    assert not run(app, env)  # ten minutes later: nothing is asked
    clock.advance(1200)
    app.start_query(manual=True)  # "ATUALIZAR NOTAS" inside the hour: nothing is sent
    wait_text = ("A SEFAZ informou na última consulta que não há documentos novos e só aceita outra consulta uma "
                 "hora depois. Próxima consulta permitida a partir das 10:00:00.")
    assert not run(app, env)
    assert env.boxes.shown == [("showinfo", "Aguarde para consultar", wait_text)]
    assert app.status.get() == wait_text
    app.schedule_tick()
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 30:00"  # it keeps running
    # a restart inside the hour (a reboot, a logon start) waits for its end too
    app.root.destroy()
    release_tk_garbage()
    monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz(lambda: clock.t))  # a new process
    app = window()
    app.auto_begin()
    assert not run(app, env) and app.next_query_at == datetime.datetime(2026, 12, 15, 10, 0)
    clock.advance(1799)
    app.schedule_tick()
    assert not run(app, env)
    clock.advance(1)
    app.schedule_tick()
    assert run(app, env)  # a 137 now: the next hour
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 1 hora"
    assert sim.rules.violations == [] and sim.answered_656 == []
    assert [r.when.strftime("%H:%M") for r in sim.requests] == ["09:00", "10:00"]


def test_no_query_inside_a_block(window, sim, env, clock):
    sim.add_note(numero=1)
    sim.queue("nsu", Cstat("656", "Rejeicao: Consumo Indevido (Tente apos 1 hora)"))
    app = window()
    app.toggle_monitoring()
    assert run(app, env)
    assert app.status.get() == (
        "Falha na consulta de 15/12/2026 às 09:00: A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde "
        "e tente novamente mais tarde. Próxima consulta permitida a partir das 10:00:00.")
    assert app.auto_status.get() == "Falha: nova tentativa automática em 1 hora"
    clock.advance(300)
    app.start_query(manual=True)
    assert not run(app, env)
    assert env.boxes.shown == [("showinfo", "Aguarde para consultar", (
        "A SEFAZ bloqueou temporariamente as consultas deste CNPJ por consumo indevido. Próxima consulta permitida "
        "a partir das 10:00:00."))]
    clock.advance(3300)
    app.schedule_tick()
    assert run(app, env) and len(rows(app)) == 1
    assert sim.rules.violations == [] and len(sim.answered_656) == 1


def test_progress_is_kept_when_a_later_page_fails(window, sim, env, clock):
    sim.page_size = 2
    keys = [sim.add_note(numero=n, stream=False) for n in range(1, 6)]
    for key in keys:
        sim.add_doc(res_nfe(key), "resNFe_v1.01.xsd")
    sim.queue("nsu", None, None, Reset())  # pages 1 and 2 arrive, the third is lost
    app = window()
    app.toggle_monitoring()
    assert run(app, env)
    stored = p(sim.docs[3][0])  # the last NSU of page 2
    assert app.ult_nsu.get() == read_json(env.data_dir / "config.json")["ult_nsu"] == stored
    assert len(rows(app)) == 4
    assert app.status.get().startswith("Falha na consulta de 15/12/2026 às 09:00: A conexão com a SEFAZ")
    assert app.status.get().endswith(f"O que já tinha chegado foi guardado: 4 NF-e nova(s) com número, NSU {stored}.")
    clock.advance(600)
    app.schedule_tick()
    assert run(app, env) and len(rows(app)) == 5
    assert sim.rules.violations == [] and sim.answered_656 == []


def test_a_656_naming_a_later_nsu_is_followed(window, sim, env, clock):
    sim.page_size = 3
    for n in range(1, 4):
        sim.add_doc(res_nfe(chave_nfe(numero=n)), "resNFe_v1.01.xsd")
    sim.add_note(numero=4)
    assert ask(sim, "0")[:2] == ("138", p(3))  # delivered up to NSU 3, but this copy of the data never stored it
    app = window()
    app.toggle_monitoring()
    assert run(app, env)
    assert app.ult_nsu.get() == read_json(env.data_dir / "config.json")["ult_nsu"] == p(3)
    assert app.status.get() == (
        "Falha na consulta de 15/12/2026 às 09:00: A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde "
        f"e tente novamente mais tarde. A SEFAZ indicou o NSU {p(3)} para continuar: ele foi guardado e a próxima "
        "consulta seguirá dele. 3 NSU(s) ainda a recuperar, um a um, nas próximas consultas. Próxima consulta "
        "permitida a partir das 10:00:00.")
    assert read_json(env.data_dir / "config.json")["nsu_a_recuperar"] == {sim.cnpj: [p(1), p(2), p(3)]}
    clock.advance(3600)
    app.schedule_tick()
    # the notes the 656 passed over are fetched one NSU at a time, then the stream goes on
    assert run(app, env) and sorted(v[4] for v, _ in rows(app)) == ["1", "2", "3", "4"]
    assert "3 NF-e recuperada(s)" in app.status.get()
    assert [r.op for r in sim.requests].count("consnsu") == 3  # none beyond the ones the recovery needed
    assert "nsu_a_recuperar" not in read_json(env.data_dir / "config.json")
    assert [v.rule for v in sim.rules.violations] == ["nsu_anterior"]  # that one, and no other


def test_a_history_started_again_from_nsu_0_waits_for_the_service_s_hour(window, sim, env, clock):
    keys = [sim.add_note(numero=n) for n in (1, 2)]
    app = window()
    app.toggle_monitoring()
    assert run(app, env) and len(rows(app)) == 2
    env.boxes.answer_yes = True
    app.reset_nsu()
    clock.advance(1200)  # the query from 0 waits for the hour since the last answer (which ended the stream)
    app.schedule_tick()
    assert not run(app, env) and app.next_query_at == datetime.datetime(2026, 12, 15, 10, 0)
    clock.advance(2401)
    app.schedule_tick()
    assert run(app, env) and sorted(v[9] for v, _ in rows(app)) == sorted(keys)
    assert sim.rules.violations == [] and sim.answered_656 == []  # asked from 0 only when the service allows it
    assert app.ult_nsu.get() == p(sim.max_nsu)


def test_the_acknowledgments_block_is_per_cnpj_on_the_monotonic_clock():
    clock = Clock()
    rules = consumo.ConsumoSefaz(lambda: clock.t, lambda: clock.mono)
    a, b = "12345678000195", "12345678000276"
    end = rules.bloquear_ciencia(a)
    assert rules.ciencia_bloqueada(a) == end == clock.t + datetime.timedelta(hours=1)
    assert rules.ciencia_bloqueada(b) is None  # another CNPJ is not blocked
    clock.set_wall(3700)  # the computer's clock moved more than an hour ahead: the block goes on
    assert rules.ciencia_bloqueada(a) is not None
    clock.set_wall(-2 * 3700)  # and set back: it never lasts longer than its hour
    clock.advance(3599)
    assert rules.ciencia_bloqueada(a) is not None
    clock.advance(1)
    assert rules.ciencia_bloqueada(a) is None and rules.exportar_ciencia() == ""
    # kept in config.json as the time it ends; read back by a new process for every company, as before
    rules.bloquear_ciencia(a)
    kept = rules.exportar_ciencia()
    again = consumo.ConsumoSefaz(lambda: clock.t, lambda: clock.mono)
    again.carregar_ciencia(kept)
    assert again.ciencia_bloqueada(a) is not None and again.ciencia_bloqueada(b) is not None
    clock.advance(3600)
    assert again.ciencia_bloqueada(a) is None


# ---- the commands: the end of the stream, a run killed before its wait was stored, a page that could not be stored

@pytest.fixture
def command(sim, keyring_file, clock, monkeypatch):
    """`--consultar` against the stand-in in rules mode on the test's clock; `new_process()` forgets what the
    last run kept in memory (its waits), as a new start of the program does."""
    import io

    from corvidel import comandos

    def new_process():
        monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz(lambda: clock.t, lambda: clock.mono))

    assert comandos.run(["--adicionar-empresa", "--cnpj", sim.cnpj, "--certificado", sim.pfx, "--uf", "MS"],
                        stdin=io.StringIO(sim.password + "\n")) == 0

    def consultar():
        new_process()
        return comandos.run(["--consultar"])

    return consultar


def nsu_asked(sim) -> list[str]:
    return [r.body.split(b"<ultNSU>")[1][:15].decode() for r in sim.requests if r.op == "nsu"]


@pytest.mark.parametrize("docs", [0, 2])  # a 137, or a page of documents that reaches maxNSU
def test_two_runs_ten_minutes_apart_ask_once(command, sim, clock, capsys, docs):
    for n in range(docs):
        sim.add_note(numero=n + 1)
    assert command() == 0
    clock.advance(600)
    assert command() == 0
    assert "aguardando a SEFAZ; próxima consulta permitida a partir de 15/12/2026 às 10:00:00" in capsys.readouterr().out
    assert len(nsu_asked(sim)) == 1
    clock.advance(3000)
    assert command() == 0 and len(nsu_asked(sim)) == 2
    assert sim.rules.violations == [] and sim.answered_656 == []


@pytest.mark.parametrize("docs", [0, 2])
def test_a_run_killed_before_storing_the_end_of_the_stream_waits_at_the_next_start(command, sim, clock, monkeypatch,
                                                                                 docs):
    from corvidel import store

    for n in range(docs):
        sim.add_note(numero=n + 1)
    real = store.save_config

    def killed(cfg, *a, **kw):  # the power goes right after the answer was read
        raise SystemExit("morto")

    monkeypatch.setattr(store, "save_config", killed)
    with pytest.raises(SystemExit):
        command()
    monkeypatch.setattr(store, "save_config", real)
    assert "espera_sefaz" not in read_json(settings.CONFIG_FILE)  # the answer's wait never reached config.json
    clock.advance(300)
    assert command() == 0  # the next start: the mark left before the query holds it to the hour
    assert len(nsu_asked(sim)) == 1
    clock.advance(3300)
    assert command() == 0 and len(nsu_asked(sim)) == 2
    assert sim.rules.violations == [] and sim.answered_656 == []


def test_a_delivered_page_that_cannot_be_stored_waits_the_hour_then_is_fetched_one_by_one(command, sim, clock,
                                                                                         monkeypatch, capsys):
    from corvidel import xml_folder

    sim.page_size = 2
    keys = [chave_nfe(numero=n) for n in range(1, 6)]
    for key in keys:
        sim.add_doc(res_nfe(key), "resNFe_v1.01.xsd")
    real = xml_folder.write_document
    written, full = [], [True]

    def disk_full(loja, path, data, root=None):
        if full and len(written) == 2:  # the first page's two documents went in; then the disk is full
            raise OSError(28, "No space left on device")
        written.append(path)
        return real(loja, path, data, root)

    monkeypatch.setattr(distribuicao, "write_document", disk_full)
    assert command() == 1
    out = capsys.readouterr().err
    assert "não puderam ser gravados na pasta de dados (No space left on device)" in out
    assert len(principal().load_historico()) == 2
    full.clear()  # space was freed
    clock.advance(600)  # the next cycle: asking by NSU from where it stands would earn a 656
    assert command() == 0 and "aguardando a SEFAZ" in capsys.readouterr().out
    assert len(sim.requests) == 2
    clock.advance(3000)
    assert command() == 0
    assert sorted(principal().load_historico()) == sorted(keys)
    assert [r.op for r in sim.requests if r.op != "evento"] == ["nsu", "nsu", "consnsu", "consnsu", "nsu"]  # and Ciências
    assert nsu_asked(sim) == [p(0), p(2), p(4)]  # the stream goes on from the end of the page not stored
    assert sim.rules.violations == [] and sim.answered_656 == []


def test_the_window_holds_a_page_it_could_not_store_for_the_hour(window, sim, env, clock, monkeypatch):
    from corvidel import xml_folder

    sim.page_size = 2
    keys = [chave_nfe(numero=n) for n in range(1, 6)]
    for key in keys:
        sim.add_doc(res_nfe(key), "resNFe_v1.01.xsd")
    real, written, full = xml_folder.write_document, [], [True]

    def disk_full(loja, path, data, root=None):
        if full and len(written) == 2:
            raise OSError(28, "No space left on device")
        written.append(path)
        return real(loja, path, data, root)

    monkeypatch.setattr(distribuicao, "write_document", disk_full)
    app = window()
    app.toggle_monitoring()
    assert run(app, env) and len(rows(app)) == 2
    status = app.status.get()
    assert "Os documentos que a SEFAZ entregou não puderam ser gravados" in status
    assert f"O monitor seguirá do NSU {p(4)}; os documentos desse lote que não foram gravados" in status
    assert app.next_query_at == datetime.datetime(2026, 12, 15, 10, 0)
    assert app.auto_status.get() == "Falha: nova tentativa automática em 1 hora"
    full.clear()
    clock.advance(600)
    app.schedule_tick()
    assert not run(app, env)
    clock.advance(3000)
    app.schedule_tick()
    assert run(app, env) and sorted(v[9] for v, _ in rows(app)) == sorted(keys)
    assert [r.op for r in sim.requests if r.op != "evento"] == ["nsu", "nsu", "consnsu", "consnsu", "nsu"]  # and Ciências
    assert sim.rules.violations == [] and sim.answered_656 == []
