"""The office's store: one PostgreSQL database that several desks share. Its schema (created and migrated by the
program, a version number in the database), the connection (`Banco`), a company's store in it (`ArmazemPostgres`),
its consumption of the services kept in the server's time (`RegrasBanco`), the lease that gives one desk at a time a
company's requests (`VezBanco`: a holder, a generation and an expiry in the server's time), and the import of a
desk's files.

The document folders (xml, logs, danfe_pdf, xml_danificados) stay the desk's own folders, a cache beside the
database; the documents a query stores are also kept in the database, compressed with zlib.

Uses settings, helpers, safexml, consumo, store (the files store, JSON text, credentials), notas_empresa, empresas
(the CNPJ's check) and armazem; pg8000 is imported when a database is opened."""

import contextlib
import datetime
import json
import ntpath
import os
import socket
import threading
import time
import urllib.parse
import uuid
import zlib

from . import consumo, settings, store
from .armazem import Armazem, OcupadaError, Vez, VezPerdida
from .empresas import cnpj_valido
from .helpers import FiscalError, alnum, digits, log_tecnico, nome_de_documento, plain_text, sem_controles
from .notas_empresa import NotasEmpresa
from .safexml import inflate_limited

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


def _json(data) -> str:
    return json.dumps(data, ensure_ascii=False, sort_keys=True)


LOTE = 2000  # rows sent in one statement
_TIPO = {"notas": "json", "eventos": "jsonb"}  # the type of each map's column
_AUSENTE = object()
# a member of a map read back is an object of at most this much JSON text and this many levels: anything else was
# not written by the program (any desk, or anyone with the database's password, writes any row) and is left out
_TAMANHO_MEMBRO = {"notas": 256 * 1024, "eventos": 1024 * 1024}
_NIVEIS_MEMBRO = 32


def _fundo_demais(value, niveis: int) -> bool:
    """Whether a parsed JSON value nests objects and lists deeper than `niveis` levels (the value itself is one)."""
    pilha = [(value, 1)]
    while pilha:
        v, nivel = pilha.pop()
        if nivel > niveis:
            return True
        for x in v.values() if type(v) is dict else v:
            if type(x) is dict or type(x) is list:
                pilha.append((x, nivel + 1))
    return False


def _lotes(data: dict):
    """A map in parts of `LOTE` members, each as JSON text: one statement per part (jsonb_each on the server)."""
    items = list(data.items())
    for i in range(0, len(items), LOTE):
        yield _json(dict(items[i : i + LOTE]))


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
        self._marcas = None  # a second connection, outside any transaction: the marks every desk must see at once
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
        for con in (self._con, self._marcas):
            if con is not None:
                with contextlib.suppress(Exception):
                    con.close()
        self._con = self._marcas = None

    def fechar(self) -> None:
        with self._lock:
            self._soltar()
            self._depth = 0
            self._quebrada = False

    def marcar(self, sql: str, **params) -> None:
        """Runs one statement at once on the marks' connection, whatever transaction the main one has open."""
        import pg8000.native

        with self._lock:
            try:
                if self._marcas is None:
                    self._marcas = self._conectar()
                self._marcas.run(sql, **params)
            except pg8000.native.Error as exc:
                log_tecnico("banco de dados (marca)", repr(exc))
                with contextlib.suppress(Exception):
                    self._marcas.close()
                self._marcas = None
                raise BancoError(f"O banco de dados do escritório não gravou a marca da consulta: "
                                 f"{_recusa(exc)}") from None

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


class ArmazemPostgres(Armazem):
    """A company's store in the office's database: history, events, posted flags (who and when), NSU and NSUs
    left to fetch, the service's waits and the company's standing. Its document folders are the desk's own
    (`local`, a files store over the same folder), and the documents a query stores go to the database too."""

    def __init__(self, banco: Banco, root: str, cnpj: str = ""):
        self.banco = banco
        self.local = store.ArquivosEmpresa(root, cnpj)
        self.root = root
        self._cnpj = cnpj
        for name in ("xml_dir", "log_dir", "pdf_dir", "quarantine_dir"):
            setattr(self, name, getattr(self.local, name))
        # what this store last read or wrote of each map (its JSON text until a save needs it parsed); None: let go
        # with the notes (`descarregar`), read again by the next save
        self._vistos: dict[str, dict | str | None] = {"notas": {}, "eventos": {}, "lancamentos": {}}
        self._registrada = False

    @property
    def cnpj(self) -> str:
        return self._cnpj

    @cnpj.setter
    def cnpj(self, value: str) -> None:
        self._cnpj = value
        self.local.cnpj = value

    def __repr__(self) -> str:
        return f"ArmazemPostgres({self.banco.url!r}, {self.cnpj!r})"

    @property
    def regras(self) -> "RegrasBanco":
        return RegrasBanco(self)

    def documentos_gravados(self, nomes) -> None:
        try:
            self.save_documentos(nomes)
        except FiscalError as exc:
            log_tecnico("documento não levado ao banco", f"{self.cnpj} {list(nomes)}: {exc}")

    def sem_certificado(self) -> str:
        return "certificado em outra estação"  # brought to the office's database by another desk

    def para_tarefa(self) -> "ArmazemPostgres":
        return ArmazemPostgres(self.banco.da_tarefa(), self.root, self.cnpj)

    @contextlib.contextmanager
    def vez(self, esperar: float = 0):
        self._empresa()
        titular = f"{self.banco.estacao}/{os.getpid()}/{uuid.uuid4().hex[:8]}"
        fim = time.monotonic() + esperar
        while True:
            geracao = self._tomar_vez(titular)
            if geracao is not None or time.monotonic() >= fim:
                break
            time.sleep(0.5)
        if geracao is None:
            yield VezBanco(self, titular, 0, minha=False)
            return
        vez = VezBanco(self, titular, geracao)
        try:
            yield vez
        finally:  # free at once for the next desk (only while still this desk's: never another's)
            with contextlib.suppress(FiscalError):
                self.banco.run("UPDATE vez SET expira = now() WHERE cnpj = :c AND titular = :t AND geracao = :g",
                               c=self.cnpj, t=titular, g=geracao)

    def _tomar_vez(self, titular: str) -> int | None:
        """Takes the company's lease when it is free or expired: its new generation, or None (another desk has it).
        A mark of a request out that its desk never saw answered becomes the hour that answer may have started."""
        with self.banco.transacao():
            rows = self.banco.run(
                "INSERT INTO vez (cnpj, titular, geracao, expira) VALUES (:c, :t, 1, now() + CAST(:s AS float8) * "
                "interval '1 second') ON CONFLICT (cnpj) DO UPDATE SET titular = excluded.titular, "
                "geracao = vez.geracao + 1, expira = excluded.expira WHERE vez.expira <= now() RETURNING geracao",
                c=self.cnpj, t=titular, s=float(settings.BANCO_VEZ_SECONDS))
            if not rows:
                return None
            self.banco.run("INSERT INTO consumo (cnpj) VALUES (:c) ON CONFLICT (cnpj) DO NOTHING", c=self.cnpj)
            self.banco.run(
                "UPDATE consumo SET espera_tipo = CASE WHEN espera_ate IS NULL OR espera_ate <= enviada_em + "
                "interval '1 hour' THEN '137' ELSE espera_tipo END, espera_ate = greatest(coalesce(espera_ate, "
                "'-infinity'), enviada_em + interval '1 hour'), enviada_em = NULL, alterado = now() "
                "WHERE cnpj = :c AND enviada_em IS NOT NULL", c=self.cnpj)
            return int(rows[0][0])

    def reiniciar_nsu(self, cfg: dict) -> None:
        with self.vez(esperar=5) as vez:
            if not vez:
                raise OcupadaError()

            def gravar():
                self.regras.aguardar("137")
                self._gravar_nsu("0", [], forcar=True)

            vez.escrever(gravar)

    def _gravar_nsu(self, ult_nsu: str, pendentes: list[str] | None, forcar: bool = False) -> None:
        """Stores the NSU, only forward (a lower one is never written, unless `forcar`: the person set it back), and
        the NSUs left to fetch (None: those stored stay)."""
        ult = digits(ult_nsu)[:15] or "0"
        menor = "excluded.ult_nsu" if forcar else "nsu.ult_nsu"
        pend = "nsu.pendentes" if pendentes is None else "excluded.pendentes"
        self.banco.run(
            "INSERT INTO nsu (cnpj, ult_nsu, pendentes) VALUES (:c, :u, CAST(:p AS jsonb)) ON CONFLICT (cnpj) DO UPDATE "
            "SET ult_nsu = CASE WHEN nsu.ult_nsu ~ '^[0-9]{1,15}$' AND CAST(nsu.ult_nsu AS numeric) > "
            f"CAST(excluded.ult_nsu AS numeric) THEN {menor} ELSE excluded.ult_nsu END, pendentes = {pend}, "
            "alterado = now()",
            c=self.cnpj, u=ult, p=_json([n for n in (pendentes or []) if isinstance(n, str)][: store.MAX_A_RECUPERAR]))

    def _empresa(self) -> None:
        if not self._registrada:
            self.banco.garantir_empresa(self.cnpj)
            self._registrada = True

    # -- the maps
    def descarregar(self) -> None:
        """Lets go of the copies of what it saw (a company's maps as text: megabytes for thousands of notes)."""
        self._vistos = dict.fromkeys(self._vistos)

    def _visto(self, table: str) -> dict:
        seen = self._vistos[table]
        if seen is None:  # let go since: what the database holds now
            if table == "lancamentos":
                self.load_lancamentos()
            else:
                self._load_map(table, "registro" if table == "notas" else "entrada")
            seen = self._vistos[table]
        if isinstance(seen, str):
            seen = self._vistos[table] = json.loads(seen)
        return seen

    def _sumidos(self, table: str, data: dict) -> tuple[dict, list]:
        """(what this store saw of a map, the members seen that `data` lacks: to be dropped). A copy let go and read
        again drops nothing: what `data` lacks may be what another desk added since the notes were read."""
        relido = self._vistos[table] is None
        seen = self._visto(table)
        return seen, [] if relido else [k for k in seen if k not in data]

    def _load_map(self, table: str, column: str) -> dict:
        """The company's map as one JSON text made by the server; the text is also this store's copy of what it
        saw (what a save compares with, parsed when a save needs it). A member that cannot be read (not an object,
        too large, nested too deep) is left out with a line in the technical log: the rest is read as ever."""
        kind = _TIPO[table]
        legivel = (f"{kind}_typeof({column}) = 'object' AND octet_length({column}::text) <= "
                   f"{_TAMANHO_MEMBRO[table]}")
        text, recusadas = self.banco.run(
            f"SELECT coalesce(json_object_agg(chave, {column}) FILTER (WHERE ok), '{{}}'::json)::text, "
            f"array_agg(chave) FILTER (WHERE NOT ok) FROM (SELECT chave, {column}, {legivel} AS ok FROM {table} "
            "WHERE cnpj = :c) AS m", c=self.cnpj)[0]
        for chave in recusadas or ():
            self._membro_recusado(table, chave, "não é um objeto JSON ou passa do tamanho máximo")
        try:
            data = json.loads(text)
        except (RecursionError, ValueError):  # one member the parser refuses: each is read apart
            data = None
        # each member is an object: a text of no more than `_NIVEIS_MEMBRO - 1` other "{" and "[" nests none too deep
        if data is None or (text.count("{") + text.count("[") - 1 - len(data) >= _NIVEIS_MEMBRO
                            and _fundo_demais(data, _NIVEIS_MEMBRO + 1)):
            data = self._membros_legiveis(table, column, legivel)
            text = _json(data)
        self._vistos[table] = text
        return data

    def _membros_legiveis(self, table: str, column: str, legivel: str) -> dict:
        """The company's map read member by member, those that cannot be read left out (and logged)."""
        data = {}
        for chave, texto in self.banco.run(f"SELECT chave, {column}::text FROM {table} WHERE cnpj = :c AND {legivel}",
                                           c=self.cnpj):
            try:
                value = json.loads(texto)
            except (RecursionError, ValueError) as exc:
                self._membro_recusado(table, chave, f"ilegível ({exc.__class__.__name__})")
                continue
            if _fundo_demais(value, _NIVEIS_MEMBRO):
                self._membro_recusado(table, chave, f"mais de {_NIVEIS_MEMBRO} níveis")
                continue
            data[chave] = value
        return data

    def _membro_recusado(self, table: str, chave: str, motivo: str) -> None:
        what = "registro de nota" if table == "notas" else "eventos de nota"
        log_tecnico(f"{what} do banco não aproveitado", f"empresa {self.cnpj} nota {chave[:100]!r}: {motivo}")

    def _save_map(self, table: str, column: str, data: dict) -> None:
        """Writes the members that changed since this store last read or wrote the map, and drops those it saw
        that are gone: what another desk added meanwhile stays."""
        seen, gone = self._sumidos(table, data)
        changed = {str(k): v for k, v in data.items() if seen.get(str(k), _AUSENTE) != v}
        with self.banco.transacao():
            self._empresa()
            for part in _lotes(changed):
                kind = _TIPO[table]
                self.banco.run(f"INSERT INTO {table} (cnpj, chave, {column}) SELECT :c, key, value "
                               f"FROM {kind}_each(CAST(:m AS {kind})) "
                               f"ON CONFLICT (cnpj, chave) DO UPDATE SET {column} = excluded.{column}, "
                               "alterada = now()", c=self.cnpj, m=part)
            if gone:
                self.banco.run(f"DELETE FROM {table} WHERE cnpj = :c AND chave = ANY(CAST(:ks AS text[]))", c=self.cnpj, ks=gone)
        for k in gone:
            del seen[k]
        seen.update(json.loads(_json(changed)))  # a copy: the caller's records may change in place later

    def load_historico(self) -> dict:
        return self._load_map("notas", "registro")

    def save_historico(self, data: dict, ticket: int | None = None) -> None:
        self._save_map("notas", "registro", data)

    def load_eventos(self) -> dict:
        return self._load_map("eventos", "entrada")

    def save_eventos(self, data: dict, ticket: int | None = None) -> None:
        self._save_map("eventos", "entrada", data)

    def load_lancamentos(self) -> dict:
        text = self.banco.run("SELECT coalesce(json_object_agg(chave, lancada), '{}'::json)::text FROM lancamentos "
                              "WHERE cnpj = :c", c=self.cnpj)[0][0]
        self._vistos["lancamentos"] = text
        return json.loads(text)

    def save_lancamentos(self, data: dict) -> None:
        seen, gone = self._sumidos("lancamentos", data)
        changed = {str(k): bool(v) for k, v in data.items() if seen.get(str(k)) is not bool(v)}
        with self.banco.transacao():
            self._empresa()
            for part in _lotes(changed):
                self.banco.run("INSERT INTO lancamentos (cnpj, chave, lancada, por) SELECT :c, key, value::boolean, :p "
                               "FROM jsonb_each_text(CAST(:m AS jsonb)) "
                               "ON CONFLICT (cnpj, chave) DO UPDATE SET lancada = excluded.lancada, "
                               "por = excluded.por, em = now(), conflito = ''", c=self.cnpj, m=part,
                               p=self.banco.estacao)
            if gone:
                self.banco.run("DELETE FROM lancamentos WHERE cnpj = :c AND chave = ANY(CAST(:ks AS text[]))", c=self.cnpj, ks=gone)
        for k in gone:
            del seen[k]
        seen.update(changed)

    def lancamentos_detalhados(self) -> dict:
        """key -> {"lancada", "por", "em", "conflito"}: who posted each note and when, and what an import met."""
        rows = self.banco.run("SELECT chave, lancada, por, em, conflito FROM lancamentos WHERE cnpj = :c", c=self.cnpj)
        return {k: {"lancada": v, "por": p, "em": e, "conflito": x} for k, v, p, e, x in rows}

    def contagem(self) -> dict:
        """The counters of `alertas.contar`, counted by the server: listed notes (with a number), pending to post
        (neither posted, cancelled nor denied) and posted notes that were cancelled."""
        total, pendentes, canceladas = self.banco.run(
            "SELECT count(*), count(*) FILTER (WHERE s IS DISTINCT FROM 'Cancelada' AND s IS DISTINCT FROM 'Denegada' "
            "AND l IS NOT TRUE), count(*) FILTER (WHERE s = 'Cancelada' AND l IS TRUE) FROM (SELECT n.registro->>"
            "'situacao' AS s, p.lancada AS l FROM notas n LEFT JOIN lancamentos p ON p.cnpj = n.cnpj AND p.chave = "
            "n.chave WHERE n.cnpj = :c AND json_typeof(n.registro) = 'object' AND n.registro->>'numero' ~ '[0-9]') "
            "AS x", c=self.cnpj)[0]
        return {"total": int(total), "pendentes": int(pendentes), "lancadas_canceladas": int(canceladas)}

    def skipped_records(self) -> int:
        return 0  # a record is a JSON value: the database never holds one that cannot be read

    def historico_danificado(self) -> bool:
        return False

    def historico_refeito(self) -> None:
        pass

    # -- the NSU, the waits, the standing
    def load_nsu(self, cfg: dict) -> tuple[str, list[str]]:
        rows = self.banco.run("SELECT ult_nsu, pendentes FROM nsu WHERE cnpj = :c", c=self.cnpj)
        if not rows:
            return "0", []
        return digits(rows[0][0]) or "0", [n for n in rows[0][1] if isinstance(n, str)]

    def save_nsu(self, cfg: dict, ult_nsu: str, pendentes: list[str]) -> None:
        pass  # the office's NSU is written only in the company's turn (`VezBanco.fim`, `reiniciar_nsu`)

    def load_estado(self) -> dict:
        try:
            rows = self.banco.run("SELECT dados FROM estado WHERE cnpj = :c", c=self.cnpj)
        except FiscalError as exc:
            log_tecnico("estado da empresa", str(exc))
            return {}
        return rows[0][0] if rows and isinstance(rows[0][0], dict) else {}

    def save_estado(self, data: dict) -> None:
        try:
            with self.banco.transacao():
                self._empresa()
                self.banco.run("INSERT INTO estado (cnpj, dados) VALUES (:c, CAST(:d AS jsonb)) ON CONFLICT (cnpj) "
                               "DO UPDATE SET dados = excluded.dados", c=self.cnpj, d=_json(data))
        except FiscalError as exc:
            raise OSError(str(exc)) from None

    # -- documents
    def save_documentos(self, nomes) -> int:
        """Copies documents of the desk's xml folder into the database (zlib), those not there yet; how many."""
        done = 0
        nomes = list(nomes)
        with self.banco.transacao():
            self._empresa()
            for i in range(0, len(nomes), LOTE // 4):
                part: list[tuple[str, bytes, int]] = []
                for nome in nomes[i : i + LOTE // 4]:
                    try:
                        raw = store.read_whole(os.path.join(self.xml_dir, nome))
                    except OSError:
                        continue
                    part.append((nome, zlib.compress(raw, 6), len(raw)))
                if not part:
                    continue
                rows = self.banco.run("INSERT INTO documentos (cnpj, nome, xml_zlib, tamanho) SELECT :c, n, x, t "
                                      "FROM unnest(CAST(:ns AS text[]), CAST(:xs AS bytea[]), CAST(:ts AS integer[])) "
                                      "AS u(n, x, t) ON CONFLICT (cnpj, nome) DO NOTHING RETURNING 1", c=self.cnpj,
                                      ns=[p[0] for p in part], xs=[p[1] for p in part], ts=[p[2] for p in part])
                done += len(rows)
        return done

    def documentos_que_faltam(self):
        """The documents the database holds for the company and the desk's xml folder lacks (another desk's query
        or import): (name, the bytes as received), a part at a time. A name that is not a plain document name is
        left out, whatever the database says."""
        try:
            local = set(os.listdir(self.xml_dir))
        except OSError:
            local = set()
        names = []
        for (n,) in self.banco.run("SELECT nome FROM documentos WHERE cnpj = :c", c=self.cnpj):
            if n in local:
                continue
            if nome_de_documento(n):
                names.append(n)
            else:  # a device of Windows (CON.xml), a path, a name the folder never gives: never written
                log_tecnico("documento do banco não aproveitado", f"{self.cnpj} nome recusado {n[:300]!r}")
        for i in range(0, len(names), LOTE // 4):
            for nome, packed in self.banco.run("SELECT nome, xml_zlib FROM documentos WHERE cnpj = :c AND "
                                               "nome = ANY(CAST(:ns AS text[]))", c=self.cnpj, ns=names[i : i + LOTE // 4]):
                try:
                    yield nome, inflate_limited(bytes(packed), settings.MAX_DOC_BYTES, wbits=15)
                except (zlib.error, ValueError) as exc:
                    log_tecnico("documento do banco não aproveitado", f"{self.cnpj} {nome}: {exc!r}")

    def load_documento(self, nome: str) -> bytes | None:
        """A document kept in the database, as received; None when it is not there."""
        rows = self.banco.run("SELECT xml_zlib FROM documentos WHERE cnpj = :c AND nome = :n", c=self.cnpj, n=nome)
        return zlib.decompress(rows[0][0]) if rows else None

    # -- the desk's folders
    def write_log(self, name: str, data: bytes) -> None:
        self.local.write_log(name, data)

    def prune_logs(self, now: float | None = None) -> int:
        return self.local.prune_logs(now)

    def dados_para_exportar(self) -> tuple[dict, dict, dict]:
        try:
            return self.load_historico(), self.load_lancamentos(), self.load_eventos()
        except FiscalError as exc:
            raise store.StoreError(str(exc)) from None

    def preparar(self) -> None:
        self.local.preparar()


def documentos_da_pasta(xml_dir: str) -> list[str]:
    """Names of the documents of an xml folder."""
    try:
        entries = list(os.scandir(xml_dir))
    except OSError:
        return []
    out = []
    for entry in entries:
        try:
            if entry.name.endswith(".xml") and entry.is_file(follow_symlinks=False):
                out.append(entry.name)
        except OSError:
            continue
    return out


def _segundos_ate(local, agora: datetime.datetime) -> float | None:
    """Seconds from `agora` to a local time this desk kept in its own files (ISO text or datetime), or None."""
    try:
        when = local if isinstance(local, datetime.datetime) else datetime.datetime.fromisoformat(local)
        return (when.replace(tzinfo=None) - agora).total_seconds()
    except (TypeError, ValueError):
        return None


class RegrasBanco(consumo.Regras):
    """A company's consumption of the services in the office's database: every end is a time of the server's
    (`timestamptz`, set and compared with its `now()`), told to the person in this desk's local time."""

    def __init__(self, loja: "ArmazemPostgres"):
        self.loja = loja
        self.banco = loja.banco
        self.cnpj = loja.cnpj

    def agora(self) -> datetime.datetime:
        return datetime.datetime.now()

    def _fim(self, segundos) -> datetime.datetime | None:
        if segundos is None or float(segundos) <= 0:
            return None
        return self.agora() + datetime.timedelta(seconds=min(float(segundos), settings.SAFE_WAIT_SECONDS))

    def _linha(self) -> None:
        self.loja._empresa()
        self.banco.run("INSERT INTO consumo (cnpj) VALUES (:c) ON CONFLICT (cnpj) DO NOTHING", c=self.cnpj)

    def espera(self, por_chave: bool = False):
        rows = self.banco.run("SELECT CAST(extract(epoch FROM espera_ate - now()) AS float8), espera_tipo FROM consumo "
                              "WHERE cnpj = :c", c=self.cnpj)
        if not rows:
            return None
        fim, tipo = self._fim(rows[0][0]), rows[0][1] if rows[0][1] in consumo.ESPERAS else "656"
        if fim is None or (por_chave and tipo != "656"):
            return None
        return fim, tipo

    def aguardar(self, cstat: str) -> datetime.datetime:
        tipo = cstat if cstat in consumo.ESPERAS else "656"
        with self.banco.transacao():
            self._linha()
            rows = self.banco.run(
                "UPDATE consumo SET espera_tipo = CASE WHEN espera_ate IS NULL OR espera_ate <= now() + "
                "CAST(:s AS float8) * interval '1 second' THEN :k ELSE espera_tipo END, espera_ate = "
                "greatest(coalesce(espera_ate, '-infinity'), now() + CAST(:s AS float8) * interval '1 second'), "
                "alterado = now() WHERE cnpj = :c RETURNING CAST(extract(epoch FROM espera_ate - now()) AS float8)",
                c=self.cnpj, k=tipo, s=float(settings.SAFE_WAIT_SECONDS))
        return self._fim(rows[0][0]) or self.agora()

    def reservar_chave(self) -> None:
        with self.banco.transacao():
            self._linha()
            # one desk at a time counts the company's queries: two desks never both take the last place
            espera, tipo = self.banco.run("SELECT CAST(extract(epoch FROM espera_ate - now()) AS float8), espera_tipo "
                                          "FROM consumo WHERE cnpj = :c FOR UPDATE", c=self.cnpj)[0]
            fim = self._fim(espera)
            if fim is not None and tipo == "656":
                raise FiscalError(consumo.texto_da_espera(fim, tipo, self.agora()))
            self.banco.run("DELETE FROM consultas_chave WHERE cnpj = :c AND em <= now() - interval '1 hour'",
                           c=self.cnpj)
            n, livre = self.banco.run("SELECT count(*), CAST(extract(epoch FROM min(em) + interval '1 hour' - now()) "
                                      "AS float8) FROM consultas_chave WHERE cnpj = :c", c=self.cnpj)[0]
            if int(n) >= settings.CONSULTAS_CHAVE_POR_HORA:
                agora = self.agora()
                raise consumo.erro_limite_chave(self._fim(livre) or agora, agora)
            self.banco.run("INSERT INTO consultas_chave (cnpj) VALUES (:c)", c=self.cnpj)

    def chave_disponiveis(self) -> int:
        n = self.banco.run("SELECT count(*) FROM consultas_chave WHERE cnpj = :c AND em > now() - interval '1 hour'",
                           c=self.cnpj)[0][0]
        return max(settings.CONSULTAS_CHAVE_POR_HORA - int(n), 0)

    def bloquear_ciencia(self) -> datetime.datetime:
        with self.banco.transacao():
            self._linha()
            rows = self.banco.run(
                "UPDATE consumo SET ciencia_ate = greatest(coalesce(ciencia_ate, '-infinity'), now() + "
                "CAST(:s AS float8) * interval '1 second'), alterado = now() WHERE cnpj = :c "
                "RETURNING CAST(extract(epoch FROM ciencia_ate - now()) AS float8)",
                c=self.cnpj, s=float(settings.SAFE_WAIT_SECONDS))
        return self._fim(rows[0][0]) or self.agora()

    def ciencia_bloqueada(self):
        rows = self.banco.run("SELECT CAST(extract(epoch FROM ciencia_ate - now()) AS float8) FROM consumo "
                              "WHERE cnpj = :c", c=self.cnpj)
        return self._fim(rows[0][0]) if rows else None


class VezBanco(Vez):
    """A company's turn on the office's database: its lease (holder, generation), renewed before every request,
    checked in every write; once another desk has taken it nothing more is sent or written."""

    def __init__(self, loja: "ArmazemPostgres", titular: str, geracao: int, minha: bool = True):
        self.loja = loja
        self.banco = loja.banco
        self.titular = titular
        self.geracao = geracao
        self.minha = minha
        self._notas: NotasEmpresa | None = None

    def _perdida(self) -> VezPerdida:
        self.minha = False
        log_tecnico("vez perdida", f"{self.loja.cnpj}: {self.titular} geração {self.geracao}")
        return VezPerdida()

    def nsu(self, ult_nsu: str, pendentes: list[str]) -> tuple[str, list[str]]:
        return self.loja.load_nsu({})  # the office's, read in the turn

    def antes_do_pedido(self, por_nsu: bool = False) -> None:
        if not self.minha:
            raise VezPerdida()
        rows = self.banco.run(
            "WITH r AS (UPDATE vez SET expira = now() + CAST(:s AS float8) * interval '1 second' WHERE cnpj = :c AND "
            "titular = :t AND geracao = :g RETURNING 1) UPDATE consumo SET enviada_em = CASE WHEN CAST(:m AS boolean) "
            "THEN now() ELSE enviada_em END WHERE cnpj = :c AND EXISTS (SELECT 1 FROM r) RETURNING 1",
            c=self.loja.cnpj, t=self.titular, g=self.geracao, m=bool(por_nsu), s=float(settings.BANCO_VEZ_SECONDS))
        if not rows:
            raise self._perdida()

    def escrever(self, gravar) -> None:
        """Runs `gravar()` as one transaction while the lease is still this desk's (VezPerdida otherwise)."""
        if not self.minha:
            raise VezPerdida()
        with self.banco.transacao():
            rows = self.banco.run("SELECT titular, geracao FROM vez WHERE cnpj = :c FOR UPDATE", c=self.loja.cnpj)
            if not rows or rows[0][0] != self.titular or int(rows[0][1]) != self.geracao:
                raise self._perdida()
            gravar()

    def pagina(self, registros, eventos, de, ult_nsu, max_nsu, fim, nomes, ciencia) -> None:
        def gravar():
            if registros or eventos:
                if self._notas is None:  # a copy of its own: the caller's object and store are left as they are
                    copia = ArmazemPostgres(self.banco, self.loja.root, self.loja.cnpj)
                    copia._registrada = True
                    self._notas = NotasEmpresa(copia)
                    self._notas.load_notas()
                self._notas.merge_notas(registros, eventos, ciencia)
                self._notas.save_notas()
            self.loja._gravar_nsu(ult_nsu, None)
            if fim:
                self.loja.regras.aguardar("137")
            self.loja.save_documentos(nomes)
            self.banco.run("UPDATE consumo SET enviada_em = NULL WHERE cnpj = :c", c=self.loja.cnpj)

        self.escrever(gravar)

    def fim(self, ult_nsu: str, pendentes: list[str], espera: str = "") -> None:
        def gravar():
            self.loja._gravar_nsu(ult_nsu, pendentes)
            if espera:
                self.loja.regras.aguardar(espera)
            self.banco.run("UPDATE consumo SET enviada_em = NULL WHERE cnpj = :c", c=self.loja.cnpj)

        self.escrever(gravar)
        self._notas = None


def importar_empresa(banco: Banco, entry: dict, arquivos: store.ArquivosEmpresa, cfg: dict) -> dict:
    """Imports one company of this desk's files into the database, once per desk and company, merging by key
    with what other desks imported: a note is never there twice, a posted flag is never lost (a note posted on one
    desk and pending on another stays posted, and the flag says so), the higher NSU and the later wait stand.

    It is done in the company's turn (waited for while another desk queries it), the NSU only moving forward and
    the service's waits this desk kept in its own clock taken into the server's.

    Returns {"ja_importada", "novas", "ja_estavam", "conflitos" (keys), "documentos"}."""
    cnpj = entry["cnpj"]
    out = {"ja_importada": False, "novas": 0, "ja_estavam": 0, "conflitos": [], "documentos": 0}
    banco.garantir_empresa(cnpj, entry.get("nome", ""), entry.get("uf", ""))
    loja = ArmazemPostgres(banco, arquivos.root, cnpj)
    loja._registrada = True
    with loja.vez(esperar=IMPORTACAO_ESPERA_SECONDS) as vez:
        if not vez:
            raise BancoError(f"A empresa {cnpj} está sendo consultada por outra estação e não pôde ser importada agora. "
                             "Conecte de novo em alguns minutos (nada desta empresa foi importado).")
        vez.escrever(lambda: _importar(banco, loja, entry, arquivos, cfg, out))
    return out


IMPORTACAO_ESPERA_SECONDS = 60  # how long an import waits for another desk's query of the company to end


def _importar(banco: Banco, loja: "ArmazemPostgres", entry: dict, arquivos: store.ArquivosEmpresa, cfg: dict,
              out: dict) -> None:
    cnpj = entry["cnpj"]
    if banco.run("SELECT 1 FROM importacoes WHERE estacao = :e AND cnpj = :c", e=banco.estacao, c=cnpj):
        out["ja_importada"] = True
        return
    historico = arquivos.load_historico()
    for part in _lotes(historico):
        new = len(banco.run("INSERT INTO notas (cnpj, chave, registro) SELECT :c, key, value "
                            "FROM json_each(CAST(:m AS json)) ON CONFLICT (cnpj, chave) DO NOTHING RETURNING 1",
                            c=cnpj, m=part))
        out["novas"] += new
    out["ja_estavam"] = len(historico) - out["novas"]
    eventos = {k: v for k, v in arquivos.load_eventos().items() if isinstance(v, dict)}
    for part in _lotes(eventos):  # what the database has stands; what only this desk knew is added
        banco.run("INSERT INTO eventos (cnpj, chave, entrada) SELECT :c, key, value FROM jsonb_each(CAST(:m AS jsonb)) "
                  "ON CONFLICT (cnpj, chave) DO UPDATE SET entrada = excluded.entrada || eventos.entrada",
                  c=cnpj, m=part)
    flags = {str(k): v is True for k, v in arquivos.load_lancamentos().items()}
    existing = {k: (v, p) for k, v, p in banco.run("SELECT chave, lancada, por FROM lancamentos WHERE cnpj = :c "
                                                    "FOR UPDATE", c=cnpj)}
    for part in _lotes({k: v for k, v in flags.items() if k not in existing}):
        banco.run("INSERT INTO lancamentos (cnpj, chave, lancada, por) SELECT :c, key, value::boolean, :p "
                  "FROM jsonb_each_text(CAST(:m AS jsonb))", c=cnpj, m=part, p=banco.estacao)
    conflitos = []
    for key, lancada in flags.items():
        if key in existing and existing[key][0] != lancada:
            posted_by, pending_at = (banco.estacao, existing[key][1]) if lancada else (existing[key][1], banco.estacao)
            conflitos.append({"chave": key, "por": posted_by,
                              "x": f"lançada na estação {posted_by} e pendente na estação {pending_at}: ficou lançada"})
    for i in range(0, len(conflitos), LOTE):
        banco.run("UPDATE lancamentos l SET lancada = true, por = u.por, conflito = u.x FROM "
                  "jsonb_to_recordset(CAST(:m AS jsonb)) AS u(chave text, por text, x text) "
                  "WHERE l.cnpj = :c AND l.chave = u.chave", c=cnpj, m=_json(conflitos[i : i + LOTE]))
    out["conflitos"] = [c["chave"] for c in conflitos]
    ult, pendentes = arquivos.load_nsu(cfg)
    rows = banco.run("SELECT pendentes FROM nsu WHERE cnpj = :c", c=cnpj)
    if rows and isinstance(rows[0][0], list):
        pendentes = list(dict.fromkeys([*[n for n in rows[0][0] if isinstance(n, str)], *pendentes]))
    loja._gravar_nsu(ult, pendentes)  # the higher NSU stands
    # this desk's waits were kept in its own clock: what is left of each, from the server's now
    agora = datetime.datetime.now()
    regras = loja.regras
    regras._linha()
    espera = (cfg.get(consumo.ESPERA_SEFAZ) or {}).get(cnpj)
    left = _segundos_ate(espera.get("ate"), agora) if isinstance(espera, dict) else None
    enviada = store.consultas_enviadas().get(cnpj)
    sent = _segundos_ate(enviada, agora) if enviada is not None else None
    if sent is not None and (left is None or sent + settings.SAFE_WAIT_SECONDS > left):
        left, espera = sent + settings.SAFE_WAIT_SECONDS, {"cStat": "137"}
    if left is not None and left > 0:
        banco.run("UPDATE consumo SET espera_tipo = CASE WHEN espera_ate IS NULL OR espera_ate <= now() + "
                  "CAST(:s AS float8) * interval '1 second' THEN :k ELSE espera_tipo END, espera_ate = "
                  "greatest(coalesce(espera_ate, '-infinity'), now() + CAST(:s AS float8) * interval '1 second') "
                  "WHERE cnpj = :c", c=cnpj, s=float(min(left, settings.SAFE_WAIT_SECONDS)),
                  k=espera.get("cStat") if espera.get("cStat") in consumo.ESPERAS else "656")
    for t in ((cfg.get(consumo.CONSULTAS_CHAVE) or {}).get(cnpj) or [])[: settings.CONSULTAS_CHAVE_POR_HORA]:
        ago = _segundos_ate(t, agora)
        if ago is not None and -settings.SAFE_WAIT_SECONDS < ago <= 0:
            banco.run("INSERT INTO consultas_chave (cnpj, em) VALUES (:c, now() + CAST(:s AS float8) * "
                      "interval '1 second')", c=cnpj, s=float(ago))
    ciencia = _segundos_ate(cfg.get(consumo.CIENCIA_BLOQUEADA), agora)
    if ciencia is not None and ciencia > 0:
        banco.run("UPDATE consumo SET ciencia_ate = greatest(coalesce(ciencia_ate, '-infinity'), now() + "
                  "CAST(:s AS float8) * interval '1 second') WHERE cnpj = :c", c=cnpj,
                  s=float(min(ciencia, settings.SAFE_WAIT_SECONDS)))
    estado = arquivos.load_estado()
    if estado:
        banco.run("INSERT INTO estado (cnpj, dados) VALUES (:c, CAST(:d AS jsonb)) ON CONFLICT (cnpj) DO NOTHING",
                  c=cnpj, d=_json(estado))
    out["documentos"] = loja.save_documentos(documentos_da_pasta(arquivos.xml_dir))
    banco.run("INSERT INTO importacoes (estacao, cnpj, notas) VALUES (:e, :c, :n)",
              e=banco.estacao, c=cnpj, n=len(historico))
    return out
