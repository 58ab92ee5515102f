"""The A1 certificate (PKCS#12): opening it, its CNPJ and holder, validity, and the TLS context
built from it. Uses settings, helpers and formats."""

import datetime
import hashlib
import hmac
import os
import re
import secrets
import stat
import threading
from typing import NamedTuple

from . import settings
from .constants import MSG_A1
from .formats import date_br, format_cnpj_cpf
from .helpers import FiscalError, alnum, e_cnpj, log_tecnico

OID_CNPJ_ICP = "2.16.76.1.3.3"  # ICP-Brasil: the company's CNPJ in the subject alternative name
_CN_CNPJ = re.compile(r":([0-9A-Z]{12}[0-9]{2})\s*$")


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


def certificado_cnpj(cert) -> str:
    """The company CNPJ an ICP-Brasil certificate carries (otherName 2.16.76.1.3.3, else CN ":" and
    the 14 characters)."""
    from cryptography import x509
    from cryptography.x509.oid import NameOID

    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        for other in san.get_values_for_type(x509.OtherName):
            if other.type_id.dotted_string == OID_CNPJ_ICP:
                found = alnum(_der_text(other.value))
                if e_cnpj(found):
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


def _pfx_key_cert(data: bytes, password: str):
    """The private key and the certificate held in PKCS#12 bytes."""
    a1 = _open_pfx(data, password)
    return a1.key, a1.cert


def _open_pfx(data: bytes, password: str) -> CertificadoA1:
    """Opens PKCS#12 bytes with the password; failures get a message that says what to do."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives.serialization import pkcs12

    try:
        if "\0" in (password or ""):  # the reader aborts on it instead of failing: no A1 password holds one
            raise ValueError("senha com caractere nulo")
        key, cert, extra = pkcs12.load_key_and_certificates(data, (password or "").encode("utf-8"))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # noqa: BLE001 - every reader failure (its panics too) becomes one of two messages
        # only the kind is logged: a reader's error may quote the password it was given
        log_tecnico("abrir certificado A1", type(exc).__name__)
        if not _is_pkcs12(data):
            raise FiscalError(
                "O arquivo escolhido não é um certificado A1 (PKCS#12, .pfx ou .p12). "
                "Selecione o arquivo do certificado digital da empresa."
            ) from None
        raise FiscalError("Senha do certificado A1 incorreta. Confira a senha e tente novamente.") from None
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
    return CertificadoA1(key, cert, list(extra or ()), _titular(cert), certificado_cnpj(cert),
                         cert.not_valid_after_utc)


MAX_CERT_BYTES = 1024 * 1024  # a PKCS#12 with its chain is a few KB
CERT_READ_SECONDS = 20  # a network drive or a USB key that stopped answering


def _read_cert_bytes(cert_path: str) -> bytes:
    """The bytes of a regular file of at most `MAX_CERT_BYTES` (a device, a pipe or a larger file raises ValueError)."""
    fd = os.open(cert_path, os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_CERT_BYTES:
            raise ValueError("não é um arquivo comum de tamanho aceitável")
        chunks, total = [], 0
        while total <= MAX_CERT_BYTES and (chunk := os.read(fd, 65536)):
            chunks.append(chunk)
            total += len(chunk)
        if total > MAX_CERT_BYTES:
            raise ValueError("cresceu além do tamanho aceitável")
        return b"".join(chunks)
    finally:
        os.close(fd)


def _read_cert_file(cert_path: str) -> bytes:
    """Reads the A1 file: only a regular file, at most `MAX_CERT_BYTES`, within `CERT_READ_SECONDS`."""
    try:
        st = os.stat(cert_path)
    except FileNotFoundError as exc:
        raise FiscalError(f"O arquivo do certificado A1 não foi encontrado: {cert_path}") from exc
    except OSError as exc:
        raise FiscalError(f"Não foi possível ler o arquivo do certificado A1 ({cert_path}): {exc.strerror or exc}") from exc
    if stat.S_ISDIR(st.st_mode):
        raise FiscalError(f"O caminho do certificado A1 é uma pasta, não um arquivo: {cert_path}. Selecione o arquivo "
                          ".pfx ou .p12 do certificado.")
    if not stat.S_ISREG(st.st_mode):
        raise FiscalError(f"O caminho do certificado A1 não é um arquivo comum: {cert_path}. Selecione o arquivo .pfx "
                          "ou .p12 do certificado.")
    if st.st_size > MAX_CERT_BYTES:
        raise FiscalError(f"O arquivo {cert_path} é grande demais para ser um certificado A1 (mais de "
                          f"{MAX_CERT_BYTES // 1024} KB). Selecione o arquivo .pfx ou .p12 do certificado.")
    outcome: list = []

    def read() -> None:
        try:
            outcome.append(_read_cert_bytes(cert_path))
        except (OSError, ValueError) as exc:
            outcome.append(exc)

    reader = threading.Thread(target=read, name="leitura do certificado", daemon=True)
    reader.start()
    reader.join(CERT_READ_SECONDS)
    if not outcome:  # the thread is left behind: a file read that hangs cannot be interrupted
        raise FiscalError(f"O arquivo do certificado A1 não respondeu em {CERT_READ_SECONDS} segundos ({cert_path}). "
                          "Ele pode estar em uma unidade de rede ou em um pendrive que parou de responder.")
    if isinstance(outcome[0], ValueError):
        raise FiscalError(f"O caminho do certificado A1 não é um arquivo comum de certificado: {cert_path}. "
                          "Selecione o arquivo .pfx ou .p12 do certificado.")
    if isinstance(outcome[0], OSError):
        exc = outcome[0]
        raise FiscalError(f"Não foi possível ler o arquivo do certificado A1 ({cert_path}): {exc.strerror or exc}") from exc
    return outcome[0]


def open_certificado_a1(cert_path: str, password: str) -> CertificadoA1:
    """Reads and opens the A1 file; every failure is a FiscalError with a message for the user."""
    return _open_pfx(_read_cert_file(cert_path), password)


_opened: dict[tuple, list] = {}  # (file, its state, password digest, CA bundle) -> [CertificadoA1, TLS context or None]
_opened_lock = threading.Lock()
_PASSWORD_SALT = secrets.token_bytes(16)  # the cache's keys never hold the password itself
_OPENED_MAX = 8  # files kept open at once: a few companies' certificates


def _opened_entry(cert_path: str, password: str) -> list:
    """The cache entry of an A1 file as it is now on disk: opened once per file state and password.

    A monitor left running queries every few minutes; opening the PKCS#12 and building a TLS context each time
    costs time and native memory that the TLS library never gives back. A file replaced, touched or
    resized is opened again; an unreadable one raises as `open_certificado_a1` does and is not kept."""
    try:
        st = os.stat(cert_path)
    except OSError:
        st = None
    if st is None:
        return [open_certificado_a1(cert_path, password), None]  # the same message as any start would give
    digest = hmac.new(_PASSWORD_SALT, (password or "").encode("utf-8"), hashlib.sha256).digest()
    key = (os.path.abspath(cert_path), st.st_mtime_ns, st.st_size, digest, settings.CA_BUNDLE)
    with _opened_lock:
        entry = _opened.get(key)
    if entry is not None:
        return entry
    entry = [open_certificado_a1(cert_path, password), None]
    with _opened_lock:
        for old in [k for k in _opened if k[0] == key[0] or len(_opened) >= _OPENED_MAX]:
            del _opened[old]  # the file's earlier state, or the oldest when full
        return _opened.setdefault(key, entry)


def opened_a1(cert_path: str, password: str) -> CertificadoA1:
    """The A1 file opened, from the cache while the file stays as it was (`open_certificado_a1`'s failures)."""
    return _opened_entry(cert_path, password)[0]


def a1_with_context(cert_path: str, password: str):
    """(the opened A1, its client TLS context), both built once per file state, password and trust settings."""
    entry = _opened_entry(cert_path, password)
    with _opened_lock:
        if entry[1] is None:
            entry[1] = a1_ssl_context(entry[0])
        return entry[0], entry[1]


def vencido(a1: CertificadoA1, now: datetime.datetime | None = None) -> bool:
    """Whether the leaf certificate's validity has ended."""
    return a1.fim <= (now or datetime.datetime.now(datetime.UTC))


def msg_vencido(a1: CertificadoA1) -> str:
    """The message of an expired company certificate."""
    return (
        f"O certificado A1 da empresa venceu em {date_br(a1.fim)}. "
        "Renove o certificado e selecione o novo arquivo na configuração."
    )


def check_cnpj(a1: CertificadoA1, cnpj: str) -> None:
    """Refuses a certificate of another company: its CNPJ root (8 characters) differs from the configured one."""
    cnpj = alnum(cnpj)
    if a1.cnpj and cnpj and a1.cnpj[:8] != cnpj[:8]:
        raise FiscalError(
            f"O certificado A1 selecionado é do CNPJ {format_cnpj_cpf(a1.cnpj)}, mas o CNPJ configurado é "
            f"{format_cnpj_cpf(cnpj)}: as raízes (8 primeiros caracteres) não conferem. Selecione o certificado desta empresa ou corrija o CNPJ."
        )


def _load_pfx_key_cert(cert_path: str, password: str):
    """The private key and the certificate of the A1 (PKCS#12) file."""
    a1 = open_certificado_a1(cert_path, password)
    return a1.key, a1.cert


def a1_ssl_context(a1: CertificadoA1):
    """A client TLS context (ssl.SSLContext) presenting the A1 certificate; servers verified by system store, certifi and
    CA_BUNDLE."""
    import ssl
    import tempfile

    import certifi
    from cryptography.hazmat.primitives import serialization

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies the server's certificate and name
    ctx.load_default_certs()
    ctx.load_verify_locations(cafile=certifi.where())
    if settings.CA_BUNDLE:
        ctx.load_verify_locations(cafile=settings.CA_BUNDLE)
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
