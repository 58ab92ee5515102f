"""TLS to the office's database: the URL's sslmode and sslrootcert against a real server that takes only TLS (its
certificates made by `--certificado-banco`) and the session's server without TLS; the refusals in Portuguese; the
URL kept in config.json; the command that makes the certificates."""
import io
import os
import stat
import sys

import pytest

from app_fixtures import full_config
from corvidel import banco_pg, certificado_banco, comandos, settings, store
from corvidel.banco_pg import Banco, BancoError

# words of the driver's, ssl's or the server's English that must never reach the person
INGLES = ("SSL", "certificate", "verify failed", "refuses", "entry", "encryption", "mismatch", "Errno", "hostname")


@pytest.fixture(scope="module")
def pki_banco(tmp_path_factory):
    """The office's certificates for a server named localhost, and another office's (a CA the desks never got)."""
    pasta = tmp_path_factory.mktemp("certificados")
    escritorio = certificado_banco.gerar(str(pasta / "escritorio"), "localhost")
    outro = certificado_banco.gerar(str(pasta / "outro"), "localhost")
    from cryptography import x509
    from cryptography.hazmat.primitives.serialization import Encoding

    with open(escritorio[certificado_banco.CA_CRT], "rb") as f:  # as Windows exports it (.cer, DER)
        (pasta / "escritorio.cer").write_bytes(x509.load_pem_x509_certificate(f.read()).public_bytes(Encoding.DER))
    (pasta / "vazio.crt").write_bytes(b"")
    return escritorio, outro


@pytest.fixture(scope="module")
def servidor_tls(pki_banco):
    """A PostgreSQL server with TLS on and only hostssl lines (one per module: it takes a few seconds)."""
    import pg_server as pg

    if pg.binarios() is None and os.environ.get(pg.SEM_POSTGRES) == "1":
        pytest.skip("servidor PostgreSQL ausente e CORVIDEL_SEM_POSTGRES=1")
    server = pg.PgServer(certificados=os.path.dirname(pki_banco[0][certificado_banco.SERVER_CRT])).start()
    yield server
    server.stop()


def _url(base: str, host: str, query: str) -> str:
    url = base.replace("127.0.0.1", host)
    return f"{url}?{query}" if query else url


def _tls(banco: Banco) -> bool:
    return banco.run("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")[0][0]


@pytest.mark.parametrize("servidor, host, query, said", [
    # the office's server, TLS only, its certificate for "localhost"
    ("tls", "localhost", "sslmode=verify-full&sslrootcert={ca}", True),
    ("tls", "localhost", "sslmode=prefer", True),  # TLS without checking, as libpq's prefer
    ("tls", "localhost", "sslmode=require", True),
    ("tls", "127.0.0.1", "sslmode=verify-ca&sslrootcert={ca}", True),  # the chain only: another name passes
    ("tls", "127.0.0.1", "sslmode=verify-full&sslrootcert={ca}", "não vale para o nome 127.0.0.1"),
    ("tls", "localhost", "sslmode=verify-full&sslrootcert={outra}", "não confirma: pode não ser o servidor"),
    ("tls", "localhost", "sslmode=require&sslrootcert={outra}", "não confirma"),  # a CA named is checked, as libpq
    ("tls", "localhost", "sslmode=verify-full", "certificados do sistema não confirma. Nada foi enviado a ele. Informe o certificado"),
    ("tls", "localhost", "sslmode=verify-full&sslrootcert={faltando}", "não foi encontrado ou não pôde ser lido"),
    ("tls", "localhost", "sslmode=verify-full&sslrootcert={der}", True),
    ("tls", "localhost", "sslmode=verify-full&sslrootcert={chave}", "não é um certificado do escritório válido"),
    ("tls", "localhost", "sslmode=verify-full&sslrootcert={vazio}", "não é um certificado do escritório válido"),
    ("tls", "localhost", "sslmode=disable", "recusou a conexão sem criptografia"),
    # the session's server, without TLS
    ("plain", "127.0.0.1", "sslmode=require", "não aceita conexão cifrada (TLS) e esta estação a exige"),
    ("plain", "127.0.0.1", "sslmode=verify-full&sslrootcert={ca}", "não aceita conexão cifrada"),
    ("plain", "127.0.0.1", "", False),  # prefer, the default: clear text like libpq
    ("plain", "127.0.0.1", "sslmode=disable", False),
])
def test_the_url_sslmode_decides_tls_and_a_refusal_is_told_in_portuguese(
        servidor, host, query, said, servidor_tls, pg_server, pki_banco, tmp_path, monkeypatch):
    import pg_server as pg

    monkeypatch.setattr(settings, "DATA_DIR", str(tmp_path))  # the technical log of this test
    escritorio, outro = pki_banco
    pasta = os.path.dirname(os.path.dirname(escritorio[certificado_banco.CA_CRT]))
    query = query.format(ca=escritorio[certificado_banco.CA_CRT], outra=outro[certificado_banco.CA_CRT],
                         faltando=str(tmp_path / "nao-existe.crt"), chave=escritorio[certificado_banco.CA_KEY],
                         der=os.path.join(pasta, "escritorio.cer"), vazio=os.path.join(pasta, "vazio.crt"))
    url = _url((servidor_tls if servidor == "tls" else pg_server).novo_banco(), host, query)
    banco = Banco(url, pg.SENHA, "mesa-1")
    if isinstance(said, bool):
        banco.abrir()
        outra = banco.outra()  # another connection of the desk (the query worker's, the watch's) speaks the same TLS
        assert (_tls(banco), _tls(outra)) == (said, said)
        outra.fechar()
        banco.fechar()
        return
    with pytest.raises(BancoError) as caught:
        banco.abrir()
    text = str(caught.value)
    assert said in text
    assert not [w for w in INGLES if w in text], text
    assert banco.pid is None  # nothing connected
    log = (tmp_path / "logs" / settings.LOG_FILE_NAME).read_text(encoding="utf-8")
    assert "Error" in log or "SSL" in log  # the driver's own words are kept for the technical person


@pytest.mark.parametrize("url, said", [
    ("postgresql://u@s/b?sslmode=verify_full", "sslmode=verify_full não é um modo conhecido"),
    ("postgresql://u@s/b?sslmode=allow", "não é um modo conhecido"),
    ("postgresql://u@s/b?ssl=true", 'aceita só os parâmetros sslmode e sslrootcert (não "ssl")'),
    ("postgresql://u@s/b?sslmode=require&sslmode=disable", "sslmode aparece mais de uma vez"),
    ("postgresql://u@s/b?sslmode=verify-full&sslrootcert=corvidel-ca.crt", "caminho completo do certificado"),
])
def test_a_url_with_tls_parameters_it_cannot_follow_is_refused(url, said, data_dir, keyring_file, capsys):
    with pytest.raises(ValueError) as caught:
        banco_pg.url_sem_senha(url)
    assert said in str(caught.value)
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO("x\n")) == comandos.ARGUMENTOS
    assert said in capsys.readouterr().err


@pytest.mark.parametrize("url, certificado, kept, tls", [
    ("postgresql://u@s:5432/b", "", "postgresql://u@s:5432/b", ("prefer", "")),
    ("postgres://u@s/b?sslmode=verify-full&sslrootcert=C:\\Users\\Ana Maria\\corvidel+ca.crt", "",
     "postgresql://u@s:5432/b?sslmode=verify-full&sslrootcert=C:\\Users\\Ana Maria\\corvidel+ca.crt",
     ("verify-full", "C:\\Users\\Ana Maria\\corvidel+ca.crt")),
    ("postgresql://u@s/b?sslrootcert=/etc/a%26b.crt&sslmode=require", "",  # an & in the path stays one parameter
     "postgresql://u@s:5432/b?sslmode=require&sslrootcert=/etc/a%26b.crt", ("require", "/etc/a&b.crt")),
    # the window's certificate field
    ("postgresql://u@s/b", "C:\\Corvidel\\corvidel-ca.crt",
     "postgresql://u@s:5432/b?sslmode=verify-full&sslrootcert=C:\\Corvidel\\corvidel-ca.crt",
     ("verify-full", "C:\\Corvidel\\corvidel-ca.crt")),
    ("postgresql://u@s/b?sslmode=require", "/x/ca.crt", "postgresql://u@s:5432/b?sslmode=verify-full&sslrootcert=/x/ca.crt",
     ("verify-full", "/x/ca.crt")),
    ("postgresql://u@s/b?sslmode=verify-ca", "/x/ca.crt", "postgresql://u@s:5432/b?sslmode=verify-ca&sslrootcert=/x/ca.crt",
     ("verify-ca", "/x/ca.crt")),
])
def test_the_url_kept_has_its_sslmode_and_sslrootcert(url, certificado, kept, tls):
    got = banco_pg.com_certificado(url, certificado) if certificado else banco_pg.url_sem_senha(url)
    assert got == kept
    assert banco_pg.url_sem_senha(kept) == kept  # read back from config.json, the same URL
    assert banco_pg.ler_tls(kept) == tls


def test_a_desk_connected_with_verify_full_keeps_it_in_config_and_every_later_connection_uses_it(
        data_dir, keyring_file, servidor_tls, pki_banco, capsys):
    import pg_server as pg

    ca = pki_banco[0][certificado_banco.CA_CRT]
    url = _url(servidor_tls.novo_banco(), "localhost", f"sslmode=verify-full&sslrootcert={ca}")
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(pg.SENHA + "\n")) == comandos.OK
    assert f"Estação conectada ao banco {url}" in capsys.readouterr().out
    cfg = store.load_config()
    assert cfg[banco_pg.BANCO_URL] == url and pg.SENHA not in (data_dir / "config.json").read_text()
    banco_pg.esquecer_banco(url)
    banco = banco_pg.banco_da_config(cfg)
    try:
        assert _tls(banco) and banco._tls == ("verify-full", ca)
    finally:
        banco_pg.esquecer_banco(url)


def test_the_command_writes_the_certificates_once_and_says_what_each_is_for(tmp_path, capsys):
    from cryptography import x509

    pasta = tmp_path / "certificados do escritório"
    assert comandos.run(["--certificado-banco", str(pasta), "--servidor", "192.168.0.10"]) == comandos.OK
    out = capsys.readouterr().out
    for name in certificado_banco.ARQUIVOS:
        assert str(pasta / name) in out
    assert "pasta de dados do PostgreSQL" in out and "copie para cada estação" in out and "fica só nesta pasta" in out
    assert "ssl = on" in out and "hostssl corvidel corvidel" in out
    assert ('--conectar-banco "postgresql://usuario@192.168.0.10:5432/banco?sslmode=verify-full&sslrootcert=' in out)
    if sys.platform != "win32":
        for name in (certificado_banco.CA_KEY, certificado_banco.SERVER_KEY):
            assert stat.S_IMODE(os.stat(pasta / name).st_mode) == 0o600
    cert = x509.load_pem_x509_certificate((pasta / certificado_banco.SERVER_CRT).read_bytes())
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert [str(ip) for ip in san.get_values_for_type(x509.IPAddress)] == ["192.168.0.10"]
    antes = {name: (pasta / name).read_bytes() for name in certificado_banco.ARQUIVOS}

    (pasta / certificado_banco.CA_KEY).unlink()  # one file missing: still nothing replaced
    assert comandos.run(["--certificado-banco", str(pasta), "--servidor", "servidor"]) == comandos.FALHOU
    err = capsys.readouterr().err
    assert "já tem server.crt, server.key, corvidel-ca.crt" in err and "nenhum arquivo foi substituído" in err
    assert not (pasta / certificado_banco.CA_KEY).exists()
    assert all((pasta / n).read_bytes() == antes[n] for n in certificado_banco.ARQUIVOS if n != certificado_banco.CA_KEY)


@pytest.mark.parametrize("args, said", [
    (["PASTA"], "Informe a pasta e o servidor"),
    (["--servidor", "s"], "Informe a pasta e o servidor"),
    (["PASTA", "--servidor", "servidor_do escritório"], "não é um nome de servidor válido"),
    (["PASTA", "--servidor", "s", "--senha", "x"], "Opção desconhecida: --senha"),
])
def test_the_command_refuses_bad_arguments(args, said, tmp_path, capsys):
    args = [str(tmp_path / "c") if a == "PASTA" else a for a in args]
    assert comandos.run(["--certificado-banco", *args]) == comandos.ARGUMENTOS
    assert said in capsys.readouterr().err
    assert not (tmp_path / "c").exists()


def test_the_window_dialog_takes_the_office_certificate_and_connects_checking_the_server(
        make_app, env, servidor_tls, pki_banco, monkeypatch):
    from tkinter import filedialog

    import pg_server as pg

    ca = pki_banco[0][certificado_banco.CA_CRT]
    url = _url(servidor_tls.novo_banco(), "localhost", "")
    app = make_app(config=full_config(env))
    try:
        app.janela_banco()
        monkeypatch.setattr(filedialog, "askopenfilename", lambda **kw: pki_banco[1][certificado_banco.CA_CRT])
        app._procurar_certificado_banco()  # "Procurar...": first another office's file, refused by the server's check
        app.banco_url_var.set(url)
        app.banco_senha_var.set(pg.SENHA)
        app.conectar_banco()
        env.threads.run_all(app.root)
        assert not app.conectada() and "não confirma" in app.banco_msg.get()
        assert banco_pg.BANCO_URL not in store.load_config()

        app.banco_certificado_var.set(ca)
        app.conectar_banco()
        env.threads.run_all(app.root)
        kept = f"{url}?sslmode=verify-full&sslrootcert={ca}"
        assert app.conectada() and store.load_config()[banco_pg.BANCO_URL] == kept
        assert _tls(app.banco)
    finally:
        banco_pg.esquecer_banco(f"{url}?sslmode=verify-full&sslrootcert={ca}")
