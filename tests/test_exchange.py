"""Every request is bounded: one deadline, a size cap, no redirects, bounded documents, checked NSUs."""
import base64
import http.server
import os
import threading
import time
import tracemalloc

import pytest
from conftest import principal

from corvidel import constants, distribuicao, eventos, exchange, helpers, settings
from sefaz_sim import (
    DocZipText,
    Encoded,
    Oversize,
    Page,
    Redirect,
    SefazSim,
    Status,
    Trickle,
    chave_nfe,
    doczip,
    gzip_bomb,
    res_nfe,
    soap_fault,
)

KEY = chave_nfe(numero=31)
MB = 1024 * 1024


@pytest.fixture
def sefaz(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        yield sim


def por_nsu(sim, ult="0"):
    return distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, ult, "50")


def por_chave(sim):
    return distribuicao.consultar_por_chave(principal(), sim.cnpj, sim.pfx, sim.password, KEY, "50")


def evento(sim):
    return eventos.enviar_ciencia_operacao(principal(), sim.cnpj, sim.pfx, sim.password, KEY)


CALLS = {"nsu": por_nsu, "chave": por_chave, "evento": evento}


def response_logs(data_dir):
    return [n for n in os.listdir(data_dir / "logs") if n.startswith("resposta_")]


@pytest.mark.parametrize("op", ["nsu", "chave", "evento"])
@pytest.mark.parametrize("trickle", [Trickle(interval=0.2), Trickle(interval=0, interval_headers=0.1)],
                         ids=["body", "headers"])
def test_a_trickling_server_fails_within_the_deadline(sefaz, data_dir, monkeypatch, op, trickle):
    monkeypatch.setattr(settings, "HTTP_TIMEOUT", 1.0)
    sefaz.set_key(KEY, res_nfe(KEY))
    sefaz.queue(op, trickle)
    start = time.monotonic()
    with pytest.raises(helpers.FiscalError, match=r"não respondeu dentro do prazo de 1\.0 segundos"):
        CALLS[op](sefaz)
    elapsed = time.monotonic() - start
    assert 0.9 <= elapsed < 2.0, elapsed  # a byte every 0.2 s never trips a per-read time-out
    assert response_logs(data_dir) == []
    assert "prazo de 1.0 s esgotado" in (data_dir / "logs" / "corvidel.log").read_text(encoding="utf-8")


def test_the_deadline_leaves_a_kept_alive_connection_usable(sefaz, monkeypatch):
    monkeypatch.setattr(settings, "HTTP_TIMEOUT", 1.0)
    sefaz.page_size = 1
    for n in range(1, 4):
        sefaz.add_doc(res_nfe(chave_nfe(numero=n)), "resNFe_v1.01.xsd")
    time.sleep(1.2)  # no timer of an earlier exchange may fire into a later one
    regs, *_ = por_nsu(sefaz)
    assert len(regs) == 3 and len({r.conn for r in sefaz.requests}) == 1


def _peak(call):
    tracemalloc.start()
    try:
        with pytest.raises(helpers.FiscalError) as err:
            call()
        return tracemalloc.get_traced_memory()[1], err.value
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("item", [Oversize(64 * MB), Encoded(gzip_bomb(1024 * MB), "gzip")], ids=["plain", "gzip"])
def test_a_large_answer_is_refused_and_its_log_capped(sefaz, data_dir, monkeypatch, item):
    monkeypatch.setattr(settings, "MAX_RESPOSTA_BYTES", 2 * MB)
    sefaz.queue("nsu", item)
    peak, err = _peak(lambda: por_nsu(sefaz))
    assert "passou do limite de 2 MB e foi recusada" in str(err)
    assert peak < 8 * MB, peak
    (log,) = response_logs(data_dir)
    assert os.path.getsize(data_dir / "logs" / log) <= 2 * MB


def test_a_gzip_answer_is_read(sefaz):
    import gzip

    sefaz.add_doc(res_nfe(KEY), "resNFe_v1.01.xsd")
    normal = sefaz._answer_nsu(0)
    sefaz.queue("nsu", Encoded(gzip.compress(normal), "gzip"))
    regs, ult, _mx, cstat = por_nsu(sefaz)
    assert [r["chave"] for r in regs] == [KEY] and cstat == "138"


BOMB = DocZipText(base64.b64encode(gzip_bomb(2048 * MB)).decode())  # 2 GB of zeros in about 2 MB
DEEP = doczip(b"<resNFe>" + b"<a>" * 50_000 + b"</a>" * 50_000 + b"</resNFe>")
WIDE = doczip(b"<resNFe>" + b"<a/>" * 150_000 + b"</resNFe>")


@pytest.mark.parametrize("content, why", [
    (BOMB, "ele passa de 2 MB depois de descompactado"),
    (DocZipText(DEEP), "ele não é um XML válido ou passa dos limites de leitura"),
    (DocZipText(WIDE), "ele tem mais de 100000 elementos XML"),
], ids=["bomb", "deep", "wide"])
def test_absurd_documents_count_as_damaged(sefaz, data_dir, content, why):
    sefaz.queue("nsu", Page(docs=[("7", "resNFe_v1.01.xsd", content)], ult_nsu="7", max_nsu="7"))
    start = time.monotonic()
    avisos = []
    tracemalloc.start()
    try:
        regs, ult, *_ = distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, "0", "50", avisos=avisos)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert time.monotonic() - start < 5
    assert peak < 24 * MB, peak  # today's 9 MB answer took 14 GB
    assert (regs, ult) == ([], "7") and os.listdir(data_dir / "xml") == []  # the page is passed, not stuck
    assert os.listdir(data_dir / "xml_danificados") == ["000000000000007_resNFe_v1.01.xsd.xml"]  # kept as received
    assert avisos and "documento danificado (NSU 000000000000007)" in avisos[0]
    log = (data_dir / "logs" / settings.LOG_FILE_NAME).read_text(encoding="utf-8")
    assert f"A SEFAZ enviou um documento danificado (NSU 000000000000007): {why}." in log


def test_a_real_sized_document_is_kept(sefaz, data_dir):
    """A 1.5 MB document (three times the largest NF-e the service authorises) passes every limit."""
    note = res_nfe(KEY).replace(b"</resNFe>", b"<!--" + b"x" * (1536 * 1024) + b"--></resNFe>")
    sefaz.queue("nsu", Page(docs=[("1", "resNFe_v1.01.xsd", note)], ult_nsu="1", max_nsu="1"))
    regs, *_ = por_nsu(sefaz)
    assert [r["chave"] for r in regs] == [KEY]


class _Target(http.server.BaseHTTPRequestHandler):
    hits: list = []

    def do_GET(self):
        self.hits.append(self.path)
        self.send_response(200)
        self.end_headers()

    do_POST = do_GET

    def log_message(self, *args):
        pass


@pytest.fixture
def target():
    _Target.hits = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Target)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("status", [301, 302, 307, 308])
@pytest.mark.parametrize("op", ["nsu", "evento"])
def test_redirects_are_refused_never_followed(sefaz, data_dir, target, status, op):
    location = f"http://127.0.0.1:{target.server_address[1]}/sem-tls"
    sefaz.queue(op, Redirect(location, status))
    with pytest.raises(helpers.FiscalError, match=f"redirecionamento \\(HTTP {status} para {location}\\)"):
        CALLS[op](sefaz)
    assert _Target.hits == []
    assert len(sefaz.requests) == 1


@pytest.mark.parametrize("value", ["-5", "1" * 20, "abc", "", "12.5", "٣", "0000000000000001"])
def test_checked_nsu_refuses(value):
    with pytest.raises(helpers.FiscalError, match="NSU inválido"):
        helpers.checked_nsu(value)


@pytest.mark.parametrize("value", ["0", "000000000000042", "999999999999999"])
def test_checked_nsu_keeps_the_text(value):
    assert helpers.checked_nsu(value) == value


@pytest.mark.parametrize("ult, mx", [("-5", None), ("1" * 20, None), ("abc", None), ("3", "-1"), ("3", "9x")])
def test_a_bad_nsu_from_the_service_fails_the_query(sefaz, ult, mx):
    sefaz.queue("nsu", Page(docs=[("3", "resNFe_v1.01.xsd", res_nfe(KEY))], ult_nsu=ult, max_nsu=mx or "3"))
    with pytest.raises(helpers.FiscalError) as err:
        por_nsu(sefaz, "0")
    bad = ult if mx is None else mx
    assert str(err.value).startswith(f'A SEFAZ enviou um NSU inválido ("{bad[:40]}')
    assert "o último NSU salvo foi mantido" in str(err.value)


@pytest.mark.parametrize("op", ["nsu", "chave", "evento"])
def test_a_soap_fault_gives_its_reason(sefaz, op):
    sefaz.queue(op, Status(500, soap_fault("Server was unable to process request. ---> Object reference not set.")))
    with pytest.raises(helpers.FiscalError) as err:
        CALLS[op](sefaz)
    assert str(err.value) == (
        "A SEFAZ (127.0.0.1) recusou a requisição (HTTP 500): "
        "Server was unable to process request. ---> Object reference not set.")


def test_an_undispatchable_request_shows_the_services_fault(sefaz, data_dir):
    headers = exchange.soap_headers(constants.NS_EVENTO_WS, "nfeRecepcaoEvento", "Sarquen/1.1")  # an action the WSDL lacks
    with exchange.make_session(sefaz.pfx, sefaz.password) as session, pytest.raises(helpers.FiscalError) as err:
        exchange.soap_exchange(session, sefaz.url_evento, headers, b"<x/>", "ciencia_", principal())
    assert str(err.value).startswith(
        "A SEFAZ (127.0.0.1) recusou a requisição (HTTP 500): Server did not recognize the value of HTTP Header "
        "SOAPAction: http://www.portalfiscal.inf.br/nfe/wsdl/NFeRecepcaoEvento4/nfeRecepcaoEvento.")
    assert not str(err.value).endswith(": ")
