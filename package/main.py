"""CORVIDEL: monitor de NF-e destinadas à empresa (distribuição DF-e, DANFE, bandeja)."""

import base64
import contextlib
import copy
import csv
import datetime
import decimal
import gc
import hashlib
import io
import itertools
import json
import math
import operator
import os
import re
import shutil
import socket
import sqlite3
import ssl
import stat
import subprocess
import sys
import threading
import time
import tkinter as tk
import unicodedata
import zipfile
import zlib
from tkinter import TclError, filedialog, messagebox, ttk
from typing import NamedTuple
from xml.sax.saxutils import escape as _xml_escape

from lxml import etree

# ---- settings and paths ----
URL_PRODUCAO = (
    os.environ.get("CORVIDEL_URL_DISTRIBUICAO")
    or "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
)
URL_EVENTO_PRODUCAO = (
    os.environ.get("CORVIDEL_URL_EVENTO") or "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
)
CA_BUNDLE = os.environ.get("CORVIDEL_CA_BUNDLE", "")
HTTP_TIMEOUT = 90  # seconds for a whole exchange: connection, TLS, request and every read of the answer
MAX_RESPOSTA_BYTES = 16 * 1024 * 1024  # an answer (after content decoding); its log keeps at most this much
MAX_DOC_BYTES = 2 * 1024 * 1024  # one decompressed docZip (an NF-e is at most 500 KB)
MAX_ELEMENTOS = 100_000  # elements in one XML document from outside
AVISO_VALIDADE_DIAS = 30  # days before the certificate's end from which a daily warning is given
MAX_PAGINAS = 20  # pages of the distribution query per run (50 documents each); the rest comes next cycle
SAFE_WAIT_SECONDS = 3600  # the service's wait after cStat 137 and after a block (656)
CONSULTAS_CHAVE_POR_HORA = 20  # queries by key the service accepts per CNPJ in an hour
LOG_FILE_NAME = "corvidel.log"
LOG_MAX_BYTES = 1024 * 1024
LOG_BACKUPS = 3
ESPERAS_LIBERACAO = (3, 6, 10)
KEYRING_SERVICE = "Nimbrela"


def _days_setting(name: str, default: int) -> int:
    """A whole number of days from the environment; the default when unset or not a number."""
    value = os.environ.get(name, "").strip()
    return int(value) if value.isdigit() and len(value) <= 6 else default


LOG_RETENTION_DAYS = _days_setting("CORVIDEL_LOG_RETENCAO_DIAS", 90)  # 0 keeps the logs for ever

APP_DIR = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
DATA_DIR = os.path.join(os.environ.get("LOCALAPPDATA") or APP_DIR, "Nimbrela")
CONFIG_FILE = os.path.join(DATA_DIR, "config.json")
LANCAMENTOS_FILE = os.path.join(DATA_DIR, "notas_lancadas.json")
HISTORICO_FILE = os.path.join(DATA_DIR, "historico_notas.json")
EVENTOS_FILE = os.path.join(DATA_DIR, "eventos_nfe.json")
XML_DIR = os.path.join(DATA_DIR, "xml")
LOG_DIR = os.path.join(DATA_DIR, "logs")
PDF_DIR = os.path.join(DATA_DIR, "danfe_pdf")

UF_CODES = {
    "RO": "11",
    "AC": "12",
    "AM": "13",
    "RR": "14",
    "PA": "15",
    "AP": "16",
    "TO": "17",
    "MA": "21",
    "PI": "22",
    "CE": "23",
    "RN": "24",
    "PB": "25",
    "PE": "26",
    "AL": "27",
    "SE": "28",
    "BA": "29",
    "MG": "31",
    "ES": "32",
    "RJ": "33",
    "SP": "35",
    "PR": "41",
    "SC": "42",
    "RS": "43",
    "MS": "50",
    "MT": "51",
    "GO": "52",
    "DF": "53",
}

NS_SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS_NFE = "http://www.portalfiscal.inf.br/nfe"
NS_WS = NS_NFE + "/wsdl/NFeDistribuicaoDFe"
NS_EVENTO_WS = NS_NFE + "/wsdl/NFeRecepcaoEvento4"
NS_DSIG = "http://www.w3.org/2000/09/xmldsig#"
ALG_C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
ALG_RSA_SHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
ALG_ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
ALG_SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1"

MSG_BLOQUEIO = "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde e tente novamente mais tarde."
MSG_BLOQUEIO_CHAVE = (
    "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde uma hora antes de tentar novamente."
)
MSG_A1 = "Não foi possível extrair a chave e o certificado do arquivo A1."
MSG_NAO_LIBERADO = (
    "A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
    "Aguarde alguns minutos e clique novamente em Visualizar DANFE."
)

# the recipient's events: tpEvento -> descEvento as the service writes it, the name shown, with its article
MANIFESTACOES = {
    "210200": ("Confirmacao da Operacao", "Confirmação da Operação", "a Confirmação da Operação"),
    "210210": ("Ciencia da Operacao", "Ciência da Operação", "a Ciência da Operação"),
    "210220": ("Desconhecimento da Operacao", "Desconhecimento da Operação", "o Desconhecimento da Operação"),
    "210240": ("Operacao nao Realizada", "Operação não Realizada", "a Operação não Realizada"),
}
EVENTOS_POR_LOTE = 20  # the most `evento` elements one envEvento may carry
EVENTO_ACEITO = ("135", "136", "573")
TP_CANCELAMENTO = ("110111", "110112")  # cancellation, cancellation by substitution
TP_CCE = "110110"  # correction letter


# ---- small helpers ----
class FiscalError(Exception):
    """A failure whose message is meant for the user.

    `cstat` is the service's code when the failure is its answer (656: a block for excessive use), and
    `ult_nsu` the ultNSU that answer names, when it names a valid one.
    """

    def __init__(self, message: str = "", cstat: str = "", ult_nsu: str = ""):
        super().__init__(message)
        self.cstat = cstat
        self.ult_nsu = ult_nsu


_NON_DIGITS = re.compile(r"[^0-9]")
_per_thread = threading.local()  # lxml parsers and compiled XPath objects are not shared between threads


def digits(value) -> str:
    """Keeps only the decimal digits of a text; None gives the empty text."""
    if value is None:
        return ""
    s = str(value)
    if s.isdigit() and s.isascii():  # the common case of stored keys and numbers: nothing to remove
        return s
    return _NON_DIGITS.sub("", s)


def _txt(value) -> str:
    """Text form of a stored value; an absent (None) value is the empty text."""
    return "" if value is None else str(value)


def _lista(value) -> list:
    """A stored list, or an empty one when the stored value is something else."""
    return value if isinstance(value, list) else []


_SEM_ACENTO = str.maketrans(
    "ÀÁÂÃÄÅàáâãäåÇçÈÉÊËèéêëÌÍÎÏìíîïÑñÒÓÔÕÖòóôõöÙÚÛÜùúûüÝýÿ",
    "AAAAAAaaaaaaCcEEEEeeeeIIIIiiiiNnOOOOOoooooUUUUuuuuYyy",
)


def sem_acentos(value: str) -> str:
    """A text for searching: accents dropped, case folded ("ÁGUA" -> "agua")."""
    if not value.isascii():
        value = value.translate(_SEM_ACENTO)  # the letters of Portuguese at once; any other one below
        if not value.isascii():
            decomposed = unicodedata.normalize("NFKD", value)
            return "".join(c for c in decomposed if not unicodedata.combining(c)).casefold()
    return value.lower()


def _by_local_name(node, name: str) -> list:
    """The elements below `node` (any depth, document order) with this local name."""
    find = getattr(_per_thread, "by_local_name", None)
    if find is None:
        find = _per_thread.by_local_name = etree.XPath(".//*[local-name() = $n]")
    return find(node, n=name)


def first_element(node, name: str):
    """The first element below `node` (any depth, document order) with this local name, or None."""
    if node is None:
        return None
    found = _by_local_name(node, name)
    return found[0] if found else None


def text(node, name: str, default: str = "") -> str:
    """First non-blank text of the elements below `node` with this local name, stripped; else `default`."""
    if node is None:
        return default
    for el in _by_local_name(node, name):
        value = el.text
        if value and value.strip():
            return value.strip()
    return default


def safe_parser() -> etree.XMLParser:
    """This thread's XML parser for outside data: no entity resolution, no DTD, no network."""
    parser = getattr(_per_thread, "parser", None)
    if parser is None:
        parser = _per_thread.parser = etree.XMLParser(resolve_entities=False, load_dtd=False, no_network=True)
    return parser


class XmlLimitError(ValueError):
    """An XML document beyond the element limit; it is refused before parsing."""


def parse_xml(data: bytes):
    """Parses outside XML bytes with the safe parser (libxml2's own depth and size limits on); returns the root.

    A document with more than `MAX_ELEMENTOS` start tags is refused before it is parsed.
    """
    if data.count(b"<") - data.count(b"</") > MAX_ELEMENTOS:
        raise XmlLimitError(f"documento XML com mais de {MAX_ELEMENTOS} elementos")
    return etree.fromstring(data, safe_parser())


class SizeLimitError(ValueError):
    """Decompressed data beyond its limit."""


def inflate_limited(data: bytes, limit: int, wbits: int = 31) -> bytes:
    """Decompresses gzip (wbits 31) or zlib/raw deflate data as a stream, refusing more than `limit` bytes."""
    out = bytearray()
    pending = data
    while True:
        d = zlib.decompressobj(wbits)
        while True:
            chunk = d.decompress(pending, limit + 1 - len(out))
            out += chunk
            if len(out) > limit:
                raise SizeLimitError(f"mais de {limit} bytes depois de descompactado")
            pending = d.unconsumed_tail
            if d.eof or not (pending or chunk):
                break
        if not d.eof:
            raise zlib.error("dados compactados incompletos")
        pending = d.unused_data  # gzip allows several members one after another
        if wbits != 31 or not pending.strip(b"\x00"):
            return bytes(out)


_NSU_TEXT = re.compile(r"[0-9]{1,15}")


def checked_nsu(value: str) -> str:
    """An NSU given by the service, unchanged when it is 1 to 15 digits; otherwise the query fails."""
    if not _NSU_TEXT.fullmatch(value or ""):
        shown = value if len(value) <= 40 else value[:40] + "..."
        raise FiscalError(
            f'A SEFAZ enviou um NSU inválido ("{shown}"): um NSU tem só dígitos, no máximo 15. '
            "A consulta foi interrompida e o último NSU salvo foi mantido; o monitor tentará de novo mais tarde."
        )
    return value


_log_lock = threading.Lock()
_log_state: dict = {}


def log_tecnico(context: str, detail) -> None:
    """Appends the technical text of a failure to logs/corvidel.log (time stamped, rotated by size); never fails."""
    import logging
    import logging.handlers

    try:
        with _log_lock:
            logger = logging.getLogger("corvidel")
            if _log_state.get("dir") != LOG_DIR:
                old = _log_state.pop("handler", None)
                if old is not None:
                    logger.removeHandler(old)
                    old.close()
                os.makedirs(LOG_DIR, exist_ok=True)
                handler = logging.handlers.RotatingFileHandler(
                    os.path.join(LOG_DIR, LOG_FILE_NAME), maxBytes=LOG_MAX_BYTES, backupCount=LOG_BACKUPS,
                    encoding="utf-8", delay=True,
                )
                handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
                logger.addHandler(handler)
                logger.setLevel(logging.INFO)
                logger.propagate = False
                _log_state.update(dir=LOG_DIR, handler=handler)
            logger.warning("%s: %s", context, detail)
    except Exception:  # noqa: BLE001 - the log is for support; it never stops the work
        pass


def _serialize(root) -> bytes:
    """UTF-8 bytes with an XML declaration, as written (no added white space)."""
    return b'<?xml version="1.0" encoding="utf-8"?>' + etree.tostring(root, encoding="utf-8")


# ---- local store: JSON files and migration (the window reaches the credential store itself) ----
_SIX_CHAR_ESCAPES = re.compile(r"(\\+)([bf])")
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")
# waits between the attempts at a read or a replace that another program refuses for a moment (an
# antivirus or backup scan, a viewer): a Windows sharing violation usually lasts a few milliseconds
RETRY_WAITS = (0.05, 0.1, 0.2, 0.4, 0.8)
_FIELD_LIMIT = 1000  # characters of a history record's member; the file path gets the Windows maximum
_PATH_LIMIT = 32767


class StoreError(OSError):
    """A failure of a local file whose message is meant for the user."""


# files that failed to load in this run (path -> why): they are never written over until the next start
_unwritable: dict[str, str] = {}
# messages about the data files for the window to show once it exists, one per file and run
_load_notices: list[str] = []
_noticed: set[str] = set()
# history records that cannot be listed, per file: kept in memory only to be written back unchanged
_held_back: dict[str, dict] = {}


def json_text(data) -> str:
    """The text form of the data files: two-space indent, non-ASCII as is, platform line ends."""
    out = json.dumps(data, indent=2, ensure_ascii=False)

    def six(m):  # \b and \f take the \u form like every other control character but \n, \r, \t
        slashes = m.group(1)
        if len(slashes) % 2 == 0:
            return m.group(0)
        return slashes[:-1] + ("\\u0008" if m.group(2) == "b" else "\\u000c")

    out = _SIX_CHAR_ESCAPES.sub(six, out)
    return out.replace("\n", os.linesep) if os.linesep != "\n" else out


def _reason(exc: BaseException) -> str:
    """The operating system's reason for a failure, without the path it already names."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


def _retrying(action, *args):
    """Runs a file operation, again after short waits while it is refused (PermissionError)."""
    for wait in RETRY_WAITS:
        try:
            return action(*args)
        except PermissionError:
            time.sleep(wait)
    return action(*args)


def _read_whole(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _new_temp(path: str) -> tuple[str, int]:
    """Creates a temporary file of this writer's own beside `path`: its name and an open descriptor."""
    folder, name = os.path.split(path)
    stem = os.path.splitext(name)[0]
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        tmp = os.path.join(folder, f"{stem}.{os.getpid()}-{os.urandom(4).hex()}.tmp")
        try:
            return tmp, os.open(tmp, flags, 0o666)
        except FileExistsError:
            continue


_OWN_TEMP_NAME = re.compile(r".+\.[0-9]+-[0-9a-f]{8}\.tmp")


def remove_stale_temporaries() -> int:
    """Removes temporary files that a copy ended mid-save (killed, power cut) left behind; how many.

    Only for the one running copy (see `claim_single_instance`): no other writer can own them.
    """
    removed = 0
    for folder in (DATA_DIR, PDF_DIR):
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if _OWN_TEMP_NAME.fullmatch(name):
                with contextlib.suppress(OSError):
                    os.remove(os.path.join(folder, name))
                    removed += 1
    return removed


def _write_atomic(path: str, data: bytes, verify: bool = False) -> None:
    """The one write of a state file: own temporary file, flushed to disk, then renamed over `path`.

    A file that failed to load in this run is never written over; a rename refused for a moment
    (a Windows sharing violation) is tried again; the temporary file never outlives a failure.
    With `verify` the temporary file is read back and compared before it replaces anything.
    """
    if path in _unwritable:
        raise StoreError(
            f'O arquivo "{path}" não pôde ser lido ao iniciar ({_unwritable[path]}) e não será regravado '
            "até o monitor ser reiniciado, para que o conteúdo dele não se perca."
        )
    tmp = None
    try:
        tmp, fd = _new_temp(path)
        with open(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if verify and _read_whole(tmp) != data:
            raise OSError(0, "a cópia gravada não confere com o original")
        _retrying(os.replace, tmp, path)
        tmp = None
    except OSError as exc:
        if isinstance(exc, PermissionError):
            why = "o arquivo está em uso por outro programa ou o acesso foi negado"
        else:
            why = _reason(exc)
        raise StoreError(f'Não foi possível gravar o arquivo "{path}": {why}.') from exc
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                _retrying(os.remove, tmp)  # a scan of the new file may hold it for a moment


def _keep_copy(path: str, raw: bytes) -> str:
    """Keeps an unparsable data file's bytes beside it, verified; the copy's path (StoreError if impossible)."""
    kept = f"{path}.ilegivel-{hashlib.sha1(raw).hexdigest()[:12]}"
    with contextlib.suppress(OSError):
        if _read_whole(kept) == raw:
            return kept
    _write_atomic(kept, raw, verify=True)
    return kept


def _parse_json(raw: bytes):
    """Parses a data file's bytes; any failure (encoding, syntax, NaN, depth, lone surrogate) is ValueError."""
    try:
        text_ = raw.decode("utf-8")
        data = json.loads(text_, parse_constant=_refuse_constant)
        if _SURROGATE_ESCAPE.search(text_):
            json.dumps(data, ensure_ascii=False).encode("utf-8")  # a lone surrogate could never be saved
        return data
    except (ValueError, RecursionError, MemoryError) as exc:
        raise ValueError(str(exc) or type(exc).__name__) from None


def _refuse_constant(name: str):
    raise ValueError(f"{name} não é um valor JSON")


def _load_json_object(path: str) -> dict:
    """Loads a data file as a map: missing gives {}; a file that cannot be read or parsed gives {} and a notice.

    A file that cannot be read is never written over in this run; an unparsable one is first kept
    aside as "<name>.ilegivel-<hash>" (and never written over when that copy cannot be made whole).
    """
    if not os.path.lexists(path):
        return {}
    try:
        raw = _retrying(_read_whole, path)
    except OSError as exc:
        _unwritable[path] = _reason(exc)
        _notice(
            path,
            f'Não foi possível ler o arquivo "{path}" ({_reason(exc)}).\n\n'
            "Ele não será regravado enquanto o monitor estiver aberto, para que nada se perca; "
            "as alterações feitas agora não poderão ser salvas nele. Feche o programa que pode estar "
            "usando o arquivo (antivírus, backup) e reinicie o monitor.",
        )
        return {}
    try:
        data = _parse_json(raw)
        if not isinstance(data, dict):
            raise ValueError("o conteúdo não é um objeto JSON")
    except ValueError:
        if not raw:
            return {}
        try:
            kept = _keep_copy(path, raw)
        except StoreError as exc:
            _unwritable[path] = "conteúdo danificado que não pôde ser copiado"
            _notice(
                path,
                f'O arquivo "{path}" está danificado e não foi possível guardar uma cópia dele '
                f"({exc}).\n\nEle não será regravado enquanto o monitor estiver aberto. Libere espaço "
                "em disco e reinicie o monitor.",
            )
            return {}
        _notice(
            path,
            f'O arquivo "{path}" está danificado e não pôde ser carregado. O conteúdo dele foi guardado em "{kept}".',
        )
        return {}
    return data


def _notice(path: str, message: str) -> None:
    if path not in _noticed:
        _noticed.add(path)
        _load_notices.append(message)


def take_load_notices() -> list[str]:
    """The messages about data files that could not be loaded, each given once."""
    notices = list(_load_notices)
    _load_notices.clear()
    return notices


def usable_record(record) -> bool:
    """Whether a history member can be shown: not an object (the list skips it) or one of sane members."""
    if not isinstance(record, dict):
        return True
    for key, value in record.items():
        kind = type(value)
        if kind is str:
            if len(value) > _FIELD_LIMIT and (key != "arquivo" or len(value) > _PATH_LIMIT):
                return False
        elif kind is int:
            if value.bit_length() > 3 * _FIELD_LIMIT:  # more than about _FIELD_LIMIT digits
                return False
        elif kind is float:
            if not math.isfinite(value):
                return False
        elif value is not None and kind is not bool:
            return False  # a nested list or object: no note record holds one
    return True


def _save_json(path: str, data: dict) -> None:
    _write_atomic(path, json_text(data).encode("utf-8"))


def load_config() -> dict:
    """The settings map from config.json; empty when missing or unreadable."""
    return _load_json_object(CONFIG_FILE)


def save_config(cfg: dict) -> None:
    """Replaces config.json through a temporary file; errors reach the caller."""
    _save_json(CONFIG_FILE, cfg)


def load_lancamentos() -> dict:
    """The posted map from notas_lancadas.json; empty when missing, unreadable or not an object."""
    return _load_json_object(LANCAMENTOS_FILE)


def save_lancamentos(data: dict) -> None:
    """Replaces notas_lancadas.json through a temporary file; errors reach the caller."""
    _save_json(LANCAMENTOS_FILE, data)


def load_historico() -> dict:
    """The history map from historico_notas.json, without the records that cannot be shown.

    Those stay in the file: every later save writes them back unchanged (see `skipped_records`).
    """
    data = _load_json_object(HISTORICO_FILE)
    held = {k: r for k, r in data.items() if not usable_record(r)}
    _held_back[HISTORICO_FILE] = held
    return {k: r for k, r in data.items() if k not in held} if held else data


def skipped_records() -> int:
    """How many history records the last load left out because they cannot be shown."""
    return len(_held_back.get(HISTORICO_FILE, ()))


def save_historico(data: dict) -> None:
    """Replaces historico_notas.json through a temporary file; errors reach the caller."""
    held = _held_back.get(HISTORICO_FILE)
    if held:
        data = {**data, **{k: r for k, r in held.items() if k not in data}}
    _save_json(HISTORICO_FILE, data)


def load_eventos() -> dict:
    """The note events map from eventos_nfe.json; empty when missing, unreadable or not an object."""
    return _load_json_object(EVENTOS_FILE)


def save_eventos(data: dict) -> None:
    """Replaces eventos_nfe.json through a temporary file; errors reach the caller."""
    _save_json(EVENTOS_FILE, data)


def _copy_content_and_times(src: str, dst: str) -> None:
    """Copies a file's bytes and its access and modification times (never its read-only mode)."""
    shutil.copyfile(src, dst)
    st = os.stat(src)
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))


def migrate_legacy_data() -> None:
    """Copies data files and document folders that older versions kept next to the program."""
    for name in ("config.json", "notas_lancadas.json", "historico_notas.json"):
        src, dst = os.path.join(APP_DIR, name), os.path.join(DATA_DIR, name)
        if os.path.exists(src) and not os.path.exists(dst):
            try:
                _copy_content_and_times(src, dst)
            except OSError:
                pass
    for folder in ("xml", "danfe_pdf"):
        src_dir, dst_dir = os.path.join(APP_DIR, folder), os.path.join(DATA_DIR, folder)
        if not os.path.isdir(src_dir):
            continue
        try:
            entries = list(os.scandir(src_dir))
        except OSError:
            continue
        for entry in entries:
            dst = os.path.join(dst_dir, entry.name)
            try:
                if entry.is_file() and not os.path.exists(dst):
                    _copy_content_and_times(entry.path, dst)
            except OSError:
                pass


def prune_logs(now: float | None = None) -> int:
    """Removes request and response logs older than the retention setting; how many were removed."""
    if LOG_RETENTION_DAYS <= 0:
        return 0
    limit = (time.time() if now is None else now) - LOG_RETENTION_DAYS * 86400
    removed = 0
    try:
        entries = list(os.scandir(LOG_DIR))
    except OSError:
        return 0
    for entry in entries:
        try:
            if entry.is_file(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_mtime < limit:
                os.remove(entry.path)
                removed += 1
        except OSError:
            continue  # held open by another program: the next pass removes it
    return removed


# ---- local store: documents in the xml folder and their key index ----
_INF_NFE_START = re.compile(rb"<(?:[A-Za-z_][\w.-]*:)?infNFe[\s/>]")
_START_TAG_ATTRS = re.compile(rb"""<[^\s/>]+((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*/?>""")
_ATTR = re.compile(rb"""([^\s=/>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_ANY_START_TAG = re.compile(rb"<[A-Za-z_]")
_xml_hints: dict[str, tuple[int, int, str | None]] = {}


def _full_doc_key(root) -> str | None:
    """The digits of the Id of the first infNFe below `root`, or None when there is no infNFe."""
    inf = first_element(root, "infNFe")
    return digits(inf.get("Id")) if inf is not None else None


def _infnfe_hint(data: bytes) -> str | None:
    """From the raw bytes: the Id digits of the first infNFe tag, None when there is none, "?" when unsure."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff") or b"\x00" in data[:64]:
        return "?"  # not an ASCII-compatible encoding: only the parser can tell
    m = _INF_NFE_START.search(data) if b"infNFe" in data else None
    if m is None:
        return None
    head = data[: m.start()]
    if b"<!" in head or head.find(b"<?", 1) >= 0 or not _ANY_START_TAG.search(head):
        return "?"  # comment, CDATA, DOCTYPE or processing instruction before it, or it is the root
    tag = _START_TAG_ATTRS.match(data, m.start())
    if tag is None:
        return "?"
    for attr in _ATTR.finditer(tag.group(1)):
        if attr.group(1) == b"Id":
            value = attr.group(2) if attr.group(2) is not None else attr.group(3)
            return "?" if b"&" in value else digits(value.decode("latin-1"))
    return ""  # an infNFe without Id


_READ_FLAGS = os.O_RDONLY | getattr(os, "O_BINARY", 0)


def _read_bytes(path: str):
    """The whole content of a file and its stat, taken from the open file."""
    fd = os.open(path, _READ_FLAGS)
    try:
        st = os.fstat(fd)
        data = os.read(fd, st.st_size + 1)  # one read when the file did not grow meanwhile
        if len(data) <= st.st_size:
            return data, st
        chunks = [data]
        while chunk := os.read(fd, 65536):
            chunks.append(chunk)
        return b"".join(chunks), st
    finally:
        os.close(fd)


def find_full_xml_scan(chave: str) -> str | None:
    """The plain search: the first file directly in the xml folder (in listing order) holding the full NF-e of this key.

    A file is parsed only when its bytes may hold an infNFe of this key; what the bytes say is
    remembered per path, size and modification time, so later searches read only changed files.
    """
    key = digits(chave)
    try:
        entries = list(os.scandir(XML_DIR))
    except OSError:
        return None
    for entry in entries:
        if not entry.name.endswith(".xml"):
            continue
        try:
            if not entry.is_file():
                continue
            known = _xml_hints.get(entry.path)
            data = None
            if known is not None:
                st = entry.stat()
                if known[0] != st.st_size or known[1] != st.st_mtime_ns:
                    known = None
            if known is None:
                data, st = _read_bytes(entry.path)
                known = _xml_hints[entry.path] = (st.st_size, st.st_mtime_ns, _infnfe_hint(data))
            if known[2] != key and known[2] != "?":
                continue
            if data is None:
                data = _read_bytes(entry.path)[0]
            if _full_doc_key(parse_xml(data)) == key:
                return entry.path
        except (OSError, etree.XMLSyntaxError, ValueError):
            continue
    return None


# the key index: one row per .xml file of the xml folder (name, size, modification time, the digits of
# the Id of its first infNFe or NULL when it has none or does not parse, and whether a parse confirmed
# that key or it was only read from the bytes), plus the folder's own modification time when the rows
# were last checked against it; a cache, remade whenever in doubt
INDEX_NAME = "xml_indice.sqlite3"
_INDEX_VERSION = "2"
_index_lock = threading.Lock()
_index: dict = {"path": None, "conn": None}


def _index_conn():
    """The open key index beside the xml folder, created when missing."""
    path = os.path.join(os.path.dirname(XML_DIR), INDEX_NAME)
    if _index["path"] == path and _index["conn"] is not None:
        return _index["conn"]
    _close_index()
    conn = sqlite3.connect(path, timeout=5, isolation_level=None, check_same_thread=False)
    try:
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=NORMAL")
        conn.execute("CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT)")
        conn.execute(
            "CREATE TABLE IF NOT EXISTS files(name TEXT PRIMARY KEY, size INTEGER, mtime INTEGER, chave TEXT, parsed INTEGER)"
        )
        conn.execute("CREATE INDEX IF NOT EXISTS files_chave ON files(chave)")
        if _meta(conn, "version") != _INDEX_VERSION or _meta(conn, "folder") != XML_DIR:
            conn.execute("BEGIN")
            conn.execute("DROP TABLE files")
            conn.execute(
                "CREATE TABLE files(name TEXT PRIMARY KEY, size INTEGER, mtime INTEGER, chave TEXT, parsed INTEGER)"
            )
            conn.execute("CREATE INDEX files_chave ON files(chave)")
            conn.execute("DELETE FROM meta")
            conn.executemany("INSERT INTO meta VALUES (?, ?)", [("version", _INDEX_VERSION), ("folder", XML_DIR)])
            conn.execute("COMMIT")
    except BaseException:
        conn.close()
        raise
    _index.update(path=path, conn=conn)
    return conn


def _close_index() -> None:
    conn, _index["conn"], _index["path"] = _index["conn"], None, None
    if conn is not None:
        with contextlib.suppress(sqlite3.Error):
            conn.close()


def _drop_index() -> None:
    """Removes a damaged index; the next search builds it again from the folder."""
    path = _index["path"] or os.path.join(os.path.dirname(XML_DIR), INDEX_NAME)
    _close_index()
    for suffix in ("", "-wal", "-shm", "-journal"):
        with contextlib.suppress(OSError):
            os.remove(path + suffix)


def _meta(conn, k: str) -> str | None:
    row = conn.execute("SELECT v FROM meta WHERE k = ?", (k,)).fetchone()
    return row[0] if row else None


def _doc_key(data: bytes) -> tuple[str | None, bool]:
    """What the plain search compares for a file's bytes (its first infNFe's Id digits, None without one),
    and whether a parse confirmed it; the bytes alone answer when they can (no infNFe tag, or a plain Id)."""
    hint = _infnfe_hint(data)
    if hint != "?":
        return hint, hint is None
    try:
        return _full_doc_key(parse_xml(data)), True
    except (etree.XMLSyntaxError, ValueError):
        return None, True


def _sync_index(conn) -> None:
    """Checks every row against the folder: new, changed and removed files are brought up to date."""
    folder_time = os.stat(XML_DIR).st_mtime_ns  # taken first: a change during the walk is seen next time
    known = {name: (size, mtime) for name, size, mtime in conn.execute("SELECT name, size, mtime FROM files")}
    seen: set[str] = set()
    changed = []
    for entry in os.scandir(XML_DIR):
        if not entry.name.endswith(".xml"):
            continue
        try:
            if not entry.is_file():
                continue
        except OSError:
            continue
        seen.add(entry.name)
        try:
            st = entry.stat()
            if known.get(entry.name) != (st.st_size, st.st_mtime_ns):
                data, st = _read_bytes(entry.path)
                changed.append((entry.name, st.st_size, st.st_mtime_ns, *_doc_key(data)))
        except OSError:
            # unreadable now (held by another program?): no key, and read again at the next walk
            changed.append((entry.name, -1, -1, None, True))
    conn.execute("BEGIN")
    conn.executemany("DELETE FROM files WHERE name = ?", [(n,) for n in known.keys() - seen])
    conn.executemany("INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, ?)", changed)
    conn.execute("INSERT OR REPLACE INTO meta VALUES ('folder_time', ?)", (str(folder_time),))
    conn.execute("COMMIT")


def _indexed_match(conn, key: str) -> str | None:
    """The file the plain search would give among the index's candidates for the key.

    A candidate whose size and time are still those of its row and whose key a parse confirmed is taken
    as it is; any other is read and parsed again, and its row corrected.
    """
    hits = []
    rows = conn.execute("SELECT name, size, mtime, parsed FROM files WHERE chave = ?", (key,)).fetchall()
    for name, size, mtime, parsed in rows:
        path = os.path.join(XML_DIR, name)
        try:
            st = os.stat(path)
            if not stat.S_ISREG(st.st_mode):
                continue
            if parsed and (st.st_size, st.st_mtime_ns) == (size, mtime):
                hits.append(name)
                continue
            data, st = _read_bytes(path)
        except OSError:
            continue
        try:
            real = _full_doc_key(parse_xml(data))
        except (etree.XMLSyntaxError, ValueError):
            real = None
        conn.execute(
            "UPDATE files SET size = ?, mtime = ?, chave = ?, parsed = 1 WHERE name = ?",
            (st.st_size, st.st_mtime_ns, real, name),
        )
        if real == key:
            hits.append(name)
    if len(hits) > 1:  # the plain search takes the first in the folder's own order
        order = {n: i for i, n in enumerate(os.listdir(XML_DIR))}
        hits.sort(key=lambda n: order.get(n, len(order)))
    return os.path.join(XML_DIR, hits[0]) if hits else None


def find_full_xml(chave: str) -> str | None:
    """The path of a file directly in the xml folder holding the full NF-e of this key, or None.

    Answers as `find_full_xml_scan` does, from the key index: a file found there is taken when its size
    and time are unchanged (read again otherwise); the folder is walked again only when names in it
    changed or the key is not found.
    A search that cannot use the index falls back to the plain search.
    """
    key = digits(chave)
    try:
        with _index_lock:
            try:
                folder_time = os.stat(XML_DIR).st_mtime_ns
            except OSError:
                return None
            conn = _index_conn()
            if _meta(conn, "folder_time") == str(folder_time):
                found = _indexed_match(conn, key)
                if found is not None:
                    return found
            _sync_index(conn)
            return _indexed_match(conn, key)
    except (sqlite3.OperationalError, OSError):  # cannot be used now (held, disk full): closed, reopened later
        with _index_lock:
            _close_index()
    except sqlite3.Error:  # damaged: built again from the folder at the next search
        with _index_lock:
            _drop_index()
    return find_full_xml_scan(chave)


def find_full_xmls(chaves) -> dict[str, str]:
    """`find_full_xml` for many keys at once (key digits -> path, found keys only).

    The folder is walked once for the whole batch, as `find_full_xml` walks it for one key that the
    index does not know, instead of once per such key.
    """
    keys = list(dict.fromkeys(digits(c) for c in chaves))
    try:
        with _index_lock:
            if not os.path.isdir(XML_DIR):
                return {}
            conn = _index_conn()
            _sync_index(conn)
            found = {}
            for key in keys:
                path = _indexed_match(conn, key)
                if path is not None:
                    found[key] = path
            return found
    except (sqlite3.OperationalError, OSError):
        with _index_lock:
            _close_index()
    except sqlite3.Error:
        with _index_lock:
            _drop_index()
    return {key: path for key in keys if (path := find_full_xml_scan(key)) is not None}


def refresh_index() -> None:
    """Brings the key index up to date with the xml folder (at start, so the first search is fast)."""
    with _index_lock:
        try:
            if os.path.isdir(XML_DIR):
                _sync_index(_index_conn())
        except (sqlite3.Error, OSError):
            _close_index()  # the first search tries again, or falls back to the plain search


def write_document(path: str, data: bytes, root=None) -> None:
    """Writes a document file into the xml folder and keeps the key index in step with it.

    `root` is the document already parsed from these bytes, when the caller has it.
    """
    with _index_lock:
        try:
            before = os.stat(XML_DIR).st_mtime_ns
        except OSError:
            before = None
        _write_file(path, data)
        if os.path.dirname(path) != XML_DIR:
            return
        try:
            conn = _index_conn()
            st = os.stat(path)
            after = os.stat(XML_DIR).st_mtime_ns
            conn.execute("BEGIN")
            found = _doc_key(data) if root is None else (_full_doc_key(root), True)
            conn.execute(
                "INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, ?)",
                (os.path.basename(path), st.st_size, st.st_mtime_ns, *found),
            )
            if before is not None and _meta(conn, "folder_time") == str(before):
                conn.execute("INSERT OR REPLACE INTO meta VALUES ('folder_time', ?)", (str(after),))
            conn.execute("COMMIT")
        except (sqlite3.Error, OSError):
            _close_index()  # an unfinished change is dropped; the folder's new time sends the next search walking


# ---- fiscal web services: documents ----
def decode_doc(doc_node):
    """Decodes one docZip element: (NSU, schema, document bytes, parsed root).

    The gzip stream is inflated up to `MAX_DOC_BYTES`; a larger, damaged or absurd document fails.
    """
    nsu = doc_node.get("NSU") or ""
    schema = doc_node.get("schema") or ""
    try:
        raw = base64.b64decode((doc_node.text or "").strip())
        data = inflate_limited(raw, MAX_DOC_BYTES)
        return nsu, schema, data, parse_xml(data)
    except (ValueError, zlib.error, etree.XMLSyntaxError) as exc:
        log_tecnico(f"docZip NSU {nsu!r} schema {schema!r}", repr(exc))
        if isinstance(exc, SizeLimitError):
            why = f"passa de {MAX_DOC_BYTES // (1024 * 1024)} MB depois de descompactado"
        elif isinstance(exc, XmlLimitError):
            why = f"tem mais de {MAX_ELEMENTOS} elementos XML"
        elif isinstance(exc, etree.XMLSyntaxError):
            why = "não é um XML válido ou passa dos limites de leitura"
        else:
            why = "não pôde ser descompactado"
        raise FiscalError(
            f"A SEFAZ enviou um documento danificado (NSU {nsu}): ele {why}. "
            "A consulta foi interrompida; tente novamente mais tarde."
        ) from exc


def numero_da_chave(chave) -> str:
    """The NF-e number held in an access key (digits 26-34), without leading zeros; "" if not 44 digits."""
    d = digits(chave)
    if len(d) != 44:
        return ""
    return str(int(d[25:34]))


def format_date(value) -> str:
    """An ISO date or date-time as "dd/mm/yyyy HH:MM" in its own clock time; unreadable input as is."""
    if not value:
        return ""
    try:
        dt = datetime.datetime.fromisoformat(value)  # reads a final "Z" as +00:00
    except (ValueError, TypeError, AttributeError):
        return value
    return f"{dt.day:02d}/{dt.month:02d}/{dt.year:04d} {dt.hour:02d}:{dt.minute:02d}"


def extract_row(nsu: str, schema: str, root) -> dict:
    """The note record of a distributed document (every key but `arquivo`)."""
    chave = text(root, "chNFe")
    if not chave:
        inf = first_element(root, "infNFe")
        if inf is not None:
            chave = (inf.get("Id") or "").replace("NFe", "")
    numero = serie = ""
    ide = first_element(root, "ide")
    if ide is not None:
        numero, serie = text(ide, "nNF"), text(ide, "serie")
    if not numero:
        numero = numero_da_chave(chave)
    fornecedor = text(root, "xNome")
    emit = first_element(root, "emit")
    if emit is not None:
        fornecedor = text(emit, "xNome", fornecedor)
        cnpj = text(emit, "CNPJ") or text(emit, "CPF")
    else:
        cnpj = text(root, "CNPJ") or text(root, "CPF")
    emissao = format_date(text(root, "dhEmi") or text(root, "dEmi"))
    valor, protocolo, situacao_code = text(root, "vNF"), text(root, "nProt"), text(root, "cSitNFe")
    prot = first_element(root, "protNFe")
    prot_status = text(prot, "cStat") if prot is not None else ""
    autorizada = situacao_code == "1" or prot_status in ("100", "150")
    if autorizada:
        situacao = "Autorizada"
    else:
        situacao = {"2": "Denegada", "3": "Cancelada", "": "Não autorizada"}.get(situacao_code, situacao_code)
    return {
        "nsu": nsu,
        "schema": schema,
        "chave": chave,
        "numero": numero,
        "serie": serie,
        "fornecedor": fornecedor or "Fornecedor não informado",
        "cnpj": cnpj,
        "emissao": emissao,
        "valor": valor,
        "protocolo": protocolo,
        "situacao": situacao,
        "autorizada": autorizada,
    }


def extract_evento(nsu: str, schema: str, root) -> dict | None:
    """What a distributed document says about a note's life after it was issued, or None.

    Event documents (resEvento, procEventoNFe) give the event; a summary (resNFe) with situation 3
    gives a cancellation without its protocol. The map: tipo ("cancelamento", "cce", "manifestacao"
    or "outro"), chave, tpEvento, nSeqEvento, descricao, protocolo, dhEvento, correcao, nsu.
    """
    kind = etree.QName(root).localname
    if kind == "resNFe":
        if text(root, "cSitNFe") != "3":
            return None
        return {
            "tipo": "cancelamento",
            "chave": digits(text(root, "chNFe")),
            "tpEvento": "",
            "nSeqEvento": "",
            "descricao": "Situação 3 (cancelada) no resumo da NF-e",
            "protocolo": "",
            "dhEvento": "",
            "correcao": "",
            "nsu": nsu,
        }
    if kind == "resEvento":
        inf, ret = root, root
    elif kind == "procEventoNFe":
        inf, ret = first_element(root, "evento"), first_element(root, "retEvento")
        if inf is None:
            return None
        if ret is not None and text(ret, "cStat") not in ("", "135", "136", "155"):
            return None  # an event the service did not register
    else:
        return None
    tp = text(inf, "tpEvento")
    chave = digits(text(inf, "chNFe"))
    if len(chave) != 44 or not tp:
        return None
    if tp in TP_CANCELAMENTO:
        tipo = "cancelamento"
    elif tp == TP_CCE:
        tipo = "cce"
    elif tp in MANIFESTACOES:
        tipo = "manifestacao"
    else:
        tipo = "outro"
    det = first_element(inf, "detEvento")
    return {
        "tipo": tipo,
        "chave": chave,
        "tpEvento": tp,
        "nSeqEvento": text(inf, "nSeqEvento"),
        "descricao": text(inf, "xEvento") or text(det, "descEvento"),
        "protocolo": text(ret, "nProt") if ret is not None else "",
        "dhEvento": format_date(text(inf, "dhEvento")),
        "correcao": text(det, "xCorrecao"),
        "nsu": nsu,
    }


# ---- fiscal web services: query by NSU ----
_UNSAFE_NAME_CHARS = re.compile(r"[^A-Za-z0-9_.-]")


def _stamp() -> str:
    """Local time to the microsecond, for log file names."""
    return datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")


def _write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


_WINDOWS_DEVICES = re.compile(r"(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\.|$)", re.IGNORECASE)


def doc_file_name(nsu: str, schema: str) -> str:
    """The xml-folder file name of a document: filtered NSU, "_", filtered schema, ".xml"."""
    name = f"{_UNSAFE_NAME_CHARS.sub('_', nsu)}_{_UNSAFE_NAME_CHARS.sub('_', schema)}.xml"
    return "_" + name if _WINDOWS_DEVICES.match(name) else name  # "NUL.x_..." would name a device


OID_CNPJ_ICP = "2.16.76.1.3.3"  # ICP-Brasil: the company's CNPJ in the subject alternative name
_CN_CNPJ = re.compile(r":([0-9]{14})\s*$")


class CertificadoA1(NamedTuple):
    """An opened A1 file: key and leaf certificate, the chain it carries, holder, CNPJ and end of validity."""

    key: object
    cert: object
    chain: list
    titular: str
    cnpj: str
    fim: datetime.datetime  # aware, UTC


def _is_pkcs12(data: bytes) -> bool:
    """Whether the bytes start as a PKCS#12 PFX does: a DER SEQUENCE whose first member is INTEGER 3."""
    if len(data) < 8 or data[0] != 0x30:
        return False
    n = data[1]
    i = 2 + (n & 0x7F if n & 0x80 else 0)
    return data[i : i + 3] == b"\x02\x01\x03"


def _der_text(value: bytes) -> str:
    """The content of one DER string value (OCTET STRING, UTF8String, PrintableString, IA5String...)."""
    if len(value) < 2:
        return ""
    n, i = value[1], 2
    if n & 0x80:
        count = n & 0x7F
        n, i = int.from_bytes(value[2 : 2 + count], "big"), 2 + count
    return value[i : i + n].decode("latin-1")


def cnpj_do_certificado(cert) -> str:
    """The company CNPJ an ICP-Brasil certificate carries (otherName 2.16.76.1.3.3, else CN ":"+14 digits)."""
    from cryptography import x509
    from cryptography.x509.oid import NameOID

    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        for other in san.get_values_for_type(x509.OtherName):
            if other.type_id.dotted_string == OID_CNPJ_ICP:
                found = digits(_der_text(other.value))
                if len(found) == 14:
                    return found
    except (x509.ExtensionNotFound, ValueError):
        pass
    for attr in cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME):
        m = _CN_CNPJ.search(str(attr.value))
        if m:
            return m.group(1)
    return ""


def _titular(cert) -> str:
    """The holder's name: the common name without its ":CNPJ" end, else the organisation."""
    from cryptography.x509.oid import NameOID

    for oid in (NameOID.COMMON_NAME, NameOID.ORGANIZATION_NAME):
        for attr in cert.subject.get_attributes_for_oid(oid):
            name = _CN_CNPJ.sub("", str(attr.value)).strip()
            if name:
                return name
    return cert.subject.rfc4514_string()


def data_br(moment: datetime.datetime) -> str:
    """An aware moment as the local date dd/mm/yyyy."""
    return moment.astimezone().strftime("%d/%m/%Y")


def _pfx_key_cert(data: bytes, password: str):
    """The private key and the certificate held in PKCS#12 bytes."""
    a1 = _open_pfx(data, password)
    return a1.key, a1.cert


def _open_pfx(data: bytes, password: str) -> CertificadoA1:
    """Opens PKCS#12 bytes with the password; failures get a message that says what to do."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives.serialization import pkcs12

    try:
        key, cert, extra = pkcs12.load_key_and_certificates(data, (password or "").encode("utf-8"))
    except Exception as exc:  # noqa: BLE001 - every reader failure becomes one of two messages
        log_tecnico("abrir certificado A1", repr(exc))
        if not _is_pkcs12(data):
            raise FiscalError(
                "O arquivo escolhido não é um certificado A1 (PKCS#12, .pfx ou .p12). "
                "Selecione o arquivo do certificado digital da empresa."
            ) from exc
        raise FiscalError("Senha do certificado A1 incorreta. Confira a senha e tente novamente.") from exc
    if key is None or cert is None or not isinstance(key, rsa.RSAPrivateKey):
        log_tecnico("abrir certificado A1", f"chave {type(key).__name__}, certificado {cert!r}")
    if key is None or cert is None:
        raise FiscalError(MSG_A1)
    if not isinstance(key, rsa.RSAPrivateKey):
        from cryptography.hazmat.primitives.asymmetric import dsa, ec

        kind = "EC (curva elíptica)" if isinstance(key, ec.EllipticCurvePrivateKey) else (
            "DSA" if isinstance(key, dsa.DSAPrivateKey) else type(key).__name__.lstrip("_"))
        raise FiscalError(
            f"A chave do certificado A1 é do tipo {kind}, não RSA. A NF-e é assinada com RSA: "
            "use um certificado A1 ICP-Brasil com chave RSA."
        )
    return CertificadoA1(key, cert, list(extra or ()), _titular(cert), cnpj_do_certificado(cert),
                         cert.not_valid_after_utc)


def ler_certificado_a1(cert_path: str, password: str) -> CertificadoA1:
    """Reads and opens the A1 file; every failure is a FiscalError with a message for the user."""
    try:
        with open(cert_path, "rb") as f:
            data = f.read()
    except FileNotFoundError as exc:
        raise FiscalError(f"O arquivo do certificado A1 não foi encontrado: {cert_path}") from exc
    except OSError as exc:
        raise FiscalError(f"Não foi possível ler o arquivo do certificado A1 ({cert_path}): {exc.strerror or exc}") from exc
    return _open_pfx(data, password)


def vencido(a1: CertificadoA1, now: datetime.datetime | None = None) -> bool:
    """Whether the leaf certificate's validity has ended."""
    return a1.fim <= (now or datetime.datetime.now(datetime.UTC))


def msg_vencido(a1: CertificadoA1) -> str:
    """The message of an expired company certificate."""
    return (
        f"O certificado A1 da empresa venceu em {data_br(a1.fim)}. "
        "Renove o certificado e selecione o novo arquivo na configuração."
    )


def conferir_cnpj(a1: CertificadoA1, cnpj: str) -> None:
    """Refuses a certificate of another company: its CNPJ root (8 digits) differs from the configured one."""
    cnpj = digits(cnpj)
    if a1.cnpj and cnpj and a1.cnpj[:8] != cnpj[:8]:
        raise FiscalError(
            f"O certificado A1 selecionado é do CNPJ {a1.cnpj}, mas o CNPJ configurado é {cnpj}: "
            "as raízes (8 primeiros dígitos) não conferem. Selecione o certificado desta empresa ou corrija o CNPJ."
        )


def _load_pfx_key_cert(cert_path: str, password: str):
    """The private key and the certificate of the A1 (PKCS#12) file."""
    a1 = ler_certificado_a1(cert_path, password)
    return a1.key, a1.cert


def _a1_ssl_context(a1: CertificadoA1) -> ssl.SSLContext:
    """A client TLS context presenting the A1 certificate; servers verified by system store, certifi and CA_BUNDLE."""
    import secrets
    import tempfile

    import certifi
    from cryptography.hazmat.primitives import serialization

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies the server's certificate and name
    ctx.load_default_certs()
    ctx.load_verify_locations(cafile=certifi.where())
    if CA_BUNDLE:
        ctx.load_verify_locations(cafile=CA_BUNDLE)
    # the ssl module loads a key only from a file: a temporary one, the key encrypted with a throw-away password
    secret = secrets.token_bytes(16)
    pem = a1.key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.BestAvailableEncryption(secret)
    )
    pem += b"".join(c.public_bytes(serialization.Encoding.PEM) for c in [a1.cert, *a1.chain])
    fd, name = tempfile.mkstemp(suffix=".pem")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(pem)
        ctx.load_cert_chain(name, password=secret)
    finally:
        os.remove(name)
    return ctx


_exchange_local = threading.local()


class _Deadline:
    """One deadline for a whole exchange: when it passes, the connection in use is shut down, which ends any wait."""

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.end = time.monotonic() + seconds
        self.expired = False
        self._conn = None
        self._done = False
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True

    def remaining(self) -> float:
        return max(0.01, self.end - time.monotonic())

    def attach(self, conn) -> None:
        with self._lock:
            self._conn = conn
            if self.expired:
                self._shut(conn)

    def _expire(self) -> None:
        with self._lock:
            if self._done:
                return
            self.expired = True
            if self._conn is not None:
                self._shut(self._conn)

    @staticmethod
    def _shut(conn) -> None:
        sock = getattr(conn, "sock", None)
        if sock is not None:
            with contextlib.suppress(OSError):
                socket.socket.shutdown(sock, socket.SHUT_RDWR)  # the plain socket call, also under TLS

    def __enter__(self):
        _exchange_local.deadline = self
        self._timer.start()
        return self

    def __exit__(self, *exc) -> None:
        self._timer.cancel()
        with self._lock:
            self._done = True
        _exchange_local.deadline = None


def _watched_pool_classes():
    """urllib3 pool classes whose connections put themselves under the current exchange's deadline."""
    from urllib3.connection import HTTPSConnection
    from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool

    class WatchedConnection(HTTPSConnection):
        def _watch(self):
            deadline = getattr(_exchange_local, "deadline", None)
            if deadline is not None:
                deadline.attach(self)

        def connect(self):
            self._watch()
            return super().connect()

        def request(self, *args, **kwargs):
            self._watch()
            return super().request(*args, **kwargs)

    class WatchedPool(HTTPSConnectionPool):
        ConnectionCls = WatchedConnection

    return {"http": HTTPConnectionPool, "https": WatchedPool}


def _a1_adapter(ctx: ssl.SSLContext):
    """A requests transport adapter presenting the A1 context, without retries, its connections watched."""
    from requests.adapters import HTTPAdapter

    class A1Adapter(HTTPAdapter):
        def init_poolmanager(self, *args, **kwargs):
            kwargs["ssl_context"] = ctx
            super().init_poolmanager(*args, **kwargs)
            self.poolmanager.pool_classes_by_scheme = _watched_pool_classes()

        def proxy_manager_for(self, *args, **kwargs):
            kwargs["ssl_context"] = ctx
            manager = super().proxy_manager_for(*args, **kwargs)
            manager.pool_classes_by_scheme = _watched_pool_classes()
            return manager

    return A1Adapter(max_retries=0)


def make_session(cert_path: str, password: str, cnpj: str = ""):
    """An HTTPS client presenting the A1 certificate; servers verified by system store, certifi and CA_BUNDLE.

    With `cnpj`, a certificate of another company (another CNPJ root) is refused before any request.
    """
    import requests

    a1 = ler_certificado_a1(cert_path, password)
    if cnpj:
        conferir_cnpj(a1, cnpj)
    session = requests.Session()
    session.mount("https://", _a1_adapter(_a1_ssl_context(a1)))
    session.verify = True
    session.a1 = a1
    return session


def _dist_soap(cnpj: str, cuf_autor: str, fill) -> bytes:
    env = etree.Element(f"{{{NS_SOAP}}}Envelope", nsmap={"soap12": NS_SOAP})
    body = etree.SubElement(env, f"{{{NS_SOAP}}}Body")
    op = etree.SubElement(body, f"{{{NS_WS}}}nfeDistDFeInteresse")
    msg = etree.SubElement(op, f"{{{NS_WS}}}nfeDadosMsg")
    dist = etree.SubElement(msg, f"{{{NS_NFE}}}distDFeInt", nsmap={None: NS_NFE}, versao="1.01")
    for tag, value in (("tpAmb", "1"), ("cUFAutor", cuf_autor), ("CNPJ", cnpj)):
        etree.SubElement(dist, f"{{{NS_NFE}}}{tag}").text = value
    fill(dist)
    return _serialize(env)


def build_soap(cnpj: str, ult_nsu: str, cuf_autor: str) -> bytes:
    """The distribution request by NSU (SOAP 1.2) as bytes."""

    def fill(dist):
        d = etree.SubElement(dist, f"{{{NS_NFE}}}distNSU")
        etree.SubElement(d, f"{{{NS_NFE}}}ultNSU").text = str(ult_nsu).rjust(15, "0")

    return _dist_soap(cnpj, cuf_autor, fill)


def _headers(ns_ws: str, action: str, agent: str) -> dict:
    return {
        "Content-Type": f'application/soap+xml; charset=utf-8; action="{ns_ws}/{action}"',
        "User-Agent": agent,
    }


def _read_capped(raw, limit: int) -> tuple[bytes, bool]:
    """Reads an undecoded body as a stream: (at most `limit` bytes, whether there was more)."""
    chunks, size = [], 0
    while chunk := raw.read(65536, decode_content=False):
        if size + len(chunk) > limit:
            chunks.append(chunk[: limit - size])
            return b"".join(chunks), True
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks), False


def _decode_content(data: bytes, encoding: str, limit: int) -> bytes:
    """The body after its Content-Encoding, inflated as a stream up to `limit` bytes."""
    encoding = encoding.strip().lower()
    if encoding in ("", "identity"):
        return data
    if encoding in ("gzip", "x-gzip"):
        return inflate_limited(data, limit, 31)
    if encoding == "deflate":
        try:
            return inflate_limited(data, limit, 15)
        except zlib.error:
            return inflate_limited(data, limit, -15)  # some servers send raw deflate
    raise ValueError(f"codificação de conteúdo desconhecida: {encoding}")


def _fault_reason(root) -> str:
    """The reason text of a SOAP Fault (1.2 Reason/Text or 1.1 faultstring), or ""."""
    fault = first_element(root, "Fault") if etree.QName(root).localname == "Envelope" else None
    if fault is None:
        return ""
    return text(fault, "Text") or text(fault, "faultstring") or text(fault, "Reason") or "sem motivo informado"


def _causes(exc: BaseException) -> list:
    """An exception with every exception it wraps (causes, contexts, urllib3 reasons and arguments)."""
    seen, todo = [], [exc]
    while todo:
        e = todo.pop()
        if not isinstance(e, BaseException) or any(e is s for s in seen) or len(seen) > 20:
            continue
        seen.append(e)
        todo.extend([e.__cause__, e.__context__, getattr(e, "reason", None), *getattr(e, "args", ())])
    return seen


def _transport_message(exc: BaseException, host: str) -> str:
    """A Portuguese text, with what to do next, for a failure to reach the service."""
    import requests

    found = _causes(exc)
    tech = " ".join(repr(e) for e in found)
    import urllib3

    timeouts = (requests.Timeout, urllib3.exceptions.TimeoutError, TimeoutError, socket.timeout)
    # urllib3 counts a failed connection as a kind of connect time-out: look at its reason instead
    if any(isinstance(e, timeouts) and not isinstance(e, urllib3.exceptions.NewConnectionError) for e in found):
        return (
            f"A SEFAZ ({host}) não respondeu dentro do prazo de {HTTP_TIMEOUT} segundos. O serviço pode estar "
            "lento ou fora do ar; tente novamente em alguns minutos."
        )
    if any(isinstance(e, ssl.SSLCertVerificationError) for e in found) or "CERTIFICATE_VERIFY_FAILED" in tech:
        return (
            f"Não foi possível confirmar a identidade do servidor da SEFAZ ({host}): o certificado dele não vem "
            "de uma autoridade confiável neste computador. Atualize os certificados raiz do Windows ou indique um "
            "arquivo PEM com as autoridades da SEFAZ na variável de ambiente CORVIDEL_CA_BUNDLE."
        )
    if any(isinstance(e, socket.gaierror) for e in found) or "NameResolutionError" in tech or "11001" in tech:
        return (
            f"Não foi possível encontrar o servidor da SEFAZ ({host}). Verifique a conexão com a internet e o DNS "
            "deste computador e tente novamente."
        )
    if any(isinstance(e, ConnectionRefusedError) for e in found) or "10061" in tech:
        return (
            f"O servidor da SEFAZ ({host}) recusou a conexão. Verifique a internet, o proxy e o firewall deste "
            "computador e tente novamente em alguns minutos."
        )
    if any(isinstance(e, (ssl.SSLError, requests.exceptions.SSLError)) for e in found):
        return (
            f"A conexão segura (TLS) com a SEFAZ ({host}) falhou. Confira se o certificado A1 é válido e é o da "
            "empresa; se estiver tudo certo, tente novamente em alguns minutos."
        )
    return (
        f"A conexão com a SEFAZ ({host}) foi interrompida antes da resposta. Tente novamente em alguns minutos; "
        "se persistir, verifique a internet, o proxy e o firewall deste computador."
    )


def _exchange(session, url: str, headers: dict, body: bytes, prefix: str):
    """Logs the request, posts it, logs the response body; returns the parsed body.

    Every request to the services goes through here: one deadline (`HTTP_TIMEOUT`) for the whole exchange,
    the answer read as a stream up to `MAX_RESPOSTA_BYTES`, no redirects, and every failure turned into a
    FiscalError with a Portuguese message, its technical text written to logs/corvidel.log.
    """
    import http.client
    from urllib.parse import urlsplit

    import requests
    import urllib3

    transport_errors = (requests.RequestException, urllib3.exceptions.HTTPError, http.client.HTTPException, OSError)
    host = urlsplit(url).hostname or url
    stamp = _stamp()
    where = f"{prefix or 'dist_'}{stamp} POST {url}"
    _write_file(os.path.join(LOG_DIR, f"envio_{prefix}{stamp}.xml"), body)
    headers = {**headers, "Accept-Encoding": "gzip, deflate"}
    response = None
    try:
        with _Deadline(HTTP_TIMEOUT) as deadline:
            try:
                wait = deadline.remaining()
                response = session.post(
                    url, data=body, headers=headers, timeout=(wait, wait), stream=True, allow_redirects=False
                )
                data, over = _read_capped(response.raw, MAX_RESPOSTA_BYTES)
            except transport_errors as exc:
                if response is not None:
                    response.close()
                if deadline.expired:
                    raise requests.Timeout(f"prazo de {HTTP_TIMEOUT} s esgotado") from exc
                raise
    except transport_errors as exc:
        log_tecnico(where, " <- ".join(repr(e) for e in _causes(exc)))
        _fail(session, _transport_message(exc, host), exc)
    status = response.status_code
    if not over:
        try:
            data = _decode_content(data, response.headers.get("Content-Encoding", ""), MAX_RESPOSTA_BYTES)
        except SizeLimitError:
            over = True
        except (ValueError, zlib.error) as exc:
            response.close()
            log_tecnico(where, repr(exc))
            _fail(session, f"A SEFAZ ({host}) enviou uma resposta que não pôde ser lida ({exc}). "
                  "Tente novamente mais tarde.", exc)
    if over:
        response.close()
    else:
        response.raw.release_conn()  # read to its end: the connection serves the next page
    _write_file(os.path.join(LOG_DIR, f"resposta_{prefix}{stamp}.xml"), data)
    try:
        if over:
            raise FiscalError(
                f"A resposta da SEFAZ ({host}) passou do limite de {MAX_RESPOSTA_BYTES // (1024 * 1024)} MB e foi "
                "recusada. Tente novamente mais tarde."
            )
        if 300 <= status < 400:
            raise FiscalError(
                f"A SEFAZ ({host}) respondeu com um redirecionamento (HTTP {status} para "
                f"{response.headers.get('Location', '?')}), que não é seguido: um serviço fiscal não redireciona. "
                "Confira o endereço do serviço configurado e tente novamente mais tarde."
            )
        try:
            root = parse_xml(data)
        except (etree.XMLSyntaxError, ValueError) as exc:
            if status >= 400:
                raise FiscalError(
                    f"A SEFAZ ({host}) respondeu com o erro HTTP {status} ({response.reason}) e uma página em vez da "
                    "resposta do serviço. O serviço pode estar fora do ar ou em manutenção; tente novamente mais "
                    "tarde."
                ) from exc
            raise FiscalError(
                f"A SEFAZ ({host}) enviou uma resposta que não é um XML válido. O serviço pode estar com problemas; "
                "tente novamente mais tarde."
            ) from exc
        reason = _fault_reason(root)
        if reason:
            raise FiscalError(f"A SEFAZ ({host}) recusou a requisição (HTTP {status}): {reason}")
        if status >= 400:
            raise FiscalError(
                f"A SEFAZ ({host}) respondeu com o erro HTTP {status} ({response.reason}). Tente novamente mais tarde."
            )
    except FiscalError as exc:
        log_tecnico(f"{where} -> HTTP {status}", f"{exc} | {exc.__cause__!r} | {data[:2000]!r}")
        _fail(session, str(exc), exc)
    return root


def _fail(session, message: str, cause: BaseException):
    """Raises the failure's message, led by the expired-certificate message when the A1 has expired."""
    a1 = getattr(session, "a1", None)
    if a1 is not None and vencido(a1):
        message = f"{msg_vencido(a1)} ({message})"
    raise FiscalError(message) from cause


def a_partir_de(moment: datetime.datetime, now: datetime.datetime) -> str:
    """"a partir das 10:15:30", with the date when it is not today's."""
    if moment.date() == now.date():
        return f"a partir das {moment:%H:%M:%S}"
    return f"a partir de {moment:%d/%m/%Y} às {moment:%H:%M:%S}"


class ConsumoSefaz:
    """The service's consumption rules as this program keeps them, per CNPJ, on its own clock.

    After cStat 137 the service wants an hour's wait before the next query by NSU, and after a block (656)
    an hour without any query; queries by key are limited per hour. The window records the waits it
    learns from its queries and keeps them in config.json across starts; the query by key heeds the
    blocks and counts itself here, so that no request is sent that the service would answer with 656.
    """

    def __init__(self, clock=None):
        self.clock = clock or datetime.datetime.now
        self._lock = threading.Lock()
        self._esperas: dict[str, tuple[datetime.datetime, str]] = {}
        self._por_chave: dict[str, list[datetime.datetime]] = {}

    def aguardar(self, cnpj: str, cstat: str) -> datetime.datetime:
        """Starts the hour's wait after a 137 or a block (656); returns its end."""
        until = self.clock() + datetime.timedelta(seconds=SAFE_WAIT_SECONDS)
        with self._lock:
            old = self._esperas.get(cnpj)
            if old is None or old[0] <= until:
                self._esperas[cnpj] = (until, cstat)
            return self._esperas[cnpj][0]

    def espera(self, cnpj: str, por_chave: bool = False) -> tuple[datetime.datetime, str] | None:
        """The wait in force for the CNPJ, (end, "137" or "656"); a query by key heeds only a block."""
        now = self.clock()
        with self._lock:
            wait = self._esperas.get(cnpj)
        if wait is None or wait[0] <= now or (por_chave and wait[1] != "656"):
            return None
        return wait

    def aviso(self, cnpj: str, por_chave: bool = False) -> str:
        """Why no query may be sent now and from when it may, or "" when one may."""
        wait = self.espera(cnpj, por_chave)
        if wait is None:
            return ""
        quando = a_partir_de(wait[0], self.clock())
        if wait[1] == "656":
            return (f"A SEFAZ bloqueou temporariamente as consultas deste CNPJ por consumo indevido. "
                    f"Próxima consulta permitida {quando}.")
        return (f"A SEFAZ informou na última consulta que não há documentos novos e só aceita outra consulta "
                f"uma hora depois. Próxima consulta permitida {quando}.")

    def reservar_chave(self, cnpj: str) -> None:
        """Counts a query by key about to be sent; refuses it during a block or beyond the hourly limit."""
        aviso = self.aviso(cnpj, por_chave=True)
        if aviso:
            raise FiscalError(aviso)
        now = self.clock()
        with self._lock:
            recent = [t for t in self._por_chave.get(cnpj, []) if now - t < datetime.timedelta(hours=1)]
            if len(recent) >= CONSULTAS_CHAVE_POR_HORA:
                self._por_chave[cnpj] = recent
                quando = a_partir_de(recent[0] + datetime.timedelta(hours=1), now)
                raise FiscalError(
                    f"A SEFAZ aceita no máximo {CONSULTAS_CHAVE_POR_HORA} consultas por chave por hora para cada "
                    f"CNPJ, e esse limite foi atingido. Tente novamente {quando}."
                )
            self._por_chave[cnpj] = [*recent, now]

    def exportar(self) -> dict:
        """The waits still in force, for config.json: CNPJ -> {"ate": ISO local time, "cStat": code}.

        The end is written in whole seconds, rounded up: a wait read back never ends before the service's.
        """
        now = self.clock()
        second = datetime.timedelta(seconds=1)
        with self._lock:
            return {c: {"ate": (w[0] if not w[0].microsecond else w[0].replace(microsecond=0) + second).isoformat(),
                        "cStat": w[1]}
                    for c, w in sorted(self._esperas.items()) if w[0] > now}

    def carregar(self, data) -> None:
        """Takes back the waits kept in config.json; an end more than an hour ahead (a clock set back) is cut."""
        if not isinstance(data, dict):
            return
        limit = self.clock() + datetime.timedelta(seconds=SAFE_WAIT_SECONDS)
        for cnpj, wait in data.items():
            try:
                until = min(datetime.datetime.fromisoformat(wait["ate"]).replace(tzinfo=None), limit)
                cstat = wait["cStat"] if wait["cStat"] in ("137", "656") else "656"
            except (TypeError, KeyError, ValueError):
                continue
            with self._lock:
                old = self._esperas.get(cnpj)
                if isinstance(cnpj, str) and (old is None or old[0] < until):
                    self._esperas[cnpj] = (until, cstat)


CONSUMO = ConsumoSefaz()


def _dist_cstat(root, block_message: str) -> str:
    """The cStat of a distribution answer; a block or any code but 137 and 138 fails with its message."""
    cstat, motivo = text(root, "cStat"), text(root, "xMotivo")
    if cstat == "656":
        log_tecnico("SEFAZ 656", motivo)
        ult = text(root, "ultNSU")
        raise FiscalError(block_message, cstat="656", ult_nsu=ult if _NSU_TEXT.fullmatch(ult) else "")
    if cstat not in ("137", "138"):
        raise FiscalError(f"SEFAZ retornou {cstat}: {motivo}", cstat=cstat)
    return cstat


def _store_doc(doc):
    """Decodes one docZip and writes it to the xml folder: (NSU, schema, parsed root, file path)."""
    nsu, schema, data, doc_root = decode_doc(doc)
    path = os.path.join(XML_DIR, doc_file_name(nsu, schema))
    write_document(path, data, doc_root)
    return nsu, schema, doc_root, path


class Parcial(NamedTuple):
    """What a query that failed midway had already stored: the notes of its whole pages and their NSU."""

    registros: list
    ult_nsu: str
    max_nsu: str
    nsu_da_sefaz: str  # the ultNSU a 656 answer named, when it moved the NSU forward; else ""


def consultar(cnpj: str, cert_path: str, password: str, ult_nsu: str, cuf_autor: str, progress=None, eventos=None):
    """One distribution query from `ult_nsu`: (kept records, last NSU, max NSU, last cStat).

    At most `MAX_PAGINAS` pages are asked for; the rest waits for the next query. When `eventos` is a
    list, what the documents say about notes after their issue (`extract_evento`, with `arquivo`) is
    appended to it in the order the documents came. A failure after whole pages arrived carries them in
    its `parcial` attribute (a `Parcial`), so that the caller keeps them and never asks for them again;
    so does a 656 answer naming an ultNSU beyond the one reached.
    """
    current = str(int(ult_nsu or "0"))
    first = int(current)
    session = make_session(cert_path, password, cnpj)
    headers = _headers(NS_WS, "nfeDistDFeInteresse", "Sarquen/1.0")
    registros: list[dict] = []
    kept: set[str] = set()
    max_nsu = current
    cstat = ""
    page = 0
    try:
        with session:
            while page < MAX_PAGINAS:
                page += 1
                start = int(current)
                if progress:
                    progress(f"Consultando lote {page} a partir do NSU {current.rjust(15, '0')}...")
                root = _exchange(session, URL_PRODUCAO, headers, build_soap(cnpj, current, cuf_autor), "")
                cstat = _dist_cstat(root, MSG_BLOQUEIO)
                ult = checked_nsu(text(root, "ultNSU", current))
                page_max = checked_nsu(text(root, "maxNSU", ult))
                page_rows, page_events = [], []
                for doc in _by_local_name(root, "docZip"):
                    nsu, schema, doc_root, path = _store_doc(doc)
                    row = extract_row(nsu, schema, doc_root)
                    row["arquivo"] = path
                    if eventos is not None:
                        evento = extract_evento(nsu, schema, doc_root)
                        if evento is not None:
                            evento["arquivo"] = path
                            page_events.append(evento)
                    key = digits(row["chave"])
                    if row["autorizada"] and len(key) == 44 and digits(row["numero"]) and key not in kept:
                        kept.add(key)
                        page_rows.append(row)
                # the page is whole: its notes and its NSU belong to the query from here on
                registros.extend(page_rows)
                if eventos is not None:
                    eventos.extend(page_events)
                max_nsu = page_max
                if ult:
                    current = ult
                # a page that does not move the NSU forward would be asked for again and again
                if cstat == "137" or int(current) >= int(max_nsu) or int(current) <= start:
                    break
    except Exception as exc:
        named = getattr(exc, "ult_nsu", "") if getattr(exc, "cstat", "") == "656" else ""
        if named and int(named) > int(current):
            current = named
        else:
            named = ""
        if registros or int(current) > first:
            exc.parcial = Parcial(registros, current, current if int(current) > int(max_nsu) else max_nsu, named)
        raise
    return registros, current, max_nsu, cstat


# ---- fiscal web services: query by key ----
def build_dist_chave_soap(cnpj: str, chave: str, cuf_autor: str) -> bytes:
    """The distribution request by access key (SOAP 1.2) as bytes."""

    def fill(dist):
        c = etree.SubElement(dist, f"{{{NS_NFE}}}consChNFe")
        etree.SubElement(c, f"{{{NS_NFE}}}chNFe").text = chave

    return _dist_soap(cnpj, cuf_autor, fill)


def consultar_por_chave(cnpj: str, cert_path: str, password: str, chave: str, cuf_autor: str) -> str | None:
    """Asks the distribution service for one key; the path of the full document written, or None.

    A query the service would refuse (a block in force, the hourly limit reached) is not sent; a block
    this one meets is recorded for every later query of the CNPJ.
    """
    session = make_session(cert_path, password, cnpj)
    headers = _headers(NS_WS, "nfeDistDFeInteresse", "Sarquen/1.1")
    key = digits(chave)
    CONSUMO.reservar_chave(cnpj)
    with session:
        root = _exchange(session, URL_PRODUCAO, headers, build_dist_chave_soap(cnpj, chave, cuf_autor), "chave_")
    try:
        _dist_cstat(root, MSG_BLOQUEIO_CHAVE)
    except FiscalError as exc:
        if exc.cstat == "656":
            CONSUMO.aguardar(cnpj, "656")
        raise
    for doc in _by_local_name(root, "docZip"):
        _nsu, _schema, doc_root, path = _store_doc(doc)
        if _full_doc_key(doc_root) == key:
            return path
    return None


# ---- fiscal web services: event and signature ----
def _c14n(el) -> bytes:
    """Inclusive C14N 1.0 (no comments) of an element as it stands in its document.

    The element is copied, with every namespace in scope at its place, to the root of a document of
    its own and that document is canonicalised: libxml2's subtree canonicalisation writes a stray
    xmlns="" on deeper descendants, which xmlsec1 and the services compute differently.
    """
    root = etree.Element(el.tag, dict(el.attrib), nsmap=el.nsmap)
    root.text = el.text
    for child in el:
        root.append(copy.deepcopy(child))
    return etree.tostring(root.getroottree(), method="c14n", exclusive=False, with_comments=False)


def _sign_inf_evento(inf_evento, key, cert):
    """The enveloped RSA-SHA1 signature of `infEvento` (inclusive C14N 1.0), not yet attached."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    digest = base64.b64encode(hashlib.sha1(_c14n(inf_evento)).digest()).decode("ascii")
    ds = f"{{{NS_DSIG}}}"
    sig = etree.Element(ds + "Signature", nsmap={None: NS_DSIG})
    info = etree.SubElement(sig, ds + "SignedInfo")
    etree.SubElement(info, ds + "CanonicalizationMethod", Algorithm=ALG_C14N)
    etree.SubElement(info, ds + "SignatureMethod", Algorithm=ALG_RSA_SHA1)
    ref = etree.SubElement(info, ds + "Reference", URI="#" + inf_evento.get("Id"))
    transforms = etree.SubElement(ref, ds + "Transforms")
    etree.SubElement(transforms, ds + "Transform", Algorithm=ALG_ENVELOPED)
    etree.SubElement(transforms, ds + "Transform", Algorithm=ALG_C14N)
    etree.SubElement(ref, ds + "DigestMethod", Algorithm=ALG_SHA1)
    etree.SubElement(ref, ds + "DigestValue").text = digest
    signature = key.sign(_c14n(info), padding.PKCS1v15(), hashes.SHA1())
    etree.SubElement(sig, ds + "SignatureValue").text = base64.b64encode(signature).decode("ascii")
    x509 = etree.SubElement(etree.SubElement(sig, ds + "KeyInfo"), ds + "X509Data")
    der = cert.public_bytes(serialization.Encoding.DER)
    etree.SubElement(x509, ds + "X509Certificate").text = base64.b64encode(der).decode("ascii")
    return sig


def _dh_evento(now: datetime.datetime) -> str:
    offset = now.utcoffset() or datetime.timedelta(0)
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    h, m = divmod(abs(minutes), 60)
    return now.strftime("%Y-%m-%dT%H:%M:%S") + f"{sign}{h:02d}:{m:02d}"


_XJUST = re.compile(r"[!-\u00ff](?:[ -\u00ff]*[!-\u00ff])?")


def justificativa_evento(value) -> str:
    """The justification as the event carries it (blanks and line breaks collapsed); fails with a message."""
    just = " ".join(("" if value is None else str(value)).split())
    if len(just) < 15:
        raise FiscalError("A justificativa precisa ter pelo menos 15 caracteres.")
    if len(just) > 255:
        raise FiscalError("A justificativa pode ter no máximo 255 caracteres.")
    if not _XJUST.fullmatch(just):
        raise FiscalError("A justificativa tem caracteres que a SEFAZ não aceita. Use letras, números e pontuação comum.")
    return just


def _evento_item(chave: str, tp_evento: str, justificativa: str = "") -> tuple[str, str, str]:
    """Checks one recipient event before any request: (key digits, type, justification to send)."""
    if tp_evento not in MANIFESTACOES:
        raise FiscalError(f"Tipo de evento não suportado: {tp_evento}")
    key = digits(chave)
    if len(key) != 44:
        raise FiscalError("Não foi possível identificar a chave desta NF-e.")
    just = ""
    if tp_evento == "210240" or (tp_evento == "210220" and (justificativa or "").strip()):
        just = justificativa_evento(justificativa)
    return key, tp_evento, just


def build_eventos_destinatario_xml(cnpj: str, itens, cert_path: str, password: str) -> bytes:
    """The signed batch (envEvento) of up to 20 recipient events; `itens` are (key, tpEvento, justification)."""
    itens = [_evento_item(*item) for item in itens]
    if not 1 <= len(itens) <= EVENTOS_POR_LOTE:
        raise FiscalError(f"Um lote leva de 1 a {EVENTOS_POR_LOTE} eventos.")
    a1 = ler_certificado_a1(cert_path, password)
    conferir_cnpj(a1, cnpj)
    key, cert = a1.key, a1.cert
    n = f"{{{NS_NFE}}}"
    env = etree.Element(n + "envEvento", nsmap={None: NS_NFE}, versao="1.00")
    etree.SubElement(env, n + "idLote").text = datetime.datetime.now().strftime("%Y%m%d%H%M%S")
    for chave, tp_evento, just in itens:
        evento = etree.SubElement(env, n + "evento", versao="1.00")
        inf = etree.SubElement(evento, n + "infEvento", Id=f"ID{tp_evento}{chave}01")
        fields = (
            ("cOrgao", "91"),
            ("tpAmb", "1"),
            ("CNPJ", cnpj),
            ("chNFe", chave),
            ("dhEvento", _dh_evento(datetime.datetime.now().astimezone())),
            ("tpEvento", tp_evento),
            ("nSeqEvento", "1"),
            ("verEvento", "1.00"),
        )
        for tag, value in fields:
            etree.SubElement(inf, n + tag).text = value
        det = etree.SubElement(inf, n + "detEvento", versao="1.00")
        etree.SubElement(det, n + "descEvento").text = MANIFESTACOES[tp_evento][0]
        if just:
            etree.SubElement(det, n + "xJust").text = just
        evento.append(_sign_inf_evento(inf, key, cert))
    return _serialize(env)


def build_ciencia_event_xml(cnpj: str, chave: str, cert_path: str, password: str) -> bytes:
    """The signed event batch (envEvento) of the acknowledgment "Ciência da Operação", as bytes."""
    return build_eventos_destinatario_xml(cnpj, [(chave, "210210", "")], cert_path, password)


def evento_file_name(chave: str, tp_evento: str) -> str:
    """The xml-folder file name of a registered recipient event with its answer."""
    return f"evento_{tp_evento}_{digits(chave)}_01_procEventoNFe.xml"


def _enviar_lote_eventos(cnpj: str, cert_path: str, password: str, itens, prefix: str):
    """Sends one batch of recipient events: (per item (cStat, xMotivo) in order, whether any retEvento came).

    An item that the answer has no retEvento for gets the batch's own cStat and xMotivo. Each event
    registered (135, 136) is kept in the xml folder together with its answer, as a procEventoNFe.
    """
    itens = [_evento_item(*item) for item in itens]
    batch = build_eventos_destinatario_xml(cnpj, itens, cert_path, password)
    env = etree.Element(f"{{{NS_SOAP}}}Envelope", nsmap={"soap12": NS_SOAP})
    body = etree.SubElement(env, f"{{{NS_SOAP}}}Body")
    # the service's one operation is document style: nfeDadosMsg sits directly in the Body
    sent = parse_xml(batch)
    etree.SubElement(body, f"{{{NS_EVENTO_WS}}}nfeDadosMsg").append(copy.deepcopy(sent))
    headers = _headers(NS_EVENTO_WS, "nfeRecepcaoEventoNF", "Sarquen/1.1")
    with make_session(cert_path, password, cnpj) as session:
        root = _exchange(session, URL_EVENTO_PRODUCAO, headers, _serialize(env), prefix)
    rets = _by_local_name(root, "retEvento")
    by_event = {(text(r, "chNFe"), text(r, "tpEvento")): r for r in rets}
    eventos = sent.findall(f"{{{NS_NFE}}}evento")
    results = []
    for i, ((chave, tp_evento, _just), evento) in enumerate(zip(itens, eventos)):
        ret = by_event.get((chave, tp_evento))
        if ret is None and len(rets) == len(itens):
            ret = rets[i]
        cstat, motivo = text(ret if ret is not None else root, "cStat"), text(ret if ret is not None else root, "xMotivo")
        if ret is not None and cstat in ("135", "136"):
            proc = etree.Element(f"{{{NS_NFE}}}procEventoNFe", nsmap={None: NS_NFE}, versao="1.00")
            proc.append(copy.deepcopy(evento))
            proc.append(copy.deepcopy(ret))
            _write_file(os.path.join(XML_DIR, evento_file_name(chave, tp_evento)), _serialize(proc))
        results.append((cstat, motivo))
    return results, bool(rets)


def enviar_evento_destinatario(
    cnpj: str, cert_path: str, password: str, chave: str, tp_evento: str, justificativa: str = ""
):
    """Registers one recipient event; returns (cStat, xMotivo) when accepted (135, 136, 573), else fails."""
    prefix = "ciencia_" if tp_evento == "210210" else "evento_"
    ((cstat, motivo),), _judged = _enviar_lote_eventos(
        cnpj, cert_path, password, [(chave, tp_evento, justificativa)], prefix
    )
    if cstat in EVENTO_ACEITO:
        return cstat, motivo
    artigo = MANIFESTACOES[tp_evento][2]
    if cstat == "656":
        raise FiscalError(MSG_BLOQUEIO, cstat="656")
    raise FiscalError(f"Não foi possível registrar {artigo}. SEFAZ retornou {cstat}: {motivo}", cstat=cstat)


def enviar_ciencia_operacao(cnpj: str, cert_path: str, password: str, chave: str):
    """Registers the acknowledgment event; returns (cStat, xMotivo) when accepted (135, 136, 573)."""
    return enviar_evento_destinatario(cnpj, cert_path, password, chave, "210210")


def registrar_ciencia_lote(cnpj: str, cert_path: str, password: str, chaves) -> dict[str, tuple[str, str]]:
    """The acknowledgment for up to 20 keys in one batch: key -> (cStat, xMotivo); fails when nothing was judged."""
    keys = [digits(c) for c in chaves]
    results, judged = _enviar_lote_eventos(cnpj, cert_path, password, [(k, "210210", "") for k in keys], "ciencia_")
    if not judged:  # the batch itself was refused: nothing was registered, the whole batch waits
        cstat, motivo = results[0]
        if cstat == "656":
            raise FiscalError(MSG_BLOQUEIO, cstat="656")
        raise FiscalError(
            f"Não foi possível registrar a Ciência da Operação. SEFAZ retornou {cstat}: {motivo}", cstat=cstat
        )
    return dict(zip(keys, results))


def obter_xml_completo(
    cnpj: str, cert_path: str, password: str, chave: str, cuf_autor: str, progress=None, sleep=None
) -> str:
    """The path of the full XML of a note: from disk, by key, or after the acknowledgment event."""
    found = find_full_xml(chave)
    if found:
        return found
    report = progress or (lambda _msg: None)
    wait = sleep or time.sleep
    report("Buscando o XML completo na SEFAZ...")
    path = consultar_por_chave(cnpj, cert_path, password, chave, cuf_autor)
    if path:
        return path
    report("Registrando Ciência da Operação...")
    enviar_ciencia_operacao(cnpj, cert_path, password, chave)
    for attempt, seconds in enumerate(ESPERAS_LIBERACAO, 1):
        report(f"Aguardando liberação do XML pela SEFAZ ({attempt}/3)...")
        wait(seconds)
        path = consultar_por_chave(cnpj, cert_path, password, chave, cuf_autor)
        if path:
            return path
    raise FiscalError(MSG_NAO_LIBERADO)


# ---- DANFE ----
_DECIMAL_TEXT = re.compile(r"\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*")


def numero_br(value, casas: int = 2) -> str:
    """A number in Brazilian form with `casas` decimals: 1234.5678 -> "1.234,5678"; an unreadable text unchanged."""
    raw = "0" if value is None or value == "" else str(value)
    candidate = raw.replace(",", ".")
    if not _DECIMAL_TEXT.fullmatch(candidate):
        return raw
    number = float(candidate)
    if not math.isfinite(number):
        return raw
    grouped = f"{number:,.{casas}f}"
    return grouped.replace(",", "\0").replace(".", ",").replace("\0", ".")


def money_br(value) -> str:
    """Money for display: 1234.5 -> "1.234,50"; an unreadable text comes back unchanged."""
    return numero_br(value, 2)


def casas_decimais(value, minimo: int, maximo: int) -> int:
    """Decimals that show a decimal text without dropping a significant digit, kept within minimo..maximo."""
    found = re.search(r"[.,](\d+)\s*$", str(value or ""))
    wanted = len(found.group(1).rstrip("0")) if found else 0
    return max(minimo, min(maximo, wanted))


def chave_agrupada(key: str) -> str:
    """The 44 key digits in groups of four, as the DANFE prints them (kept as text by spreadsheets)."""
    return " ".join(key[i : i + 4] for i in range(0, len(key), 4))


def format_cnpj_cpf(value) -> str:
    """CNPJ (14 digits) or CPF (11 digits) punctuated for display; other digit counts bare."""
    d = digits(value)
    if len(d) == 14:
        return f"{d[:2]}.{d[2:5]}.{d[5:8]}/{d[8:12]}-{d[12:]}"
    if len(d) == 11:
        return f"{d[:3]}.{d[3:6]}.{d[6:9]}-{d[9:]}"
    return d


def open_with_system(path: str) -> None:
    """Opens a file with the system's default handler (raises OSError when that is impossible)."""
    if sys.platform == "win32":
        os.startfile(path)  # type: ignore[attr-defined]
    elif sys.platform == "darwin":
        subprocess.Popen(["open", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        subprocess.Popen(["xdg-open", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# modFrete -> what it means, as the DANFE prints it
MODALIDADE_FRETE = {
    "0": "Por conta do Remetente (CIF)",
    "1": "Por conta do Destinatário (FOB)",
    "2": "Por conta de Terceiros",
    "3": "Transporte Próprio por conta do Remetente",
    "4": "Transporte Próprio por conta do Destinatário",
    "9": "Sem Ocorrência de Transporte",
}
# ICMSTot's other totals, in the order of the second line of the tax table
TOTAIS_EXTRAS = (
    ("VALOR FRETE", "vFrete"),
    ("VALOR SEGURO", "vSeg"),
    ("DESCONTO", "vDesc"),
    ("OUTRAS DESPESAS", "vOutro"),
    ("VALOR IPI", "vIPI"),
)
# a value of a fixed cell is cut (with "…") past this many characters, so that no cell outgrows a page; the
# schema allows at most 60 in the names and addresses
_MAX_CAMPO = 400
_MAX_CAMPO_CABECALHO = 120
# an item's description and the additional information go on over as many pages as they need, up to this
# many characters (the schema allows 5 000 in infCpl, 120 in xProd): this bounds the work a damaged file
# can cause
_MAX_TEXTO = 10_000
# the tallest piece of a table row, in points: a taller row (a long item, long additional information) goes
# on in further rows; well under the room that a page keeps below the tallest header (about 600 points)
_ALTURA_LINHA = 260.0


def _lit(value, limite: int | None = _MAX_CAMPO) -> str:
    """A value as literal paragraph text (&, < and > print as themselves), cut with "…" past `limite` characters."""
    value = value or ""
    if limite is not None and len(value) > limite:
        value = value[: limite - 1].rstrip() + "…"
    return _xml_escape(value)


def _child_or_self(node, name: str):
    """The child of node with this local name, or node itself when there is none."""
    found = node.find("{*}" + name)
    return node if found is None else found


def _text_of(node, name: str) -> str:
    """`text` of a node that may be missing (then the empty text)."""
    return "" if node is None else text(node, name)


def _data_br(value) -> str:
    """An ISO date (or date-time) as "dd/mm/aaaa"; anything else as written."""
    shown = format_date(value)
    return shown[:10] if re.fullmatch(r"\d\d/\d\d/\d{4} \d\d:\d\d", shown) else shown


_danfe_kit_made: list = []


def _danfe_kit():
    """reportlab's pieces for the DANFE, made on first use: the four styles, the flowables and the page canvas."""
    if _danfe_kit_made:
        return _danfe_kit_made[0]
    from types import SimpleNamespace

    from reportlab.lib.enums import TA_CENTER, TA_LEFT, TA_RIGHT
    from reportlab.lib.styles import ParagraphStyle, getSampleStyleSheet
    from reportlab.pdfgen.canvas import Canvas as _Canvas
    from reportlab.platypus import Flowable
    from reportlab.platypus import Paragraph as _Paragraph

    base = getSampleStyleSheet()["Normal"]
    normal = ParagraphStyle(
        "DanfeNormal", parent=base, fontName="Helvetica", fontSize=7.2, leading=9, alignment=TA_LEFT
    )
    small = ParagraphStyle(
        "DanfeSmall", parent=normal, fontName="Helvetica", fontSize=6.3, leading=7.4, alignment=TA_LEFT
    )
    center = ParagraphStyle(
        "DanfeCenter", parent=normal, fontName="Helvetica", fontSize=7.2, leading=9, alignment=TA_CENTER
    )
    right = ParagraphStyle(
        "DanfeRight", parent=normal, fontName="Helvetica", fontSize=7.2, leading=9, alignment=TA_RIGHT
    )

    class Paragraph(_Paragraph):
        """A paragraph that breaks its lines once per width: a long table measures each cell several times."""

        _laid_out = None

        def wrap(self, avail_width, avail_height):
            if self._laid_out is None or self._laid_out[0] != avail_width:
                self._laid_out = (avail_width, _Paragraph.wrap(self, avail_width, avail_height))
            return self._laid_out[1]

    class Folha(Flowable):
        """The place of "FOLHA x/y" in the header: the canvas prints it there once the page count is known."""

        def wrap(self, avail_width, avail_height):
            self.width = avail_width
            return avail_width, center.leading

        def draw(self):
            self.canv._danfe_folha = self.canv.absolutePosition(self.width / 2, center.leading - center.fontSize)

    class Canvas(_Canvas):
        """Holds every page back until the document ends, then prints "FOLHA x/y" on each and writes them."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._danfe_paginas = []
            self._danfe_folha = None

        def showPage(self):
            self._danfe_paginas.append(dict(self.__dict__))
            self._startPage()
            self._danfe_folha = None

        def save(self):
            total = len(self._danfe_paginas)
            for n, page in enumerate(self._danfe_paginas, start=1):
                self.__dict__.update(page)
                if self._danfe_folha is not None:
                    self.setFillColorRGB(0, 0, 0)
                    self.setFont("Helvetica", center.fontSize)
                    self.drawCentredString(*self._danfe_folha, f"FOLHA {n}/{total}")
                _Canvas.showPage(self)
            _Canvas.save(self)

    kit = SimpleNamespace(
        normal=normal, small=small, center=center, right=right, Paragraph=Paragraph, Folha=Folha, Canvas=Canvas
    )
    _danfe_kit_made.append(kit)
    return kit


def _carimbo_cancelada(canvas, doc) -> None:
    """Prints "NF-e CANCELADA" across the page, over the DANFE, translucent so the content stays legible."""
    width, height = doc.pagesize
    canvas.saveState()
    canvas.setFillColorRGB(0.82, 0.08, 0.12)
    canvas.setFillAlpha(0.35)
    canvas.setFont("Helvetica-Bold", 66)
    canvas.translate(width / 2, height / 2)
    canvas.rotate(55)
    canvas.drawCentredString(0, -22, "NF-e CANCELADA")
    canvas.restoreState()


def _barras_chave(chave: str, largura: float, altura: float):
    """The access key as a CODE-128 barcode in set C (two digits a symbol), `largura` points wide with its margins."""
    from reportlab.graphics.barcode.code128 import Code128

    # start, 22 symbols, check symbol: 11 modules each; stop: 13; a margin of 5 modules on either side (the
    # cell's padding adds more white)
    bar = largura / (11 * 24 + 13 + 10)
    return Code128(chave, barWidth=bar, barHeight=altura, quiet=1, lquiet=5 * bar, rquiet=5 * bar, humanReadable=0)


def _danfe_tabela(rows, widths, box, grid, pad, valign="TOP", extra=(), partir=True):
    """A table of the DANFE: widths in millimetres, outer box and inner grid line widths, one padding.

    With `partir`, a row taller than _ALTURA_LINHA goes on in further rows, so that the table can break
    between them.
    """
    from reportlab.lib import colors
    from reportlab.lib.units import mm
    from reportlab.platypus import Table, TableStyle

    if partir:
        inner = [w * mm - 2 * pad for w in widths]
        rows = [piece for row in rows for piece in _partir_linha(row, inner)]
    table = Table(rows, colWidths=[w * mm for w in widths])
    cmds = [("BOX", (0, 0), (-1, -1), box, colors.black)]
    if grid:
        cmds.append(("INNERGRID", (0, 0), (-1, -1), grid, colors.black))
    if valign:
        cmds.append(("VALIGN", (0, 0), (-1, -1), valign))
    for side in ("LEFTPADDING", "RIGHTPADDING", "TOPPADDING", "BOTTOMPADDING"):
        cmds.append((side, (0, 0), (-1, -1), pad))
    table.setStyle(TableStyle(cmds + list(extra)))
    return table


def _legenda(caption: str, value_markup: str, style):
    """A captioned cell: the caption in bold, a line break, the value."""
    return _danfe_kit().Paragraph(f"<b>{caption}</b><br/>{value_markup}", style)


def _titulo(caption: str) -> list:
    """A section title with the 2 mm space before it."""
    from reportlab.lib.units import mm
    from reportlab.platypus import Spacer

    return [Spacer(1, 2 * mm), _danfe_kit().Paragraph(f"<b>{caption}</b>", _danfe_kit().small)]


def _partir_linha(cells: list, widths: list[float], altura: float = _ALTURA_LINHA) -> list[list]:
    """One table row whose cells may be taller than `altura`, as rows of at most that height each.

    A cell's paragraph goes on in the next row where the previous one ends; a paragraph that cannot be
    broken there is cut to "…".
    """
    k = _danfe_kit()
    columns = []
    for cell, width in zip(cells, widths):
        pieces = []
        rest = cell
        if not isinstance(rest, k.Paragraph):
            columns.append([rest])
            continue
        while rest.wrap(width, altura)[1] > altura:
            parts = rest.split(width, altura)
            if len(parts) != 2:
                rest = k.Paragraph("…", rest.style)
                break
            pieces.append(parts[0])
            rest = parts[1]
        pieces.append(rest)
        columns.append(pieces)
    return [[col[i] if i < len(col) else "" for col in columns] for i in range(max(map(len, columns)))]


def _danfe_cabecalho(root, inf, chave: str):
    """The header block printed at the top of every page: issuer, DANFE box, barcode and key, protocol."""
    from reportlab.lib import colors
    from reportlab.lib.units import mm
    from reportlab.platypus import Spacer, Table, TableStyle

    k = _danfe_kit()
    ide = _child_or_self(inf, "ide")
    emit = _child_or_self(inf, "emit")
    end_emit = _child_or_self(emit, "enderEmit")
    prot = first_element(root, "protNFe")
    n_prot = _text_of(prot, "nProt")
    d_prot = format_date(_text_of(prot, "dhRecbto"))
    emit_doc = format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF"))
    emit_rua = ", ".join(v for v in (text(end_emit, "xLgr"), text(end_emit, "nro"), text(end_emit, "xBairro")) if v)
    emit_cidade = " - ".join(v for v in (text(end_emit, "xMun"), text(end_emit, "UF")) if v)
    nbsp2 = "&nbsp;&nbsp;"

    def lit(value):
        return _lit(value, _MAX_CAMPO_CABECALHO)

    cell1 = k.Paragraph(
        "<br/>".join(
            [
                f"<b>{lit(text(emit, 'xNome'))}</b>",
                lit(emit_rua),
                f"{lit(emit_cidade)} CEP {lit(text(end_emit, 'CEP'))}",
                f"CNPJ/CPF: {lit(emit_doc)}",
                f"IE: {lit(text(emit, 'IE'))}",
            ]
        ),
        k.normal,
    )
    # the entry/exit line with the note's digit (tpNF) in its box beside it
    entrada_saida = Table(
        [
            [
                k.Paragraph(f"<b>0 - ENTRADA{nbsp2} 1 - SAÍDA</b>", k.center),
                k.Paragraph(f'<font size="9"><b>{_lit(text(ide, "tpNF"), 2)}</b></font>', k.center),
            ]
        ],
        colWidths=[92, 13],
    )
    entrada_saida.setStyle(
        TableStyle(
            [
                ("BOX", (1, 0), (1, 0), 0.8, colors.black),
                ("VALIGN", (0, 0), (-1, -1), "MIDDLE"),
                ("LEFTPADDING", (0, 0), (-1, -1), 0),
                ("RIGHTPADDING", (0, 0), (-1, -1), 0),
                ("TOPPADDING", (0, 0), (-1, -1), 1.5),
                ("BOTTOMPADDING", (0, 0), (-1, -1), 1.5),
            ]
        )
    )
    cell2 = [
        k.Paragraph("<b>DANFE</b><br/>Documento Auxiliar da<br/>Nota Fiscal Eletrônica", k.center),
        Spacer(1, k.center.leading / 2),
        entrada_saida,
        Spacer(1, k.center.leading / 2),
        k.Paragraph(f"<b>Nº {lit(text(ide, 'nNF'))}</b><br/>SÉRIE {lit(text(ide, 'serie'))}", k.center),
        k.Folha(),
    ]
    key_groups = chave_agrupada(chave)
    cell3 = [
        _barras_chave(chave, 70 * mm - 8, 10 * mm),
        Spacer(1, 3),
        k.Paragraph(
            "<br/>".join(
                [
                    "<b>CHAVE DE ACESSO</b>",
                    f'<font size="9">{key_groups}</font>',
                    "",
                    "Consulta de autenticidade no portal nacional da NF-e",
                    "",
                    "<b>PROTOCOLO DE AUTORIZAÇÃO</b>",
                    f"{lit(n_prot)} {lit(d_prot)}",
                ]
            ),
            k.center,
        ),
    ]
    return _danfe_tabela([[cell1, cell2, cell3]], (82, 42, 70), 0.8, 0.5, 4, valign="MIDDLE", partir=False)


def _danfe_totais(inf) -> list:
    """The tax table: ICMS, products and the note's total; below them the other totals that the note carries."""
    k = _danfe_kit()
    total = first_element(inf, "ICMSTot")
    source = inf if total is None else total
    taxes = [
        ("BASE ICMS", "vBC"),
        ("VALOR ICMS", "vICMS"),
        ("BASE ICMS ST", "vBCST"),
        ("VALOR ICMS ST", "vST"),
        ("VALOR PRODUTOS", "vProd"),
    ]
    rows = [[_legenda(cap, _lit(money_br(text(source, tag))), k.right) for cap, tag in taxes]]
    rows[0].append(_legenda("VALOR TOTAL NF", f"<b>{_lit(money_br(text(source, 'vNF')))}</b>", k.right))
    extra = []
    carried = [] if total is None else [(cap, tag) for cap, tag in TOTAIS_EXTRAS if total.find("{*}" + tag) is not None]
    if carried:
        rows.append([_legenda(cap, _lit(money_br(text(total, tag))), k.right) for cap, tag in carried])
        rows[1] += [""] * (6 - len(carried))
        extra.append(("SPAN", (len(carried), 1), (5, 1)))
    return [*_titulo("CÁLCULO DO IMPOSTO"), _danfe_tabela(rows, (32.3,) * 6, 0.6, 0.4, 3, valign=None, extra=extra, partir=False)]


def _danfe_transporte(inf) -> list:
    """The carrier and volumes block, when the note has transport data."""
    transp = inf.find("{*}transp")
    if transp is None:
        return []
    k = _danfe_kit()
    modalidade = text(transp, "modFrete")
    frete = f"{modalidade} - {MODALIDADE_FRETE[modalidade]}" if modalidade in MODALIDADE_FRETE else modalidade
    transporta = transp.find("{*}transporta")
    veiculo = transp.find("{*}veicTransp")
    out = _titulo("TRANSPORTADOR / VOLUMES TRANSPORTADOS")

    def line(cells, widths):
        out.append(_danfe_tabela([[_legenda(c, _lit(v), k.normal) for c, v in cells]], widths, 0.6, 0.4, 3))

    if transporta is None and veiculo is None:
        line([("FRETE POR CONTA", frete)], (194,))
    else:
        doc = format_cnpj_cpf(_text_of(transporta, "CNPJ") or _text_of(transporta, "CPF"))
        line(
            [
                ("RAZÃO SOCIAL", _text_of(transporta, "xNome")),
                ("FRETE POR CONTA", frete),
                ("CÓDIGO ANTT", _text_of(veiculo, "RNTC")),
                ("PLACA DO VEÍCULO", _text_of(veiculo, "placa")),
                ("UF", _text_of(veiculo, "UF")),
                ("CNPJ/CPF", doc),
            ],
            (62, 40, 22, 22, 10, 38),
        )
    if transporta is not None:
        line(
            [
                ("ENDEREÇO", text(transporta, "xEnder")),
                ("MUNICÍPIO", text(transporta, "xMun")),
                ("UF", text(transporta, "UF")),
                ("INSCRIÇÃO ESTADUAL", text(transporta, "IE")),
            ],
            (84, 52, 10, 48),
        )
    for vol in transp.iterchildren("{*}vol"):
        pesos = [(cap, text(vol, tag)) for cap, tag in (("PESO BRUTO", "pesoB"), ("PESO LÍQUIDO", "pesoL"))]
        line(
            [
                ("QUANTIDADE", text(vol, "qVol")),
                ("ESPÉCIE", text(vol, "esp")),
                ("MARCA", text(vol, "marca")),
                ("NUMERAÇÃO", text(vol, "nVol")),
                *[(cap, numero_br(v, 3) if v else "") for cap, v in pesos],
            ],
            (24, 34, 34, 34, 34, 34),
        )
    return out


def _danfe_fatura(inf) -> list:
    """The invoice and its instalments (duplicatas), when the note has them."""
    cobr = inf.find("{*}cobr")
    fat = None if cobr is None else cobr.find("{*}fat")
    dups = [] if cobr is None else list(cobr.iterchildren("{*}dup"))
    if fat is None and not dups:
        return []
    k = _danfe_kit()
    out = _titulo("FATURA / DUPLICATAS")

    def money(node, name):
        value = text(node, name)
        return _lit(money_br(value)) if value else ""

    if fat is not None:
        cells = [
            _legenda("NÚMERO", _lit(text(fat, "nFat")), k.normal),
            _legenda("VALOR ORIGINAL", money(fat, "vOrig"), k.normal),
            _legenda("DESCONTO", money(fat, "vDesc"), k.normal),
            _legenda("VALOR LÍQUIDO", money(fat, "vLiq"), k.normal),
        ]
        out.append(_danfe_tabela([cells], (48.5,) * 4, 0.6, 0.4, 3))
    if dups:
        cells = [
            k.Paragraph(
                f"<b>Nº</b> {_lit(text(dup, 'nDup'))}<br/><b>VENC.</b> {_lit(_data_br(text(dup, 'dVenc')))}"
                f"<br/><b>VALOR</b> {money(dup, 'vDup')}",
                k.normal,
            )
            for dup in dups
        ]
        cells += [""] * (-len(cells) % 6)
        rows = [cells[i : i + 6] for i in range(0, len(cells), 6)]
        out.append(_danfe_tabela(rows, (194 / 6,) * 6, 0.6, 0.4, 3))
    return out


def _danfe_produtos(inf):
    """The product table, its header row repeated on every page; a tall item goes on in more rows."""
    from reportlab.lib import colors
    from reportlab.lib.units import mm
    from reportlab.platypus import Table, TableStyle

    k = _danfe_kit()
    widths = (16, 52, 14, 12, 9, 16, 18, 18, 18, 18)
    inner = [w * mm - 4 for w in widths]
    headers = ("CÓDIGO", "DESCRIÇÃO", "NCM", "CFOP", "UN", "QTD.", "V. UNIT.", "V. TOTAL", "BC ICMS", "V. ICMS")
    rows = [[k.Paragraph(f"<b>{h}</b>", k.center) for h in headers]]
    for det in inf.iterchildren("{*}det"):
        prod = _child_or_self(det, "prod")
        imposto = _child_or_self(det, "imposto")
        quantity, unit = text(prod, "qCom"), text(prod, "vUnCom")
        values = [
            (text(prod, "cProd"), k.small),
            (text(prod, "xProd"), k.small),
            (text(prod, "NCM"), k.small),
            (text(prod, "CFOP"), k.small),
            (text(prod, "uCom"), k.small),
            (numero_br(quantity, 4) if quantity else "", k.right),
            (numero_br(unit, casas_decimais(unit, 4, 10)), k.right),
            (money_br(text(prod, "vProd")), k.right),
            (money_br(text(imposto, "vBC")), k.right),
            (money_br(text(imposto, "vICMS")), k.right),
        ]
        cells = [k.Paragraph(_lit(v, _MAX_TEXTO if n == 1 else _MAX_CAMPO), style) for n, (v, style) in enumerate(values)]
        # a row of short texts cannot outgrow the limit; only long ones are measured
        if any(len(v) > 150 for v, _style in values):
            rows.extend(_partir_linha(cells, inner))
        else:
            rows.append(cells)
    table = Table(rows, colWidths=[w * mm for w in widths], repeatRows=1)
    table.setStyle(
        TableStyle(
            [
                ("BOX", (0, 0), (-1, -1), 0.6, colors.black),
                ("INNERGRID", (0, 0), (-1, -1), 0.25, colors.grey),
                ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#E8E8E8")),
                ("VALIGN", (0, 0), (-1, -1), "TOP"),
                ("LEFTPADDING", (0, 0), (-1, -1), 2),
                ("RIGHTPADDING", (0, 0), (-1, -1), 2),
                ("TOPPADDING", (0, 0), (-1, -1), 2),
                ("BOTTOMPADDING", (0, 0), (-1, -1), 2),
            ]
        )
    )
    return [*_titulo("DADOS DOS PRODUTOS / SERVIÇOS"), table]


def generate_danfe_pdf(xml_path: str, cancelada: bool = False) -> str:
    """Renders the full NF-e in the XML file as a simplified DANFE PDF in PDF_DIR and returns its path.

    The header block (with "FOLHA x/y") heads every page; a cancelled note's DANFE carries "NF-e CANCELADA"
    across every page.
    """
    if not xml_path or not os.path.isfile(xml_path):
        raise FiscalError("O arquivo XML desta NF-e não foi encontrado.")
    with open(xml_path, "rb") as fh:
        data = fh.read()
    root = parse_xml(data)

    inf = first_element(root, "infNFe")
    if inf is None:
        raise FiscalError("Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e.")
    chave = digits(inf.get("Id"))
    if len(chave) != 44:
        raise FiscalError("Não foi possível identificar a chave de acesso no XML completo.")

    from reportlab.lib.pagesizes import A4
    from reportlab.lib.units import mm
    from reportlab.platypus import BaseDocTemplate, Frame, PageTemplate, Spacer

    k = _danfe_kit()
    ide = _child_or_self(inf, "ide")
    emit = _child_or_self(inf, "emit")
    dest = _child_or_self(inf, "dest")
    end_dest = _child_or_self(dest, "enderDest")

    emissao = format_date(text(ide, "dhEmi") or text(ide, "dEmi"))
    saida = format_date(text(ide, "dhSaiEnt") or text(ide, "dSaiEnt"))
    emit_ie = text(emit, "IE")
    emit_doc = format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF"))
    dest_ie = text(dest, "IE")
    dest_doc = format_cnpj_cpf(text(dest, "CNPJ") or text(dest, "CPF"))
    dest_rua = ", ".join(v for v in (text(end_dest, "xLgr"), text(end_dest, "nro"), text(end_dest, "xCpl")) if v)
    inf_cpl = text(inf, "infCpl")
    normal, small = k.normal, k.small
    nbsp2 = "&nbsp;&nbsp;"

    # the header is drawn at the top of every page; the frame of the content starts 2 mm below it
    page_w, page_h = A4
    header = _danfe_cabecalho(root, inf, chave)
    header_h = header.wrap(194 * mm, page_h)[1]
    header_x, header_y = (page_w - 194 * mm) / 2, page_h - 8 * mm - 6 - header_h
    frame_top = header_y - 2 * mm + 6
    frame = Frame(8 * mm, 8 * mm, 194 * mm, frame_top - 8 * mm, id="conteudo")

    def cabecalho(canvas, _doc):
        header.drawOn(canvas, header_x, header_y)

    story = [
        _danfe_tabela(
            [
                [
                    _legenda("NATUREZA DA OPERAÇÃO", _lit(text(ide, "natOp")), normal),
                    _legenda("INSCRIÇÃO ESTADUAL", _lit(emit_ie), normal),
                    _legenda("CNPJ/CPF", _lit(emit_doc), normal),
                ]
            ],
            (100, 47, 47),
            0.6,
            0.4,
            3,
        )
    ]

    story += _titulo("DESTINATÁRIO / REMETENTE")
    bairro_cep = f"{_lit(text(end_dest, 'xBairro'))} {nbsp2} <b>CEP</b> {_lit(text(end_dest, 'CEP'))}"
    fone_uf_ie = (
        f"{_lit(text(end_dest, 'fone'))} {nbsp2} <b>UF</b> {_lit(text(end_dest, 'UF'))}"
        f" {nbsp2} <b>IE</b> {_lit(dest_ie)}"
    )
    story.append(
        _danfe_tabela(
            [
                [
                    _legenda("NOME / RAZÃO SOCIAL", _lit(text(dest, "xNome")), normal),
                    _legenda("CNPJ/CPF", _lit(dest_doc), normal),
                    _legenda("DATA DE EMISSÃO", _lit(emissao), normal),
                ],
                [
                    _legenda("ENDEREÇO", _lit(dest_rua), normal),
                    _legenda("BAIRRO / DISTRITO", bairro_cep, normal),
                    _legenda("DATA SAÍDA/ENTRADA", _lit(saida), normal),
                ],
                [
                    _legenda("MUNICÍPIO", _lit(text(end_dest, "xMun")), normal),
                    _legenda("FONE/FAX", fone_uf_ie, normal),
                    _legenda("HORA SAÍDA/ENTRADA", "", normal),
                ],
            ],
            (88, 71, 35),
            0.6,
            0.4,
            3,
        )
    )
    story += _danfe_fatura(inf)
    story += _danfe_totais(inf)
    story += _danfe_transporte(inf)
    story += _danfe_produtos(inf)
    story.append(Spacer(1, 2 * mm))

    if inf_cpl:
        cell = _legenda("DADOS ADICIONAIS", _lit(inf_cpl, _MAX_TEXTO), small)
        story.append(_danfe_tabela([[cell]], (194,), 0.6, 0, 4, valign=None))

    buffer = io.BytesIO()
    template = PageTemplate(
        "danfe", [frame], onPage=cabecalho, onPageEnd=_carimbo_cancelada if cancelada else lambda _c, _d: None
    )
    doc = BaseDocTemplate(
        buffer,
        pagesize=A4,
        leftMargin=8 * mm,
        rightMargin=8 * mm,
        topMargin=8 * mm,
        bottomMargin=8 * mm,
        pageTemplates=[template],
        title=f"DANFE {chave}",
        author=text(emit, "xNome"),
        creator="CORVIDEL",
    )
    doc.build(story, canvasmaker=k.Canvas)

    return write_pdf(os.path.join(PDF_DIR, f"DANFE_{chave}.pdf"), buffer.getvalue())


def write_pdf(pdf_path: str, data: bytes) -> str:
    """Writes a PDF in one step; when a viewer holds the old one open, beside it under a new name. The path."""
    try:
        _write_atomic(pdf_path, data)
        return pdf_path
    except StoreError as exc:
        if not isinstance(exc.__cause__, PermissionError) or not os.path.exists(pdf_path):
            raise
    stem = os.path.splitext(pdf_path)[0] + datetime.datetime.now().strftime("_%Y%m%d_%H%M%S")
    other = stem + ".pdf"
    for n in itertools.count(2):
        if not os.path.lexists(other):
            break
        other = f"{stem}_{n}.pdf"
    _write_atomic(other, data)
    return other


class DanfeView:
    """The window's DANFE action: checks, the document worker and its two continuations."""

    def view_selected_danfe(self, event=None):
        """Renders and opens the selected note's DANFE on a worker thread."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo("Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")
            return "break"
        if self.danfe_running:
            messagebox.showinfo("Visualizar DANFE", "Aguarde o processamento do DANFE atual.")
            return "break"
        try:
            cnpj, cert, uf = self.validate()
        except Exception as exc:
            messagebox.showerror("Dados inválidos", str(exc))
            return "break"
        chave = self.get_selected_key()
        if not chave:
            messagebox.showwarning("Visualizar DANFE", "Não foi possível identificar a chave desta NF-e.")
            return "break"
        self.danfe_running = True
        self.status.set("Preparando o DANFE...")
        password = self.password.get()
        cuf_autor = UF_CODES.get(uf)
        if cuf_autor is None:
            self.root.after(
                0, self.danfe_fail, f'UF inválida na configuração: "{uf}". Selecione a UF da empresa e tente novamente.'
            )
            return "break"
        cancelada = self.nota_cancelada(chave)
        threading.Thread(
            target=self.danfe_worker,
            args=(selection[0], cnpj, cert, password, chave, cuf_autor, cancelada),
            daemon=True,
        ).start()
        return "break"

    def danfe_worker(self, item_id, cnpj, cert, password, chave, cuf_autor, cancelada=False):
        """Document worker: full XML, then the PDF; posts exactly one continuation."""

        def progress(message):
            self._danfe_post(self.status.set, message)

        try:
            xml_path = obter_xml_completo(cnpj, cert, password, chave, cuf_autor, progress=progress)
            pdf_path = generate_danfe_pdf(xml_path, cancelada=cancelada)
        except Exception as exc:
            self._danfe_post(self.danfe_fail, str(exc) or type(exc).__name__)
            return
        self._danfe_post(self.danfe_success, item_id, str(xml_path), pdf_path)

    def _danfe_post(self, func, *args):
        """Schedules a call on the event loop from the worker thread."""
        try:
            self.root.after(0, func, *args)
        except (RuntimeError, TclError):
            pass  # the event loop has ended: the application is quitting

    def danfe_success(self, item_id, xml_path, pdf_path):
        """Records the row's full XML and opens the PDF with the system viewer."""
        self.danfe_running = False
        self.row_files[item_id] = xml_path
        try:
            open_with_system(pdf_path)
        except Exception as exc:
            messagebox.showerror(
                "DANFE gerado",
                f"O PDF foi gerado, mas não pôde ser aberto automaticamente:\n{exc}\n\nArquivo: {pdf_path}",
            )
            self.status.set("DANFE gerado")
            return
        self.status.set(f"DANFE aberto: {os.path.basename(pdf_path)}")

    def danfe_fail(self, error):
        """Reports a failed DANFE and frees the action for a new request."""
        self.danfe_running = False
        messagebox.showerror("Não foi possível gerar o DANFE", str(error))
        self.status.set("Falha ao gerar DANFE")


# ---- export for a period: the notes of a date range with their documents, for the accounting office ----
EXPORT_COLUNAS = (
    "Emissão", "Número", "Série", "Fornecedor", "CNPJ/CPF", "Valor", "Chave de acesso", "Situação", "Lançada",
    "Manifestação",
)


class ExportacaoCancelada(Exception):
    """The person stopped an export; nothing was left at the destination."""


def _estado_para_exportar(path: str) -> dict:
    """A data file read for an export: {} when missing; one that cannot be read or parsed stops the export."""
    try:
        raw = _retrying(_read_whole, path)
    except FileNotFoundError:
        return {}
    except OSError as exc:
        raise StoreError(f'Não foi possível ler o arquivo "{path}": {_reason(exc)}.') from exc
    if not raw:
        return {}
    try:
        data = _parse_json(raw)
    except ValueError:
        data = None
    if not isinstance(data, dict):
        raise StoreError(f'O arquivo "{path}" está danificado; a exportação não pode confiar nele.')
    return data


_EMISSAO = re.compile(r"\s*(\d{1,2})/(\d{1,2})/(\d{4})(?:\s+(\d{1,2}):(\d{2}))?")


def data_emissao(value) -> datetime.date | None:
    """The day of a record's emission text ("dd/mm/aaaa HH:MM"), or None when it holds no valid date."""
    m = _EMISSAO.match(_txt(value))
    if m is None:
        return None
    try:
        return datetime.date(int(m.group(3)), int(m.group(2)), int(m.group(1)))
    except ValueError:
        return None


def valor_decimal(value) -> decimal.Decimal | None:
    """A stored amount as a number (empty is 0), or None when it is not one."""
    raw = _txt(value).strip()
    try:
        number = decimal.Decimal(raw.replace(",", ".")) if raw else decimal.Decimal(0)
    except decimal.InvalidOperation:
        return None
    return number if number.is_finite() else None


def valor_decimal_br(value) -> str:
    """A stored amount with a decimal comma and two places, without grouping ("18450.9" -> "18450,90")."""
    number = valor_decimal(value)
    if number is None:
        return _txt(value).strip()
    return f"{number.quantize(decimal.Decimal('0.01'), rounding=decimal.ROUND_HALF_UP):f}".replace(".", ",")


def _arquivo_resumo(record: dict) -> str | None:
    """The stored summary document of a record: its own file, else the one its NSU and schema name."""
    candidates = []
    arquivo = _txt(record.get("arquivo"))
    if arquivo:
        candidates += [arquivo, os.path.join(XML_DIR, arquivo.replace("\\", "/").rsplit("/", 1)[-1])]
    nsu, schema = _txt(record.get("nsu")), _txt(record.get("schema"))
    if nsu and schema:
        candidates.append(os.path.join(XML_DIR, doc_file_name(nsu, schema)))
    for path in candidates:
        if os.path.isfile(path):
            return path
    return None


def _arquivos_eventos(key: str, entry) -> list[tuple[str, str]]:
    """The event documents stored for a note, as (name in the export, path), one per event kind and sequence."""
    found: dict[tuple[str, str], str] = {}

    def offer(tp: str, seq: str, path: str) -> None:
        if not tp.isdigit() or not os.path.isfile(path):
            return
        ident = (tp, str(int(seq)) if seq.isdigit() else "1")
        known = found.get(ident)
        # the full event with its answer (procEventoNFe) is worth more than the event's summary
        if known is None or ("procEvento" in os.path.basename(path) and "procEvento" not in os.path.basename(known)):
            found[ident] = path

    if isinstance(entry, dict):
        for ev in _lista(entry.get("eventos")):
            if isinstance(ev, dict) and ev.get("arquivo"):
                offer(_txt(ev.get("tpEvento")), _txt(ev.get("nSeqEvento")), _txt(ev.get("arquivo")))
        manifest = entry.get("manifestacao")
        if isinstance(manifest, dict):
            tp = _txt(manifest.get("tpEvento"))
            if tp.isdigit():  # what this program registered is kept under a name of its own
                offer(tp, "1", os.path.join(XML_DIR, evento_file_name(key, tp)))
    return [(f"{key}-evento-{tp}-{seq}.xml", path) for (tp, seq), path in sorted(found.items())]


def notas_do_periodo(historico: dict, inicio: datetime.date, fim: datetime.date) -> list[tuple[datetime.date, str, dict]]:
    """The listed notes issued from `inicio` to `fim` (both included), one per key, by emission and number."""
    notas: dict[str, tuple[datetime.date, str, dict]] = {}
    for record in historico.values():
        if not isinstance(record, dict):
            continue
        key = digits(_txt(record.get("chave")))
        numero = digits(_txt(record.get("numero")))
        if len(key) != 44 or not numero or key in notas:
            continue
        dia = data_emissao(record.get("emissao"))
        if dia is not None and inicio <= dia <= fim:
            notas[key] = (dia, key, record)
    return sorted(notas.values(), key=lambda n: (n[0], int(digits(_txt(n[2].get("numero")))), n[1]))


def exportar_periodo(destino: str, inicio: datetime.date, fim: datetime.date, progresso=None) -> int:
    """Writes one ZIP with the XML of every note issued in the period, its events and notas.csv; how many notes.

    Reads the data folder as saved. `progresso(feitas, total)` is called as the notes are written; when
    it returns False the export stops with ExportacaoCancelada. The ZIP is written under a temporary
    name beside `destino` and renamed only when complete, so a failed or stopped export leaves nothing.
    """
    historico = _estado_para_exportar(HISTORICO_FILE)
    lancamentos = _estado_para_exportar(LANCAMENTOS_FILE)
    eventos = _estado_para_exportar(EVENTOS_FILE)
    notas = notas_do_periodo(historico, inicio, fim)
    total = len(notas)
    if progresso is not None and progresso(0, total) is False:
        raise ExportacaoCancelada()
    completos = find_full_xmls(key for _dia, key, _record in notas)
    try:
        _escrever_exportacao(destino, notas, completos, lancamentos, eventos, progresso)
    except OSError as exc:
        if isinstance(exc, StoreError):
            raise
        why = "acesso negado ou arquivo em uso" if isinstance(exc, PermissionError) else _reason(exc)
        raise StoreError(f'Não foi possível gravar o arquivo "{destino}": {why}.') from exc
    return total


def _escrever_exportacao(destino: str, notas, completos: dict, lancamentos: dict, eventos: dict, progresso) -> None:
    """Writes the export's ZIP through a temporary file beside `destino` (see `exportar_periodo`)."""
    total = len(notas)
    linhas = io.StringIO()
    planilha = csv.writer(linhas, delimiter=";", lineterminator="\r\n")
    planilha.writerow(EXPORT_COLUNAS)
    tmp, fd = _new_temp(destino)
    try:
        with open(fd, "wb") as f, zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED, strict_timestamps=False) as zf:
            for feitas, (dia, key, record) in enumerate(notas, 1):
                completo = completos.get(key)
                if completo is not None:
                    zf.write(completo, f"{key}.xml")
                else:
                    resumo = _arquivo_resumo(record)
                    if resumo is not None:
                        zf.write(resumo, f"{key}-resumo.xml")
                entry = eventos.get(key)
                for nome, path in _arquivos_eventos(key, entry):
                    zf.write(path, nome)
                cancelada = _txt(record.get("situacao")) == "Cancelada" or any(
                    isinstance(ev, dict) and ev.get("tipo") == "cancelamento"
                    for ev in _lista(entry.get("eventos") if isinstance(entry, dict) else None)
                )
                manifest = entry.get("manifestacao") if isinstance(entry, dict) else None
                tp = manifest.get("tpEvento") if isinstance(manifest, dict) else None
                planilha.writerow((
                    dia.strftime("%d/%m/%Y"),
                    _txt(record.get("numero")),
                    _txt(record.get("serie")),
                    _txt(record.get("fornecedor")),
                    format_cnpj_cpf(_txt(record.get("cnpj"))),
                    valor_decimal_br(record.get("valor")),
                    chave_agrupada(key),
                    "Cancelada" if cancelada else (_txt(record.get("situacao")) or "Autorizada"),
                    "Sim" if lancamentos.get(key) is True else "Não",
                    MANIFESTACOES[tp][1] if tp in MANIFESTACOES else "",
                ))
                if progresso is not None and progresso(feitas, total) is False:
                    raise ExportacaoCancelada()
            zf.writestr("notas.csv", linhas.getvalue().encode("utf-8-sig"))
            f.flush()
            os.fsync(f.fileno())
        _retrying(os.replace, tmp, destino)
        tmp = None
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                _retrying(os.remove, tmp)


# ---- one running copy per user ----
INSTANCE_LOCK_NAME = "corvidel.lock"
SHOW_REQUEST_NAME = "mostrar_janela.pedido"
SHOW_POLL_MS = 500


class InstanceLock:
    """The open lock file of the running copy; the lock ends with the process, however it ends."""

    def __init__(self, fd: int | None):
        self.fd = fd


def _try_lock(path: str) -> InstanceLock | None:
    """Locks the file without waiting: the lock, or None when another process holds it."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o666)
    except OSError:
        return InstanceLock(None)  # no lock file can be made: run unguarded rather than not at all
    try:
        if sys.platform == "win32":
            import msvcrt

            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        else:
            import fcntl

            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return InstanceLock(fd)


def _request_show(folder: str, wait: float) -> None:
    """Asks the running copy to show its window and waits (up to `wait` seconds) until it has taken the request."""
    if sys.platform == "win32":
        with contextlib.suppress(Exception):
            import ctypes

            ctypes.windll.user32.AllowSetForegroundWindow(-1)  # ASFW_ANY: the running copy may come to the front
    request = os.path.join(folder, SHOW_REQUEST_NAME)
    try:
        with open(request, "wb") as f:
            f.write(str(os.getpid()).encode("ascii"))
    except OSError:
        return
    deadline = time.monotonic() + wait
    while os.path.exists(request) and time.monotonic() < deadline:
        time.sleep(0.05)


def claim_single_instance(background: bool, folder: str | None = None, wait: float = 5.0) -> InstanceLock | None:
    """Takes this user's one-running-copy lock, held until the process ends.

    Gives the lock, or None when another copy runs: that copy is then asked to show its window, unless
    this is a background start, and this one should end.
    """
    folder = folder or DATA_DIR
    lock = _try_lock(os.path.join(folder, INSTANCE_LOCK_NAME))
    if lock is not None:
        with contextlib.suppress(OSError):
            os.remove(os.path.join(folder, SHOW_REQUEST_NAME))  # left by a start that met a copy now gone
        return lock
    if not background:
        _request_show(folder, wait)
    return None


def take_show_request(folder: str | None = None) -> bool:
    """Whether a second start asked this copy to show its window (the request is consumed)."""
    try:
        os.remove(os.path.join(folder or DATA_DIR, SHOW_REQUEST_NAME))
    except OSError:
        return False  # none, or still being written: seen at the next look
    return True


# ---- the window ----
AUTO_INTERVAL_SECONDS = 600
TICK_MS = 1000
COLUMNS = ("nsu", "emissao", "fornecedor", "cnpj", "numero", "serie", "valor", "situacao", "lancamento", "chave")
VISIBLE_COLUMNS = (
    # column, heading, width, minimum width, anchor, stretches
    ("emissao", "DATA", 145, 120, "center", False),
    ("numero", "Nº NF", 105, 85, "center", False),
    ("fornecedor", "FORNECEDOR", 260, 260, "w", True),
    ("valor", "VALOR", 130, 100, "e", False),
    ("situacao", "SITUAÇÃO", 285, 150, "w", False),
    ("lancamento", "STATUS", 175, 130, "center", False),
)
UF_CHOICES = tuple("AC AL AP AM BA CE DF ES GO MA MT MS MG PA PB PR PE PI RJ RN RS RO RR SC SP SE TO".split())
TRAY_START_MS = 2000  # the tray of a window started hidden without --background, at the latest
TRAY_TOOLTIP = "CORVIDEL • ativo em segundo plano"
TEXT_POSTED = "LANÇADA"
LIST_MIN_ROWS = 5  # rows the list keeps on the screen beside the configuration panel
MIN_PANEL_HEIGHT = 60
FIRST_ROWS = 60  # rows made before the window shows: more than a screen holds
FILL_STEP = 1000  # rows added per step after that
FILL_DELAY_MS = 250  # the window is on the screen by then, even on a busy machine
LIST_HEADING_HEIGHT = 48  # the headings, the list's borders and its panel's padding
TEXT_PENDING = "PENDENTE"


def _nsu_number(record: dict) -> int:
    """Sort number of a history record: the integer of its NSU digits, 0 without any."""
    nsu = record.get("nsu")
    if type(nsu) is str and nsu.isdigit() and nsu.isascii():
        return int(nsu)
    d = digits(nsu)
    return int(d) if d else 0


def _listed_key(record) -> str:
    """The 44 key digits of a listed record, or the empty text when the record is not listed."""
    key = digits(record.get("chave"))
    if len(key) != 44 or not digits(record.get("numero")):
        return ""
    return key


def _cred_get(account: str):
    """Reads the saved certificate password of an account from the system credential store."""
    import keyring

    return keyring.get_password(KEYRING_SERVICE, account)


def _cred_set(account: str, secret: str) -> None:
    """Writes the certificate password of an account into the system credential store."""
    import keyring

    keyring.set_password(KEYRING_SERVICE, account, secret)


def _load_pystray():
    """Imports the tray library (it can fail at import time where there is no tray)."""
    import pystray

    return pystray


def _tray_image():
    """The 64×64 tray icon: a blue rounded square on a dark ground, "NF" in heavy letters that stay legible at 16 px."""
    from PIL import Image, ImageDraw, ImageFont

    image = Image.new("RGB", (64, 64), "#0f1a32")
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle((5, 5, 59, 59), radius=14, fill="#315efb")
    font = None
    for name in ("arialbd.ttf", "DejaVuSans-Bold.ttf"):
        with contextlib.suppress(OSError):
            font = ImageFont.truetype(name, 30)
            break
    if font is None:
        try:
            font = ImageFont.load_default(size=30)
        except TypeError:  # a Pillow without FreeType: the small bitmap font
            font = ImageFont.load_default()
    draw.text((32, 33), "NF", fill="white", font=font, anchor="mm", stroke_width=1, stroke_fill="white")
    return image


NSU_OUTROS_CNPJ = "ult_nsu_outros_cnpj"  # config.json: the last NSU of each company but the current one
ESPERA_SEFAZ = "espera_sefaz"  # config.json: the service's waits in force, per CNPJ (ConsumoSefaz.exportar)


def _nsu_map(value) -> dict[str, str]:
    """The stored NSUs of other companies: 14-digit CNPJ to NSU digits; anything else is dropped."""
    if not isinstance(value, dict):
        return {}
    return {k: v for k, v in value.items() if isinstance(k, str) and isinstance(v, str)
            and len(k) == 14 and k.isdigit() and v.isdigit()}


class FalhaConsulta(NamedTuple):
    """A query that failed after some of its pages arrived: its message, the answer's cStat, the NSU a 656 named."""

    mensagem: str
    cstat: str
    nsu_da_sefaz: str


def _error_text(exc: BaseException) -> str:
    """The message of a failure as shown to the user."""
    if not isinstance(exc, FiscalError):  # those were logged where they were raised
        log_tecnico("falha", repr(exc))
    if isinstance(exc, KeyError) and exc.args:
        return _txt(exc.args[0])
    return str(exc) or type(exc).__name__


# ---- the window: the note's life after it arrives (cancellations, correction letters) ----
TEXT_CANCELLED = "CANCELADA"


class EventosNota:
    """What the distribution stream says about notes after their issue: kept, applied, warned about."""

    def _entrada_eventos(self, key: str) -> dict:
        """The events file's entry of a key, made when missing or unusable."""
        entry = self.eventos.get(key)
        if not isinstance(entry, dict):
            entry = self.eventos[key] = {}
        return entry

    def eventos_da_nota(self, key: str, tipo: str) -> list[dict]:
        """The stored events of one kind ("cancelamento", "cce", ...) of a note, in arrival order."""
        entry = self.eventos.get(key)
        if not isinstance(entry, dict):
            return []
        return [e for e in _lista(entry.get("eventos")) if isinstance(e, dict) and e.get("tipo") == tipo]

    def nota_cancelada(self, key: str) -> bool:
        """Whether a note is known to be cancelled (its record, or an event not yet applied)."""
        record = self.historico.get(key)
        if isinstance(record, dict) and _txt(record.get("situacao")) == "Cancelada":
            return True
        return bool(self.eventos_da_nota(key, "cancelamento"))

    def situacao_texto(self, key: str, record: dict) -> str:
        """The row's situation: the record's own, then the CC-e and the last manifestation registered."""
        parts = [_txt(record.get("situacao")) or "Autorizada"]
        cces = self.eventos_da_nota(key, "cce")
        if cces:
            parts.append("CC-e" if len(cces) == 1 else f"CC-e ({len(cces)})")
        entry = self.eventos.get(key)
        manifest = entry.get("manifestacao") if isinstance(entry, dict) else None
        if isinstance(manifest, dict) and manifest.get("tpEvento") in MANIFESTACOES:
            parts.append(MANIFESTACOES[manifest["tpEvento"]][1])
        return " · ".join(parts)

    def registrar_eventos(self, eventos, chaves_novas=()) -> tuple[set[str], list[str]]:
        """Keeps a query's event documents and applies the known events to the notes concerned.

        Returns the keys whose row changed and the posted notes just found cancelled. Memory only:
        the caller saves the history and the events file.
        """
        changed: set[str] = set()
        for ev in eventos:
            key = digits(_txt(ev.get("chave")))
            if len(key) != 44:
                continue
            entry = self._entrada_eventos(key)
            known = entry["eventos"] = _lista(entry.get("eventos"))
            ident = (ev.get("tipo"), ev.get("tpEvento"), ev.get("nSeqEvento"))
            same = next(
                (e for e in known if isinstance(e, dict) and (e.get("tipo"), e.get("tpEvento"), e.get("nSeqEvento")) == ident),
                None,
            )
            if same is None:
                known.append(dict(ev))
                changed.add(key)
            else:  # the same event again (its summary, then the full event): keep what each one adds
                for name, value in ev.items():
                    if value and not same.get(name):
                        same[name] = value
            if ev.get("tipo") == "manifestacao" and not isinstance(entry.get("manifestacao"), dict):
                entry["manifestacao"] = {
                    "tpEvento": ev.get("tpEvento"),
                    "cStat": "135",
                    "xMotivo": "",
                    "protocolo": _txt(ev.get("protocolo")),
                    "data": _txt(ev.get("dhEvento")),
                }
                changed.add(key)
        avisos = []
        for key in changed | {digits(_txt(c)) for c in chaves_novas}:
            if self.aplicar_eventos(key):
                avisos.append(key)
            record = self.historico.get(key)
            if key in changed and isinstance(record, dict) and self.historico.get(key) is record:
                self.historico[key] = dict(record)  # a new record object makes its row show the events
        return changed, avisos

    def aplicar_eventos(self, key: str) -> bool:
        """Marks a listed note cancelled when a cancellation is known; True when the person must be warned."""
        record = self.historico.get(key)
        cancellations = self.eventos_da_nota(key, "cancelamento")
        if not isinstance(record, dict) or not cancellations:
            return False
        if _txt(record.get("situacao")) != "Cancelada" or record.get("autorizada") is not False:
            marked = dict(record)  # same keys in the same order, a new object
            marked["situacao"] = "Cancelada"
            marked["autorizada"] = False
            self.historico[key] = marked
        entry = self._entrada_eventos(key)
        if self.lancamentos.get(key) and not entry.get("aviso_lancada"):
            entry["aviso_lancada"] = True
            return True
        return False

    def avisar_canceladas(self, keys) -> None:
        """Warns that posted notes were cancelled: tray notification, and a box when the window is shown."""
        notes = []
        for key in keys:
            record = self.historico.get(key) if isinstance(self.historico.get(key), dict) else {}
            protocols = [_txt(e.get("protocolo")) for e in self.eventos_da_nota(key, "cancelamento")]
            protocol = next((p for p in reversed(protocols) if p), "não informado")
            notes.append((_txt(record.get("numero")), _txt(record.get("fornecedor")), protocol, key))
        if not notes:
            return
        if self.tray_icon is not None:
            for numero, fornecedor, _protocol, _key in notes:
                with contextlib.suppress(Exception):
                    self.tray_icon.notify(
                        f"A NF-e {numero} de {fornecedor} foi cancelada pelo emitente e está marcada como lançada.",
                        "CORVIDEL",
                    )
        with contextlib.suppress(tk.TclError):
            if self.root.state() == "withdrawn":
                return
        if len(notes) == 1:
            numero, fornecedor, protocol, key = notes[0]
            message = (
                f"A NF-e {numero} de {fornecedor} foi cancelada pelo emitente, mas está marcada como LANÇADA.\n\n"
                f"Protocolo do cancelamento: {protocol}\nChave: {key}\n\n"
                "Confira o lançamento. A marcação de lançada foi mantida."
            )
        else:
            lines = "\n".join(f"NF-e {n} de {f} (protocolo do cancelamento: {p})" for n, f, p, _k in notes)
            message = (
                f"Estas NF-e foram canceladas pelo emitente, mas estão marcadas como LANÇADAS:\n\n{lines}\n\n"
                "Confira os lançamentos. As marcações de lançada foram mantidas."
            )
        messagebox.showwarning("NF-e cancelada", message)

    def show_eventos(self) -> None:
        """Shows what is known of the selected note's life: cancellation, correction letters, manifestation."""
        key = self.get_selected_key()
        if not key:
            messagebox.showinfo("Eventos da NF-e", "Selecione uma NF-e na lista.")
            return
        lines = []
        for ev in self.eventos_da_nota(key, "cancelamento"):
            protocol = _txt(ev.get("protocolo")) or "não informado"
            when = f" em {ev['dhEvento']}" if ev.get("dhEvento") else ""
            lines.append(f"Cancelada pelo emitente{when} (protocolo {protocol}).")
        for ev in self.eventos_da_nota(key, "cce"):
            when = f" de {ev['dhEvento']}" if ev.get("dhEvento") else ""
            lines.append(f"Carta de Correção nº {_txt(ev.get('nSeqEvento')) or '1'}{when}: {_txt(ev.get('correcao'))}")
        entry = self.eventos.get(key)
        manifest = entry.get("manifestacao") if isinstance(entry, dict) else None
        if isinstance(manifest, dict) and manifest.get("tpEvento") in MANIFESTACOES:
            answer = f"{_txt(manifest.get('cStat'))}: {_txt(manifest.get('xMotivo'))}".rstrip(": ")
            when = f" em {manifest['data']}" if manifest.get("data") else ""
            lines.append(f"Manifestação registrada{when}: {MANIFESTACOES[manifest['tpEvento']][1]} ({answer}).")
        messagebox.showinfo("Eventos da NF-e", "\n\n".join(lines) or "Nenhum evento conhecido para esta NF-e.")


# ---- the window: the recipient's manifestation and the automatic acknowledgment ----
TITLE_MANIFESTACAO = "Manifestação do destinatário"
MANIFESTACOES_MENU = ("210210", "210200", "210220", "210240")


class JustificativaDialog:
    """A small modal dialog that asks the justification of "Operação não Realizada"."""

    def __init__(self, root, numero: str, fornecedor: str):
        """Builds the dialog over the window."""
        self.result: str | None = None
        top = self.top = tk.Toplevel(root)
        top.title("Operação não Realizada")
        top.configure(bg="#0b1c2f")
        top.resizable(False, False)
        top.transient(root)
        ttk.Label(
            top,
            text=f"Justificativa para a NF-e {numero} de {fornecedor}\n(de 15 a 255 caracteres):",
            style="Panel.TLabel",
        ).pack(anchor="w", padx=16, pady=(14, 6))
        self.text = tk.Text(top, width=62, height=5, wrap="word", bg="#0d2239", fg="#f2f7fd", insertbackground="white")
        self.text.pack(padx=16)
        self.error = tk.StringVar(top, value="")
        tk.Label(top, textvariable=self.error, bg="#0b1c2f", fg="#ff8a94", anchor="w").pack(
            fill="x", padx=16, pady=(6, 0)
        )
        buttons = ttk.Frame(top, style="Panel.TFrame")
        buttons.pack(fill="x", padx=16, pady=(8, 14))
        self.cancel_button = ttk.Button(buttons, text="Cancelar", style="Ghost.TButton", command=self.cancel)
        self.cancel_button.pack(side="right")
        self.ok_button = ttk.Button(buttons, text="Registrar", style="Primary.TButton", command=self.confirm)
        self.ok_button.pack(side="right", padx=(0, 8))
        top.protocol("WM_DELETE_WINDOW", self.cancel)
        top.update_idletasks()  # centred over the window
        x = root.winfo_rootx() + max((root.winfo_width() - top.winfo_reqwidth()) // 2, 0)
        y = root.winfo_rooty() + max((root.winfo_height() - top.winfo_reqheight()) // 3, 0)
        top.geometry(f"+{x}+{y}")
        self.text.focus_set()

    def confirm(self) -> None:
        """Accepts a valid justification; otherwise says what is wrong and stays open."""
        try:
            self.result = justificativa_evento(self.text.get("1.0", "end"))
        except FiscalError as exc:
            self.error.set(str(exc))
            return
        self.top.destroy()

    def cancel(self) -> None:
        """Closes the dialog without a justification."""
        self.result = None
        self.top.destroy()

    def show(self) -> str | None:
        """Waits, modally, until the dialog is closed; the justification or None."""
        with contextlib.suppress(tk.TclError):
            self.top.grab_set()
        self.top.wait_window()
        return self.result


class Manifestacao:
    """The recipient's four events from the list's menus, and the automatic acknowledgment of new notes."""

    def build_manifest_menu(self, parent) -> tk.Menu:
        """A submenu with the four manifestations for the selected note."""
        menu = tk.Menu(parent, tearoff=0)
        for tp in MANIFESTACOES_MENU:
            label = MANIFESTACOES[tp][1] + ("..." if tp == "210240" else "")
            menu.add_command(label=label, command=lambda t=tp: self.manifestar(t))
        return menu

    def ask_justificativa(self, numero: str, fornecedor: str) -> str | None:
        """Asks the justification of "Operação não Realizada"; None when the person gives up."""
        dialog = self.justificativa_dialog = JustificativaDialog(self.root, numero, fornecedor)
        try:
            return dialog.show()
        finally:
            self.justificativa_dialog = None

    def manifestar(self, tp_evento: str) -> None:
        """Registers one of the recipient's events for the selected note, after confirmation."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo(TITLE_MANIFESTACAO, "Selecione uma NF-e na lista.")
            return
        if self.manifest_running:
            messagebox.showinfo(TITLE_MANIFESTACAO, "Aguarde o registro do evento em andamento.")
            return
        try:
            cnpj, cert, _uf = self.validate()
        except Exception as exc:  # noqa: BLE001
            messagebox.showerror("Dados inválidos", str(exc))
            return
        chave = self.get_selected_key()
        if not chave:
            messagebox.showwarning(TITLE_MANIFESTACAO, "Não foi possível identificar a chave desta NF-e.")
            return
        values = self._row_values(selection[0])
        numero, fornecedor = values[4], values[2]
        nome = MANIFESTACOES[tp_evento][1]
        just = ""
        if tp_evento == "210240":
            just = self.ask_justificativa(numero, fornecedor)
            if just is None:
                return
        question = f'Registrar "{nome}" para a NF-e {numero} de {fornecedor}?\n\nChave: {chave}'
        if just:
            question += f"\nJustificativa: {just}"
        question += "\n\nO evento é assinado com o certificado A1 e enviado à SEFAZ. Ele não pode ser desfeito."
        if not messagebox.askyesno(TITLE_MANIFESTACAO, question):
            return
        self.manifest_running = True
        self.status.set(f'Registrando "{nome}" da NF-e {numero}...')
        self._spawn(self.manifest_worker, cnpj, cert, self.password.get(), chave, tp_evento, just, numero)

    def manifest_worker(self, cnpj, cert, password, chave, tp_evento, just, numero) -> None:
        """Event worker: sends the event and posts `manifest_done` or `manifest_fail`."""
        try:
            cstat, motivo = enviar_evento_destinatario(cnpj, cert, password, chave, tp_evento, just)
        except Exception as exc:  # noqa: BLE001
            self._post(self.manifest_fail, _error_text(exc), tp_evento, numero)
            return
        self._post(self.manifest_done, chave, tp_evento, cstat, motivo, numero)

    def _guardar_manifestacao(
        self, chave: str, tp_evento: str, cstat: str, motivo: str, save: bool = True
    ) -> Exception | None:
        """Remembers the last manifestation registered for a note and (unless told not to) saves the events file."""
        entry = self._entrada_eventos(chave)
        entry.pop("ciencia_auto", None)
        entry["manifestacao"] = {
            "tpEvento": tp_evento,
            "cStat": cstat,
            "xMotivo": motivo,
            "data": self.now().strftime("%d/%m/%Y %H:%M"),
        }
        record = self.historico.get(chave)
        if isinstance(record, dict):
            self.historico[chave] = dict(record)  # a new record object makes its row show the event
        if not save:
            return None
        try:
            save_eventos(self.eventos)
        except Exception as exc:  # noqa: BLE001
            return exc
        return None

    def manifest_done(self, chave, tp_evento, cstat, motivo, numero) -> None:
        """Shows the service's answer and the event on the note's row."""
        self.manifest_running = False
        nome = MANIFESTACOES[tp_evento][1]
        failure = self._guardar_manifestacao(chave, tp_evento, cstat, motivo)
        self.refresh_rows()
        self.status.set(f'Evento "{nome}" registrado: NF-e {numero}')
        if cstat == "573":
            message = f'O evento "{nome}" já estava registrado na SEFAZ para a NF-e {numero}.\n\n{cstat}: {motivo}'
        else:
            message = f'A SEFAZ registrou o evento "{nome}" para a NF-e {numero}.\n\n{cstat}: {motivo}'
        messagebox.showinfo(TITLE_MANIFESTACAO, message)
        if failure is not None:
            messagebox.showerror("Erro", f"Não foi possível gravar os eventos da NF-e:\n{_error_text(failure)}")

    def manifest_fail(self, message, tp_evento, numero) -> None:
        """Shows why the event was not registered."""
        self.manifest_running = False
        self.status.set(f'Falha ao registrar "{MANIFESTACOES[tp_evento][1]}" da NF-e {numero}')
        messagebox.showerror(TITLE_MANIFESTACAO, message)

    def save_ciencia_auto(self) -> None:
        """Saves the automatic-acknowledgment box in config.json, keeping the other settings."""
        cfg = load_config()
        if not isinstance(cfg, dict):
            cfg = {}
        cfg["ciencia_automatica"] = bool(self.ciencia_auto.get())
        try:
            save_config(cfg)
        except Exception as exc:  # noqa: BLE001
            messagebox.showerror("Erro", f"Não foi possível gravar a configuração:\n{_error_text(exc)}")

    def marcar_ciencia_auto(self, records) -> None:
        """Queues the acknowledgment of new summary-only notes (memory; the caller saves the events file)."""
        if not self.ciencia_auto.get():
            return
        for record in records:
            key = digits(record.get("chave"))
            if len(key) != 44 or not _txt(record.get("schema")).startswith("resNFe") or self.nota_cancelada(key):
                continue
            entry = self._entrada_eventos(key)
            if "manifestacao" not in entry and "ciencia_auto" not in entry:
                entry["ciencia_auto"] = "pendente"

    def ciencia_pendente(self) -> list[str]:
        """The keys whose automatic acknowledgment is still to be sent, in the order they were queued."""
        return [
            k for k, e in self.eventos.items() if isinstance(e, dict) and e.get("ciencia_auto") == "pendente"
        ]

    def start_ciencia_auto(self, cnpj: str, cert: str) -> None:
        """Sends the queued acknowledgments on a worker, in batches of up to 20."""
        if not self.ciencia_auto.get() or self.ciencia_running:
            return
        if self.ciencia_blocked_until is not None and self.now() < self.ciencia_blocked_until:
            return
        keys = self.ciencia_pendente()
        if not keys:
            return
        self.ciencia_running = True
        self._spawn(self.ciencia_worker, cnpj, cert, self.password.get(), keys)

    def ciencia_worker(self, cnpj, cert, password, keys) -> None:
        """Acknowledgment worker: one batch after the other; posts each batch's answers, then the end."""
        for start in range(0, len(keys), EVENTOS_POR_LOTE):
            batch = keys[start : start + EVENTOS_POR_LOTE]
            try:
                results = registrar_ciencia_lote(cnpj, cert, password, batch)
            except Exception as exc:  # noqa: BLE001
                self._post(self.ciencia_fail, _error_text(exc), getattr(exc, "cstat", ""))
                return
            self._post(self.ciencia_batch_done, results)
        self._post(self.ciencia_end)

    def ciencia_batch_done(self, results: dict) -> None:
        """Records one batch's answers: registered notes show it; a refused one is not sent again."""
        registered = 0
        for key, (cstat, motivo) in results.items():
            entry = self._entrada_eventos(key)
            if cstat in EVENTO_ACEITO:
                self._guardar_manifestacao(key, "210210", cstat, motivo, save=False)
                registered += 1
            else:
                entry["ciencia_auto"] = {"cStat": cstat, "xMotivo": motivo}
        with contextlib.suppress(Exception):
            save_eventos(self.eventos)
        self.refresh_rows()
        self.status.set(f"Ciência da Operação registrada automaticamente para {registered} NF-e.")

    def ciencia_end(self) -> None:
        """Frees the acknowledgment worker."""
        self.ciencia_running = False

    def ciencia_fail(self, message: str, cstat: str = "") -> None:
        """A failed batch: quiet; the notes stay queued for the next cycle, an hour after a block."""
        self.ciencia_running = False
        if cstat == "656":
            self.ciencia_blocked_until = self.now() + datetime.timedelta(seconds=SAFE_WAIT_SECONDS)
        self.status.set(f"Ciência automática não registrada: {message} Nova tentativa na próxima verificação.")


# ---- the window: the note list, its search and its order ----
class ListaNotas:
    """The list of notes with the filter bar and the sort by heading; the summary cards' counts; the posted flag."""

    def _init_list(self, root) -> None:
        """The filter texts, the order and what the list remembers of its rows."""
        self.filter_date = tk.StringVar(root, value="")
        self.filter_supplier = tk.StringVar(root, value="")
        self.filter_nf = tk.StringVar(root, value="")
        self.filter_chave = tk.StringVar(root, value="")
        self.sort_column: str | None = None  # None: the NSU order, newest first
        self.sort_reverse = False
        # what the list holds, in order, and per row: history key, ten values, tag, record, posted
        self._order: list[str] = []
        self._rowinfo: dict[str, tuple] = {}
        self._iid_of: dict[str, str] = {}  # history key -> its row, shown or detached
        self._stale: set[str] = set()  # history keys whose row must be brought up to date when shown again
        self._prep: dict[str, tuple] = {}  # history key -> what the filters and the sort compare
        self._keys_at_start: dict[str, tuple] = {}  # history key -> (record, key) from the start's fill
        self._items_cache: tuple[list, list] | None = None
        self._sorted_cache: tuple | None = None  # (history items, column, [(sort value, index)]) of the last sort
        self._last_target: tuple | None = None  # (filter texts, history items, order, rows) of the last rebuild
        self._counted_items: list | None = None  # the history items the summary cards were last counted over
        self._fill: list[tuple[str, str, dict]] = []  # rows still to add at the end after the start
        self._fill_job = None

    def _build_filter_bar(self, outer) -> None:
        """The bar "Pesquisar notas": date, supplier, number, key or CNPJ, and "LIMPAR"."""
        ff = self.filters_frame = ttk.Frame(outer, style="Panel.TFrame", padding=(16, 13))
        ff.pack(fill="x", pady=(0, 12))
        for col, weight in ((1, 1), (3, 2), (5, 1), (7, 2)):
            ff.columnconfigure(col, weight=weight)
        ttk.Label(ff, text="Pesquisar notas", style="Panel.TLabel", font=("Segoe UI", 11, "bold")).grid(
            row=0, column=0, columnspan=9, sticky="w", pady=(0, 8)
        )
        self.filter_entries = []
        for col, caption, var, gap in (
            (0, "Data", self.filter_date, 12),
            (2, "Fornecedor", self.filter_supplier, 12),
            (4, "Nº NF", self.filter_nf, 12),
            (6, "Chave / CNPJ", self.filter_chave, 10),
        ):
            ttk.Label(ff, text=caption, style="Muted.TLabel").grid(row=1, column=col, sticky="w", padx=(0, 6))
            entry = ttk.Entry(ff, textvariable=var, style="Dark.TEntry", width=8)
            entry.grid(row=1, column=col + 1, sticky="ew", padx=(0, gap))
            entry.bind("<KeyRelease>", self.apply_filters)
            self.filter_entries.append(entry)
        ttk.Button(ff, text="LIMPAR", style="Ghost.TButton", command=self.clear_filters).grid(
            row=1, column=8, sticky="e"
        )

    def _build_table(self, outer) -> None:
        """The list of notes with its scroll bar, headings that sort, row colours and bindings."""
        table = self.table_frame = ttk.Frame(outer, style="Panel.TFrame", padding=2)
        table.pack(fill="both", expand=True)
        self.tree = ttk.Treeview(
            table,
            columns=COLUMNS,
            displaycolumns=tuple(c[0] for c in VISIBLE_COLUMNS),
            show="headings",
            selectmode="browse",
        )
        for col in COLUMNS:
            self.tree.column(col, width=0, minwidth=0, stretch=False)
        for col, heading, width, minwidth, anchor, stretch in VISIBLE_COLUMNS:
            self.tree.heading(col, text=heading, command=lambda c=col: self.sort_by(c))
            self.tree.column(col, width=width, minwidth=minwidth, anchor=anchor, stretch=stretch)
        self.tree.bind("<Configure>", self._fit_columns, add="+")
        scroll = ttk.Scrollbar(table, orient="vertical", command=self.tree.yview)
        self.tree.configure(yscrollcommand=scroll.set)
        scroll.pack(side="right", fill="y")
        self.tree.pack(side="left", fill="both", expand=True)
        self.tree.bind("<Double-1>", self._on_double_click)
        self.tree.bind("<Control-c>", self.copy_selected_key)
        self.tree.bind("<Control-C>", self.copy_selected_key)
        self.tree.bind("<Button-3>", self.show_tree_menu)
        self.tree.bind("<<TreeviewSelect>>", self.update_lancamento_button)
        self.tree.tag_configure("lancada", background="#0f3329", foreground="#c7f7dd")
        self.tree.tag_configure("nao_lancada", background="#321c27", foreground="#ffd7db")
        self.tree.tag_configure("cancelada", background="#2a2a35", foreground="#f0b35a")

    def _row_for(self, key: str, record: dict) -> tuple[tuple, str]:
        """The ten values and the tag of a list row for a record with the given key digits."""
        posted = bool(self.lancamentos.get(key))
        status = TEXT_POSTED if posted else TEXT_PENDING
        tag = "lancada" if posted else "nao_lancada"
        if _txt(record.get("situacao")) == "Cancelada":
            status, tag = (f"{TEXT_CANCELLED} ({TEXT_POSTED})" if posted else TEXT_CANCELLED), "cancelada"
        valor = _txt(record.get("valor"))
        values = (
            _txt(record.get("nsu")),
            _txt(record.get("emissao")),
            _txt(record.get("fornecedor")),
            _txt(record.get("cnpj")),
            _txt(record.get("numero")),
            _txt(record.get("serie")),
            money_br(valor) if valor.strip() else valor,
            self.situacao_texto(key, record),
            status,
            key,
        )
        return values, tag

    def _row_values(self, iid: str) -> tuple:
        """The ten values of a list row as texts."""
        info = self._rowinfo.get(iid)
        if info is not None:
            return info[1]
        tree = self.tree
        return tuple(str(v) for v in tree.tk.splitlist(tree.tk.call(tree, "item", iid, "-values")))

    def _historico_items(self) -> list[tuple[str, dict]]:
        """History keys and records (maps only), sorted by NSU number, largest first, stably.

        Kept between calls while the history holds the very same record objects (a changed note is
        always stored as a new record), so a keystroke does not sort the whole history again.
        """
        values = self.historico.values()
        cached = self._items_cache
        if cached is not None and len(cached[0]) == len(values) and all(map(operator.is_, cached[0], values)):
            return cached[1]
        items = [(k, r) for k, r in self.historico.items() if isinstance(r, dict)]
        items.sort(key=lambda kr: _nsu_number(kr[1]), reverse=True)
        self._items_cache = (list(values), items)
        # the rows made for records that were replaced show the new record at their next rebuild
        iid_of, info = self._iid_of, self._rowinfo
        self._stale.update(
            hkey for hkey, record in (items if iid_of else ()) if (iid := iid_of.get(hkey)) and info[iid][3] is not record
        )
        return items

    def _historico_rows(self) -> list[dict]:
        """The history records in list order."""
        return [r for _, r in self._historico_items()]

    def _filter_texts(self) -> tuple[str, str, str, str]:
        """The four filter texts in the form the filter test compares."""
        return (
            self.filter_date.get().strip().lower(),
            sem_acentos(self.filter_supplier.get().strip()),
            digits(self.filter_nf.get()),
            digits(self.filter_chave.get()),
        )

    def _prepared(self, hkey: str, record: dict) -> tuple:
        """What the filters compare of a record, worked out once per record object.

        (record, key digits or "" when not listed, number digits, emission lower-cased, supplier without
        accents and case, issuer CNPJ/CPF digits, sort values by column)
        """
        prep = self._prep.get(hkey)
        if prep is not None and prep[0] is record:
            return prep
        numero = digits(record.get("numero"))
        key = digits(record.get("chave")) if numero else ""
        prep = self._prep[hkey] = (
            record,
            key if len(key) == 44 else "",
            numero,
            _txt(record.get("emissao")).lower(),
            sem_acentos(_txt(record.get("fornecedor"))),
            digits(record.get("cnpj")),
            {},
        )
        return prep

    def _passes(self, prep: tuple, date: str, supplier: str, number: str, key_or_cnpj: str) -> bool:
        """Filter test of a prepared record against prepared filter texts."""
        return (
            (not date or date in prep[3])
            and (not supplier or supplier in prep[4])
            and (not number or number in prep[2])
            and (not key_or_cnpj or key_or_cnpj in prep[1] or key_or_cnpj in prep[5])
        )

    def _matches_filters(self, record: dict) -> bool:
        """Whether a history record passes the filters."""
        prep = (record, _listed_key(record), digits(record.get("numero")), _txt(record.get("emissao")).lower(),
                sem_acentos(_txt(record.get("fornecedor"))), digits(record.get("cnpj")), {})
        return self._passes(prep, *self._filter_texts())

    def _sort_value(self, prep: tuple, column: str):
        """The value a column sorts by: dates by day and time, numbers and money by amount, texts without accents."""
        if column == "lancamento":  # the STATUS text, which follows the posted flag: never kept
            posted = bool(self.lancamentos.get(prep[1]))
            if prep[0].get("situacao") == "Cancelada":
                return f"{TEXT_CANCELLED} ({TEXT_POSTED})" if posted else TEXT_CANCELLED
            return TEXT_POSTED if posted else TEXT_PENDING
        cache = prep[6]
        value = cache.get(column)
        if value is None:
            record = prep[0]
            if column == "emissao":  # one text that compares as the moment: year, month, day, hour, minute
                text_ = prep[3]
                if len(text_) == 16 and text_[2] == text_[5] == "/" and text_[13] == ":":
                    value = "1" + text_[6:10] + text_[3:5] + text_[:2] + text_[11:13] + text_[14:]
                else:
                    m = _EMISSAO.match(text_)
                    value = "1{2:0>4}{1:0>2}{0:0>2}{3:0>2}{4:0>2}".format(*(g or "" for g in m.groups())) if m else "0"
            elif column == "numero":
                value = int(prep[2]) if prep[2] else -1
            elif column == "valor":
                number = valor_decimal(record.get("valor"))
                value = float("-inf") if number is None else float(number)
            elif column == "situacao":
                value = sem_acentos(self.situacao_texto(prep[1], record))
            else:
                value = sem_acentos(_txt(record.get(column)))
            cache[column] = value
        return value

    def _ordered_items(self, items: list[tuple[str, dict]]) -> list[tuple[str, dict]]:
        """The history items in the chosen order: the NSU order, or sorted by a column (kept while nothing changed)."""
        column, reverse = self.sort_column, self.sort_reverse
        if column is None:
            return items
        cached = self._sorted_cache
        if column != "lancamento" and cached is not None and cached[:2] == (items, column):
            keyed = cached[2]
        else:
            prepared, sort_value, prep_of = self._prepared, self._sort_value, self._prep
            keyed = []
            for i, (hkey, record) in enumerate(items):
                prep = prep_of.get(hkey)
                if prep is None or prep[0] is not record:
                    prep = prepared(hkey, record)
                if prep[1]:
                    value = prep[6].get(column)
                    keyed.append((sort_value(prep, column) if value is None else value, i))
            self._sorted_cache = (items, column, keyed)
        return [items[i] for _, i in sorted(keyed, key=operator.itemgetter(0), reverse=reverse)]

    def _list_target(self, filtered: bool):
        """The rows the list must show, in order (history key, key digits, record), with every listed key and
        history key (None when the rows were found among the last ones shown)."""
        filters = self._filter_texts() if filtered else ("", "", "", "")
        date, supplier, number, key_or_cnpj = filters
        items = self._historico_items()
        order = (self.sort_column, self.sort_reverse)
        passes, prep_of = self._passes, self._prep
        last = self._last_target
        if (
            last is not None
            and last[1] is items
            and last[2] == order
            and self.sort_column != "lancamento"
            and all(old in new for old, new in zip(last[0], filters))
        ):  # a filter that only grew (typing on): its rows are among the last ones, in the same order
            target = [t for t in last[3] if passes(prep_of[t[0]], date, supplier, number, key_or_cnpj)]
            self._last_target = (filters, items, order, target)
            return target, None, None
        target = []
        listed_keys: set[str] = set()
        listed_hkeys: set[str] = set()
        prepared = self._prepared
        any_filter = date or supplier or number or key_or_cnpj
        for hkey, record in self._ordered_items(items):
            prep = prep_of.get(hkey)
            if prep is None or prep[0] is not record:
                prep = prepared(hkey, record)
            key = prep[1]
            if not key:
                continue
            listed_keys.add(key)
            listed_hkeys.add(hkey)
            if any_filter and not passes(prep, date, supplier, number, key_or_cnpj):
                continue
            target.append((hkey, key, record))
        self._last_target = (filters, items, order, target)
        return target, listed_keys, listed_hkeys

    def _sync_rows(self, target: list[tuple[str, str, dict]], listed_hkeys: set[str] | None = None) -> None:
        """Makes the list show exactly the target rows (history key, key digits, record), in order.

        Each listed note keeps one row of the widget, made the first time it is shown; rows that a
        filter leaves out are only detached, and the order is set in one call. So a keystroke or a sort
        touches no row but the ones whose values changed. Rows of history keys no longer listed are deleted.
        """
        if self._fill_job is not None:  # this rebuild makes every row it shows: the start's rows are no longer owed
            self.root.after_cancel(self._fill_job)
            self._fill_job = None
        self._fill = []
        tree = self.tree
        iid_of = self._iid_of
        info = self._rowinfo
        # rows are kept up to date as the history changes (and by the posted flag's toggle): only the
        # rows never shown before need making
        get, insert = iid_of.get, self._insert_row
        order = [get(hkey) or insert("end", hkey, key, record) for hkey, key, record in target]
        stale = self._stale
        if stale:
            for hkey, key, record in target:
                if hkey in stale:
                    stale.discard(hkey)
                    self._update_row(iid_of[hkey], hkey, key, record)
        if tree.selection():
            tree.selection_set(())
        tree.tk.call(tree._w, "children", "", order)
        self._order = order
        if listed_hkeys is not None and len(iid_of) > len(listed_hkeys):
            gone = [h for h in iid_of if h not in listed_hkeys]
            tree.delete(*[iid_of[h] for h in gone])
            for h in gone:
                del info[iid_of.pop(h)]
                self._prep.pop(h, None)
                self._stale.discard(h)
        self._set_row_files(target)

    def _update_row(self, iid: str, hkey: str, key: str, record: dict) -> None:
        """Brings one row up to date with its record and posted flag, touching the widget only on change."""
        old = self._rowinfo[iid]
        posted = bool(self.lancamentos.get(key))
        if old[3] is record and old[4] == posted:
            return
        values, tag = self._row_for(key, record)
        if old[1] != values or old[2] != tag:
            self.tree.tk.call(self.tree._w, "item", iid, "-values", values, "-tags", tag)
        self._rowinfo[iid] = (hkey, values, tag, record, posted)

    def _set_row_files(self, target: list[tuple[str, str, dict]]) -> None:
        """row_files for the rows now listed, in list order."""
        self.row_files.clear()
        files = [t[2].get("arquivo") for t in target]
        self.row_files.update(zip(self._order, [f if type(f) is str else _txt(f) for f in files]))

    def _insert_row(self, index, hkey: str, key: str, record: dict) -> str:
        """Shows the row of a record at an index, making it when the note has none yet."""
        tree = self.tree
        iid = self._iid_of.get(hkey)
        if iid is not None:
            self._update_row(iid, hkey, key, record)
            tree.move(iid, "", index)
            return iid
        values, tag = self._row_for(key, record)
        # the widget's own call: the ttk wrapper's option formatting costs more than the insert
        iid = str(tree.tk.call(tree._w, "insert", "", index, "-values", values, "-tags", tag))
        self._rowinfo[iid] = (hkey, values, tag, record, bool(self.lancamentos.get(key)))
        self._iid_of[hkey] = iid
        return iid

    def restore_historico(self) -> None:
        """Fills the list with every listed record of the history.

        The first rows are made at once; the rest follow at the end in small steps once the window is
        on the screen (anything that needs the whole list first finishes them).
        """
        target, hkeys = [], set()
        known = self._keys_at_start = {}  # the counters that follow read the keys from here
        for hkey, record in self._historico_items():  # no filter and the NSU order: the listing rule alone
            key = _listed_key(record)
            known[hkey] = (record, key)
            if key:
                target.append((hkey, key, record))
                hkeys.add(hkey)
        self._sync_rows(target[:FIRST_ROWS], hkeys)
        self._fill = target[FIRST_ROWS:]
        if self._fill:
            self._fill_job = self.root.after(FILL_DELAY_MS, self._fill_rows)
        if target:
            self.status.set(f"Histórico carregado: {len(target)} NF-e. Aguardando novas notas.")

    def _fill_rows(self) -> None:
        """Adds the next rows of the start at the end of the list."""
        self._fill_job = None
        chunk, self._fill = self._fill[:FILL_STEP], self._fill[FILL_STEP:]
        self._add_rows_at_end(chunk)
        for hkey, _key, record in chunk:  # what the first keystroke will compare, while nobody waits
            self._prepared(hkey, record)
        if self._fill:
            self._fill_job = self.root.after(1, self._fill_rows)

    def _complete_fill(self) -> None:
        """Adds every row the start still owes the list, now."""
        if self._fill_job is not None:
            self.root.after_cancel(self._fill_job)
            self._fill_job = None
        rest, self._fill = self._fill, []
        self._add_rows_at_end(rest)

    def _add_rows_at_end(self, rows: list[tuple[str, str, dict]]) -> None:
        for hkey, key, record in rows:
            iid = self._insert_row("end", hkey, key, record)
            self._order.append(iid)
            arquivo = record.get("arquivo")
            self.row_files[iid] = arquivo if type(arquivo) is str else _txt(arquivo)

    def apply_filters(self, event=None) -> None:
        """Rebuilds the list from the history under the filters, in the chosen order."""
        target, listed_keys, listed_hkeys = self._list_target(filtered=True)
        self._sync_rows(target, listed_hkeys)
        self.filtered_text.set(str(len(target)))
        items = self._items_cache[1] if self._items_cache is not None else None
        if listed_keys is not None and items is not self._counted_items:
            # else the counters were taken over this very history (a posted flag recounts them itself)
            self._write_counters(listed_keys)
            self._counted_items = items
        self.status.set(f"Exibindo {len(target)} nota(s) conforme os filtros.")

    def refresh_rows(self) -> None:
        """Re-shows the list after records or their events changed; keeps the status line and the selected note."""
        key = self.get_selected_key()
        status = self.status.get()
        self.apply_filters()
        self.status.set(status)
        if key:
            for iid in self._order:
                if self._rowinfo[iid][1][9] == key:
                    self.tree.selection_set(iid)
                    self.tree.see(iid)
                    break

    def sort_by(self, column: str) -> None:
        """Orders the list by a column; the same column again reverses the order. The heading shows an arrow."""
        self._complete_fill()
        if self.sort_column == column:
            self.sort_reverse = not self.sort_reverse
        else:
            self.sort_column, self.sort_reverse = column, False
        for col, heading, *_ in VISIBLE_COLUMNS:
            arrow = (" ▼" if self.sort_reverse else " ▲") if col == column else ""
            self.tree.heading(col, text=heading + arrow)
        items = self._historico_items()
        last = self._last_target
        if last is None or last[1] is not items or last[0] != self._filter_texts():
            self.refresh_rows()
            return
        # the same rows as shown, up to date: only their order changes (selection and paths stay)
        shown = {t[0] for t in last[3]}
        prep_of, iid_of = self._prep, self._iid_of
        target = [(h, prep_of[h][1], r) for h, r in self._ordered_items(items) if h in shown]
        self._last_target = (last[0], items, (self.sort_column, self.sort_reverse), target)
        order = [iid_of[h] for h, _, _ in target]
        self.tree.tk.call(self.tree._w, "children", "", order)
        self._order = order
        selection = self.tree.selection()
        if selection:
            self.tree.see(selection[0])

    def _fit_columns(self, event=None) -> None:
        """Shares the list's width between the supplier and the situation, so that no column is cut off."""
        width = self.tree.winfo_width()
        fixed = sum(c[2] for c in VISIBLE_COLUMNS if c[0] not in ("fornecedor", "situacao"))
        free = width - fixed - 2
        situacao = max(min(free * 2 // 5, 285, free - 260), 150)
        fornecedor = max(free - situacao, 260)
        if width > 1 and (self.tree.column("fornecedor", "width"), self.tree.column("situacao", "width")) != (
            fornecedor,
            situacao,
        ):
            self.tree.column("situacao", width=situacao)
            self.tree.column("fornecedor", width=fornecedor)

    def _on_double_click(self, event):
        """A double click in the list opens the selected note's DANFE; on a heading it is two clicks that sort."""
        if self.tree.identify_region(event.x, event.y) in ("heading", "separator"):
            return None  # the list's own handling: the heading is pressed again
        return self.view_selected_danfe(event)

    def clear_filters(self) -> None:
        """Empties the filters and rebuilds the list."""
        self.filter_date.set("")
        self.filter_supplier.set("")
        self.filter_nf.set("")
        self.filter_chave.set("")
        self.apply_filters()

    def _write_counters(self, listed_keys: set) -> None:
        """Writes TOTAL, LANÇADAS, PENDENTES and CANCELADAS from the distinct listed keys.

        A cancelled note counts in TOTAL and CANCELADAS only: it is neither pending nor to be posted.
        """
        total = len(listed_keys)
        get = self.historico.get
        cancelled = {k for k in listed_keys if type(r := get(k)) is dict and r.get("situacao") == "Cancelada"}
        posted = self.lancamentos.get
        launched = sum(1 for k in listed_keys if posted(k) and k not in cancelled)
        self.total_text.set(str(total))
        self.launched_text.set(str(launched))
        self.cancelled_text.set(str(len(cancelled)))
        self.pending_text.set(str(max(total - launched - len(cancelled), 0)))


    def update_dashboard_stats(self, update_filtered: bool = True) -> None:
        """Recounts the summary cards over the history (and EXIBIDAS over the list)."""
        self._counted_items = None
        keys = set()
        prep_of, known = self._prep, self._keys_at_start
        self._keys_at_start = {}
        for hkey, record in self._historico_items():
            prep = prep_of.get(hkey) or known.get(hkey)
            key = prep[1] if prep is not None and prep[0] is record else _listed_key(record)
            if key:
                keys.add(key)
        self._write_counters(keys)
        if update_filtered:
            self.filtered_text.set(str(len(self._order) + len(self._fill)))

    def persist_row(self, record: dict) -> None:
        """Stores a copy of a returned note record in the history under its key digits."""
        key = digits(_txt(record.get("chave")))
        if len(key) != 44:
            return
        copy = dict(record)
        arquivo = copy.get("arquivo")
        copy["arquivo"] = "" if arquivo in (None, "") else str(arquivo)
        self.historico[key] = copy

    def get_selected_key(self) -> str:
        """The 44 key digits of the selected row, or the empty text."""
        selection = self.tree.selection()
        if not selection:
            return ""
        values = self._row_values(selection[0])
        if not values:
            return ""
        key = digits(_txt(values[-1]))
        return key if len(key) == 44 else ""

    def update_lancamento_button(self, event=None) -> None:
        """Gives the posted-flag button the look of the selected note's flag."""
        key = self.get_selected_key()
        if key and self.lancamentos.get(key):
            self.btn_lancamento.configure(text="DESMARCAR LANÇADA", bg="#18a864", activebackground="#22c477")
        else:
            self.btn_lancamento.configure(text="MARCAR COMO LANÇADA", bg="#d84f5b", activebackground="#ef6671")

    def toggle_lancamento(self) -> None:
        """Toggles the selected note between posted and pending and saves the posted map."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo("Status de lançamento", "Selecione uma NF-e na lista.")
            return
        key = self.get_selected_key()
        if not key:
            messagebox.showwarning("Status de lançamento", "Não foi possível identificar a chave desta NF-e.")
            return
        iid = selection[0]
        had_flag = key in self.lancamentos
        old_flag = self.lancamentos.get(key)
        new_flag = not bool(old_flag)
        self.lancamentos[key] = new_flag
        try:
            save_lancamentos(self.lancamentos)
        except Exception as exc:  # noqa: BLE001
            # what is in memory stays what is on disk
            if had_flag:
                self.lancamentos[key] = old_flag
            else:
                del self.lancamentos[key]
            messagebox.showerror("Status de lançamento", f"Não foi possível gravar o status da NF-e:\n{exc}")
            return
        values = self._row_values(iid)
        shown = self._rowinfo[iid][3] if iid in self._rowinfo else None
        failure = None
        if key not in self.historico:
            self.historico[key] = {
                "nsu": values[0],
                "emissao": values[1],
                "fornecedor": values[2],
                "cnpj": values[3],
                "numero": values[4],
                "serie": values[5],
                "valor": _txt(shown.get("valor")) if isinstance(shown, dict) else values[6],
                "situacao": values[7],
                "chave": key,
                "arquivo": self.row_files.get(iid, ""),
                "autorizada": True,
            }
            try:
                save_historico(self.historico)
            except Exception as exc:  # noqa: BLE001
                del self.historico[key]
                failure = exc
        status_text = TEXT_POSTED if new_flag else TEXT_PENDING
        tag = "lancada" if new_flag else "nao_lancada"
        values = values[:8] + (status_text,) + values[9:]
        if isinstance(self._rowinfo[iid][3], dict) and self._rowinfo[iid][3].get("situacao") == "Cancelada":
            values, tag = self._row_for(key, self._rowinfo[iid][3])  # a cancelled note keeps its look
        self.tree.item(iid, values=values, tags=(tag,))
        old = self._rowinfo[iid]
        self._rowinfo[iid] = (old[0], values, tag, old[3], new_flag)
        # the same note listed under another history entry shows its new flag at the next rebuild
        self._stale.update(info[0] for other, info in self._rowinfo.items() if other != iid and info[1][9] == key)
        self.update_lancamento_button()
        self.update_dashboard_stats()
        self.status.set(f"NF-e {values[4]} marcada como {status_text}")
        if failure is not None:
            messagebox.showerror("Status de lançamento", f"Não foi possível gravar o histórico de notas:\n{failure}")

    def copy_selected_key(self, event=None):
        """Puts the selected note's 44 key digits on the clipboard."""
        key = self.get_selected_key()
        if not key:
            if event is None:
                messagebox.showinfo("Copiar chave", "Selecione uma NF-e autorizada na lista.")
            return "break"
        self.root.clipboard_clear()
        self.root.clipboard_append(key)
        self.root.update_idletasks()
        self.status.set(f"Chave copiada: {key}")
        return "break"

    def show_tree_menu(self, event) -> None:
        """Selects the row under the pointer and pops the list's menu up there."""
        iid = self.tree.identify_row(event.y)
        if not iid:
            return
        self.tree.selection_set(iid)
        self.tree.focus(iid)
        self.tree.focus_set()
        try:
            self.tree_menu.tk_popup(event.x_root, event.y_root)
        finally:
            with contextlib.suppress(tk.TclError):
                self.tree_menu.grab_release()


# ---- the window: export for a period ----
TITLE_EXPORTAR = "Exportar período"


def mes_anterior(hoje: datetime.date) -> tuple[datetime.date, datetime.date]:
    """The first and last day of the calendar month before the one of `hoje`."""
    fim = hoje.replace(day=1) - datetime.timedelta(days=1)
    return fim.replace(day=1), fim


def ler_data_br(value: str) -> datetime.date:
    """A date typed as dd/mm/aaaa (ValueError otherwise)."""
    m = re.fullmatch(r"\s*(\d{1,2})/(\d{1,2})/(\d{4})\s*", value)
    if m is None:
        raise ValueError(value)
    return datetime.date(int(m.group(3)), int(m.group(2)), int(m.group(1)))


def nome_exportacao(cnpj: str, inicio: datetime.date, fim: datetime.date) -> str:
    """The default file name of an export: CORVIDEL_{CNPJ}_{aaaa-mm-dd}_{aaaa-mm-dd}.zip."""
    return "_".join(p for p in ("CORVIDEL", digits(cnpj), inicio.isoformat(), fim.isoformat()) if p) + ".zip"


class ExportDialog:
    """The small window of an export: the period, then the progress of the work with a way to stop it."""

    def __init__(self, root, inicio: datetime.date, fim: datetime.date, on_export, on_close):
        """Builds the dialog over the window; `on_export(inicio, fim)` runs when the period is accepted."""
        self.on_export, self.on_close = on_export, on_close
        top = self.top = tk.Toplevel(root)
        top.title(TITLE_EXPORTAR)
        top.configure(bg="#0b1c2f")
        top.resizable(False, False)
        top.transient(root)
        body = ttk.Frame(top, style="Panel.TFrame", padding=(16, 14))
        body.pack(fill="both", expand=True)
        ttk.Label(
            body, text="Notas emitidas no período (dd/mm/aaaa):", style="Panel.TLabel", font=("Segoe UI", 11, "bold")
        ).grid(row=0, column=0, columnspan=4, sticky="w", pady=(0, 8))
        self.inicio = tk.StringVar(top, value=inicio.strftime("%d/%m/%Y"))
        self.fim = tk.StringVar(top, value=fim.strftime("%d/%m/%Y"))
        self.entries = []
        for col, caption, var in ((0, "De", self.inicio), (2, "Até", self.fim)):
            ttk.Label(body, text=caption, style="Muted.TLabel").grid(row=1, column=col, sticky="w", padx=(0, 6))
            entry = ttk.Entry(body, textvariable=var, style="Dark.TEntry", width=12)
            entry.grid(row=1, column=col + 1, sticky="w", padx=(0, 14))
            self.entries.append(entry)
        self.message = tk.StringVar(top, value="O arquivo ZIP leva o XML de cada nota, os eventos e a planilha notas.csv.")
        tk.Label(
            body, textvariable=self.message, bg="#0b1c2f", fg="#89a1ba", anchor="w", justify="left", wraplength=420
        ).grid(row=2, column=0, columnspan=4, sticky="ew", pady=(10, 0))
        self.progress = ttk.Progressbar(body, orient="horizontal", mode="determinate", length=420, maximum=1)
        self.progress.grid(row=3, column=0, columnspan=4, sticky="ew", pady=(8, 0))
        buttons = ttk.Frame(body, style="Panel.TFrame")
        buttons.grid(row=4, column=0, columnspan=4, sticky="ew", pady=(12, 0))
        self.cancel_button = ttk.Button(buttons, text="Fechar", style="Ghost.TButton", command=self.on_close)
        self.cancel_button.pack(side="right")
        self.ok_button = ttk.Button(buttons, text="Exportar...", style="Primary.TButton", command=self.confirm)
        self.ok_button.pack(side="right", padx=(0, 8))
        top.protocol("WM_DELETE_WINDOW", self.on_close)
        top.bind("<Return>", lambda e: self.confirm())
        top.update_idletasks()  # centred over the window
        x = root.winfo_rootx() + max((root.winfo_width() - top.winfo_reqwidth()) // 2, 0)
        y = root.winfo_rooty() + max((root.winfo_height() - top.winfo_reqheight()) // 3, 0)
        top.geometry(f"+{x}+{y}")
        self.entries[0].focus_set()

    def confirm(self) -> None:
        """Checks the two dates and hands the period on; a wrong one is said in the dialog."""
        if self.ok_button.instate(["disabled"]):
            return
        try:
            inicio, fim = ler_data_br(self.inicio.get()), ler_data_br(self.fim.get())
        except ValueError:
            self.message.set("Informe as duas datas no formato dd/mm/aaaa, por exemplo 01/05/2024.")
            return
        if inicio > fim:
            self.message.set("A data inicial é posterior à data final.")
            return
        self.on_export(inicio, fim)

    def working(self, destino: str) -> None:
        """The look while the export runs: dates locked, progress shown, the button stops the work."""
        for entry in self.entries:
            entry.state(["disabled"])
        self.ok_button.state(["disabled"])
        self.cancel_button.configure(text="Cancelar")
        self.progress.configure(value=0, maximum=1)
        self.message.set(f"Exportando para {destino}...")

    def show_progress(self, feitas: int, total: int) -> None:
        self.progress.configure(maximum=max(total, 1), value=feitas)
        self.message.set(f"Exportando: {feitas} de {total} nota(s)...")

    def idle(self, message: str) -> None:
        """The look after an export stopped or failed: the period can be changed and exported again."""
        for entry in self.entries:
            entry.state(["!disabled"])
        self.ok_button.state(["!disabled"])
        self.cancel_button.configure(text="Fechar")
        self.message.set(message)


class ExportacaoPeriodo:
    """The "Exportar período..." action: the dialog, the export worker and its continuations."""

    export_dialog: ExportDialog | None = None
    export_running = False
    export_stop: threading.Event | None = None

    def open_export_dialog(self) -> None:
        """Shows the export dialog with the previous calendar month (or brings the open one forward)."""
        if self.export_dialog is not None:
            with contextlib.suppress(tk.TclError):
                self.export_dialog.top.lift()
                return
        inicio, fim = mes_anterior(self.now().date())
        self.export_dialog = ExportDialog(self.root, inicio, fim, self.start_export, self.close_export_dialog)

    def close_export_dialog(self) -> None:
        """Closes the dialog; while an export runs, asks it to stop instead (the dialog says when it did)."""
        if self.export_running:
            if self.export_stop is not None:
                self.export_stop.set()
            if self.export_dialog is not None:
                self.export_dialog.message.set("Cancelando...")
            return
        dialog, self.export_dialog = self.export_dialog, None
        if dialog is not None:
            with contextlib.suppress(tk.TclError):
                dialog.top.destroy()

    def start_export(self, inicio: datetime.date, fim: datetime.date) -> None:
        """Asks where to save the ZIP and starts the export worker."""
        if self.export_running:
            return
        parent = self.export_dialog.top if self.export_dialog is not None else self.root
        destino = filedialog.asksaveasfilename(
            parent=parent,
            title=TITLE_EXPORTAR,
            initialfile=nome_exportacao(self.cnpj.get(), inicio, fim),
            defaultextension=".zip",
            filetypes=[("Arquivo ZIP", "*.zip"), ("Todos", "*.*")],
        )
        if not destino:
            return
        self.export_running = True
        self.export_stop = threading.Event()
        if self.export_dialog is not None:
            self.export_dialog.working(destino)
        self.status.set("Exportando as notas do período...")
        self._spawn(self.export_worker, destino, inicio, fim, self.export_stop)

    def export_worker(self, destino: str, inicio: datetime.date, fim: datetime.date, stop: threading.Event) -> None:
        """Export worker: writes the ZIP, posting its progress, and posts exactly one continuation."""
        shown = [-1]

        def progresso(feitas: int, total: int) -> bool:
            step = max(total // 100, 1)  # about a hundred updates, however many notes
            if feitas == total or feitas - shown[0] >= step:
                shown[0] = feitas
                self._post(self.export_progress, feitas, total)
            return not stop.is_set()

        try:
            count = exportar_periodo(destino, inicio, fim, progresso)
        except ExportacaoCancelada:
            self._post(self.export_end, None, destino, "")
            return
        except Exception as exc:  # noqa: BLE001
            self._post(self.export_end, None, destino, _error_text(exc))
            return
        self._post(self.export_end, count, destino, "")

    def export_progress(self, feitas: int, total: int) -> None:
        if self.export_dialog is not None and self.export_running and not self.export_stop.is_set():
            self.export_dialog.show_progress(feitas, total)

    def export_end(self, count: int | None, destino: str, error: str) -> None:
        """Reports the end of an export: done (the dialog closes), stopped or failed."""
        self.export_running = False
        name = os.path.basename(destino)
        if count is not None:
            self.status.set(f"Exportação concluída: {count} NF-e em {name}")
            self.close_export_dialog()
            messagebox.showinfo(TITLE_EXPORTAR, f"{count} NF-e exportada(s) para:\n{destino}")
        elif not error:
            self.status.set("Exportação cancelada")
            if self.export_dialog is not None:
                self.export_dialog.idle("Exportação cancelada. Nenhum arquivo foi gravado.")
        else:
            self.status.set("Falha na exportação")
            if self.export_dialog is not None:
                self.export_dialog.idle("A exportação falhou. Nenhum arquivo foi gravado.")
            messagebox.showerror(TITLE_EXPORTAR, f"Não foi possível exportar as notas do período:\n{error}")


class App(DanfeView, EventosNota, Manifestacao, ListaNotas, ExportacaoPeriodo):
    """The main window: note list, filters, monitoring cycle and tray icon."""

    def __init__(self, root: tk.Tk, background_mode: bool | None = None):
        """Builds the window on the given Tk root."""
        self.root = root
        root.title("CORVIDEL")
        root.geometry("1280x760")
        root.minsize(1040, 640)
        root.configure(bg="#06111f")

        cfg = load_config()
        if not isinstance(cfg, dict):
            cfg = {}
        self.cnpj = tk.StringVar(root, value=_txt(cfg.get("cnpj", "")))
        self.cert = tk.StringVar(root, value=_txt(cfg.get("cert", "")))
        self.password = tk.StringVar(root, value="")
        self.ult_nsu = tk.StringVar(root, value=_txt(cfg.get("ult_nsu", "0")))
        self.nsu_cnpj = digits(_txt(cfg.get("cnpj", "")))  # the company whose NSU `ult_nsu` holds
        self.nsu_outras = _nsu_map(cfg.get(NSU_OUTROS_CNPJ))
        CONSUMO.carregar(cfg.get(ESPERA_SEFAZ))  # the service's waits outlive a restart
        self.cert_info = tk.StringVar(root, value="")
        self.cert_fim: datetime.datetime | None = None
        self.cert_warned_on: datetime.date | None = None
        self._cert_info_job = None
        self.uf = tk.StringVar(root, value=_txt(cfg.get("uf", "MS")))
        self.status = tk.StringVar(root, value="Sistema pronto")
        self.save_password = tk.BooleanVar(root, value=True)
        self.ciencia_auto = tk.BooleanVar(root, value=cfg.get("ciencia_automatica") is True)
        if background_mode is None:
            background_mode = "--background" in sys.argv[1:]
        self.background_mode = bool(background_mode)
        self.tray_icon = None
        self._tray_started = False
        self._after_tray: list = []  # what needs the tray in a window whose tray starts after it is shown
        self.auto_status = tk.StringVar(root, value="Monitoramento automático: parado")
        self.monitoring = False
        self.query_running = False
        self.danfe_running = False
        self.manifest_running = False
        self.ciencia_running = False
        self.ciencia_blocked_until: datetime.datetime | None = None
        self.falhas_notificadas: set[str] = set()  # automatic failures shown in the tray since the last success
        self.motivo_parado = ""  # why the last start of monitoring was refused
        self.justificativa_dialog = None
        self.row_files: dict[str, str] = {}
        self.lancamentos = load_lancamentos()
        self.historico = load_historico()
        self.eventos = load_eventos()
        self.next_query_at: datetime.datetime | None = None
        self.timer_job = None
        self._init_list(root)
        self.total_text = tk.StringVar(root, value="0")
        self.pending_text = tk.StringVar(root, value="0")
        self.launched_text = tk.StringVar(root, value="0")
        self.filtered_text = tk.StringVar(root, value="0")
        self.cancelled_text = tk.StringVar(root, value="0")

        self._setup_styles()
        self._build_widgets()

        self.restore_historico()
        self.update_dashboard_stats()
        skipped = skipped_records()
        if skipped:
            self.status.set(
                f"{self.status.get()} {skipped} registro(s) do histórico ignorado(s) por conter dados "
                "inválidos (mantidos no arquivo)."
            )
        notices = take_load_notices()
        if notices:
            root.after(0, self._show_load_notices, notices)

        if not digits(self.cnpj.get()) or not self.cert.get().strip():
            self._show_config_panel()
        root.protocol("WM_DELETE_WINDOW", self.hide_window)
        if self.background_mode:
            self.start_tray()
        else:  # the tray library and its display connection cost a visible start ~60 ms: right after the window
            root.bind("<Map>", self._after_first_map, add="+")
            root.after(TRAY_START_MS, self._start_tray_once)  # should the window not be shown

        account = digits(self.cnpj.get()) or "default"
        try:
            saved = _cred_get(account)
        except Exception:  # noqa: BLE001 - an unreadable credential store leaves the field for the user
            saved = None
        if saved:
            self.password.set(saved)
        self.cnpj.trace_add("write", self._cnpj_changed)
        for var in (self.cert, self.password):
            var.trace_add("write", self._schedule_cert_info)
        if self.cert.get().strip() and self.password.get():
            # once the window is up (opening the A1 loads cryptography) and the tray can carry its warning
            if self.background_mode:
                root.after(0, self.update_cert_info)
            else:
                self._after_tray.append(self.update_cert_info)

        if self.background_mode and self.can_autostart():
            root.after(800, self.auto_begin)
            root.after(1200, self.hide_window)

    # -- construction ---------------------------------------------------------------------------

    def _show_load_notices(self, notices: list[str]) -> None:
        """Tells the user which data files could not be loaded, once the window is on the screen."""
        self.root.update_idletasks()  # the window first, so that the box stands in front of it
        messagebox.showwarning("Arquivos de dados", "\n\n".join(notices))

    def _setup_styles(self) -> None:
        """Selects the "clam" theme and configures the named styles."""
        style = ttk.Style(self.root)
        with contextlib.suppress(tk.TclError):
            style.theme_use("clam")
        bold9 = ("Segoe UI", 9, "bold")
        for name, bg in (("App.TFrame", "#06111f"), ("Panel.TFrame", "#0b1c2f"), ("Card.TFrame", "#0d2239")):
            style.configure(name, background=bg)
        style.configure("Title.TLabel", background="#06111f", foreground="#f5f9ff", font=("Segoe UI", 22, "bold"))
        style.configure("Sub.TLabel", background="#06111f", foreground="#95abc2", font=("Segoe UI", 10))
        style.configure("Panel.TLabel", background="#0b1c2f", foreground="#e8f2ff")
        style.configure("Muted.TLabel", background="#0b1c2f", foreground="#89a1ba")
        style.configure("CardNum.TLabel", background="#0d2239", foreground="#ffffff", font=("Segoe UI", 22, "bold"))
        style.configure("CardCap.TLabel", background="#0d2239", foreground="#8fa8c0", font=bold9)
        for name, bg, fg, font, pad, active in (
            ("Primary.TButton", "#20c875", "#062414", bold9, (16, 9), "#39dd8d"),
            ("Blue.TButton", "#1769e8", "white", bold9, (14, 8), "#2d7bf0"),
            ("Ghost.TButton", "#102a45", "#dcecff", None, (12, 8), "#173a5c"),
        ):
            options = {"background": bg, "foreground": fg, "padding": pad, "borderwidth": 0}
            if font:
                options["font"] = font
            style.configure(name, **options)
            style.map(name, background=[("active", active)])
        style.configure(
            "Dark.TEntry",
            fieldbackground="#0d2239",
            foreground="#f2f7fd",
            padding=8,
            insertcolor="white",
            bordercolor="#234766",
            lightcolor="#234766",
            darkcolor="#234766",
        )
        style.configure(
            "Dark.TCombobox", fieldbackground="#0d2239", foreground="#f2f7fd", padding=7, arrowcolor="#8fb6d8"
        )
        # the read-only box would otherwise take the theme's light read-only field colours
        style.map(
            "Dark.TCombobox",
            fieldbackground=[("readonly", "#0d2239")],
            foreground=[("readonly", "#f2f7fd")],
            selectbackground=[("readonly", "#0d2239")],
            selectforeground=[("readonly", "#f2f7fd")],
        )
        style.configure(
            "Treeview",
            background="#0a1c2f",
            fieldbackground="#0a1c2f",
            foreground="#eaf3fb",
            font=("Segoe UI", 10),
            rowheight=42,
            borderwidth=0,
        )
        style.map("Treeview", background=[("selected", "#164e78")], foreground=[("selected", "#ffffff")])
        style.configure(
            "Treeview.Heading", background="#102b47", foreground="#9fc4e7", font=bold9, padding=(8, 9), relief="flat"
        )
        style.map("Treeview.Heading", background=[("active", "#153b60")])
        # scroll bars, the state box's arrow and its drop-down list in the dark scheme too
        for orient in ("Vertical.TScrollbar", "Horizontal.TScrollbar"):
            style.configure(
                orient, background="#173a5c", troughcolor="#0a1c2f", bordercolor="#0b1c2f", arrowcolor="#8fb6d8",
                lightcolor="#173a5c", darkcolor="#173a5c", gripcount=0,
            )
            style.map(orient, background=[("pressed", "#2d5f8f"), ("active", "#234c73")])
        style.configure(
            "Horizontal.TProgressbar", background="#20c875", troughcolor="#0a1c2f", bordercolor="#234766",
            lightcolor="#39dd8d", darkcolor="#20c875",
        )
        style.configure(
            "Dark.TCombobox", background="#173a5c", bordercolor="#234766", lightcolor="#234766", darkcolor="#234766"
        )
        style.map("Dark.TCombobox", background=[("active", "#234c73"), ("readonly", "#173a5c")])
        self.root.option_add("*TCombobox*Listbox.background", "#0d2239")
        self.root.option_add("*TCombobox*Listbox.foreground", "#f2f7fd")
        self.root.option_add("*TCombobox*Listbox.selectBackground", "#164e78")
        self.root.option_add("*TCombobox*Listbox.selectForeground", "#ffffff")

    def _build_widgets(self) -> None:
        """Lays out header, cards, configuration panel, filters, actions, list and footer."""
        outer = ttk.Frame(self.root, style="App.TFrame", padding=(22, 18))
        outer.pack(fill="both", expand=True)

        header = ttk.Frame(outer, style="App.TFrame")
        header.pack(fill="x", pady=(0, 16))
        titles = ttk.Frame(header, style="App.TFrame")
        titles.pack(side="left")
        ttk.Label(titles, text="CORVIDEL", style="Title.TLabel").pack(anchor="w")
        ttk.Label(titles, text="Suas notas fiscais organizadas, claras e sempre à mão.", style="Sub.TLabel").pack(
            anchor="w", pady=(2, 0)
        )
        self.btn = ttk.Button(
            header, text="INICIAR MONITORAMENTO", style="Primary.TButton", command=self.toggle_monitoring
        )
        self.btn.pack(side="right")
        ttk.Button(header, text="⚙  CONFIGURAÇÃO", style="Ghost.TButton", command=self.toggle_config_panel).pack(
            side="right", padx=(0, 8)
        )

        self.outer, self.header = outer, header
        cards = self.cards_frame = ttk.Frame(outer, style="App.TFrame")
        cards.pack(fill="x", pady=(0, 14))
        captions = (
            ("TOTAL DE NOTAS", self.total_text),
            ("PENDENTES", self.pending_text),
            ("LANÇADAS", self.launched_text),
            ("CANCELADAS", self.cancelled_text),
            ("EXIBIDAS", self.filtered_text),
        )
        for col, (caption, var) in enumerate(captions):
            cards.columnconfigure(col, weight=1, uniform="cards")
            card = ttk.Frame(cards, style="Card.TFrame", padding=(18, 13))
            last = col == len(captions) - 1
            card.grid(row=0, column=col, sticky="ew", padx=(0 if col == 0 else 6, 0 if last else 6))
            ttk.Label(card, text=caption, style="CardCap.TLabel").pack(anchor="w")
            ttk.Label(card, textvariable=var, style="CardNum.TLabel").pack(anchor="w", pady=(2, 0))

        bold11 = ("Segoe UI", 11, "bold")
        # the panel scrolls inside its frame when the window is too short for it and five rows of the list
        self.config_frame = ttk.Frame(outer, style="Panel.TFrame")
        canvas = self.config_canvas = tk.Canvas(
            self.config_frame, bg="#0b1c2f", highlightthickness=0, bd=0, height=1, yscrollincrement=8
        )
        self.config_scroll = ttk.Scrollbar(self.config_frame, orient="vertical", command=canvas.yview)
        canvas.configure(yscrollcommand=self.config_scroll.set)
        canvas.pack(side="left", fill="both", expand=True)
        cfgf = self.config_form = ttk.Frame(canvas, style="Panel.TFrame", padding=(16, 13))
        form_item = canvas.create_window(0, 0, window=cfgf, anchor="nw")
        canvas.bind("<Configure>", lambda e: canvas.itemconfigure(form_item, width=e.width))
        cfgf.bind("<Configure>", lambda e: self._fit_config_panel())
        outer.bind("<Configure>", lambda e: self._fit_config_panel(), add="+")
        for widget in (canvas, cfgf):
            widget.bind("<Enter>", lambda e: self._wheel_scrolls_panel(True))
            widget.bind("<Leave>", lambda e: self._wheel_scrolls_panel(False))
        cfgf.columnconfigure(1, weight=1)
        ttk.Label(cfgf, text="Configuração da empresa", style="Panel.TLabel", font=bold11).grid(
            row=0, column=0, columnspan=4, sticky="w", pady=(0, 8)
        )
        for col, caption in ((0, "CNPJ"), (1, "Certificado A1"), (3, "Senha"), (4, "UF")):
            ttk.Label(cfgf, text=caption, style="Muted.TLabel").grid(row=1, column=col, sticky="w")
        ttk.Entry(cfgf, textvariable=self.cnpj, style="Dark.TEntry", width=22).grid(
            row=2, column=0, sticky="ew", padx=(0, 10)
        )
        ttk.Entry(cfgf, textvariable=self.cert, style="Dark.TEntry").grid(row=2, column=1, sticky="ew", padx=(0, 8))
        ttk.Button(cfgf, text="Selecionar", style="Ghost.TButton", command=self.choose_cert).grid(
            row=2, column=2, sticky="ew", padx=(0, 10)
        )
        ttk.Entry(cfgf, textvariable=self.password, style="Dark.TEntry", width=16, show="*").grid(
            row=2, column=3, sticky="ew", padx=(0, 10)
        )
        self.uf_combo = ttk.Combobox(
            cfgf, textvariable=self.uf, values=UF_CHOICES, state="readonly", width=6, style="Dark.TCombobox"
        )
        self.uf_combo.grid(row=2, column=4, sticky="w")
        ttk.Checkbutton(cfgf, text="Salvar senha neste computador", variable=self.save_password).grid(
            row=3, column=0, columnspan=2, sticky="w", pady=(8, 0)
        )
        ttk.Label(cfgf, text="Último NSU:", style="Muted.TLabel").grid(row=3, column=3, sticky="e", pady=(8, 0))
        ttk.Label(cfgf, textvariable=self.ult_nsu, style="Panel.TLabel").grid(row=3, column=4, sticky="w", pady=(8, 0))
        ttk.Label(cfgf, textvariable=self.cert_info, style="Muted.TLabel").grid(
            row=4, column=0, columnspan=5, sticky="w", pady=(6, 0)
        )
        ttk.Checkbutton(
            cfgf,
            text="Registrar Ciência automaticamente para notas novas",
            variable=self.ciencia_auto,
            command=self.save_ciencia_auto,
        ).grid(row=5, column=0, columnspan=2, sticky="w", pady=(6, 0))

        self._build_filter_bar(outer)

        actions = ttk.Frame(outer, style="App.TFrame")
        actions.pack(fill="x", pady=(0, 9))
        ttk.Button(
            actions, text="ATUALIZAR NOTAS", style="Blue.TButton", command=lambda: self.start_query(manual=True)
        ).pack(side="left", padx=(0, 8))
        ttk.Button(actions, text="VISUALIZAR DANFE", style="Ghost.TButton", command=self.view_selected_danfe).pack(
            side="left", padx=(0, 8)
        )
        ttk.Button(actions, text="COPIAR CHAVE", style="Ghost.TButton", command=self.copy_selected_key).pack(
            side="left", padx=(0, 8)
        )
        self.btn_lancamento = tk.Button(
            actions,
            text="MARCAR COMO LANÇADA",
            bg="#d84f5b",
            fg="white",
            activebackground="#ef6671",
            activeforeground="white",
            font=("Segoe UI", 9, "bold"),
            relief="flat",
            bd=0,
            padx=14,
            pady=7,
            cursor="hand2",
            command=self.toggle_lancamento,
        )
        self.btn_lancamento.pack(side="left", padx=(0, 8))
        ttk.Button(actions, text="MAIS ▾", style="Ghost.TButton", command=self.show_more_menu).pack(side="left")

        footer = ttk.Frame(outer, style="App.TFrame")
        footer.pack(side="bottom", fill="x", pady=(8, 0))
        # the countdown lives in the footer: beside the action buttons it would be cut at the minimum width
        ttk.Label(footer, textvariable=self.auto_status, style="Sub.TLabel").pack(side="right", padx=(12, 0))
        ttk.Label(footer, textvariable=self.status, style="Sub.TLabel").pack(side="left")

        self._build_table(outer)

        self.tree_menu = tk.Menu(self.root, tearoff=0)
        self.tree_menu.add_command(label="Visualizar DANFE PDF", command=self.view_selected_danfe)
        self.tree_menu.add_command(label="Copiar chave NF-e", command=self.copy_selected_key)
        self.tree_menu.add_separator()
        self.tree_menu.add_command(label="Alternar lançada / pendente", command=self.toggle_lancamento)
        self.tree_menu.add_separator()
        self.tree_menu.add_cascade(label="Manifestar NF-e", menu=self.build_manifest_menu(self.tree_menu))
        self.tree_menu.add_command(label="Eventos da NF-e...", command=self.show_eventos)
        self.more_menu = tk.Menu(self.root, tearoff=0)
        self.more_menu.add_command(label="Abrir pasta de XML", command=self.open_xml_dir)
        self.more_menu.add_command(label="Abrir pasta de DANFEs", command=self.open_pdf_dir)
        self.more_menu.add_separator()
        self.more_menu.add_command(label="Reiniciar histórico (NSU 0)", command=self.reset_nsu)
        self.more_menu.add_separator()
        self.more_menu.add_cascade(label="Manifestar NF-e selecionada", menu=self.build_manifest_menu(self.more_menu))
        self.more_menu.add_separator()
        self.more_menu.add_command(label="Exportar período...", command=self.open_export_dialog)

    def _show_config_panel(self) -> None:
        """Places the configuration panel directly above the filter bar; the summary cards make room for it."""
        self.cards_frame.pack_forget()
        self.config_frame.pack(fill="x", pady=(0, 12), before=self.filters_frame)
        self._fit_config_panel()

    def toggle_config_panel(self) -> None:
        """Shows the configuration panel when hidden, hides it when shown."""
        if self.config_frame.winfo_manager():
            self.config_frame.pack_forget()
            self.cards_frame.pack(fill="x", pady=(0, 14), after=self.header)
        else:
            self._show_config_panel()

    def _fit_config_panel(self) -> None:
        """Gives the panel its whole height when the list keeps five rows beside it, else scrolls it."""
        if not self.config_frame.winfo_manager():
            return
        style = ttk.Style(self.root)
        row = int(style.lookup("Treeview", "rowheight") or 42)
        list_min = LIST_HEADING_HEIGHT + LIST_MIN_ROWS * row
        used = 36 + 12  # the window's padding, the gap below the panel
        for band in self.outer.pack_slaves():
            if band not in (self.config_frame, self.table_frame):
                pady = band.pack_info().get("pady", 0)
                used += band.winfo_reqheight() + (sum(map(int, pady)) if isinstance(pady, tuple) else 2 * int(pady))
        room = max(self.outer.winfo_height() - used - list_min, MIN_PANEL_HEIGHT)
        want = self.config_form.winfo_reqheight()
        height = min(want, room)
        if int(self.config_canvas.cget("height")) != height:
            self.config_canvas.configure(height=height)
        self.config_canvas.configure(scrollregion=(0, 0, 1, want))
        if height < want:
            self.config_scroll.pack(side="right", fill="y", before=self.config_canvas)
        else:
            self.config_scroll.pack_forget()
            self.config_canvas.yview_moveto(0)

    def _wheel_scrolls_panel(self, inside: bool) -> None:
        """While the pointer is over the panel, the mouse wheel scrolls it."""
        canvas = self.config_canvas
        if not inside:
            for sequence in ("<MouseWheel>", "<Button-4>", "<Button-5>"):
                self.root.unbind_all(sequence)
            return
        self.root.bind_all("<MouseWheel>", lambda e: canvas.yview_scroll(-1 if e.delta > 0 else 1, "units"))
        self.root.bind_all("<Button-4>", lambda e: canvas.yview_scroll(-1, "units"))
        self.root.bind_all("<Button-5>", lambda e: canvas.yview_scroll(1, "units"))

    def show_more_menu(self) -> None:
        """Pops the "MAIS" menu up at the mouse pointer."""
        x, y = self.root.winfo_pointerxy()
        try:
            self.more_menu.tk_popup(x, y)
        finally:
            with contextlib.suppress(tk.TclError):
                self.more_menu.grab_release()

    def reset_nsu(self) -> None:
        """After confirmation, sets the stored NSU back to 0."""
        if not messagebox.askyesno(
            "Reiniciar NSU",
            "Deseja reiniciar o NSU para zero? Isso não aumenta o período histórico liberado pela SEFAZ.",
        ):
            return
        cfg = load_config()
        if not isinstance(cfg, dict):
            cfg = {}
        if self.nsu_cnpj and digits(_txt(cfg.get("cnpj", ""))) not in ("", self.nsu_cnpj):
            others = _nsu_map(cfg.get(NSU_OUTROS_CNPJ))  # the panel shows another company than the file's
            others[self.nsu_cnpj] = "0"
            cfg[NSU_OUTROS_CNPJ] = others
        else:
            cfg["ult_nsu"] = "0"
        try:
            save_config(cfg)
        except Exception as exc:  # noqa: BLE001
            messagebox.showerror("Erro", f"Não foi possível gravar a configuração:\n{_error_text(exc)}")
            return
        self.ult_nsu.set("0")

    def open_xml_dir(self, *args) -> None:
        """Opens the xml folder in the file browser."""
        with contextlib.suppress(Exception):
            open_with_system(XML_DIR)

    def open_pdf_dir(self, *args) -> None:
        """Opens the DANFE folder in the file browser."""
        with contextlib.suppress(Exception):
            open_with_system(PDF_DIR)

    def choose_cert(self) -> None:
        """Lets the user pick the A1 certificate file."""
        path = filedialog.askopenfilename(filetypes=[("Certificado A1", "*.pfx *.p12"), ("Todos", "*.*")])
        if path:
            self.cert.set(path)

    # -- company identity and certificate ----------------------------------------------------------

    def open_certificate(self, cert_path: str, password: str) -> CertificadoA1:
        """Opens the A1 file with the password (FiscalError with a message for the user)."""
        return ler_certificado_a1(cert_path, password)

    def _cnpj_changed(self, *args) -> None:
        """A new company in the panel continues from its own stored NSU (0 for one never queried)."""
        new = digits(self.cnpj.get())
        if len(new) != 14 or new == self.nsu_cnpj:
            return
        if self.nsu_cnpj:
            self.nsu_outras[self.nsu_cnpj] = self.ult_nsu.get()
        self.ult_nsu.set(self.nsu_outras.pop(new, "0"))
        self.nsu_cnpj = new

    def _config_for(self, cnpj: str, cert: str, uf: str, ult_nsu: str) -> dict:
        """config.json for a company: its five members, the automatic acknowledgment, the other companies' NSUs."""
        cfg = {"cnpj": cnpj, "cert": cert, "ult_nsu": ult_nsu, "uf": uf, "autostart": True}
        if self.ciencia_auto.get():  # written only while the box is on
            cfg["ciencia_automatica"] = True
        others = dict(self.nsu_outras)
        if self.nsu_cnpj and self.nsu_cnpj != cnpj:
            others[self.nsu_cnpj] = self.ult_nsu.get()
        others.pop(cnpj, None)
        if others:
            cfg[NSU_OUTROS_CNPJ] = others
        esperas = CONSUMO.exportar()
        if esperas:
            cfg[ESPERA_SEFAZ] = esperas
        return cfg

    def _schedule_cert_info(self, *args) -> None:
        """Reads the certificate again shortly after the path or the password stops changing."""
        if self._cert_info_job is not None:
            with contextlib.suppress(tk.TclError):
                self.root.after_cancel(self._cert_info_job)
        self._cert_info_job = self.root.after(400, self.update_cert_info)

    def update_cert_info(self) -> None:
        """Shows the certificate's holder and end of validity in the configuration panel."""
        self._cert_info_job = None
        path, password = self.cert.get().strip(), self.password.get()
        self.cert_fim = None
        if not path or not password or not os.path.isfile(path):
            self.cert_info.set("")
            return
        try:
            a1 = self.open_certificate(path, password)
        except FiscalError as exc:
            self.cert_info.set(str(exc))
            return
        self._show_cert(a1)

    def _show_cert(self, a1: CertificadoA1) -> None:
        cnpj = f" • CNPJ {a1.cnpj}" if a1.cnpj else ""
        state = "VENCIDO em" if vencido(a1, self.now().astimezone()) else "válido até"
        self.cert_info.set(f"Certificado: {a1.titular}{cnpj} • {state} {data_br(a1.fim)}")
        self.cert_fim = a1.fim
        self.warn_cert_expiry()

    def warn_cert_expiry(self) -> None:
        """From 30 days before the certificate's end, warns once a day in the status line and the tray."""
        if self.cert_fim is None:
            return
        now = self.now().astimezone()
        if self.cert_warned_on == now.date():
            return
        left = (self.cert_fim - now).total_seconds() / 86400
        if left > AVISO_VALIDADE_DIAS:
            return
        self.cert_warned_on = now.date()
        when = data_br(self.cert_fim)
        if left <= 0:
            message = f"O certificado A1 da empresa venceu em {when}. Renove o certificado e selecione o novo arquivo."
        else:
            days = math.ceil(left)
            message = (f"O certificado A1 da empresa vence em {when} ({days} dia{'s' if days > 1 else ''}). "
                       "Renove-o antes para o monitoramento não parar.")
        self.status.set(message)
        if self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.notify(message, "CORVIDEL")

    # -- the monitoring cycle -------------------------------------------------------------------

    def now(self) -> datetime.datetime:
        """The local wall-clock time."""
        return datetime.datetime.now()

    def _post(self, func, *args) -> None:
        """Schedules a call on the event loop (from any thread)."""
        try:
            self.root.after(0, func, *args)
        except (RuntimeError, tk.TclError):
            pass  # the window is gone: the process is ending

    def _spawn(self, target, *args) -> None:
        """Runs a function on a new daemon thread."""
        threading.Thread(target=target, args=args, daemon=True).start()

    def validate(self) -> tuple[str, str, str]:
        """Checks the configuration; returns CNPJ digits, certificate path and UF."""
        cnpj = digits(self.cnpj.get())
        if len(cnpj) != 14:
            raise ValueError("Informe um CNPJ com 14 dígitos.")
        cert = self.cert.get().strip()
        if not cert or not os.path.isfile(cert):
            raise ValueError("Selecione o certificado A1 (.pfx ou .p12).")
        if not self.password.get():
            raise ValueError("Informe a senha do certificado.")
        return cnpj, cert, self.uf.get()

    def toggle_monitoring(self) -> None:
        """Starts automatic monitoring, or stops it while it runs."""
        if self.monitoring:
            self.stop_monitoring()
            return
        try:
            cnpj, cert, uf = self.validate()
        except ValueError as exc:
            self.motivo_parado = str(exc)
            messagebox.showerror("Dados inválidos", str(exc))
            return
        try:  # a wrong password or another company's certificate never reaches the credential store
            a1 = self.open_certificate(cert, self.password.get())
            conferir_cnpj(a1, cnpj)
        except FiscalError as exc:
            self.motivo_parado = str(exc)
            messagebox.showerror("Dados inválidos", str(exc))
            return
        self._show_cert(a1)
        try:
            if self.save_password.get():
                _cred_set(cnpj, self.password.get())
        except Exception as exc:  # noqa: BLE001
            self.motivo_parado = f"Não foi possível salvar a senha no cofre de senhas do sistema: {exc}"
            messagebox.showerror("Erro", f"Não foi possível salvar a senha no cofre de senhas do sistema:\n{exc}")
            return
        try:
            save_config(self._config_for(cnpj, cert, uf, self.ult_nsu.get()))
        except Exception as exc:  # noqa: BLE001
            self.motivo_parado = f"Não foi possível gravar a configuração: {exc}"
            messagebox.showerror("Erro", f"Não foi possível gravar a configuração:\n{exc}")
            return
        self.monitoring = True
        self.motivo_parado = ""
        self.btn.configure(text="PARAR MONITORAMENTO")
        self.auto_status.set("Monitoramento automático: ativo")
        self.next_query_at = self.now()
        wait = CONSUMO.espera(cnpj)
        if wait is not None:  # the first query waits for the service's hour to end
            self.next_query_at = wait[0]
            self.status.set(CONSUMO.aviso(cnpj))
        self.schedule_tick()

    def stop_monitoring(self) -> None:
        """Stops automatic monitoring; a running query goes on."""
        self.monitoring = False
        self.btn.configure(text="SALVAR E INICIAR")
        self.auto_status.set("Monitoramento automático: parado")
        self.next_query_at = None
        if self.timer_job is not None:
            with contextlib.suppress(tk.TclError):
                self.root.after_cancel(self.timer_job)
            self.timer_job = None

    def schedule_tick(self) -> None:
        """Runs the countdown and arms the next one-second tick while monitoring."""
        if not self.monitoring:
            return
        self.warn_cert_expiry()
        self.update_countdown()
        if self.monitoring:
            self.timer_job = self.root.after(TICK_MS, self.schedule_tick)

    def update_countdown(self) -> None:
        """Shows the time left, or starts the automatic query once it is due."""
        if not self.monitoring or self.next_query_at is None:
            return
        remaining = int((self.next_query_at - self.now()).total_seconds())
        if remaining <= 0:
            if not self.query_running:
                self.start_query(manual=False)
            return
        minutes, seconds = divmod(remaining, 60)
        self.auto_status.set(f"Monitoramento automático: próxima verificação em {minutes:02d}:{seconds:02d}")

    def start_query(self, manual: bool = False) -> None:
        """Starts a distribution query on the query worker."""
        if self.query_running:
            if manual:
                messagebox.showinfo("Consulta em andamento", "Aguarde a consulta atual terminar.")
            return
        try:
            cnpj, cert, uf = self.validate()
        except ValueError as exc:
            if self.monitoring:
                self.stop_monitoring()
            messagebox.showerror("Dados inválidos", str(exc))
            return
        wait = CONSUMO.espera(cnpj)
        if wait is not None:  # the service would answer 656 and block the company for another hour
            aviso = CONSUMO.aviso(cnpj)
            self.status.set(aviso)
            if self.monitoring and (self.next_query_at is None or self.next_query_at < wait[0]):
                self.next_query_at = wait[0]
            if manual:
                messagebox.showinfo("Aguarde para consultar", aviso)
            return
        self.query_running = True
        self.status.set("Consultando a SEFAZ...")
        if self.monitoring:
            self.auto_status.set("Monitoramento automático: consultando agora...")
        self._spawn(self.worker, cnpj, cert, uf, self.password.get(), self.ult_nsu.get(), manual)

    def worker(self, cnpj: str, cert: str, uf: str, password: str, ult_nsu: str, manual: bool) -> None:
        """Query worker: runs `consultar` and posts `finish` or `fail`."""
        try:
            if uf not in UF_CODES:
                raise ValueError(f"UF não reconhecida: {uf}")
            eventos: list[dict] = []
            records, new_ult, max_nsu, cstat = consultar(
                cnpj,
                cert,
                password,
                ult_nsu,
                UF_CODES[uf],
                progress=lambda t: self._post(self.status.set, t),
                eventos=eventos,
            )
        except Exception as exc:  # noqa: BLE001
            message, code = _error_text(exc), getattr(exc, "cstat", "")
            parcial = getattr(exc, "parcial", None)
            if isinstance(parcial, Parcial):  # what arrived before the failure is kept all the same
                falha = FalhaConsulta(message, code, parcial.nsu_da_sefaz)
                self._post(self.finish, parcial.registros, parcial.ult_nsu, parcial.max_nsu, cnpj, cert, uf, "",
                           manual, eventos, falha)
            else:
                self._post(self.fail, message, manual, code, cnpj)
            return
        self._post(self.finish, records, new_ult, max_nsu, cnpj, cert, uf, cstat, manual, eventos)

    def _wait_text(self, seconds: int) -> str:
        """The wait as the status texts name it."""
        return "1 hora" if seconds == SAFE_WAIT_SECONDS else "10 minutos"

    def finish(self, records, new_ult, max_nsu, cnpj, cert, uf, cstat, manual, eventos=(), falha=None) -> None:
        """Merges a query's notes and events into the list and the history and stores the NSU.

        With `falha` (a `FalhaConsulta`) the query failed after some pages arrived: what they brought is
        kept the same way, and then the failure is reported.
        """
        write_error = None
        avisos: list[str] = []
        new_records: list[dict] = []
        if falha is None and cstat == "137":
            CONSUMO.aguardar(cnpj, "137")  # stored with the NSU below
        elif falha is not None and falha.cstat == "656":
            CONSUMO.aguardar(cnpj, "656")
        try:
            self._complete_fill()
            listed = {digits(self._row_values(iid)[-1]) for iid in self._order}
            added = 0
            for record in records:
                key = digits(record.get("chave"))
                if key in listed:
                    continue
                iid = self._insert_row(0, key, key, record)
                self._order.insert(0, iid)
                self.row_files[iid] = _txt(record.get("arquivo"))
                self.persist_row(record)
                listed.add(key)
                added += 1
                new_records.append(record)
            for record in records:
                self.persist_row(record)
            changed, avisos = self.registrar_eventos(eventos, [r.get("chave") for r in records])
            self.marcar_ciencia_auto(new_records)
            try:
                save_historico(self.historico)
                save_eventos(self.eventos)
            except Exception as exc:  # noqa: BLE001
                write_error = exc
            filters = (self.filter_date.get(), self.filter_supplier.get(), self.filter_nf.get(), self.filter_chave.get())
            if (
                changed
                or self.sort_column is not None
                or any(self.nota_cancelada(digits(r.get("chave"))) for r in records)
                or any(f.strip() for f in filters)
            ):
                self.apply_filters()
            else:
                self.update_dashboard_stats()
            if write_error is None:
                # the NSU moves on only once the notes it covers are on disk
                if cnpj == self.nsu_cnpj:
                    self.ult_nsu.set(new_ult)
                else:  # the panel moved on to another company while this one's query ran
                    self.nsu_outras[cnpj] = new_ult
                try:
                    save_config(self._config_for(cnpj, cert, uf, new_ult))
                except Exception as exc:  # noqa: BLE001
                    write_error = exc
        finally:
            self.query_running = False
        self.avisar_canceladas(avisos)
        if write_error is None:
            self.start_ciencia_auto(cnpj, cert)
        if added and self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.notify(f"{added} nova(s) NF-e encontrada(s). Abra o Monitor para conferir.", "CORVIDEL")
        if falha is not None:
            kept = ""
            if write_error is None and falha.nsu_da_sefaz:
                kept = (f" A SEFAZ indicou o NSU {falha.nsu_da_sefaz} para continuar: ele foi guardado e a próxima "
                        "consulta seguirá dele.")
            elif write_error is None:
                kept = f" O que já tinha chegado foi guardado: {added} NF-e nova(s) com número, NSU {new_ult}."
            self._falha_consulta(falha.mensagem + kept, falha.mensagem, manual, falha.cstat, cnpj)
        else:
            self.falhas_notificadas.clear()
            self.status.set(f"Concluído: {added} NF-e nova(s) com número. NSU {new_ult}/{max_nsu}")
            wait = SAFE_WAIT_SECONDS if cstat == "137" else AUTO_INTERVAL_SECONDS
            if self.monitoring:
                self.next_query_at = self.now() + datetime.timedelta(seconds=wait)
                self.auto_status.set(f"Monitoramento automático: próxima verificação em {self._wait_text(wait)}")
        if write_error is not None:
            self.status.set("Falha ao gravar os dados da consulta")
            messagebox.showerror("Erro", f"Não foi possível gravar os dados da consulta:\n{_error_text(write_error)}")
        if manual and falha is None:
            messagebox.showinfo(
                "Consulta concluída", f"Foram adicionadas {added} NF-e nova(s) com número.\nÚltimo NSU: {new_ult}"
            )

    def fail(self, message: str, manual: bool, cstat: str = "", cnpj: str = "") -> None:
        """Handles a failed query: waits longer after a block (cStat 656), tells the user when asked."""
        self.query_running = False
        if cstat == "656" and cnpj:
            CONSUMO.aguardar(cnpj, "656")
            self._guardar_esperas()
        self._falha_consulta(message, message, manual, cstat, cnpj)

    def _guardar_esperas(self) -> None:
        """Writes the service's waits into config.json, the rest of the file as it stands."""
        with contextlib.suppress(Exception):
            cfg = load_config()
            if isinstance(cfg, dict):
                cfg.pop(ESPERA_SEFAZ, None)
                esperas = CONSUMO.exportar()
                if esperas:
                    cfg[ESPERA_SEFAZ] = esperas
                save_config(cfg)

    def _falha_consulta(self, message: str, kind: str, manual: bool, cstat: str, cnpj: str) -> None:
        """Reports a failed query: the status line with its time, the next attempt, and a box when one was asked
        for, else a tray notification once per distinct failure (`kind`) until a query succeeds."""
        now = self.now()
        wait = CONSUMO.espera(cnpj) if cstat == "656" and cnpj else None
        if wait is not None:
            message += f" Próxima consulta permitida {a_partir_de(wait[0], now)}."
        self.status.set(f"Falha na consulta de {now:%d/%m/%Y} às {now:%H:%M}: {message}")
        if self.monitoring:
            seconds = SAFE_WAIT_SECONDS if cstat == "656" else AUTO_INTERVAL_SECONDS
            self.next_query_at = max(now + datetime.timedelta(seconds=seconds), wait[0] if wait else now)
            self.auto_status.set(f"Falha: nova tentativa automática em {self._wait_text(seconds)}")
        if manual or not self.monitoring:
            messagebox.showerror("Erro", message)
        elif kind not in self.falhas_notificadas and self.tray_icon is not None:
            self.falhas_notificadas.add(kind)
            notice = f"Falha na consulta automática às {now:%H:%M}: {message}"
            with contextlib.suppress(Exception):
                self.tray_icon.notify(notice if len(notice) <= 250 else notice[:249] + "…", "CORVIDEL")

    def autostart_problem(self) -> str:
        """Why a background start may not begin monitoring by itself; "" when it may (the autostart test)."""
        cfg = load_config()
        if not isinstance(cfg, dict) or cfg.get("autostart") is not True:
            return "o monitoramento ainda não foi iniciado neste computador."
        cnpj = digits(_txt(cfg.get("cnpj")))
        if len(cnpj) != 14:
            return "o CNPJ da empresa não está configurado."
        cert = cfg.get("cert")
        if not isinstance(cert, str) or not os.path.isfile(cert):
            return f"o certificado A1 não foi encontrado ({_txt(cert)})."
        try:
            saved = _cred_get(cnpj)
        except Exception:  # noqa: BLE001
            return "o cofre de senhas do sistema não pôde ser lido."
        return "" if saved else "a senha do certificado não está salva neste computador."

    def can_autostart(self) -> bool:
        """Whether a background start may begin monitoring by itself."""
        return not self.autostart_problem()

    def auto_begin(self) -> None:
        """Starts monitoring as the start button would, unless it is on already."""
        if not self.monitoring:
            self.toggle_monitoring()

    # -- tray icon and background operation -----------------------------------------------------

    def start_tray(self) -> None:
        """Puts the icon in the tray; a system without a usable tray leaves `tray_icon` unset."""
        try:
            pystray = _load_pystray()
            menu = pystray.Menu(
                pystray.MenuItem("Abrir CORVIDEL", self.show_window, default=True),
                pystray.Menu.SEPARATOR,
                pystray.MenuItem("Abrir DANFEs", self.open_pdf_dir),
                pystray.MenuItem("Abrir XMLs", self.open_xml_dir),
                pystray.Menu.SEPARATOR,
                pystray.MenuItem("Encerrar monitor", self.quit_app),
            )
            icon = pystray.Icon("Corvidel", _tray_image(), TRAY_TOOLTIP, menu)
        except Exception:  # noqa: BLE001
            icon = None
        self.tray_icon = icon
        if icon is not None:
            self._spawn(self._run_tray, icon)
        if self.background_mode:
            self.root.after(2500, self._start_notification)

    def _after_first_map(self, event) -> None:
        """Starts the tray once the window is first on the screen."""
        if event.widget is self.root:
            self.root.after(0, self._start_tray_once)

    def _start_tray_once(self) -> None:
        """Starts the tray, then what waited for it."""
        if not self._tray_started:
            self._tray_started = True
            self.start_tray()
            for action in self._after_tray:
                action()
            self._after_tray.clear()

    @staticmethod
    def _run_tray(icon) -> None:
        """The tray thread: runs the icon's loop."""
        with contextlib.suppress(Exception):
            icon.run()

    def _start_notification(self) -> None:
        """Announces a background start: monitoring on, or why it did not start."""
        if self.tray_icon is None:
            return
        if self.monitoring:
            text = "Monitoramento iniciado. O sistema ficará trabalhando em segundo plano."
        else:
            why = self.autostart_problem() or self.motivo_parado or "ele foi interrompido."
            text = (f"Monitoramento não iniciado: {why} Abra o CORVIDEL pelo ícone da bandeja e confira a "
                    "configuração.")
        with contextlib.suppress(Exception):
            self.tray_icon.notify(text if len(text) <= 250 else text[:249] + "…", "CORVIDEL")

    def hide_window(self) -> None:
        """Withdraws the window; monitoring and the tray go on."""
        self.root.withdraw()

    def show_window(self, *args) -> None:
        """Shows the window again and raises it (posted from the tray thread)."""
        self._post(self.root.deiconify)
        self._post(self.root.lift)

    def watch_show_requests(self) -> None:
        """Shows the window when another start asked for it; looks again every SHOW_POLL_MS."""
        if take_show_request():
            self.show_window()
            self._post(self.root.focus_force)
        self.root.after(SHOW_POLL_MS, self.watch_show_requests)

    def quit_app(self, *args) -> None:
        """Removes the tray icon and ends the application."""
        if self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.stop()
        self._post(self.root.destroy)


# ---- the entry ----
def _housekeeping() -> None:
    """The start's background thread: brings the key index up to date, then prunes the logs now and once a day."""
    refresh_index()
    while True:
        with contextlib.suppress(Exception):
            prune_logs()
        time.sleep(86400)


def prepare_data_dir() -> None:
    """Program load: creates the data folder and its folders, then copies data from older layouts."""
    for path in (DATA_DIR, XML_DIR, LOG_DIR, PDF_DIR):
        os.makedirs(path, exist_ok=True)
    migrate_legacy_data()


def main(argv: list[str] | None = None) -> None:
    """Starts the application: data folder, Tk root, window, event loop."""
    args = sys.argv[1:] if argv is None else argv
    background = "--background" in args
    os.makedirs(DATA_DIR, exist_ok=True)
    if claim_single_instance(background) is None:
        return  # another copy runs: it shows its window (unless this is the logon start)
    prepare_data_dir()
    remove_stale_temporaries()
    threading.Thread(target=_housekeeping, daemon=True).start()
    root = tk.Tk()
    if background:
        root.withdraw()  # nothing may flash on the screen at the start of Windows
    try:
        ttk.Style(root).theme_use("vista")
    except tk.TclError:
        pass
    app = App(root, background_mode=background)
    if background and app.can_autostart():
        root.withdraw()
    app.watch_show_requests()
    # the history and the window live as long as the process: the cycle collector need not walk them at
    # every collection (with tens of thousands of notes that walk was most of a keystroke's time)
    gc.freeze()
    root.mainloop()


if __name__ == "__main__":
    main()
