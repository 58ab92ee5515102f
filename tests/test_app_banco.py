"""The window of a desk connected to the office's database, against a real PostgreSQL server: it shows and changes
what the database holds, sees another desk's work within the watch's poll, queries only in the company's turn (on
a connection of its own), and rides out the server stopped under it."""
import threading
import time

import pytest

from app_fixtures import full_config, history, record, rows, run_until
from corvidel import banco_pg, distribuicao, settings, store
from corvidel.armazem_pg import ArmazemPostgres
from corvidel.banco_pg import Banco

MATRIZ = "12345678000195"
FILIAL = "12345678000276"
SEM_CERTIFICADO = "99887766000105"
PASSWORD = "senha-do-certificado"


@pytest.fixture
def mesa(env, banco, monkeypatch, tmp_path):
    """This desk connected to a fresh database (its password in the credential store), with a second desk's store
    of the same company beside it; the watch polls fast."""
    url, senha = banco
    monkeypatch.setattr(settings, "TICK_MS", 10**8)
    monkeypatch.setattr(settings, "BANCO_VIGIA_SECONDS", 0.2)
    monkeypatch.setattr(settings, "BANCO_NOVA_TENTATIVA_SECONDS", 0.5)
    store.cred_set(f"{banco_pg.CONTA_SENHA}:{url}", senha)
    outra = Banco(url, senha, "joao@MESA2").abrir()

    class Mesa:
        pass

    m = Mesa()
    m.url, m.senha = url, senha
    m.outra = ArmazemPostgres(outra, str(tmp_path / "mesa2"), MATRIZ)
    m.config = full_config(env, autostart=False,  # the tests start the queries themselves
                           **{banco_pg.BANCO_URL: url, banco_pg.BANCO_ESTACAO: "maria@MESA1"})
    yield m
    outra.fechar()
    banco_pg.esquecer_banco(url)


def _app(make_app, mesa):
    app = make_app(config=mesa.config, password=PASSWORD)
    app.password.set(PASSWORD)
    return app


def _keys(app) -> list[str]:
    return sorted(values[9] for values, _tags in rows(app))


def test_the_window_shows_what_another_desk_writes_and_its_flags_reach_the_other_desk(make_app, mesa, env):
    first, second = record(1, 101), record(2, 102)
    k1, k2 = first["chave"], second["chave"]
    mesa.outra.save_historico(history(first))
    app = _app(make_app, mesa)
    assert _keys(app) == [k1] and app.conectada() and not app.banco_fora

    # the other desk adds a note: shown within the watch's poll, with no query of this desk
    mesa.outra.save_historico(history(first, second))
    run_until(app, lambda: None, lambda: len(rows(app)) == 2, timeout=10)
    assert _keys(app) == sorted([k1, k2]) and env.sefaz.calls == []

    # a flag set in the window is in the database, with who set it
    iid = next(i for i in app.tree.get_children() if app._row_values(i)[9] == k1)
    app.tree.selection_set(iid)
    app.toggle_lancamento()
    assert mesa.outra.load_lancamentos() == {k1: True}
    assert mesa.outra.lancamentos_detalhados()[k1]["por"] == "maria@MESA1"

    # the other desk posts the second note: this window shows it posted, the selection kept
    mesa.outra.save_lancamentos({k1: True, k2: True})
    run_until(app, lambda: None, lambda: app.lancamentos.get(k2) is True, timeout=10)
    app.root.update()
    posted = {values[9]: values[8] for values, _tags in rows(app)}
    assert posted[k2] == posted[k1] and "LAN" in posted[k2].upper()
    assert app.tree.selection() == (iid,)
    assert app.launched_text.get() == "2"


def test_the_window_queries_only_in_its_turn_on_a_connection_of_its_own(make_app, mesa, env, monkeypatch):
    # three companies: one another desk is querying, one whose certificate this desk lacks, one to query
    mesa.config["empresas"] = [{"cnpj": MATRIZ, "nome": "MATRIZ", "cert": env.cert, "uf": "MS"},
                               {"cnpj": SEM_CERTIFICADO, "nome": "CLIENTE", "cert": "", "uf": "MS"},
                               {"cnpj": FILIAL, "nome": "FILIAL", "cert": env.cert, "uf": "MS"}]
    store.cred_set(FILIAL, PASSWORD)
    app = _app(make_app, mesa)
    other = Banco(mesa.url, mesa.senha, "joao@MESA2")
    with ArmazemPostgres(other, "/nao/usada", MATRIZ).vez() as minha:  # another desk is querying the company
        assert minha
        app.monitoring = True
        app.start_query(manual=False)
        env.threads.run_all(app.root)
        assert app.status.get().endswith("; consultada por outra estação: MATRIZ."), app.status.get()
    other.fechar()
    assert [c[0] for c in env.sefaz.calls] == [FILIAL]  # the cycle went on; the client never queried here
    env.sefaz.calls.clear()
    app.monitoring = False

    # its turn: the query runs on the worker's connection, inside one transaction; the event loop's connection
    # stays free meanwhile (a flag is written and seen by another desk while the query is still open)
    note = record(7, 107)
    inside, release = threading.Event(), threading.Event()

    def slow_service(loja, cnpj, *args, **kw):
        env.sefaz.calls.append((cnpj,))
        inside.set()
        assert release.wait(20)
        return [note], "000000000000007", "000000000000007", "138"

    monkeypatch.setattr(distribuicao, "consultar", slow_service)
    app.start_query(manual=True)
    (target, args), = env.threads.pending
    env.threads.pending.clear()
    worker = threading.Thread(target=target, args=args)
    try:  # its posts need the event loop running
        run_until(app, worker.start, inside.is_set, timeout=20)
        assert app.banco._tarefa is not None and app.banco._tarefa is not app.banco
        started = time.monotonic()
        app.loja.save_lancamentos({"5" * 44: True})
        assert time.monotonic() - started < 2
        assert mesa.outra.load_lancamentos() == {"5" * 44: True}
        assert mesa.outra.load_historico() == {}  # the query's page is not written before its end
    finally:
        run_until(app, release.set, lambda: not app.query_running, timeout=20)
        worker.join(20)
    assert list(mesa.outra.load_historico()) == [note["chave"]]
    assert mesa.outra.load_nsu({}) == ("000000000000007", [])
    assert _keys(app) == [note["chave"]]


def test_the_database_stopped_under_the_window_and_started_again(make_app, mesa, env, pg_server):
    mesa.outra.save_historico(history(record(1, 101)))
    app = _app(make_app, mesa)
    assert len(rows(app)) == 1
    pg_server.parar()
    try:
        run_until(app, lambda: None, lambda: bool(app.banco_fora), timeout=15)
        text = app.status.get()
        assert text.startswith(f"O banco de dados do escritório não responde (127.0.0.1:{pg_server.port}):"), text
        assert "nenhuma consulta à SEFAZ será feita até ele voltar" in text
        env.threads.pending.clear()
        app.start_query(manual=True)
        assert env.threads.pending == [] and env.sefaz.calls == []  # never on the desk's own files
        assert env.boxes.last()[0] == "showerror" and len(rows(app)) == 1  # what it last read stays shown
    finally:
        pg_server.iniciar()
    run_until(app, lambda: None, lambda: not app.banco_fora, timeout=15)
    assert "voltou a responder" in app.status.get()
    app.start_query(manual=True)
    env.threads.run_all(app.root)
    assert [c[0] for c in env.sefaz.calls] == [MATRIZ]


def test_a_desk_connects_from_the_window_importing_its_files_and_disconnects(make_app, env, banco):
    url, senha = banco
    note = record(3, 103)
    app = make_app(config=full_config(env), historico=history(note), password=PASSWORD)
    assert not app.conectada()
    try:
        app.janela_banco()
        app.banco_url_var.set(url)
        app.banco_senha_var.set(senha)
        app.conectar_banco()
        env.threads.run_all(app.root)
        assert app.conectada() and app.banco_dialog is None
        assert app.status.get().startswith(f"Estação conectada ao banco {url}")
        cfg = store.load_config()
        assert cfg[banco_pg.BANCO_URL] == url and senha not in str(cfg)
        outra = Banco(url, senha, "joao@MESA2").abrir()
        try:  # imported, and what the window shows now is the database's
            assert outra.run("SELECT chave FROM notas") == [[note["chave"]]]
            ArmazemPostgres(outra, str(env.data_dir / "b"), MATRIZ).save_lancamentos({note["chave"]: True})
        finally:
            outra.fechar()
        run_until(app, lambda: None, lambda: app.lancamentos.get(note["chave"]) is True, timeout=10)
        assert _keys(app) == [note["chave"]]

        env.threads.run_all(app.root)  # the cycle it began by itself on the database
        env.boxes.answer_yes = True
        app.janela_banco()
        app.desconectar_banco()
        assert not app.conectada() and banco_pg.BANCO_URL not in store.load_config()
        assert app.lancamentos == {} and _keys(app) == [note["chave"]]  # the desk's own files again
    finally:
        banco_pg.esquecer_banco(url)


def test_a_window_started_with_the_database_away_waits_for_it_and_then_shows_its_notes(make_app, mesa, env,
                                                                                        pg_server):
    note = record(4, 104)
    mesa.outra.save_historico(history(note))
    pg_server.parar()
    try:
        app = _app(make_app, mesa)
        assert app.status.get().startswith("O banco de dados do escritório não responde (127.0.0.1:")
        assert rows(app) == []  # never the desk's own files
    finally:
        pg_server.iniciar()
    run_until(app, lambda: None, lambda: not app.banco_fora, timeout=15)
    assert _keys(app) == [note["chave"]]
    assert "voltou a responder" in app.status.get()
