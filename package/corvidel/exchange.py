"""The one exchange with the fiscal services: session, deadline, size caps, no redirects, request
and response logs and the Portuguese messages of failures.

Uses settings, helpers, safexml, store (log files) and certificado."""

import contextlib
import threading
import time
import zlib

from lxml import etree

from . import certificado, settings
from .certificado import check_cnpj, msg_vencido, vencido
from .helpers import FiscalError, log_tecnico
from .safexml import SizeLimitError, first_element, inflate_limited, parse_xml, text
from .store import log_stamp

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
        import socket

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


def _a1_adapter(ctx):
    """A requests transport adapter presenting the A1 context, without retries, its connections watched."""
    from requests.adapters import HTTPAdapter

    class A1Adapter(HTTPAdapter):
        def init_poolmanager(self, *args, **kwargs):
            kwargs["ssl_context"] = ctx
            super().init_poolmanager(*args, **kwargs)
            self.poolmanager.pool_classes_by_scheme = _watched_pool_classes()

        def cert_verify(self, conn, url, verify, cert):
            # the context already trusts the system store, certifi and CA_BUNDLE: naming certifi's bundle here
            # again made every new connection load it into the shared context (a tenth of a second of processor
            # each time) for nothing
            super().cert_verify(conn, url, verify, cert)
            conn.ca_certs = conn.ca_cert_dir = None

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

    a1, ctx = certificado.a1_with_context(cert_path, password)  # opened once while the file stays as it was
    if cnpj:
        check_cnpj(a1, cnpj)
    session = requests.Session()
    session.mount("https://", _a1_adapter(ctx))
    session.verify = True
    session.a1 = a1
    return session


def soap_headers(ns_ws: str, action: str, agent: str) -> dict:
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
    import socket
    import ssl

    import requests

    found = _causes(exc)
    tech = " ".join(repr(e) for e in found)
    import urllib3

    timeouts = (requests.Timeout, urllib3.exceptions.TimeoutError, TimeoutError, socket.timeout)
    # urllib3 counts a failed connection as a kind of connect time-out: look at its reason instead
    if any(isinstance(e, timeouts) and not isinstance(e, urllib3.exceptions.NewConnectionError) for e in found):
        return (
            f"A SEFAZ ({host}) não respondeu dentro do prazo de {settings.HTTP_TIMEOUT} segundos. O serviço pode estar "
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


def soap_exchange(session, url: str, headers: dict, body: bytes, prefix: str, loja):
    """Logs the request into the store `loja` (the company it is made for), posts it, logs the response body;
    returns the parsed body.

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
    stamp = log_stamp()
    where = f"{prefix or 'dist_'}{stamp} POST {url}"
    loja.write_log(f"envio_{prefix}{stamp}.xml", body)
    headers = {**headers, "Accept-Encoding": "gzip, deflate"}
    response = None
    try:
        with _Deadline(settings.HTTP_TIMEOUT) as deadline:
            try:
                wait = deadline.remaining()
                response = session.post(
                    url, data=body, headers=headers, timeout=(wait, wait), stream=True, allow_redirects=False
                )
                data, over = _read_capped(response.raw, settings.MAX_RESPOSTA_BYTES)
            except transport_errors as exc:
                if response is not None:
                    response.close()
                if deadline.expired:
                    raise requests.Timeout(f"prazo de {settings.HTTP_TIMEOUT} s esgotado") from exc
                raise
    except transport_errors as exc:
        log_tecnico(where, " <- ".join(repr(e) for e in _causes(exc)))
        _fail(session, _transport_message(exc, host), exc)
    status = response.status_code
    if not over:
        try:
            data = _decode_content(data, response.headers.get("Content-Encoding", ""), settings.MAX_RESPOSTA_BYTES)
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
    loja.write_log(f"resposta_{prefix}{stamp}.xml", data)
    try:
        if over:
            raise FiscalError(
                f"A resposta da SEFAZ ({host}) passou do limite de {settings.MAX_RESPOSTA_BYTES // (1024 * 1024)} MB e foi "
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
