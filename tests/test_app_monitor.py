"""The monitoring cycle: validation, the state machine, countdown, merging results, failures, autostart."""

import datetime
import os

import pytest
from conftest import principal

from app_fixtures import full_config, history, read_json, record, rows, run_until
from corvidel import arquivos_empresa, constants, consumo, helpers, settings, store

PASSWORD = "senha A1"


@pytest.fixture
def ready(make_app, env, monkeypatch):
    """A window with a complete configuration and its saved password; ticks never fire by themselves."""
    monkeypatch.setattr(settings, "TICK_MS", 10**8)

    def build(**kw):
        kw.setdefault("config", full_config(env))
        kw.setdefault("password", PASSWORD)
        return make_app(**kw)

    return build


def state(app) -> str:
    return {
        (False, False): "Stopped",
        (False, True): "Stopped, querying",
        (True, False): "Waiting",
        (True, True): "Querying",
    }[(app.monitoring, app.query_running)]


def workers(env) -> list[bool]:
    """The manual flag of every query worker started and not yet run."""
    return [args[5] for target, args in env.threads.pending if target.__name__ == "worker"]


def enter(app, env, name):
    """Brings a fresh window into a state of the monitoring table."""
    if name == "Stopped, querying":
        app.start_query(manual=True)
    elif name in ("Waiting", "Querying", "Querying (manual)"):
        app.toggle_monitoring()
        if name != "Querying":
            env.sefaz.answers.append(([], "000000000000005", "000000000000009", "138"))  # more to come
            env.threads.run_workers(app.root)
        if name == "Querying (manual)":
            app.start_query(manual=True)
    env.boxes.shown.clear()
    assert state(app) == name.replace(" (manual)", "")


def invalidate(env):
    os.remove(env.cert)


ACTIONS = {
    "start": lambda app, env: app.toggle_monitoring(),
    "auto_begin": lambda app, env: app.auto_begin(),
    "refresh": lambda app, env: app.start_query(manual=True),
    "tick": lambda app, env: app.schedule_tick(),
    "tick due": lambda app, env: (env.clock.advance(601), app.schedule_tick()),
    "succeeded": lambda app, env: (
        env.sefaz.answers.append(([], "000000000000009", "000000000000009", "138")),
        env.threads.run_workers(app.root),
    ),
    "failed": lambda app, env: (env.sefaz.answers.append(RuntimeError("timeout")), env.threads.run_workers(app.root)),
}
INVALID_BOX = ("showerror", "Dados inválidos", "Selecione o certificado A1 (.pfx ou .p12).")
BUSY_BOX = ("showinfo", "Consulta em andamento", "Aguarde a consulta atual terminar.")
DONE_BOX = (
    "showinfo",
    "Consulta concluída",
    "Foram adicionadas 0 NF-e nova(s) com número.\nÚltimo NSU: 000000000000009",
)


@pytest.mark.parametrize(
    "start, event, valid, end, box, queries",
    [
        ("Stopped", "start", False, "Stopped", INVALID_BOX, []),
        ("Stopped", "auto_begin", False, "Stopped", INVALID_BOX, []),
        ("Stopped", "start", True, "Querying", None, [False]),
        ("Stopped", "auto_begin", True, "Querying", None, [False]),
        ("Stopped, querying", "start", True, "Querying", None, [True]),
        ("Stopped, querying", "start", False, "Stopped, querying", INVALID_BOX, [True]),
        ("Waiting", "start", True, "Stopped", None, []),
        ("Querying", "start", True, "Stopped, querying", None, [False]),
        ("Stopped", "refresh", True, "Stopped, querying", None, [True]),
        ("Stopped", "refresh", False, "Stopped", INVALID_BOX, []),
        ("Waiting", "refresh", True, "Querying", None, [True]),
        ("Waiting", "refresh", False, "Stopped", INVALID_BOX, []),
        ("Stopped, querying", "refresh", True, "Stopped, querying", BUSY_BOX, [True]),
        ("Querying", "refresh", True, "Querying", BUSY_BOX, [False]),
        ("Waiting", "tick", True, "Waiting", None, []),
        ("Waiting", "tick due", True, "Querying", None, [False]),
        ("Waiting", "tick due", False, "Waiting", None, []),  # a certificate away: tried again next cycle
        ("Querying", "tick due", True, "Querying", None, [False]),
        ("Querying (manual)", "tick", True, "Querying", None, [True]),
        ("Querying", "succeeded", True, "Waiting", None, []),
        ("Querying (manual)", "succeeded", True, "Waiting", DONE_BOX, []),
        ("Querying", "failed", True, "Waiting", None, []),
        ("Querying (manual)", "failed", True, "Waiting", ("showerror", "Erro", "timeout"), []),
        ("Stopped, querying", "succeeded", True, "Stopped", DONE_BOX, []),
        ("Stopped, querying", "failed", True, "Stopped", ("showerror", "Erro", "timeout"), []),
    ],
)
def test_monitoring_state_machine(ready, env, start, event, valid, end, box, queries):
    app = ready()
    enter(app, env, start)
    if not valid:
        invalidate(env)
    ACTIONS[event](app, env)
    assert state(app) == end
    assert env.boxes.shown == ([box] if box else [])
    assert workers(env) == queries
    ever = start in ("Waiting", "Querying", "Querying (manual)")
    expected_btn = (
        "PARAR MONITORAMENTO" if app.monitoring else ("SALVAR E INICIAR" if ever else "INICIAR MONITORAMENTO")
    )
    assert app.btn.cget("text") == expected_btn
    if app.monitoring and not app.query_running:
        assert app.next_query_at > env.clock.t and app.timer_job is not None
    if not app.monitoring:
        assert app.next_query_at is None and app.timer_job is None
        assert app.auto_status.get() in ("Monitoramento automático: parado",)


def test_start_writes_config_and_password_and_queries_at_once(ready, env):
    app = ready(config={"uf": "SP"}, password=None)
    app.cnpj.set("12.345.678/0001-95")
    app.cert.set(f"  {env.cert}  ")
    app.password.set(PASSWORD)
    app.objeto("12345678000195").ult_nsu = "000000000000010"  # as if stored by an earlier run
    app.toggle_monitoring()
    assert list(read_json(env.data_dir / "config.json").items()) == [
        ("cnpj", "12345678000195"),
        ("cert", env.cert),
        ("ult_nsu", "000000000000010"),
        ("uf", "SP"),
        ("autostart", True),
        ("empresa_da_pasta_principal", "12345678000195"),  # its files stay in the data folder itself
        ("empresas", [{"cnpj": "12345678000195", "nome": "EMPRESA TESTE LTDA", "cert": env.cert, "uf": "SP",
                       "ciencia_automatica": True}]),  # a company added now: its full NF-e reach the office
    ]
    assert env.keyring.get_password(settings.KEYRING_SERVICE, "12345678000195") == PASSWORD
    assert app.btn.cget("text") == "PARAR MONITORAMENTO"
    assert app.status.get() == "Consultando a SEFAZ..."
    assert app.auto_status.get() == "Monitoramento automático: consultando agora..."
    env.threads.run_workers(app.root)
    assert env.sefaz.calls == [("12345678000195", env.cert, PASSWORD, "000000000000010", constants.UF_CODES["SP"])]


def test_unticked_save_password_keeps_stored_entry(ready, env):
    app = ready()
    app.save_password.set(False)
    app.password.set("digitada agora")
    app.toggle_monitoring()
    assert app.monitoring
    assert env.keyring.get_password(settings.KEYRING_SERVICE, "12345678000195") == PASSWORD


def test_credential_store_write_failure_leaves_monitoring_off(ready, env, monkeypatch):
    app = ready(config={}, password=None)
    app.cnpj.set("12345678000195")
    app.cert.set(env.cert)
    app.password.set(PASSWORD)

    def broken(service, account, secret):
        raise RuntimeError("cofre bloqueado")

    monkeypatch.setattr(env.keyring, "set_password", broken)
    app.toggle_monitoring()
    assert state(app) == "Stopped" and workers(env) == []
    kind, title, message = env.boxes.last()
    assert (kind, title) == ("showerror", "Erro") and "cofre bloqueado" in message
    assert read_json(env.data_dir / "config.json") == {}


@pytest.mark.parametrize(
    "cnpj, cert, password, result",
    [
        ("12.345.678/0001-95", "ok", "x", ("12345678000195", "ok", "MS")),
        ("1234567800019", "ok", "x", "Informe um CNPJ com 14 caracteres: 12 letras ou dígitos e 2 dígitos verificadores."),
        ("123456780001950", "ok", "x", "Informe um CNPJ com 14 caracteres: 12 letras ou dígitos e 2 dígitos verificadores."),
        ("12345678000195", "", "x", "Selecione o certificado A1 (.pfx ou .p12)."),
        ("12345678000195", "folder", "x", "Selecione o certificado A1 (.pfx ou .p12)."),
        ("12345678000195", "missing", "x", "Selecione o certificado A1 (.pfx ou .p12)."),
        ("12345678000195", "ok", "", "Informe a senha do certificado."),
        ("12345678000195", "ok", "   ", ("12345678000195", "ok", "MS")),
        ("", "", "", "Informe um CNPJ com 14 caracteres: 12 letras ou dígitos e 2 dígitos verificadores."),
    ],
)
def test_validate(ready, env, cnpj, cert, password, result):
    app = ready(config={}, password=None)
    paths = {"ok": env.cert, "folder": str(env.data_dir), "missing": env.cert + ".old", "": ""}
    app.cnpj.set(cnpj)
    app.cert.set(f" {paths[cert]} ")
    app.password.set(password)
    if isinstance(result, tuple):
        assert app.validate() == (result[0], paths[result[1]], result[2])
    else:
        with pytest.raises(ValueError) as err:
            app.validate()
        assert str(err.value) == result


@pytest.mark.parametrize(
    "cstat, max_nsu, after, countdown",
    [
        ("137", "000000000000007", "1 hora", "59:59"),
        ("138", "000000000000009", "10 minutos", "09:59"),  # more documents to come
        ("138", "000000000000007", "1 hora", "59:59"),  # a page of documents that reached maxNSU ends the stream
    ],
)
def test_countdown_after_query(ready, env, cstat, max_nsu, after, countdown):
    app = ready()
    app.toggle_monitoring()
    env.sefaz.answers.append(([], "000000000000007", max_nsu, cstat))
    env.threads.run_workers(app.root)
    assert app.auto_status.get() == f"Monitoramento automático: próxima verificação em {after}"
    env.clock.advance(0.4)
    app.schedule_tick()
    assert app.auto_status.get() == f"Monitoramento automático: próxima verificação em {countdown}"
    env.clock.advance(3600 if after == "1 hora" else 600)
    app.schedule_tick()
    assert app.query_running and workers(env) == [False]


def test_tick_rearms_every_second(ready, env, monkeypatch):
    app = ready()
    monkeypatch.setattr(settings, "TICK_MS", 1000)
    armed = []
    real_after = app.root.after
    monkeypatch.setattr(
        app.root, "after", lambda ms, func=None, *a: armed.append((ms, func)) or real_after(10**8, func, *a)
    )
    app.toggle_monitoring()
    assert armed == [(1000, app.schedule_tick)]
    app.stop_monitoring()
    app.schedule_tick()
    assert len(armed) == 1


def test_finish_merges_rows_history_and_config(ready, env):
    old = record(5, 50)
    app = ready(historico=history(old))
    app.tray_icon.notified.clear()
    app.start_query(manual=True)
    app.cnpj.set("99999999000199")  # the panel changes while the query runs
    back = [record(10, 100), record(11, 110), dict(old, fornecedor="NOVO NOME"), record(12, 120), record(12, 120)]
    back[-1]["arquivo"] = None
    env.sefaz.answers.append((back, "000000000000013", "000000000000020", "138"))
    env.threads.run_workers(app.root)
    assert [v[4] for v, _ in rows(app)] == ["120", "110", "100", "50"]
    assert rows(app)[3][0][2] == "NOVO NOME"  # a listed note shows its new record...
    hist = read_json(env.data_dir / "historico_notas.json")
    assert hist[helpers.digits(old["chave"])]["fornecedor"] == "NOVO NOME"  # ...and its record is replaced
    assert hist[helpers.digits(back[3]["chave"])]["arquivo"] == ""
    assert len(hist) == 4
    assert read_json(env.data_dir / "config.json") == {
        "cnpj": "12345678000195",
        "cert": env.cert,
        "ult_nsu": "000000000000013",
        "uf": "MS",
        "autostart": True,  # the CNPJ typed meanwhile, never queried, has no NSU stored
        "empresa_da_pasta_principal": "12345678000195",
        "empresas": [{"cnpj": "12345678000195", "nome": "", "cert": env.cert, "uf": "MS",
                      "ciencia_automatica": False}],  # configured before, without the box: off, as it was
    }
    assert app.ult_nsu.get() == "0"  # the panel's company has its own NSU; the query's went to config.json
    assert app.status.get() == "Concluído: 3 NF-e nova(s) com número. NSU 000000000000013/000000000000020"
    assert app.tray_icon.notified == [("CORVIDEL", "3 nova(s) NF-e encontrada(s). Abra o Monitor para conferir.")]
    assert env.boxes.shown == [
        ("showinfo", "Consulta concluída", "Foram adicionadas 3 NF-e nova(s) com número.\nÚltimo NSU: 000000000000013")
    ]
    assert (app.total_text.get(), app.filtered_text.get()) == ("4", "4")
    app.clear_filters()
    assert rows(app)[3][0][2] == "NOVO NOME"


def test_finish_with_filter_active_rebuilds(ready, env):
    app = ready(historico=history(record(5, 50, fornecedor="Padaria")))
    app.filter_supplier.set("padaria")
    app.apply_filters()
    app.toggle_monitoring()
    hidden_known = record(6, 60, fornecedor="Mercado")
    app.historico[helpers.digits(hidden_known["chave"])] = hidden_known
    back = [record(7, 70, fornecedor="Padaria Nova"), record(8, 80, fornecedor="Oficina"), hidden_known]
    env.sefaz.answers.append((back, "000000000000008", "000000000000008", "138"))
    env.threads.run_workers(app.root)
    assert [v[4] for v, _ in rows(app)] == ["70", "50"]
    assert (app.total_text.get(), app.filtered_text.get()) == ("4", "2")
    assert app.status.get().startswith("Concluído: 3 NF-e")  # a hidden known note counts as added
    assert env.boxes.shown == []


def test_finish_without_notes_writes_only_the_nsu(ready, env):
    app = ready()
    app.start_query(manual=False)
    env.sefaz.answers.append(([], "000000000000000", "000000000000000", "137"))
    env.threads.run_workers(app.root)
    assert not (env.data_dir / "historico_notas.json").exists()  # nothing new: the history is not rewritten
    assert read_json(env.data_dir / "config.json")["ult_nsu"] == "000000000000000"
    assert app.status.get() == "Concluído: 0 NF-e nova(s) com número. NSU 000000000000000/000000000000000"
    assert app.tray_icon.notified == []
    assert env.boxes.shown == [] and state(app) == "Stopped"


@pytest.mark.parametrize("failing", ["save_historico", "save_config"])
def test_finish_write_failure_does_not_block_later_queries(ready, env, monkeypatch, failing):
    app = ready()
    app.toggle_monitoring()
    owner = arquivos_empresa.ArquivosEmpresa if failing == "save_historico" else store  # the company's store, or config.json
    real = getattr(owner, failing)

    def broken(*data_and_ticket):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(owner, failing, broken)
    env.sefaz.answers.append(([record(10, 100)], "000000000000010", "000000000000020", "138"))  # more to come
    env.threads.run_workers(app.root)
    assert state(app) == "Waiting"
    assert env.boxes.shown == []  # an automatic cycle is never stopped by a box
    assert app.status.get().startswith("Não foi possível gravar os dados do monitor:")
    assert "Permission denied" in app.status.get() and len(app.tray_icon.notified) == 2  # new notes, then this
    # the documents are in the xml folder: the NSU the service gave moves on, so the next query never asks an
    # NSU the service already gave (a 656)
    assert app.ult_nsu.get() == "000000000000010"
    env.clock.advance(601)
    app.schedule_tick()
    assert workers(env) == [False]
    env.threads.run_workers(app.root)
    assert env.sefaz.calls[-1][3] == "000000000000010"
    assert len(app.tray_icon.notified) == 2  # told once, not at every cycle
    monkeypatch.setattr(owner, failing, real)
    env.clock.advance(3601)  # that answer was a 137: the service's hour
    app.schedule_tick()
    env.threads.run_workers(app.root)
    assert app.status.get().endswith("Os dados do monitor voltaram a ser gravados normalmente.")
    assert read_json(env.data_dir / "config.json")["ult_nsu"] == "000000000000010"
    assert helpers.digits(record(10, 100)["chave"]) in read_json(env.data_dir / "historico_notas.json")


BLOCK = "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde e tente novamente mais tarde."


@pytest.mark.parametrize(
    "error, wait",
    [
        (helpers.FiscalError(BLOCK, cstat="656"), 3600),
        (helpers.FiscalError(BLOCK, cstat="656", ult_nsu="000000000000003"), 3600),  # not beyond the stored NSU
        # only the answer's code tells a block: texts that merely hold the digits or the words do not
        (helpers.FiscalError("SEFAZ retornou 215: Falha no schema 656", cstat="215"), 600),
        (RuntimeError("A SEFAZ (x) não respondeu dentro do prazo de 16560 segundos."), 600),
        (RuntimeError("HTTPSConnectionPool: porta 6561 recusou"), 600),
        (helpers.FiscalError("SEFAZ retornou 999: Rejeição: Consumo Indevido", cstat="999"), 600),
        (RuntimeError("Read timed out."), 600),
    ],
)
def test_failure_waits_longer_only_after_a_656(ready, env, error, wait):
    app = ready()
    app.toggle_monitoring()
    env.sefaz.answers.append(error)
    env.threads.run_workers(app.root)
    until = " Próxima consulta permitida a partir das 10:00:00." if wait == 3600 else ""
    assert app.status.get() == f"Falha na consulta de 15/12/2026 às 09:00: {error}{until}"
    text = "1 hora" if wait == 3600 else "10 minutos"
    assert app.auto_status.get() == f"Falha: nova tentativa automática em {text}"
    assert (app.next_query_at - env.clock.t).total_seconds() == wait
    assert env.boxes.shown == []
    cfg = read_json(env.data_dir / "config.json")
    assert cfg["ult_nsu"] == "0"
    assert cfg.get("espera_sefaz") == ({"12345678000195": {"ate": "2026-12-15T10:00:00", "cStat": "656"}}
                                       if wait == 3600 else None)


def test_a_very_long_failure_text_is_cut_on_the_status_line_and_kept_whole_in_the_log(ready, env):
    app = ready()
    app.toggle_monitoring()
    motivo = "Rejeição: " + "NSU 000000000000001 " * 400  # thousands of characters from the service
    env.sefaz.answers.append(helpers.FiscalError(f"SEFAZ retornou 999: {motivo}", cstat="999"))
    env.threads.run_workers(app.root)
    shown = app.status.get()
    assert len(shown) <= 500 and shown.endswith("…")
    assert shown.startswith("Falha na consulta de 15/12/2026 às 09:00: SEFAZ retornou 999: Rejeição: NSU")
    assert motivo.strip() in (env.data_dir / "logs" / settings.LOG_FILE_NAME).read_text(encoding="utf-8")


def test_stop_during_query_lets_it_finish_without_next_due(ready, env):
    app = ready()
    app.toggle_monitoring()
    app.toggle_monitoring()
    env.sefaz.answers.append(([record(3, 30)], "000000000000003", "000000000000003", "138"))
    env.threads.run_workers(app.root)
    assert state(app) == "Stopped" and app.next_query_at is None
    assert len(rows(app)) == 1 and read_json(env.data_dir / "config.json")["ult_nsu"] == "000000000000003"
    assert app.auto_status.get() == "Monitoramento automático: parado"


def test_unknown_uf_fails_the_query(ready, env):
    app = ready(config=full_config(env, uf="XX"))
    app.start_query(manual=True)
    env.threads.run_workers(app.root)
    assert env.boxes.shown == [("showerror", "Erro", "UF não reconhecida: XX")]
    assert env.sefaz.calls == [] and state(app) == "Stopped"


def test_progress_reaches_status_line(ready, env):
    app = ready()
    seen = []
    app.status.trace_add("write", lambda *a: seen.append(app.status.get()))
    app.start_query(manual=False)
    env.threads.run_workers(app.root)
    assert seen[:2] == ["Consultando a SEFAZ...", "Consultando lote 1 a partir do NSU 000000000000000..."]


@pytest.mark.parametrize(
    "over, stored, expected, asked",
    [
        ({}, PASSWORD, True, True),
        ({"autostart": False}, PASSWORD, False, False),
        ({"autostart": "true"}, PASSWORD, False, False),
        ({"cnpj": "1234567800019"}, PASSWORD, False, False),
        ({"cert": "/nao/existe.pfx"}, PASSWORD, False, False),
        ({}, "", False, True),
        ({}, None, False, True),
        ({}, RuntimeError("cofre indisponível"), False, True),
    ],
)
def test_autostart_test(ready, env, monkeypatch, over, stored, expected, asked):
    app = ready(config=full_config(env), password=None)
    cfg = full_config(env, **over)
    if "autostart" in over and over["autostart"] is None:
        del cfg["autostart"]
    from app_fixtures import write_json

    write_json(env.data_dir / "config.json", cfg)
    calls = []

    def get_password(service, account):
        calls.append((service, account))
        if isinstance(stored, Exception):
            raise stored
        return stored

    monkeypatch.setattr(env.keyring, "get_password", get_password)
    assert app.can_autostart() is expected
    assert calls == ([(settings.KEYRING_SERVICE, "12345678000195")] if asked else [])


def test_manual_query_enables_next_background_autostart(ready, env):
    app = ready(config={"cnpj": "12345678000195", "cert": env.cert}, password=PASSWORD)
    assert not app.can_autostart()
    app.start_query(manual=True)
    env.threads.run_workers(app.root)
    assert read_json(env.data_dir / "config.json")["autostart"] is True
    assert app.can_autostart()


def test_auto_begin_does_nothing_while_monitoring(ready, env):
    app = ready()
    app.auto_begin()
    app.auto_begin()
    assert app.monitoring and workers(env) == [False]


OK = ([], "000000000000009", "000000000000019", "138")  # more to come: the next query ten minutes later


@pytest.mark.parametrize(
    "steps",
    [
        # (answer of the query, manual, notification expected): once per distinct failure until a success
        [("A", False, True), ("A", False, False), ("B", False, True), ("A", False, False), (OK, False, False),
         ("A", False, True), ("B", False, True)],
        # a manual query's failure has its box and no notification, and does not use up the automatic one
        [("A", True, False), ("A", False, True), ("A", True, False)],
    ],
    ids=["automatic", "manual"],
)
def test_failures_reach_the_tray_once_each_until_a_success(ready, env, steps):
    app = ready()
    app.tray_icon.notified.clear()
    app.toggle_monitoring()
    env.sefaz.answers.append(OK)
    env.threads.run_workers(app.root)
    expected = []
    for answer, manual, notified in steps:
        env.clock.advance(600)
        if manual:
            app.start_query(manual=True)
        else:
            app.schedule_tick()
        env.sefaz.answers.append(answer if answer == OK else RuntimeError(f"falha {answer}"))
        env.boxes.shown.clear()
        env.threads.run_workers(app.root)
        now = env.clock.t.strftime("%H:%M")
        if answer != OK:
            assert app.status.get() == f"Falha na consulta de 15/12/2026 às {now}: falha {answer}"
            assert env.boxes.shown == ([("showerror", "Erro", f"falha {answer}")] if manual else [])
        if notified:
            expected.append(("CORVIDEL", f"Falha na consulta automática às {now}: falha {answer}"))
        assert app.tray_icon.notified == expected


def test_every_wait_the_service_imposed_survives_a_restart(ready, env, monkeypatch):
    app = ready()
    cnpj = helpers.digits(full_config(env)["cnpj"])
    for _ in range(settings.CONSULTAS_CHAVE_POR_HORA):  # the hour's queries by key, spent on DANFE views
        consumo.CONSUMO.reservar_chave(cnpj)
    app.ciencia_fail(app.obj_atual, "SEFAZ retornou 656", "656")  # the automatic acknowledgment earned a block
    app._save_esperas()
    monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz(lambda: env.clock.t))  # a new process
    ready(config=None, password=None)  # the config.json the first one left
    assert consumo.CONSUMO.chave_disponiveis(cnpj) == 0
    with pytest.raises(helpers.FiscalError, match="limite foi atingido"):
        consumo.CONSUMO.reservar_chave(cnpj)  # the sixth view after a restart is refused, not sent
    assert consumo.CONSUMO.ciencia_bloqueada(cnpj) == env.clock.t + datetime.timedelta(hours=1)
    env.clock.advance(3601)
    assert consumo.CONSUMO.chave_disponiveis(cnpj) == settings.CONSULTAS_CHAVE_POR_HORA


def test_a_certificate_away_for_one_cycle_is_a_failure_like_a_timeout(ready, env):
    app = ready()
    app.toggle_monitoring()
    env.threads.run_workers(app.root)
    cert = full_config(env)["cert"]
    os.rename(cert, cert + ".fora")  # a network drive away at the next automatic cycle
    env.clock.advance(3601)
    app.schedule_tick()
    assert app.monitoring and workers(env) == [] and env.boxes.shown == []
    assert "O arquivo do certificado A1 não está acessível agora" in app.status.get()
    assert len(app.tray_icon.notified) == 1
    os.rename(cert + ".fora", cert)
    env.clock.advance(601)
    app.schedule_tick()
    assert workers(env) == [False]  # back: monitoring goes on by itself


def test_a_clock_set_back_never_silences_the_monitor_for_long(ready, env):
    app = ready()
    app.toggle_monitoring()
    env.threads.run_workers(app.root)  # a 137: the next query in an hour
    env.clock.set_wall(-86400)  # the clock was a day ahead and is set right
    app.schedule_tick()
    assert app.next_query_at - env.clock.t <= datetime.timedelta(hours=1)
    env.clock.advance(3601)
    app.schedule_tick()
    assert workers(env) == [False]


@pytest.mark.parametrize("shift", [-86400, -3600, 86400])
def test_the_next_cycle_comes_at_its_interval_whatever_the_clock_is_set_to(ready, env, shift):
    """The countdown runs on the monotonic clock: a clock set back (a day, an hour) or ahead meanwhile neither
    delays the next automatic query nor brings it early."""
    app = ready()
    app.toggle_monitoring()
    env.sefaz.answers.append(([], "000000000000005", "000000000000009", "138"))  # more to come: ten minutes
    env.threads.run_workers(app.root)
    env.clock.advance(60)
    env.clock.set_wall(shift)
    env.clock.advance(settings.AUTO_INTERVAL_SECONDS - 61)
    app.schedule_tick()
    assert workers(env) == [] and app.auto_status.get().endswith("próxima verificação em 00:01")
    env.clock.advance(1)
    app.schedule_tick()
    assert workers(env) == [False]
    env.threads.run_workers(app.root)
    assert [c[3] for c in env.sefaz.calls] == ["0", "000000000000005"]


def test_failures_that_differ_only_in_times_and_file_names_notify_once(ready, env):
    app = ready()
    app.toggle_monitoring()
    for n in range(3):
        env.sefaz.answers.append(RuntimeError(f'Não foi possível gravar "logs/envio_2026121{n}_0900{n}.xml" às 09:0{n}'))
        env.threads.run_workers(app.root)
        env.clock.advance(601)
        app.schedule_tick()
    assert len(app.tray_icon.notified) == 1


def test_background_tasks_run_on_threads_kept_for_the_next_one():
    """A thread that posted into Tcl leaves memory behind when it ends: tasks one after another share a thread, a
    task that fails does not end it, tasks at once get threads of their own, and an idle thread holds nothing."""
    import gc
    import threading
    import weakref

    from corvidel.window.common import WorkerThreads

    pool, ran = WorkerThreads(), []

    def task(tag, done, block=None):
        if block is not None:
            block.wait(10)
        ran.append((tag, threading.get_ident()))
        done.set()
        if tag == "fails":
            raise RuntimeError("a task's own fault")

    def settled():  # the thread back among the idle ones
        for _ in range(500):
            if pool._idle == len({ident for _, ident in ran}):
                return
            threading.Event().wait(0.01)

    for tag in ["a", "fails", "b", "c"]:
        done = threading.Event()
        pool.submit(task, tag, done)
        assert done.wait(10)
        settled()
    assert len({ident for _, ident in ran}) == 1 and [t for t, _ in ran] == ["a", "fails", "b", "c"]
    gate, first, second = threading.Event(), threading.Event(), threading.Event()
    pool.submit(task, "held", first, gate)
    pool.submit(task, "beside", second)
    assert second.wait(10) and not first.is_set()
    gate.set()
    assert first.wait(10)
    assert len({ident for _, ident in ran}) == 2
    settled()

    class Window:
        pass

    window, done = Window(), threading.Event()
    gone = weakref.ref(window)
    pool.submit(lambda w, d: d.set(), window, done)
    assert done.wait(10)
    del window
    for _ in range(50):  # the thread lets go of its task right after running it
        gc.collect()
        if gone() is None:
            break
        threading.Event().wait(0.02)
    assert gone() is None


def test_the_history_is_written_off_the_event_loop_and_never_over_a_newer_state(ready, env, monkeypatch):
    """A query's end hands the history to a background writer: the event loop goes on while the disk is slow,
    states handed over meanwhile are written newest last, a save made on the event loop in between is never
    written over by an older state, and a failure is told on the event loop."""
    import threading
    import time

    from corvidel.window import state_writer

    monkeypatch.setattr(state_writer.StateWriter, "background", True)
    app = ready()
    gate, writing = threading.Event(), threading.Event()
    real = store._save_json
    written = []

    def slow(path, data, *ticket):
        if path == principal().historico_file and not gate.is_set():
            writing.set()
            assert gate.wait(10)
        real(path, data, *ticket)
        written.append((os.path.basename(path), sorted(data)))

    monkeypatch.setattr(store, "_save_json", slow)
    app.toggle_monitoring()

    def loop_until(done):  # the real main loop: the writer posts its end into it
        run_until(app, lambda: None, done, timeout=10.0)

    keys = [helpers.digits(record(n, n)["chave"]) for n in (10, 11, 12)]
    for n, key in zip((10, 11, 12), keys):
        env.sefaz.answers.append(([record(n, n)], f"{n:015d}", f"{n + 10:015d}", "138"))  # more to come
        app.next_query_at = env.clock.t
        app.update_countdown()
        t0 = time.monotonic()
        env.threads.run_workers(app.root)
        assert time.monotonic() - t0 < 2 and key in app.historico  # merged and listed while the disk hangs
        assert writing.wait(10)
    app.eventos["marca"] = {"eventos": []}
    principal().save_eventos(app.eventos)  # a save on the event loop, newer than the states still waiting
    gate.set()
    loop_until(lambda: app.state_writer.wait(0) and read_json(env.data_dir / "historico_notas.json").keys() >= set(keys))
    assert [name for name, _ in written].count("historico_notas.json") == 2  # the first state, then the newest
    assert "marca" in read_json(env.data_dir / "eventos_nfe.json")
    assert app.status.get().startswith("Concluído")

    def full(path, data, *ticket):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(store, "_save_json", full)
    env.sefaz.answers.append(([record(13, 13)], f"{13:015d}", f"{23:015d}", "138"))
    app.next_query_at = env.clock.t
    app.update_countdown()
    env.threads.run_workers(app.root)
    loop_until(lambda: app.gravacao_falhou)
    assert app.status.get().startswith("Não foi possível gravar os dados do monitor:")
    assert "No space left on device" in app.status.get() and env.boxes.shown == []


@pytest.mark.parametrize("shift", [7200, 86400, -86400])
def test_the_service_s_hour_runs_on_the_monotonic_clock_in_the_process_that_learnt_it(ready, env, shift):
    """A clock moved ahead after a 137 does not end the service's hour early: a press of the button inside it
    sends nothing (the service would answer 656); set back, the hour still ends on time."""
    app = ready()
    app.toggle_monitoring()
    env.threads.run_workers(app.root)  # a 137: the service's hour
    env.clock.advance(600)
    env.clock.set_wall(shift)
    app.start_query(manual=True)
    assert workers(env) == [] and env.boxes.last()[1] == "Aguarde para consultar"
    env.clock.advance(3001)
    app.start_query(manual=True)
    assert workers(env) == [True]
