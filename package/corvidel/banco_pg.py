"""The office's PostgreSQL database as a connection: its schema (created and migrated by the program, a version
number in the database), the URL a desk keeps (never its password) and its TLS as PostgreSQL's own clients read it
(sslmode, sslrootcert), the server's refusals told in Portuguese, and one connection per process (`Banco`).

Uses settings, helpers, empresas (the CNPJ's check) and store (the credential store); pg8000 is imported when a
database is opened."""

import contextlib
import ntpath
import os
import socket
import threading
import urllib.parse

from . import store
from .empresas import cnpj_valido
from .helpers import FiscalError, alnum, log_tecnico, plain_text, sem_controles

ESQUEMA = 3  # the newest schema this program knows
BANCO_URL = "banco_url"  # config.json: the office's database (never its password)
BANCO_ESTACAO = "banco_estacao"  # config.json: this desk's name in the database (who imported, who posted)
CONTA_SENHA = "banco-de-dados"  # the credential store's account of the database's password
PORTA_PADRAO = 5432
SSLMODES = ("disable", "prefer", "require", "verify-ca", "verify-full")  # as PostgreSQL's own clients read them
SSLMODE_PADRAO = "prefer"
_PARAMETROS_URL = ("sslmode", "sslrootcert")  # the URL's query parameters this program reads, in the order written
_SEGUROS = ":/\\ ()+,-_.~"  # left as they are in a parameter's value: a Windows path stays readable
TEMPO_CONEXAO = 10  # seconds to reach the server

# each version's steps, run in order in one transaction; a version once shipped is never edited
MIGRACOES: dict[int, list[str]] = {
    1: [
        """CREATE TABLE empresas (
            cnpj text PRIMARY KEY,
            nome text NOT NULL DEFAULT '',
            uf text NOT NULL DEFAULT '',
            incluida timestamptz NOT NULL DEFAULT now())""",
        """CREATE TABLE notas (
            cnpj text NOT NULL REFERENCES empresas,
            chave text NOT NULL,
            registro jsonb NOT NULL,
            alterada timestamptz NOT NULL DEFAULT now(),
            PRIMARY KEY (cnpj, chave))""",
        """CREATE TABLE eventos (
            cnpj text NOT NULL REFERENCES empresas,
            chave text NOT NULL,
            entrada jsonb NOT NULL,
            alterada timestamptz NOT NULL DEFAULT now(),
            PRIMARY KEY (cnpj, chave))""",
        """CREATE TABLE lancamentos (
            cnpj text NOT NULL REFERENCES empresas,
            chave text NOT NULL,
            lancada boolean NOT NULL,
            por text NOT NULL DEFAULT '',
            em timestamptz NOT NULL DEFAULT now(),
            conflito text NOT NULL DEFAULT '',
            PRIMARY KEY (cnpj, chave))""",
        """CREATE TABLE nsu (
            cnpj text PRIMARY KEY REFERENCES empresas,
            ult_nsu text NOT NULL DEFAULT '0',
            pendentes jsonb NOT NULL DEFAULT '[]',
            alterado timestamptz NOT NULL DEFAULT now())""",
        """CREATE TABLE consumo (
            cnpj text PRIMARY KEY REFERENCES empresas,
            espera jsonb,
            consultas_chave jsonb NOT NULL DEFAULT '[]',
            enviada text,
            alterado timestamptz NOT NULL DEFAULT now())""",
        """CREATE TABLE estado (
            cnpj text PRIMARY KEY REFERENCES empresas,
            dados jsonb NOT NULL)""",
        """CREATE TABLE documentos (
            cnpj text NOT NULL REFERENCES empresas,
            nome text NOT NULL,
            xml_zlib bytea NOT NULL,
            tamanho integer NOT NULL,
            PRIMARY KEY (cnpj, nome))""",
        """CREATE TABLE importacoes (
            estacao text NOT NULL,
            cnpj text NOT NULL REFERENCES empresas,
            em timestamptz NOT NULL DEFAULT now(),
            notas integer NOT NULL,
            PRIMARY KEY (estacao, cnpj))""",
    ],
    # every write of a company's data moves its change counter in the same transaction: a desk that polls the
    # counters learns within seconds which companies another desk changed (and by which connection)
    2: [
        # a note's record kept as the text written (json): a company's history is read back as one text about twice
        # as fast as from jsonb, which the server must turn into text record by record
        "ALTER TABLE notas ALTER COLUMN registro TYPE json USING registro::json",
        "CREATE SEQUENCE alteracoes_seq",
        """CREATE TABLE alteracoes (
            cnpj text PRIMARY KEY,
            versao bigint NOT NULL,
            pid integer NOT NULL)""",
        *[f"""CREATE FUNCTION corvidel_alterou_{linhas}() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN
                INSERT INTO alteracoes (cnpj, versao, pid) SELECT c, nextval('alteracoes_seq'), pg_backend_pid()
                    FROM (SELECT DISTINCT cnpj AS c FROM {linhas}) AS d
                    ON CONFLICT (cnpj) DO UPDATE SET versao = excluded.versao, pid = excluded.pid;
                RETURN NULL;
            END $$""" for linhas in ("novas", "velhas")],  # the rows a statement wrote, or those it deleted
        *[f"""CREATE TRIGGER {t}_{ev} AFTER {ev} ON {t} REFERENCING {tabela} TABLE AS
              {linhas} FOR EACH STATEMENT EXECUTE FUNCTION
              corvidel_alterou_{linhas}()"""
          for t in ("empresas", "notas", "eventos", "lancamentos", "nsu", "estado")
          for ev, tabela, linhas in (("INSERT", "NEW", "novas"), ("UPDATE", "NEW", "novas"),
                                     ("DELETE", "OLD", "velhas"))],
    ],
    # the service's consumption in the server's time, never a desk's; the company's turn as a lease
    3: [
        """ALTER TABLE consumo ADD COLUMN espera_ate timestamptz, ADD COLUMN espera_tipo text NOT NULL DEFAULT '',
            ADD COLUMN ciencia_ate timestamptz, ADD COLUMN enviada_em timestamptz""",
        # what schema 2 kept was a desk's local time without a zone: a wait or a mark in it counts as an hour from now
        """UPDATE consumo SET espera_ate = now() + interval '1 hour',
            espera_tipo = CASE WHEN espera->>'cStat' IN ('137', '656', 'gravacao') THEN espera->>'cStat' ELSE '137' END
            WHERE espera IS NOT NULL OR enviada IS NOT NULL""",
        """CREATE TABLE consultas_chave (
            cnpj text NOT NULL REFERENCES empresas,
            em timestamptz NOT NULL DEFAULT now())""",
        "CREATE INDEX consultas_chave_cnpj ON consultas_chave (cnpj, em)",
        """INSERT INTO consultas_chave (cnpj, em) SELECT c.cnpj, now() FROM consumo c,
            jsonb_array_elements(CASE WHEN jsonb_typeof(c.consultas_chave) = 'array' THEN c.consultas_chave
                                      ELSE '[]'::jsonb END) AS e""",
        "ALTER TABLE consumo DROP COLUMN espera, DROP COLUMN enviada, DROP COLUMN consultas_chave",
        """CREATE TABLE vez (
            cnpj text PRIMARY KEY REFERENCES empresas,
            titular text NOT NULL,
            geracao bigint NOT NULL,
            expira timestamptz NOT NULL)""",
    ],
}
_TRAVA_MIGRACAO = 0x436F7276  # the advisory lock that keeps two desks from migrating at once


class BancoError(FiscalError):
    """The office's database cannot be used now (unreachable, refusing, a newer schema); the text is for the person."""


def _parametros_url(url: str) -> dict[str, str]:
    """The query parameters a URL gives (sslmode, sslrootcert), checked; an unknown or repeated one is refused."""
    found: dict[str, str] = {}
    for item in filter(None, urllib.parse.urlsplit((url or "").strip()).query.split("&")):
        name, _, value = item.partition("=")
        name, value = urllib.parse.unquote(name), urllib.parse.unquote(value)  # "+" stays "+" (a path may have it)
        if name not in _PARAMETROS_URL:
            raise ValueError(f"A URL do banco aceita só os parâmetros sslmode e sslrootcert (não \"{name}\").")
        if name in found:
            raise ValueError(f"O parâmetro {name} aparece mais de uma vez na URL do banco.")
        found[name] = value
    mode = found.get("sslmode", SSLMODE_PADRAO)
    if mode not in SSLMODES:
        raise ValueError(f"sslmode={mode} não é um modo conhecido na URL do banco: use {', '.join(SSLMODES)} (o "
                         "seguro é verify-full com o certificado do escritório em sslrootcert).")
    root = found.get("sslrootcert")
    if root is not None and not (os.path.isabs(root) or ntpath.isabs(root)):
        raise ValueError("Informe em sslrootcert o caminho completo do certificado do escritório (por exemplo "
                         "C:\\Corvidel\\corvidel-ca.crt).")
    return found


def ler_tls(url: str) -> tuple[str, str]:
    """The TLS a URL asks for: (sslmode, the office's CA file or "" for none)."""
    found = _parametros_url(url)
    return found.get("sslmode", SSLMODE_PADRAO), found.get("sslrootcert", "")


def ler_url(url: str) -> dict:
    """The parts of a `postgresql://usuario@servidor:porta/banco` URL; a URL that carries a password is refused (its
    sslmode and sslrootcert are checked here and read by `ler_tls`)."""
    parts = urllib.parse.urlsplit((url or "").strip())
    if parts.scheme not in ("postgresql", "postgres") or not parts.hostname or not parts.username:
        raise ValueError("Informe o banco como postgresql://usuario@servidor:5432/banco.")
    if parts.password is not None:
        raise ValueError("A senha do banco não vai na URL: ela é lida da entrada padrão.")
    database = urllib.parse.unquote(parts.path.lstrip("/"))
    if not database or "/" in database:
        raise ValueError("Informe o nome do banco no fim da URL (postgresql://usuario@servidor:5432/banco).")
    try:
        port = parts.port or PORTA_PADRAO
    except ValueError:
        raise ValueError("A porta do servidor na URL do banco não é um número válido.") from None
    _parametros_url(url)
    return {"user": urllib.parse.unquote(parts.username), "host": parts.hostname, "port": port, "database": database}


def url_sem_senha(url: str) -> str:
    """The URL as config.json keeps it (checked, without password, with its sslmode and sslrootcert)."""
    p = ler_url(url)
    host = f"[{p['host']}]" if ":" in p["host"] else p["host"]
    query = _query(_parametros_url(url))
    return (f"postgresql://{urllib.parse.quote(p['user'], safe='')}@{host}:{p['port']}/"
            f"{urllib.parse.quote(p['database'], safe='')}" + (f"?{query}" if query else ""))


def _query(found: dict[str, str]) -> str:
    return "&".join(f"{name}={urllib.parse.quote(found[name], safe=_SEGUROS)}" for name in _PARAMETROS_URL
                    if name in found)


def com_certificado(url: str, certificado: str) -> str:
    """The URL that checks the server against the office's CA file (sslrootcert, and verify-full unless it already
    asks for verify-ca); the URL itself when no file is given."""
    certificado = (certificado or "").strip()
    if not certificado:
        return url
    found = _parametros_url(url)
    found["sslrootcert"] = certificado
    if found.get("sslmode") != "verify-ca":
        found["sslmode"] = "verify-full"
    base = urllib.parse.urlsplit((url or "").strip())._replace(query="", fragment="").geturl()
    return url_sem_senha(f"{base}?{_query(found)}")


def _texto_do_erro(exc: BaseException) -> str:
    """The server's or the network's failure in a few words (its own message, when it gave one)."""
    arg = exc.args[0] if exc.args else ""
    if isinstance(arg, dict):
        return str(arg.get("M") or arg)
    return str(arg or exc.__class__.__name__)


def _codigo(exc: BaseException) -> str:
    """The SQLSTATE of the server's refusal ("" when it gave none)."""
    arg = exc.args[0] if exc.args else None
    return str(arg.get("C") or "") if isinstance(arg, dict) else ""


def _sem_tls(exc: BaseException) -> bool:
    """Whether the driver's failure is the server's "no TLS here" answer to the request for TLS."""
    return "refuses SSL" in str(exc)  # pg8000's words for the server's "N"


def _contexto_tls(modo: str, raiz: str):
    """What pg8000 takes as ssl_context for a sslmode: False (clear text) or an ssl.SSLContext. The server's chain
    is checked against the office's CA file, or the system's store when none is named (verify-ca, verify-full), and
    also under prefer and require when a CA file is named, as libpq does; the host name under verify-full only."""
    if modo == "disable":
        return False
    import ssl  # only when connecting: it is not among the window's start-up imports

    verificar = modo in ("verify-ca", "verify-full") or bool(raiz)
    try:
        cadata = None
        if raiz:  # read here (any path Windows takes), PEM or DER (a .cer exported by Windows)
            with open(raiz, "rb") as f:
                cadata = f.read(1 << 20)
            cadata = cadata.decode("ascii", "ignore") if b"-----BEGIN" in cadata else cadata
            if not cadata:
                raise ValueError("arquivo vazio")
        contexto = ssl.create_default_context(cadata=cadata)
    except (ssl.SSLError, ValueError) as exc:
        log_tecnico("banco de dados", repr(exc))
        raise BancoError(f'O arquivo "{raiz}" (sslrootcert) não é um certificado do escritório válido (como o '
                         "corvidel-ca.crt que --certificado-banco gera).") from None
    except OSError as exc:
        log_tecnico("banco de dados", repr(exc))
        raise BancoError(f'O certificado do escritório "{raiz}" (sslrootcert) não foi encontrado ou não pôde ser '
                         "lido nesta estação. Confira o caminho na URL do banco.") from None
    contexto.check_hostname = modo == "verify-full"
    if not verificar:
        contexto.verify_mode = ssl.CERT_NONE
    return contexto


_NOME_NAO_CONFERE = (62, 64)  # X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH
_VENCIDO = (9, 10)  # X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED


def _texto_tls(exc: OSError, host: str, servidor: str, raiz: str) -> str:
    """A failed TLS handshake told in Portuguese: what failed and what to do ("" for a failure of the network)."""
    import ssl

    if isinstance(exc, ssl.SSLCertVerificationError):
        codigo = getattr(exc, "verify_code", None)
        if codigo in _NOME_NAO_CONFERE:
            return (f"O certificado do servidor do banco de dados não vale para o nome {host}: conecte pelo nome que "
                    "está no certificado (o --servidor de --certificado-banco) ou gere um certificado para este "
                    "nome. Nada foi enviado ao servidor.")
        if codigo in _VENCIDO:
            return (f"O certificado do servidor do banco de dados ({servidor}) está fora da validade (ou o relógio "
                    "desta estação está errado): confira a data do computador ou gere outro certificado com "
                    "--certificado-banco e instale-o no servidor. Nada foi enviado ao servidor.")
        if not raiz:
            return (f"O servidor do banco de dados ({servidor}) apresentou um certificado que o repositório de "
                    "certificados do sistema não confirma. Nada foi enviado a ele. Informe o certificado do escritório "
                    "na URL (sslrootcert=caminho do corvidel-ca.crt).")
        return (f'O servidor do banco de dados ({servidor}) apresentou um certificado que o certificado do escritório '
                f'("{raiz}") não confirma: pode não ser o servidor do escritório. Nada foi enviado a ele. Confira o '
                "arquivo em sslrootcert ou, se o servidor mudou de certificado, peça o novo arquivo ao responsável.")
    if isinstance(exc, ssl.SSLError):
        return (f"A conexão cifrada (TLS) com o banco de dados do escritório ({servidor}) falhou: confira se o "
                "servidor tem o TLS ligado e se este é o endereço dele. Nada foi enviado ao servidor.")
    return ""


# what the server's refusals mean for the person, by SQLSTATE (the server's own words go to the technical log)
_PEDIR_AO_RESPONSAVEL = "Peça ao responsável pelo servidor do banco que verifique"
_RECUSAS = {
    "25006": "o banco está só para leitura (um servidor réplica, ou em manutenção) e nada foi gravado. "
             f"{_PEDIR_AO_RESPONSAVEL} e aponte as estações para o servidor principal.",
    "42501": "o usuário do banco não tem permissão para esta operação. "
             f"{_PEDIR_AO_RESPONSAVEL} as permissões do usuário do CORVIDEL (criar tabelas, ler e gravar).",
    "42P07": "o banco já tem uma tabela com o nome de uma do CORVIDEL (de outro programa, ou de uma preparação que não "
             "terminou). Use um banco só do CORVIDEL, ou peça ao responsável pelo servidor que verifique.",
    "42P01": "falta no banco uma tabela do CORVIDEL (apagada ou alterada fora do programa). "
             f"{_PEDIR_AO_RESPONSAVEL} o banco; nada foi gravado.",
    "53100": "o disco do servidor do banco está cheio e nada foi gravado. Peça ao responsável pelo servidor que "
             "libere espaço.",
    "53200": "o servidor do banco está sem memória. Tente de novo em alguns minutos.",
    "53300": "o servidor do banco atingiu o limite de conexões. Feche o CORVIDEL nas estações que não o estão usando, "
             "ou peça ao responsável pelo servidor que aumente o limite.",
    "28P01": "o usuário ou a senha do banco não foram aceitos. Conecte de novo com --conectar-banco e a senha certa.",
    "3D000": "o banco informado não existe nesse servidor. Confira o nome no fim do endereço do banco "
             "(postgresql://usuario@servidor:5432/banco).",
    "57P01": "o servidor do banco está sendo desligado ou reiniciado. Tente de novo em alguns minutos.",
    "40001": "outra estação gravava os mesmos dados ao mesmo tempo e nada foi gravado. Tente de novo.",
    "57014": "o servidor do banco interrompeu a operação por demorar demais. Tente de novo em alguns minutos.",
    "23": "os dados não combinam com os que o banco já tem (alterados fora do programa?) e nada foi gravado. "
          f"{_PEDIR_AO_RESPONSAVEL} o banco.",
}
for _igual, _codigos in {"42P07": ("42710", "42P06", "42723"), "42P01": ("42704", "42883", "42703", "3F000"),
                         "53200": ("53000",), "28P01": ("28000",), "57P01": ("57P02", "57P03"),
                         "40001": ("40P01", "55P03")}.items():
    _RECUSAS.update(dict.fromkeys(_codigos, _RECUSAS[_igual]))


def _recusa(exc: BaseException) -> str:
    """What a refusal of the server means for the person, in a sentence or two (its code, never its own words)."""
    arg = exc.args[0] if exc.args else None
    if not isinstance(arg, dict):  # the driver's own failure: the network, not the server
        return "a conexão com o servidor do banco falhou. Tente de novo em alguns minutos."
    code = str(arg.get("C") or "")
    if code in _RECUSAS or code[:2] in _RECUSAS:
        return _RECUSAS.get(code) or _RECUSAS[code[:2]]
    if code.startswith("08"):
        return "a conexão com o servidor do banco falhou. Tente de novo em alguns minutos."
    return (f"o servidor do banco recusou a operação{f' (código {code})' if code else ''}; os detalhes estão no "
            "registro técnico do CORVIDEL (corvidel.log, na pasta logs). Tente de novo, ou peça ao responsável pelo servidor que verifique.")


class Banco:
    """One connection to the office's database, for one process; its calls are serialised."""

    def __init__(self, url: str, password: str, estacao: str = ""):
        self.url = url_sem_senha(url)
        self.estacao = estacao or f"{os.environ.get('USERNAME') or os.environ.get('USER') or '?'}@{socket.gethostname()}"
        self._params = ler_url(url)
        self._tls = ler_tls(url)
        self._password = password
        self._lock = threading.RLock()
        self._con = None
        self._depth = 0
        self._quebrada = False  # a statement of the open transaction failed: nothing more of it is written
        self._pid = None
        self._tarefa: Banco | None = None

    # -- connection
    def _conectar(self):
        import pg8000.native

        modo, raiz = self._tls
        contexto = _contexto_tls(modo, raiz)
        try:
            try:
                con = self._nova_conexao(contexto)
            except pg8000.native.InterfaceError as exc:
                if modo != "prefer" or not _sem_tls(exc):
                    raise
                # as libpq's prefer: a server without TLS is spoken to in clear text, on a new connection
                log_tecnico("banco de dados", f"servidor sem TLS, conexão sem criptografia (sslmode=prefer): {exc!r}")
                contexto = False
                con = self._nova_conexao(contexto)
        except pg8000.native.InterfaceError as exc:
            log_tecnico("banco de dados", repr(exc))
            if _sem_tls(exc):
                raise BancoError(f"O servidor do banco de dados do escritório ({self._servidor()}) não aceita conexão "
                                 f"cifrada (TLS) e esta estação a exige (sslmode={modo}): nada foi enviado a ele. "
                                 "Ligue o TLS no servidor (ssl = on) ou confira o endereço.") from None
            raise BancoError(self._sem_resposta()) from None
        except OSError as exc:  # the TLS handshake (ssl.SSLError) or the network during it
            log_tecnico("banco de dados", repr(exc))
            raise BancoError(_texto_tls(exc, self._params["host"], self._servidor(), raiz) or self._sem_resposta()) from None
        except pg8000.native.DatabaseError as exc:
            log_tecnico("banco de dados", repr(exc))
            if _codigo(exc) == "28000":  # no line of pg_hba.conf lets this desk in (the server's text is English)
                if contexto is False:
                    raise BancoError("O banco de dados do escritório recusou a conexão sem criptografia: o servidor só "
                                     "aceita conexões cifradas (TLS) ou não liberou esta estação. Conecte com "
                                     "sslmode=verify-full e o certificado do escritório em sslrootcert.") from None
                raise BancoError("O banco de dados do escritório não liberou esta estação (pg_hba.conf do servidor): "
                                 "peça ao responsável pelo servidor a linha hostssl da rede do escritório.") from None
            raise BancoError(f"O banco de dados do escritório recusou a conexão: {_recusa(exc)}") from None
        con.timeout = None  # a query may wait for a row another desk holds
        return con

    def _nova_conexao(self, contexto):
        import pg8000.native

        return pg8000.native.Connection(password=self._password, timeout=TEMPO_CONEXAO, application_name="CORVIDEL",
                                        ssl_context=contexto, **self._params)

    def _servidor(self) -> str:
        return f"{self._params['host']}:{self._params['port']}"

    def _sem_resposta(self) -> str:
        # the driver's own words (English, with a full stop of their own) stay in the technical log
        return (f"O banco de dados do escritório não respondeu ({self._servidor()}). Verifique se o servidor está "
                "ligado e acessível desta estação.")

    def outra(self) -> "Banco":
        """Another connection to the same database, as the same desk (for a thread of its own: a connection serves
        one thread at a time, and a query's lease and transaction last as long as the query)."""
        return Banco(self.url, self._password, self.estacao)

    @property
    def pid(self) -> int | None:
        """The server's process of this connection (what the change counters name as the writer); None unconnected."""
        return self._pid if self._con is not None else None

    def abrir(self) -> "Banco":
        """Connects and brings the schema up to this program's version (refusing a newer one)."""
        with self._lock:
            if self._con is None:
                self._con = self._conectar()
                try:
                    self._pid = self.run("SELECT pg_backend_pid()")[0][0]
                    self._migrar()
                except BaseException:
                    self.fechar()
                    raise
        return self

    def _soltar(self) -> None:
        for con in (self._con,):
            if con is not None:
                with contextlib.suppress(Exception):
                    con.close()
        self._con = None

    def fechar(self) -> None:
        """Closes the connection, and the query worker's one (`da_tarefa`) with it."""
        with self._lock:
            self._soltar()
            self._depth = 0
            self._quebrada = False
            tarefa, self._tarefa = self._tarefa, None
        if tarefa is not None:
            tarefa.fechar()

    def pids(self) -> set[int]:
        """The server's processes of this desk's connections (this one and the query worker's)."""
        return {b.pid for b in (self, self._tarefa) if b is not None and b.pid is not None}

    def run(self, sql: str, **params) -> list:
        """Runs one statement with its values passed apart from the SQL (never formatted into it)."""
        import pg8000.native

        with self._lock:
            if self._quebrada:  # never written apart from the rest of its transaction (nor on a new connection)
                raise BancoError("Uma gravação no banco de dados do escritório falhou no meio: nada dela foi gravado.")
            if self._con is None:
                self.abrir()
            try:
                return self._con.run(sql, **params)
            except pg8000.native.InterfaceError as exc:  # the connection is gone: the next call connects again
                log_tecnico("banco de dados", repr(exc))
                self._quebrada = self._depth > 0
                self._soltar()
                raise BancoError("A conexão com o banco de dados do escritório caiu.") from None
            except pg8000.native.DatabaseError as exc:
                log_tecnico("banco de dados", repr(exc))
                self._quebrada = self._depth > 0
                raise BancoError(f"O banco de dados do escritório recusou a operação: {_recusa(exc)}") from None

    @contextlib.contextmanager
    def transacao(self):
        """Everything inside is written together or not at all (nested uses join the outer one)."""
        with self._lock:
            if self._depth == 0:
                self._quebrada = False
                self.run("BEGIN")
            self._depth += 1
            try:
                yield self
            except BaseException:
                self._depth -= 1
                if self._depth == 0:
                    if self._con is not None:
                        with contextlib.suppress(Exception):
                            self._con.run("ROLLBACK")
                    self._quebrada = False
                raise
            self._depth -= 1
            if self._depth == 0:
                if self._quebrada:  # a failure the caller went on after: the whole transaction is undone
                    self._quebrada = False
                    if self._con is not None:
                        with contextlib.suppress(Exception):
                            self._con.run("ROLLBACK")
                    raise BancoError("Uma gravação no banco de dados do escritório falhou no meio: nada dela foi "
                                     "gravado.")
                self.run("COMMIT")

    # -- schema
    def versao(self) -> int:
        """The schema's version in the database (0: none yet)."""
        exists = self.run("SELECT to_regclass('corvidel_esquema') IS NOT NULL")[0][0]
        if not exists:
            return 0
        rows = self.run("SELECT versao FROM corvidel_esquema")
        return int(rows[0][0]) if rows else 0

    def _migrar(self) -> None:
        if self.versao() == ESQUEMA:  # the usual case, without taking the migrations' lock
            return
        with self.transacao():
            self.run("SELECT pg_advisory_xact_lock(:k)", k=_TRAVA_MIGRACAO)
            self.run("CREATE TABLE IF NOT EXISTS corvidel_esquema (versao integer NOT NULL)")
            atual = self.versao()
            if atual > ESQUEMA:
                raise BancoError(f"O banco de dados do escritório foi preparado por uma versão mais nova do CORVIDEL "
                                 f"(esquema {atual}; esta versão conhece até o esquema {ESQUEMA}). Atualize o CORVIDEL "
                                 "nesta estação; o banco não foi alterado.")
            for v in range(atual + 1, ESQUEMA + 1):
                for step in MIGRACOES[v]:
                    self.run(step)
            if atual < ESQUEMA:
                self.run("DELETE FROM corvidel_esquema")
                self.run("INSERT INTO corvidel_esquema (versao) VALUES (:v)", v=ESQUEMA)

    def da_tarefa(self) -> "Banco":
        """This desk's second connection to the database, for the query worker (made when first asked)."""
        with self._lock:
            if self._tarefa is None:
                self._tarefa = self.outra()
            return self._tarefa

    # -- what the desks changed
    def alteracoes(self, desde: int) -> list[tuple[str, int, int]]:
        """(CNPJ, its change counter, the server process that wrote last) of every company changed after `desde`."""
        return [(c, int(v), int(p)) for c, v, p in
                self.run("SELECT cnpj, versao, pid FROM alteracoes WHERE versao > :v", v=desde)]

    def ultima_alteracao(self) -> int:
        """The highest change counter of the database (0: nothing written since the counters exist)."""
        return int(self.run("SELECT coalesce(max(versao), 0) FROM alteracoes")[0][0])

    def empresas(self) -> list[dict]:
        """The companies the database holds: {"cnpj", "nome", "uf"}; a row whose CNPJ is not a valid one, as this
        program writes it, is left out (and logged), and the name and UF are plain text of one line."""
        out = []
        for c, n, u in self.run("SELECT cnpj, nome, uf FROM empresas ORDER BY cnpj"):
            if not (isinstance(c, str) and c == alnum(c) and cnpj_valido(c)):
                log_tecnico("empresa do banco não aproveitada", f"CNPJ inválido {plain_text(c)[:60]!r}")
                continue
            out.append({"cnpj": c, "nome": sem_controles(" ".join(plain_text(n).split()))[:200],
                        "uf": u if isinstance(u, str) and len(u) == 2 and u.isascii() and u.isalpha() else ""})
        return out

    def garantir_empresa(self, cnpj: str, nome: str = "", uf: str = "") -> None:
        self.run("INSERT INTO empresas (cnpj, nome, uf) VALUES (:c, :n, :u) ON CONFLICT (cnpj) DO UPDATE SET "
                 "nome = CASE WHEN excluded.nome <> '' THEN excluded.nome ELSE empresas.nome END, "
                 "uf = CASE WHEN excluded.uf <> '' THEN excluded.uf ELSE empresas.uf END", c=cnpj, n=nome, u=uf)


_bancos: dict[str, Banco] = {}  # one connection per database per process


def esquecer_banco(url: str) -> None:
    """Closes and forgets this process's connection to a database (its password changed, the desk left it)."""
    banco = _bancos.pop(url, None)
    if banco is not None:
        banco.fechar()


def banco_da_config(cfg: dict, abrir: bool = True) -> Banco | None:
    """The office's database this desk is connected to (config.json names it), open; None for a desk on its own
    files. BancoError when it is named but cannot be used: a desk connected never falls back to its files. With
    `abrir` False it is not connected yet (its first use connects): a window shows the database away and waits."""
    url = cfg.get(BANCO_URL) if isinstance(cfg, dict) else None
    if not url or not isinstance(url, str):
        return None
    banco = _bancos.get(url)
    if banco is None:
        try:
            password = store.cred_get(CONTA_SENHA + ":" + url)
        except Exception:  # noqa: BLE001 - an unreadable credential store: as no password saved
            password = None
        if not password:
            raise BancoError("A senha do banco de dados do escritório não está salva nesta estação. Conecte de novo "
                             "com --conectar-banco.")
        banco = Banco(url, password, str(cfg.get(BANCO_ESTACAO) or ""))
        _bancos[url] = banco
    elif banco._con is not None:  # a connection this process kept: the server may have restarted since
        try:
            banco.run("SELECT 1")
        except BancoError:
            banco.fechar()
    return banco.abrir() if abrir else banco


