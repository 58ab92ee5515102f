"""Several desks on one PostgreSQL database: the schema and its version, the company's store in it, the import of
each desk's files, the commands, and two desks querying the stand-in as separate processes. Always against a real
server (tests/pg_server.py)."""
import datetime
import io
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import pytest

from corvidel import armazem_pg, arquivos_empresa, banco_pg, comandos, importacao_pg, store
from corvidel.armazem import VezPerdida
from corvidel.armazem_pg import ArmazemPostgres
from corvidel.banco_pg import Banco, BancoError
from corvidel.helpers import FiscalError
from pki import leaf_pfx
from sefaz_sim import Delay, Rules, SefazSim, chave_nfe, proc_nfe, res_nfe

MATRIZ = "12345678000195"
FILIAL = "12345678000276"
OUTRA = "99887766000105"
PACKAGE = os.path.join(os.path.dirname(__file__), "..", "package")


def conectar(banco, estacao):
    url, senha = banco
    return Banco(url, senha, estacao).abrir()


def test_the_schema_is_made_once_and_a_newer_one_is_refused_untouched(banco):
    b = conectar(banco, "mesa-1")
    assert b.versao() == banco_pg.ESQUEMA
    conectar(banco, "mesa-2").fechar()  # a second desk finds it made: nothing is made twice
    tabelas = {r[0] for r in b.run("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")}
    assert {"empresas", "notas", "eventos", "lancamentos", "nsu", "consumo", "estado", "documentos"} <= tabelas
    b.run("UPDATE corvidel_esquema SET versao = :v", v=banco_pg.ESQUEMA + 1)
    b.run("CREATE TABLE de_uma_versao_futura (x integer)")
    b.fechar()
    with pytest.raises(BancoError) as caught:
        conectar(banco, "mesa-3")
    assert str(caught.value) == (
        f"O banco de dados do escritório foi preparado por uma versão mais nova do CORVIDEL (esquema "
        f"{banco_pg.ESQUEMA + 1}; esta versão conhece até o esquema {banco_pg.ESQUEMA}). Atualize o CORVIDEL nesta "
        "estação; o banco não foi alterado.")
    import pg8000.native

    url = banco_pg.ler_url(banco[0])
    raw = pg8000.native.Connection(password=banco[1], **url)
    assert raw.run("SELECT versao FROM corvidel_esquema") == [[banco_pg.ESQUEMA + 1]]
    assert raw.run("SELECT to_regclass('de_uma_versao_futura') IS NOT NULL") == [[True]]
    raw.close()


def test_the_store_keeps_everything_a_desk_writes_and_another_desk_reads_it(banco, tmp_path):
    a = ArmazemPostgres(conectar(banco, "mesa-1"), str(tmp_path / "a"), MATRIZ)
    b = ArmazemPostgres(conectar(banco, "mesa-2"), str(tmp_path / "b"), MATRIZ)
    k1, k2, k3 = (chave_nfe(numero=n) for n in (1, 2, 3))
    a.save_historico({k1: {"chave": k1, "nome": "ÁGUA & CIA"}, k2: {"chave": k2}})
    a.save_eventos({k1: {"cancelamento": {"cStat": "135"}}})
    a.save_lancamentos({k1: True, k2: False})
    with a.vez() as vez:
        vez.fim("000000000000120", ["000000000000007"])
    a.save_estado({"ultima": "2026-12-01T08:00:00", "alertas": ["x"]})
    a.regras.aguardar("137")
    a.regras.reservar_chave()
    os.makedirs(a.xml_dir)
    (tmp_path / "a" / "xml" / "000000000000001.xml").write_bytes(b"<resNFe>" + "é".encode() * 1000 + b"</resNFe>")
    assert a.save_documentos(["000000000000001.xml"]) == 1
    assert a.save_documentos(["000000000000001.xml"]) == 0  # kept once

    assert b.load_historico() == {k1: {"chave": k1, "nome": "ÁGUA & CIA"}, k2: {"chave": k2}}
    assert b.load_eventos() == {k1: {"cancelamento": {"cStat": "135"}}}
    assert b.load_lancamentos() == {k1: True, k2: False}
    assert b.lancamentos_detalhados()[k1]["por"] == "mesa-1"
    assert b.load_nsu({}) == ("000000000000120", ["000000000000007"])
    assert b.load_estado() == {"ultima": "2026-12-01T08:00:00", "alertas": ["x"]}
    assert b.regras.espera()[1] == "137" and b.regras.chave_disponiveis() == 19
    assert b.load_documento("000000000000001.xml") == b"<resNFe>" + "é".encode() * 1000 + b"</resNFe>"
    assert b.dados_para_exportar()[1] == {k1: True, k2: False}

    # each desk writes what it changed: a note another desk added meanwhile is never dropped by a stale map
    hist_a = a.load_historico()
    b.save_historico({**b.load_historico(), k3: {"chave": k3}})
    hist_a[k2] = {"chave": k2, "visto": True}
    a.save_historico(hist_a)
    assert set(b.load_historico()) == {k1, k2, k3} and b.load_historico()[k2]["visto"] is True
    hist_a[k2]["lancada_em"] = "2026-12-02"  # a record changed in place after it was saved is written again
    a.save_historico(hist_a)
    assert b.load_historico()[k2]["lancada_em"] == "2026-12-02"
    b.save_lancamentos({k1: True, k2: True, k3: False})
    assert a.load_lancamentos() == {k1: True, k2: True, k3: False}
    assert a.lancamentos_detalhados()[k2]["por"] == "mesa-2"
    # a company another store never saw is empty, not someone else's
    other = ArmazemPostgres(a.banco, str(tmp_path / "c"), OUTRA)
    assert (other.load_historico(), other.load_nsu({}), other.load_estado()) == ({}, ("0", []), {})


def test_a_company_that_lets_go_of_its_notes_lets_go_of_the_stores_copy_and_still_writes_only_what_changed(banco,
                                                                                                          tmp_path):
    from corvidel.empresa import Empresa

    a = ArmazemPostgres(conectar(banco, "mesa-1"), str(tmp_path / "a"), MATRIZ)
    b = ArmazemPostgres(conectar(banco, "mesa-2"), str(tmp_path / "b"), MATRIZ)
    k1, k2, k3, k4 = (chave_nfe(numero=n) for n in (1, 2, 3, 4))
    b.save_historico({k1: {"chave": k1}, k2: {"chave": k2}, k4: {"chave": k4}})
    b.save_lancamentos({k1: False, k2: False})
    emp = Empresa(MATRIZ, a)
    historico, lancamentos = emp.historico, emp.lancamentos  # a task's references taken before the company lets go
    emp.descarregar()
    assert a._vistos == {"notas": None, "eventos": None, "lancamentos": None}  # no text of the company kept
    # meanwhile another desk adds a note; then the old maps are saved with one change each
    b.save_historico({**b.load_historico(), k3: {"chave": k3}})
    b.banco.run("UPDATE notas SET alterada = '2000-01-01' WHERE cnpj = :c", c=MATRIZ)
    historico[k2] = {"chave": k2, "visto": True}
    lancamentos[k1] = True
    a.save_historico(historico)
    a.save_lancamentos(lancamentos)
    rows = dict(b.banco.run("SELECT chave, alterada > '2000-01-02' FROM notas WHERE cnpj = :c", c=MATRIZ))
    assert rows == {k1: False, k2: True, k3: False, k4: False}  # one row written; the other desk's note stays
    assert b.load_lancamentos() == {k1: True, k2: False}
    # read again, the company is the store's seen copy once more: a note taken off its map is dropped
    assert set(emp.historico) == {k1, k2, k3, k4}
    del emp.historico[k4]
    emp.save_notas()
    assert set(b.load_historico()) == {k1, k2, k3}


def test_a_desk_opens_the_full_xml_another_desk_received_without_asking_the_service(banco, tmp_path):
    from corvidel import eventos

    a = ArmazemPostgres(conectar(banco, "mesa-1"), str(tmp_path / "a"), MATRIZ)
    b = ArmazemPostgres(conectar(banco, "mesa-2"), str(tmp_path / "b"), MATRIZ)
    chave = chave_nfe(numero=77)
    os.makedirs(a.xml_dir)
    (tmp_path / "a" / "xml" / "000000000000077.xml").write_bytes(proc_nfe(chave, dest_cnpj=MATRIZ))
    a.save_documentos(["000000000000077.xml"])
    # no certificate, no service: a request would fail
    path = eventos.fetch_xml_completo(b, MATRIZ, str(tmp_path / "sem.pfx"), "", chave, "50")
    assert os.path.dirname(path) == b.xml_dir and open(path, "rb").read() == proc_nfe(chave, dest_cnpj=MATRIZ)
    with pytest.raises(Exception):  # a key no desk received goes to the service
        eventos.fetch_xml_completo(b, MATRIZ, str(tmp_path / "sem.pfx"), "", chave_nfe(numero=78), "50")


def _envelhecer(admin, segundos: float) -> None:
    """The server's clock moved on by `segundos` for what the desks stored (their times set back as much)."""
    for sql in ("UPDATE consumo SET espera_ate = espera_ate - {i}, ciencia_ate = ciencia_ate - {i}, "
                "enviada_em = enviada_em - {i}", "UPDATE consultas_chave SET em = em - {i}",
                "UPDATE vez SET expira = expira - {i}"):
        admin.run(sql.format(i="CAST(:s AS float8) * interval '1 second'"), s=float(segundos))


def test_a_company_lease_is_one_desk_at_a_time_and_lost_only_when_it_expires(banco, tmp_path):
    a, b, admin = conectar(banco, "mesa-1"), conectar(banco, "mesa-2"), conectar(banco, "admin")
    la, lb = (ArmazemPostgres(x, str(tmp_path / x.estacao), MATRIZ) for x in (a, b))
    with la.vez() as first:
        with lb.vez() as second, ArmazemPostgres(b, str(tmp_path / "o"), OUTRA).vez() as other:
            assert (bool(first), bool(second), bool(other)) == (True, False, True)
    with lb.vez() as again:  # freed at the end of the turn
        assert again
    # a desk frozen in its turn (SIGSTOP, a sleeping laptop) keeps its connection: the lease ends with its expiry
    with la.vez() as frozen:
        frozen.antes_do_pedido(por_nsu=True)  # its request went out, its answer never stored
        with lb.vez() as meanwhile:
            assert not meanwhile
        _envelhecer(admin, armazem_pg.settings.BANCO_VEZ_SECONDS + 1)
        with lb.vez() as taken:
            assert taken
            # the hour the frozen desk's request may have started is kept by the desk that took over
            assert lb.regras.espera()[1] == "137"
            taken.fim("000000000000100", [])
        # woken: it stops before its next request and writes nothing more
        with pytest.raises(VezPerdida):
            frozen.antes_do_pedido(por_nsu=True)
        with pytest.raises(VezPerdida):
            frozen.fim("000000000000050", [])
    assert lb.load_nsu({}) == ("000000000000100", [])


def test_the_nsu_stored_only_moves_forward_and_a_reset_is_kept_in_the_store(banco, tmp_path):
    a, b = conectar(banco, "mesa-1"), conectar(banco, "mesa-2")
    la, lb = (ArmazemPostgres(x, str(tmp_path / x.estacao), MATRIZ) for x in (a, b))
    with la.vez() as vez:
        vez.fim("000000000000200", [])
        vez.fim("000000000000100", ["000000000000007"])  # a desk's lower NSU never goes over a higher one
    assert lb.load_nsu({}) == ("000000000000200", ["000000000000007"])
    la.save_nsu({}, "000000000000001", [])  # outside the turn the office's NSU is never written
    assert lb.load_nsu({}) == ("000000000000200", ["000000000000007"])
    lb.reiniciar_nsu({})  # the person sets it back: 0, and the service's hour on every desk
    assert la.load_nsu({}) == ("0", [])
    assert la.regras.espera()[1] == "137"


def test_a_desk_s_clock_changes_nothing_of_the_office_s_waits(banco, tmp_path, monkeypatch):
    """The ends are the server's: a desk hours ahead or behind sees the wait another desk's query started, the
    acknowledgment's block and the hour's queries by key exactly as they are."""
    a, b, admin = conectar(banco, "mesa-1"), conectar(banco, "mesa-2"), conectar(banco, "admin")
    la, lb = (ArmazemPostgres(x, str(tmp_path / x.estacao), MATRIZ) for x in (a, b))
    la.regras.aguardar("137")
    la.regras.bloquear_ciencia()
    for _ in range(12):
        la.regras.reservar_chave()
    real_now = datetime.datetime.now
    for skew in (-7200, -1200, 1200, 7200):  # a desk's clock 2 h or 20 min behind or ahead
        monkeypatch.setattr(armazem_pg.datetime, "datetime", type("Relogio", (datetime.datetime,), {
            "now": classmethod(lambda cls, s=skew: real_now() + datetime.timedelta(seconds=s))}))
        fim, tipo = lb.regras.espera()
        assert tipo == "137" and 3500 < (fim - lb.regras.agora()).total_seconds() <= 3600
        assert lb.regras.ciencia_bloqueada() is not None
        assert lb.regras.chave_disponiveis() == 8
    monkeypatch.undo()
    # two desks with 12 queries by key each: the office's limit of 20 holds across them
    sent = 0
    for _ in range(12):
        try:
            lb.regras.reservar_chave()
            sent += 1
        except FiscalError as exc:
            assert "no máximo 20 consultas por chave" in str(exc)
    assert sent == 8
    _envelhecer(admin, 3601)
    assert la.regras.espera() is None and la.regras.chave_disponiveis() == 20 and la.regras.ciencia_bloqueada() is None


@pytest.mark.parametrize("falha", ["conexao", "recusa"])
def test_a_transaction_with_a_failed_write_leaves_none_of_it_even_when_the_caller_goes_on(banco, tmp_path, falha):
    """A query's transaction: a save that failed is told and the query goes on (as the core does with a history it
    could not save), but the NSU written after it must not land without the notes (never on a new connection)."""
    a = ArmazemPostgres(conectar(banco, "mesa-1"), str(tmp_path / "a"), MATRIZ)
    admin = conectar(banco, "admin")
    key = chave_nfe(numero=1)
    with a.vez() as vez:
        vez.fim("000000000000010", [])
    with pytest.raises(BancoError, match="nada dela foi gravado"):
        with a.banco.transacao():
            a.save_historico({key: {"chave": key}})
            if falha == "conexao":  # the server restarted, the network dropped
                admin.run("SELECT pg_terminate_backend(:p)", p=a.banco.run("SELECT pg_backend_pid()")[0][0])
            for action in (lambda: a.save_eventos({key: {"x": 1}}) if falha == "conexao" else a.banco.run("SELECT 1/0"),
                           lambda: a._gravar_nsu("000000000000050", [])):
                try:
                    action()
                except BancoError:
                    pass
    assert (a.load_historico(), a.load_eventos(), a.load_nsu({})) == ({}, {}, ("000000000000010", []))


def _mesa(tmp_path, name, historico, lancamentos, ult_nsu, espera=None):
    """A desk's files for MATRIZ: its folder, config map and files store."""
    root = tmp_path / name
    (root / "xml").mkdir(parents=True)
    arquivos = arquivos_empresa.ArquivosEmpresa(str(root), MATRIZ)
    arquivos.save_historico({k: {"chave": k, "mesa": name} for k in historico})
    arquivos.save_lancamentos(lancamentos)
    arquivos.save_eventos({k: {"manifestacao": {"tpEvento": "210210", "mesa": name}} for k in historico[:1]})
    for k in historico:
        (root / "xml" / f"{k}.xml").write_bytes(f"<resNFe><chNFe>{k}</chNFe></resNFe>".encode())
    cfg = {"cnpj": MATRIZ, "ult_nsu": ult_nsu}
    if espera:
        cfg[store.ESPERA_SEFAZ] = {MATRIZ: espera}
    return arquivos, cfg


def test_two_desks_overlapping_folders_are_imported_once_merged_by_key(banco, tmp_path):
    k = [chave_nfe(numero=n) for n in range(1, 6)]
    entry = {"cnpj": MATRIZ, "nome": "MATRIZ SA", "uf": "MS"}
    # desk 1 knows notes 1-3 (1 posted, 2 pending); desk 2 knows 2-5 (2 posted, 3 pending, 4 posted)
    a_files, a_cfg = _mesa(tmp_path, "mesa1", k[:3], {k[0]: True, k[1]: False}, "000000000000030",
                           {"ate": "2026-12-01T09:00:00", "cStat": "137"})
    b_files, b_cfg = _mesa(tmp_path, "mesa2", k[1:], {k[1]: True, k[2]: False, k[3]: True}, "000000000000050",
                           {"ate": "2026-12-01T08:30:00", "cStat": "137"})
    a, b = conectar(banco, "maria@MESA1"), conectar(banco, "joao@MESA2")
    first = importacao_pg.importar_empresa(a, entry, a_files, a_cfg)
    assert (first["novas"], first["ja_estavam"], first["conflitos"], first["documentos"]) == (3, 0, [], 3)
    second = importacao_pg.importar_empresa(b, entry, b_files, b_cfg)
    assert (second["novas"], second["ja_estavam"], second["conflitos"], second["documentos"]) == (2, 2, [k[1]], 2)
    # a desk's second import (a reconnection) changes nothing, however its files changed meanwhile
    a_files.save_lancamentos({k[0]: False})
    assert importacao_pg.importar_empresa(a, entry, a_files, a_cfg)["ja_importada"]

    loja = ArmazemPostgres(a, str(tmp_path / "mesa1"), MATRIZ)
    assert sorted(loja.load_historico()) == sorted(k)
    assert a.run("SELECT count(*) FROM notas") == [[5]]
    assert loja.load_lancamentos() == {k[0]: True, k[1]: True, k[2]: False, k[3]: True}
    flags = loja.lancamentos_detalhados()
    assert flags[k[1]]["conflito"] == ("lançada na estação joao@MESA2 e pendente na estação maria@MESA1: "
                                       "ficou lançada")
    assert flags[k[1]]["por"] == "joao@MESA2" and flags[k[0]]["por"] == "maria@MESA1"
    assert all(not flags[x]["conflito"] for x in (k[0], k[2], k[3]))
    assert loja.load_nsu({}) == ("000000000000050", [])  # the higher NSU: the service's own
    assert loja.regras.espera() is None  # both desks' waits, in their own clocks, long over
    assert loja.load_eventos()[k[1]]["manifestacao"]["mesa"] == "mesa2"  # desk 2 alone had events for note 2
    assert loja.load_eventos()[k[0]]["manifestacao"]["mesa"] == "mesa1"
    assert a.run("SELECT count(*) FROM documentos") == [[5]]
    assert a.run("SELECT nome, uf FROM empresas") == [["MATRIZ SA", "MS"]]


@pytest.mark.parametrize("args, stdin, said", [
    (["postgresql://escritorio:segredo@servidor:5432/banco"], "x\n", "A senha do banco não vai na URL"),
    (["http://escritorio@servidor/banco"], "x\n", "postgresql://usuario@servidor:5432/banco"),
    (["postgresql://escritorio@servidor:5432/"], "x\n", "Informe o nome do banco"),
    (["postgresql://escritorio@servidor:porta/banco"], "x\n", "porta do servidor"),
    (["postgresql://escritorio@servidor/banco"], "", "Informe a senha do banco de dados na entrada padrão"),
    ([], "", "Informe o banco"),
])
def test_connecting_refuses_what_cannot_be_a_connection(data_dir, keyring_file, capsys, args, stdin, said):
    assert comandos.run(["--conectar-banco", *args], stdin=io.StringIO(stdin)) == comandos.ARGUMENTOS
    assert said in capsys.readouterr().err
    assert banco_pg.BANCO_URL not in store.load_config()


def test_connecting_keeps_the_password_in_the_credential_store_and_refuses_a_wrong_one(data_dir, keyring_file, banco,
                                                                                     capsys):
    url, senha = banco
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO("errada\n")) == comandos.FALHOU
    assert "recusou a conexão" in capsys.readouterr().err
    assert banco_pg.BANCO_URL not in store.load_config()
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(senha + "\n")) == comandos.OK
    assert f"Estação conectada ao banco {url}" in capsys.readouterr().out
    cfg = store.load_config()
    assert cfg[banco_pg.BANCO_URL] == url and senha not in (data_dir / "config.json").read_text()
    assert store.cred_get(f"{banco_pg.CONTA_SENHA}:{url}") == senha
    assert comandos.run(["--desconectar-banco"]) == comandos.OK
    assert "volta a usar os arquivos" in capsys.readouterr().out
    assert banco_pg.BANCO_URL not in store.load_config()
    assert store.cred_get(f"{banco_pg.CONTA_SENHA}:{url}") is None


def test_a_connected_desk_whose_database_is_away_queries_nothing(data_dir, keyring_file, capsys, pg_server):
    url = f"postgresql://escritorio@127.0.0.1:{pg_server.port}/banco_que_nao_existe"
    cfg = {"empresas": [{"cnpj": MATRIZ, "nome": "", "cert": "/nao/existe.pfx", "uf": "MS"}], "cnpj": MATRIZ,
           banco_pg.BANCO_URL: url}
    store.save_config(cfg)
    store.cred_set(f"{banco_pg.CONTA_SENHA}:{url}", "x")
    assert comandos.run(["--consultar"]) == comandos.FALHOU
    err = capsys.readouterr().err
    assert "O banco de dados do escritório recusou a conexão" in err and "Nenhuma empresa foi consultada." in err


def test_a_company_another_desk_brought_is_listed_and_exported_here_and_never_queried(data_dir, keyring_file, banco,
                                                                                        tmp_path, capsys):
    url, senha = banco
    other = ArmazemPostgres(conectar(banco, "mesa-2"), str(tmp_path / "outra-mesa"), OUTRA)
    other.banco.garantir_empresa(OUTRA, "OUTRA EMPRESA SA", "SP")
    chave = chave_nfe(numero=5)
    os.makedirs(other.xml_dir)
    (tmp_path / "outra-mesa" / "xml" / "000000000000005.xml").write_bytes(res_nfe(chave))
    other.save_historico({chave: {"chave": chave, "nome": "FORNECEDOR", "emissao": "10/05/2024 14:30",
                                  "valor": "1500.00", "situacao": "Autorizada", "numero": "5",
                                  "arquivo": "000000000000005.xml"}})
    other.save_documentos(["000000000000005.xml"])
    store.save_config({"empresas": [{"cnpj": MATRIZ, "nome": "MATRIZ", "cert": "/nao/existe.pfx", "uf": "MS"}],
                       "cnpj": MATRIZ})
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(senha + "\n")) == comandos.OK
    capsys.readouterr()
    assert comandos.run(["--listar-empresas"]) == comandos.OK
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(" · ")[:3] for line in lines] == [["12.345.678/0001-95", "MATRIZ", "MS"],
                                                         ["99.887.766/0001-05", "OUTRA EMPRESA SA", "SP"]]
    assert "certificado em outra estação" in lines[1]
    destino = tmp_path / "zip"
    assert comandos.run(["--exportar", "01/01/2000", "31/12/2099", "--empresa", OUTRA, str(destino)]) == comandos.OK
    with zipfile.ZipFile(destino) as z:
        assert any(name.endswith("-resumo.xml") for name in z.namelist()), z.namelist()
    capsys.readouterr()
    # the desk's own list decides what it queries: the other desk's company is not queried here
    comandos.run(["--consultar"])
    assert "99.887.766/0001-05" not in capsys.readouterr().out
    # a company taken off this desk's list stays in the database and is no longer listed here
    assert comandos.run(["--remover-empresa", "--cnpj", MATRIZ]) == comandos.OK
    capsys.readouterr()
    assert comandos.run(["--listar-empresas"]) == comandos.OK
    assert [line.split(" · ")[0] for line in capsys.readouterr().out.splitlines()] == ["99.887.766/0001-05"]
    assert MATRIZ in [c["cnpj"] for c in other.banco.empresas()]


def _desk_env(tmp_path, name, sim):
    home = tmp_path / name
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVIDEL_") and k != "DISPLAY"}
    env.update(LOCALAPPDATA=str(home / "local"), XDG_DATA_HOME=str(home / "share"),
               PYTHON_KEYRING_BACKEND="keyrings.alt.file.PlaintextKeyring",
               CORVIDEL_URL_DISTRIBUICAO=sim.url_distribuicao, CORVIDEL_URL_EVENTO=sim.url_evento,
               CORVIDEL_CA_BUNDLE=sim.ca_pem, CORVIDEL_BANCO_VEZ_SECONDS="3")
    return env


def _main(env, *args, stdin=""):
    return subprocess.run([sys.executable, os.path.join(PACKAGE, "main.py"), *args], env=env, input=stdin,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("mesas", [
    # two desks, each with the three companies
    {"mesa1": (MATRIZ, FILIAL, OUTRA), "mesa2": (MATRIZ, FILIAL, OUTRA)},
    # three desks: the head office on all three, the branch on two, the other company on one
    {"mesa1": (MATRIZ, FILIAL), "mesa2": (OUTRA, MATRIZ, FILIAL), "mesa3": (MATRIZ,)},
], ids=["duas-mesas", "tres-mesas"])
def test_desks_on_one_database_follow_one_nsu_sequence_per_company(banco, tmp_path, mesas):
    """Two or three desks (separate data folders, separate processes, run at once) monitor companies, some on more
    than one desk, against the stand-in keeping the service's rules: each company is queried by one desk at a time,
    from the NSU the office stored."""
    url, senha = banco
    with SefazSim(rules=Rules()) as sim:
        outra = leaf_pfx(sim.pki, tmp_path / "outra.pfx", cn=f"OUTRA EMPRESA SA:{OUTRA}")
        certs = {MATRIZ: sim.pfx, FILIAL: sim.pfx, OUTRA: outra}
        docs = {MATRIZ: 130, FILIAL: 60, OUTRA: 20}
        for base, (cnpj, n) in enumerate(docs.items(), start=1):
            for i in range(n):
                sim.add_doc(res_nfe(chave_nfe(numero=1000 * base + i)), "resNFe_v1.01.xsd", cnpj=cnpj)
        desks = {name: _desk_env(tmp_path, name, sim) for name in mesas}
        for name, env in desks.items():
            for cnpj in mesas[name]:
                done = _main(env, "--adicionar-empresa", "--cnpj", cnpj, "--certificado", certs[cnpj], "--uf", "MS",
                             "--ciencia-automatica", "nao", stdin=sim.password + "\n")
                assert done.returncode == 0, done.stderr
            done = _main(env, "--conectar-banco", url, stdin=senha + "\n")
            assert done.returncode == 0, done.stderr
            assert f"Estação conectada ao banco {url}" in done.stdout
        script = os.path.join(PACKAGE, "main.py")
        runs = [subprocess.Popen([sys.executable, script, "--consultar"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for env in desks.values()]
        outs = [r.communicate(timeout=300) for r in runs]
        assert [r.returncode for r in runs] == [0] * len(desks), outs
        lines = [line for out, _err in outs for line in out.splitlines()]
        for cnpj, n in docs.items():
            label = f"{cnpj[:2]}.{cnpj[2:5]}.{cnpj[5:8]}/{cnpj[8:12]}-{cnpj[12:]}"
            mine = [line for line in lines if line.startswith(label)]
            assert len(mine) == sum(cnpj in held for held in mesas.values()), lines
            queried = [line for line in mine if "NF-e nova(s)" in line]
            assert len(queried) == 1, mine  # one desk queried it; the others found it taken or inside the office's wait
            assert f"{n} NF-e nova(s), NSU {n:015d}" in queried[0]
            others = [line for line in mine if line is not queried[0]]
            assert all("consultada por outra estação" in o or "aguardando a SEFAZ" in o for o in others), mine
        # a second round on every desk: the wait the office stored holds them all, whichever desk queried
        for name, env in desks.items():
            again = _main(env, "--consultar")
            assert again.returncode == 0 and again.stdout.count("aguardando a SEFAZ") == len(mesas[name]), again.stdout
        assert not sim.rules.violations and not sim.answered_656
        for cnpj in docs:  # one ascending NSU sequence per company, each NSU the one the answer before delivered
            asked = [int(re.search(rb"<ultNSU>(\d+)</ultNSU>", r.body).group(1)) for r in sim.requests
                     if r.op == "nsu" and f"<CNPJ>{cnpj}</CNPJ>".encode() in r.body]
            assert asked == list(range(0, docs[cnpj], sim.page_size)), (cnpj, asked)
        # a desk exports any company it monitors, whichever desk queried it: the documents come from the database
        last = list(desks)[-1]
        exported = tmp_path / "exportado"
        done = _main(desks[last], "--exportar", "01/01/2000", "31/12/2099", str(exported))
        assert done.returncode == 0, done.stdout + done.stderr
        for cnpj in mesas[last]:
            with zipfile.ZipFile(next(exported.glob(f"*{cnpj}*.zip"))) as z:
                assert sum(name.endswith("-resumo.xml") for name in z.namelist()) == docs[cnpj]
                assert len(z.read("notas.csv").decode("utf-8-sig").splitlines()) == docs[cnpj] + 1
    b = conectar(banco, "verificacao")
    counts = dict(b.run("SELECT cnpj, count(*) FROM notas GROUP BY cnpj"))
    assert counts == docs  # every note once
    nsus = dict(b.run("SELECT cnpj, ult_nsu FROM nsu"))
    assert nsus == {c: f"{n:015d}" for c, n in docs.items()}
    assert dict(b.run("SELECT cnpj, count(*) FROM documentos GROUP BY cnpj")) == docs
    esperas = dict(b.run("SELECT cnpj, espera_tipo FROM consumo WHERE espera_ate > now()"))
    assert all(esperas[c] == "137" for c in docs)


def matar_na_segunda_pagina(sim, env, banco) -> Banco:
    """Runs --consultar on a desk (a process) and kills it while the stand-in holds its second page, the first one
    delivered; once its lease has expired (the desk's env sets it short), a connection to look at what is left."""
    sim.queue("nsu", Delay(0), Delay(15))
    desk = subprocess.Popen([sys.executable, os.path.join(PACKAGE, "main.py"), "--consultar"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while sum(r.op == "nsu" for r in sim.requests) < 2:
        assert time.monotonic() < deadline and desk.poll() is None
        time.sleep(0.05)
    desk.kill()
    desk.wait(timeout=30)
    b = conectar(banco, "verificacao")
    while b.run("SELECT count(*) FROM vez WHERE expira > now()") != [[0]]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    return b


def test_a_desk_killed_inside_a_query_leaves_nothing_half_done_and_the_other_waits_the_hour(banco, tmp_path):
    """The service delivered a second page to a desk that was then killed before it stored it: the database keeps
    the first page whole (its notes, documents and NSU, committed before the second request), and the other desk,
    taking the company once the lease expired and seeing the request's mark, waits out the hour the service may have
    started instead of asking an NSU below the one delivered (a 656)."""
    url, senha = banco
    with SefazSim(rules=Rules()) as sim:
        for i in range(120):
            sim.add_doc(res_nfe(chave_nfe(numero=i + 1)), "resNFe_v1.01.xsd", cnpj=MATRIZ)
        desks = [_desk_env(tmp_path, name, sim) for name in ("mesa1", "mesa2")]
        for env in desks:
            assert _main(env, "--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", sim.pfx, "--uf", "MS",
                         "--ciencia-automatica", "nao", stdin=sim.password + "\n").returncode == 0
            assert _main(env, "--conectar-banco", url, stdin=senha + "\n").returncode == 0
        b = matar_na_segunda_pagina(sim, desks[0], banco)
        assert b.run("SELECT count(*) FROM notas") == [[sim.page_size]]  # the first page whole, nothing of the second
        assert b.run("SELECT count(*) FROM documentos") == [[sim.page_size]]
        assert b.run("SELECT ult_nsu FROM nsu") == [[f"{sim.page_size:015d}"]]
        other = _main(desks[1], "--consultar")
        assert other.returncode == 0 and "aguardando a SEFAZ" in other.stdout, other.stdout + other.stderr
        assert sum(r.op == "nsu" for r in sim.requests) == 2
        assert not sim.rules.violations and not sim.answered_656


def test_a_desk_whose_database_server_stops_queries_nothing_and_goes_on_when_it_is_back(data_dir, keyring_file,
                                                                                         monkeypatch, capsys):
    """The server of its own for this test, stopped and started again between two runs of the same process."""
    import pg_server as pg

    server = pg.PgServer().start()
    try:
        url = server.novo_banco()
        with SefazSim() as sim:
            sim.apply(monkeypatch)
            key = sim.add_note(numero=7)
            assert comandos.run(["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", sim.pfx, "--uf", "MS",
                                 "--ciencia-automatica", "nao"], stdin=io.StringIO(sim.password + "\n")) == 0
            assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(pg.SENHA + "\n")) == 0
            assert comandos.run(["--exportar", "01/01/2000", "31/12/2099", str(data_dir.parent / "z")]) == 0
            server.parar()
            capsys.readouterr()
            assert comandos.run(["--consultar"]) == comandos.FALHOU
            err = capsys.readouterr().err
            assert "O banco de dados do escritório não respondeu (127.0.0.1:" in err, err
            assert err.rstrip().endswith("Nenhuma empresa foi consultada."), err
            assert not [r for r in sim.requests if r.op == "nsu"]  # never on the desk's own files
            server.iniciar()
            assert comandos.run(["--consultar"]) == comandos.OK
            assert "12.345.678/0001-95: 1 NF-e nova(s)" in capsys.readouterr().out
        b = conectar((url, pg.SENHA), "verificacao")
        assert b.run("SELECT chave FROM notas") == [[key]]
        b.fechar()
    finally:
        banco_pg.esquecer_banco(url)
        server.stop()


def test_a_page_whose_write_failed_reaches_the_database_whole_after_the_recovery(data_dir, keyring_file, banco,
                                                                                  monkeypatch, capsys):
    """The page's documents are in the desk's xml folder, its commit failed (the database refused it): nothing of it
    is in the database and the query is told failed; after the hour the recovery brings the folder's notes in with
    every one of their documents (by the names the folder holds, never by a file's time)."""
    url, senha = banco
    with SefazSim(rules=Rules()) as sim:
        sim.apply(monkeypatch)
        keys = {sim.add_note(numero=n) for n in range(1, 61)}
        assert comandos.run(["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", sim.pfx, "--uf", "MS",
                             "--ciencia-automatica", "nao"], stdin=io.StringIO(sim.password + "\n")) == 0
        assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(senha + "\n")) == 0
        real = ArmazemPostgres.save_documentos

        def recusa(self, nomes):
            raise BancoError("O banco de dados do escritório recusou a operação: o disco do servidor do banco está "
                             "cheio e nada foi gravado.")

        monkeypatch.setattr(ArmazemPostgres, "save_documentos", recusa)
        capsys.readouterr()
        assert comandos.run(["--consultar"]) == comandos.FALHOU
        assert "disco do servidor do banco está cheio" in capsys.readouterr().err
        b = conectar(banco, "verificacao")
        assert b.run("SELECT count(*) FROM notas") == [[0]] and b.run("SELECT count(*) FROM documentos") == [[0]]
        monkeypatch.setattr(ArmazemPostgres, "save_documentos", real)
        _envelhecer(b, 3601)  # the hour the unstored answer may have started
        assert comandos.run(["--consultar"]) == comandos.OK, capsys.readouterr()
        assert {k for (k,) in b.run("SELECT chave FROM notas")} == keys
        assert b.run("SELECT count(*) FROM documentos") == [[len(keys)]]
        assert not sim.rules.violations and not sim.answered_656
        b.fechar()


def test_a_desk_frozen_in_its_turn_loses_it_at_the_lease_s_end_and_woken_sends_and_writes_nothing(banco, tmp_path):
    """A desk stopped (SIGSTOP: a sleeping laptop, a frozen process) while its second page is out keeps its
    connection: the other desk is turned away until the lease ends, then takes the company and waits the hour that
    request may have started; woken (SIGCONT), the frozen desk gets its page, finds its turn gone, writes nothing of
    it and sends nothing more."""
    import signal

    url, senha = banco
    with SefazSim(rules=Rules()) as sim:
        for i in range(120):
            sim.add_doc(res_nfe(chave_nfe(numero=i + 1)), "resNFe_v1.01.xsd", cnpj=MATRIZ)
        desks = [_desk_env(tmp_path, name, sim) for name in ("mesa1", "mesa2")]
        for env in desks:
            assert _main(env, "--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", sim.pfx, "--uf", "MS",
                         "--ciencia-automatica", "nao", stdin=sim.password + "\n").returncode == 0
            assert _main(env, "--conectar-banco", url, stdin=senha + "\n").returncode == 0
        sim.queue("nsu", Delay(0), Delay(8))
        frozen = subprocess.Popen([sys.executable, os.path.join(PACKAGE, "main.py"), "--consultar"], env=desks[0],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while sum(r.op == "nsu" for r in sim.requests) < 2:
            assert time.monotonic() < deadline and frozen.poll() is None
            time.sleep(0.05)
        os.kill(frozen.pid, signal.SIGSTOP)
        try:
            early = _main(desks[1], "--consultar")
            assert "consultada por outra estação" in early.stdout, early.stdout + early.stderr
            b = conectar(banco, "verificacao")
            while b.run("SELECT count(*) FROM vez WHERE expira > now()") != [[0]]:
                assert time.monotonic() < deadline
                time.sleep(0.1)
            late = _main(desks[1], "--consultar")
            assert "aguardando a SEFAZ" in late.stdout, late.stdout + late.stderr
        finally:
            os.kill(frozen.pid, signal.SIGCONT)
        out, err = frozen.communicate(timeout=120)
        assert "a vez desta empresa passou para outra estação" in out + err, out + err
        assert sum(r.op == "nsu" for r in sim.requests) == 2  # nothing more sent, by either desk
        assert b.run("SELECT count(*) FROM notas") == [[sim.page_size]]  # the first page, nothing of the second
        assert b.run("SELECT ult_nsu FROM nsu") == [[f"{sim.page_size:015d}"]]
        assert not sim.rules.violations and not sim.answered_656
        b.fechar()


@pytest.mark.skipif(shutil.which("faketime") is None, reason="faketime (Debian's libfaketime) não instalado")
def test_desks_whose_clocks_are_off_send_nothing_inside_the_office_s_hour(banco, tmp_path):
    """One desk brings the company to the end of its stream (the service's hour starts); desks whose clocks run
    20 minutes or 2 hours ahead or behind (faketime) find the hour in force and send nothing; so after a block (656)
    another desk met."""
    url, senha = banco
    with SefazSim(rules=Rules()) as sim:
        for i in range(30):
            sim.add_doc(res_nfe(chave_nfe(numero=i + 1)), "resNFe_v1.01.xsd", cnpj=MATRIZ)
        desks = [_desk_env(tmp_path, name, sim) for name in ("mesa1", "mesa2")]
        for env in desks:
            assert _main(env, "--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", sim.pfx, "--uf", "MS",
                         "--ciencia-automatica", "nao", stdin=sim.password + "\n").returncode == 0
            assert _main(env, "--conectar-banco", url, stdin=senha + "\n").returncode == 0
        first = _main(desks[0], "--consultar")
        assert "30 NF-e nova(s)" in first.stdout, first.stdout + first.stderr
        asked = len(sim.requests)
        b = conectar(banco, "verificacao")
        for tipo in ("137", "656"):
            if tipo == "656":  # the other desk met a block meanwhile
                ArmazemPostgres(b, str(tmp_path / "v"), MATRIZ).regras.aguardar("656")
            for offset in ("+20m", "-20m", "+2h", "-2h"):
                run = subprocess.run(["faketime", "-f", offset, sys.executable, os.path.join(PACKAGE, "main.py"),
                                      "--consultar"], env=desks[1], input="", capture_output=True, text=True,
                                     timeout=120)
                assert run.returncode == 0 and "aguardando a SEFAZ" in run.stdout, (tipo, offset, run.stdout,
                                                                                    run.stderr)
        assert len(sim.requests) == asked  # nothing sent inside the hour, whatever a desk's clock says
        assert not sim.rules.violations and not sim.answered_656
        b.fechar()
