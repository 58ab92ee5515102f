"""Distribution query by NSU against the local HTTPS stand-in (client certificate, schemas, faults)."""
import os
import re

import pytest
from conftest import principal
from lxml import etree

from corvidel import distribuicao, helpers, settings, xml_folder
from pki import write_pfx
from sefaz_sim import (
    SCHEMAS_DIR,
    BadDocZip,
    Cstat,
    Delay,
    Page,
    Raw,
    Reset,
    SefazSim,
    Status,
    cancelled_res_nfe,
    chave_nfe,
    denied_res_nfe,
    proc_evento,
    proc_nfe,
    res_evento,
    res_nfe,
)
from sefaz_sim import schema as sim_schema

SCHEMAS = SCHEMAS_DIR  # the official schemas (tests/schemas, or $CORVIDEL_SCHEMAS)
SOAP = "http://www.w3.org/2003/05/soap-envelope"
NFE = "http://www.portalfiscal.inf.br/nfe"
WS = NFE + "/wsdl/NFeDistribuicaoDFe"
STAMP = r"\d{8}_\d{6}_\d{6}"


@pytest.fixture
def sefaz(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        yield sim


def run(sim, ult_nsu="0", progress=None):
    return distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, ult_nsu, "50", progress)


def sent_nsus(sim):
    return [etree.fromstring(r.body).findtext(f".//{{{NFE}}}ultNSU") for r in sim.requests]


def logs(data_dir):
    """The request and response logs (the application log beside them aside)."""
    return sorted(n for n in os.listdir(data_dir / "logs") if not n.startswith(settings.LOG_FILE_NAME))


def test_build_soap_shape_and_schema():
    body = distribuicao.build_soap("12345678000195", "42", "35")
    assert body.startswith(b'<?xml version="1.0" encoding="utf-8"?><soap12:Envelope xmlns:soap12="' + SOAP.encode())
    assert b"> <" not in body and b">\n" not in body
    root = etree.fromstring(body)
    assert [etree.QName(e).localname for e in root] == ["Body"]  # no header
    op = root[0][0]
    assert (op.tag, op[0].tag) == (f"{{{WS}}}nfeDistDFeInteresse", f"{{{WS}}}nfeDadosMsg")
    assert op.prefix and op.prefix != "soap12"
    dist = op[0][0]
    assert dist.nsmap[None] == NFE and dist.get("versao") == "1.01"
    assert [(etree.QName(e).localname, e.text) for e in dist.iter() if e.text] == [
        ("tpAmb", "1"), ("cUFAutor", "35"), ("CNPJ", "12345678000195"), ("ultNSU", "000000000000042")]
    schema = sim_schema("dfe/distDFeInt_v1.01.xsd")
    schema.assertValid(etree.ElementTree(etree.fromstring(etree.tostring(dist))))
    assert b"<ultNSU>1234567890123456</ultNSU>" in distribuicao.build_soap("1", "1234567890123456", "50")


def test_paging_until_max_nsu_with_one_connection(sefaz, data_dir):
    sefaz.page_size = 50
    keys = [chave_nfe(numero=n) for n in range(1, 121)]
    for k in keys:
        sefaz.add_doc(res_nfe(k), "resNFe_v1.01.xsd")
    texts = []
    regs, ult, mx, cstat = run(sefaz, "", texts.append)
    assert texts == [f"Consultando lote {p} a partir do NSU {n:015d}..." for p, n in [(1, 0), (2, 50), (3, 100)]]
    assert sent_nsus(sefaz) == ["000000000000000", "000000000000050", "000000000000100"]
    assert (ult, mx, cstat) == ("000000000000120", "000000000000120", "138")
    assert [r["chave"] for r in regs] == keys
    assert regs[0]["arquivo"] == str(data_dir / "xml" / "000000000000001_resNFe_v1.01.xsd.xml")
    assert list(regs[0]) == ["nsu", "schema", "chave", "numero", "serie", "fornecedor", "cnpj", "emissao",
                             "valor", "protocolo", "situacao", "autorizada", "arquivo"]
    assert len({r.conn for r in sefaz.requests}) == 1  # one kept-alive connection for the whole query
    req = sefaz.requests[0]
    assert req.headers["Content-Type"] == f'application/soap+xml; charset=utf-8; action="{WS}/nfeDistDFeInteresse"'
    assert req.headers["User-Agent"] == "Sarquen/1.0"
    assert req.peer_cn.endswith(sefaz.cnpj)  # the A1 certificate was presented
    names = logs(data_dir)
    assert len(names) == 6 and all(re.fullmatch(rf"(envio|resposta)_{STAMP}\.xml", n) for n in names)
    for r, name in zip(sefaz.requests, [n for n in names if n.startswith("envio_")], strict=True):
        assert (data_dir / "logs" / name).read_bytes() == r.body  # the request as sent
        assert (data_dir / "logs" / name.replace("envio_", "resposta_")).exists()  # same stamp


@pytest.mark.parametrize("stored, sent", [("", "000000000000000"), ("000000000000007", "000000000000007"),
                                          ("7", "000000000000007")])
def test_first_answer_137(sefaz, stored, sent):
    texts = []
    regs, ult, _mx, cstat = run(sefaz, stored, texts.append)
    assert sent_nsus(sefaz) == [sent]
    assert texts == [f"Consultando lote 1 a partir do NSU {sent}..."]
    assert (regs, cstat) == ([], "137")
    assert ult == max(sent, "000000000000000")


def test_137_without_ultnsu_keeps_start_nsu(sefaz):
    body = (f'<s:Envelope xmlns:s="{SOAP}"><s:Body><retDistDFeInt xmlns="{NFE}"><cStat>137</cStat>'
            f"<xMotivo>Nenhum documento localizado</xMotivo></retDistDFeInt></s:Body></s:Envelope>").encode()
    sefaz.queue("nsu", Raw(body))
    assert run(sefaz, "000000000000042") == ([], "42", "42", "137")


def test_page_that_does_not_advance_ends_the_query(sefaz):
    sefaz.add_doc(res_nfe(chave_nfe(numero=5)), "resNFe_v1.01.xsd", nsu=5)
    sefaz.queue("nsu", Page(cstat="138", docs=[], ult_nsu="5", max_nsu="90"))
    regs, ult, mx, cstat = run(sefaz, "5")
    assert sent_nsus(sefaz) == ["000000000000005"]
    assert (regs, ult, mx, cstat) == ([], "5", "90", "138")


def test_mixed_documents_first_record_per_key_authorised_or_arrived_denied_or_cancelled(sefaz, data_dir):
    a, b, c, d = (chave_nfe(numero=n) for n in (10, 20, 30, 40))
    docs = [
        ("000000000000001", "resNFe_v1.01.xsd", res_nfe(a)),
        ("000000000000002", "procNFe_v4.00.xsd", proc_nfe(a)),  # full document of a: file, no second record
        ("000000000000003", "resNFe_v1.01.xsd", cancelled_res_nfe(b)),
        ("000000000000004", "resNFe_v1.01.xsd", denied_res_nfe(c)),
        ("000000000000005", "resEvento_v1.01.xsd", res_evento(a)),
        ("000000000000006", "procEventoNFe_v1.00.xsd", proc_evento(a)),
        ("000000000000007", "procNFe_v4.00.xsd", proc_nfe(d)),
        ("000000000000008", "resNFe_v1.01.xsd", res_nfe("123")),  # key not 44 digits
    ]
    sefaz.queue("nsu", Page(docs=docs, ult_nsu="000000000000008", max_nsu="000000000000008"))
    regs, ult, mx, cstat = run(sefaz)
    # a summary that arrives already cancelled or denied is kept with its situation; events and bad keys are not
    assert [(r["chave"], r["schema"], r["nsu"], r["situacao"]) for r in regs] == [
        (a, "resNFe_v1.01.xsd", "000000000000001", "Autorizada"),
        (b, "resNFe_v1.01.xsd", "000000000000003", "Cancelada"),
        (c, "resNFe_v1.01.xsd", "000000000000004", "Denegada"),
        (d, "procNFe_v4.00.xsd", "000000000000007", "Autorizada")]
    written = sorted(os.listdir(data_dir / "xml"))
    assert written == sorted(f"{n}_{s}.xml" for n, s, _ in docs)
    assert (data_dir / "xml" / "000000000000002_procNFe_v4.00.xsd.xml").read_bytes() == proc_nfe(a)
    assert (ult, mx, cstat) == ("000000000000008", "000000000000008", "138")


def test_hostile_schema_attribute_makes_a_safe_file_name(sefaz, data_dir):
    k = chave_nfe(numero=3)
    sefaz.queue("nsu", Page(docs=[("000000000000001", "../res:NFe/v1 é.xsd", res_nfe(k))], ult_nsu="1", max_nsu="1"))
    regs, *_ = run(sefaz)
    name = "000000000000001_.._res_NFe_v1__.xsd.xml"  # one "_" per character; no separator survives
    assert os.listdir(data_dir / "xml") == [name]
    assert (regs[0]["nsu"], regs[0]["schema"]) == ("000000000000001", "../res:NFe/v1 é.xsd")
    assert regs[0]["arquivo"] == str(data_dir / "xml" / name)
    assert xml_folder.doc_file_name("", "") == "_.xml"
    assert xml_folder.doc_file_name("nul.1", "x") == "_nul.1_x.xml"  # a Windows device name would swallow the data
    assert xml_folder.doc_file_name("CON", "x") == "CON_x.xml"


BAD_NSUS = ["1" * 300, "5/6", "5:6", "..\\..\\0001", "²", "１２", "", "1234567890123456"]


def test_documents_whose_nsu_is_not_an_nsu_are_skipped_and_logged(sefaz, data_dir):
    keys = [chave_nfe(numero=n) for n in range(1, len(BAD_NSUS) + 3)]
    docs = [("000000000000001", "resNFe_v1.01.xsd", res_nfe(keys[0]))]
    docs += [(nsu, "resNFe_v1.01.xsd", res_nfe(k)) for nsu, k in zip(BAD_NSUS, keys[1:])]
    docs.append(("000000000000009", "resNFe_v1.01.xsd", res_nfe(keys[-1])))
    sefaz.queue("nsu", Page(docs=docs, ult_nsu="9", max_nsu="9"))
    regs, ult, *_ = run(sefaz)
    assert [r["chave"] for r in regs] == [keys[0], keys[-1]] and ult == "9"  # the page is not stuck
    assert sorted(os.listdir(data_dir / "xml")) == ["000000000000001_resNFe_v1.01.xsd.xml",
                                                    "000000000000009_resNFe_v1.01.xsd.xml"]
    log = (data_dir / "logs" / settings.LOG_FILE_NAME).read_text(encoding="utf-8")
    assert log.count("docZip ignorado") == len(BAD_NSUS)


def test_block_656_on_third_page_keeps_files(sefaz, data_dir):
    sefaz.page_size = 2
    for n in range(1, 7):
        sefaz.add_doc(res_nfe(chave_nfe(numero=n)), "resNFe_v1.01.xsd")
    pages = []

    def progress(t):  # pages one and two answer normally, the third is blocked
        pages.append(t)
        if len(pages) == 3:
            sefaz.queue("nsu", Cstat("656", "Rejeição: Consumo Indevido"))

    with pytest.raises(helpers.FiscalError) as err:
        run(sefaz, "0", progress)
    assert str(err.value) == ("A SEFAZ bloqueou temporariamente por consumo indevido. "
                              "Aguarde e tente novamente mais tarde.")
    assert len(os.listdir(data_dir / "xml")) == 4
    assert len(logs(data_dir)) == 6


@pytest.mark.parametrize("item, check", [
    (Cstat("589", "Rejeição: NSU informado superior ao maior NSU"),
     lambda e: str(e) == "SEFAZ retornou 589: Rejeição: NSU informado superior ao maior NSU"),
    (Status(500, b"<erro>falha interna</erro>"), lambda e: "erro HTTP 500 (Internal Server Error)" in str(e)),
    (Status(403, b"proibido"), lambda e: "erro HTTP 403 (Forbidden) e uma página" in str(e)),
    (Raw(b"<html>manutencao"), lambda e: "não é um XML válido" in str(e)),
    (Raw(b"nada de xml"), lambda e: "não é um XML válido" in str(e)),
])
def test_failures_end_the_query_with_the_response_logged(sefaz, data_dir, item, check):
    sefaz.add_doc(res_nfe(chave_nfe(numero=1)), "resNFe_v1.01.xsd")
    sefaz.queue("nsu", item)
    with pytest.raises(helpers.FiscalError) as err:
        run(sefaz)
    assert check(err.value), repr(err.value)
    env, resp = logs(data_dir)
    assert env.startswith("envio_") and resp == env.replace("envio_", "resposta_")
    if isinstance(item, (Status, Raw)):
        assert (data_dir / "logs" / resp).read_bytes() == item.body


@pytest.mark.parametrize("damage, why", [("base64", "não pôde ser descompactado"),
                                         ("gzip", "não pôde ser descompactado"),
                                         ("xml", "não é um XML válido")])
def test_a_damaged_document_is_kept_aside_and_the_rest_of_its_page_stored(sefaz, data_dir, damage, why):
    keys = [chave_nfe(numero=n) for n in range(1, 5)]
    for key in keys:
        sefaz.add_doc(res_nfe(key), "resNFe_v1.01.xsd")
    sefaz.queue("nsu", BadDocZip(damage))  # the page's first document arrives damaged
    avisos = []
    regs, ult, *_ = distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, "0", "50", avisos=avisos)
    assert [r["chave"] for r in regs] == keys[1:] and ult == "000000000000004"  # the NSU moves past the page
    [kept] = os.listdir(data_dir / "xml_danificados")
    assert kept.startswith("000000000000001_") and b"<docZip" in (data_dir / "xml_danificados" / kept).read_bytes()
    assert len(avisos) == 1 and "NSU 000000000000001" in avisos[0]
    assert why in (data_dir / "logs" / settings.LOG_FILE_NAME).read_text(encoding="utf-8")


def test_a_removed_xml_folder_is_made_again(sefaz, data_dir):
    import shutil

    sefaz.add_doc(res_nfe(chave_nfe(numero=1)), "resNFe_v1.01.xsd")
    shutil.rmtree(data_dir / "xml")  # a cleaning tool
    regs, *_ = run(sefaz)
    assert len(regs) == 1 and os.listdir(data_dir / "xml") == ["000000000000001_resNFe_v1.01.xsd.xml"]


@pytest.mark.parametrize("item", [Delay(1.5), Reset()])
def test_timeouts_and_resets_leave_only_the_request_log(sefaz, data_dir, monkeypatch, item):
    monkeypatch.setattr(settings, "HTTP_TIMEOUT", 0.3)
    sefaz.queue("nsu", item)
    with pytest.raises(helpers.FiscalError, match="não respondeu dentro do prazo|foi interrompida"):
        run(sefaz)
    assert [n.split("_")[0] for n in logs(data_dir)] == ["envio"]
    assert len(sefaz.requests) == 1  # no automatic retry


def test_unwritable_xml_folder_fails_the_query_and_unwritable_logs_do_not(sefaz, data_dir, monkeypatch):
    blocker = data_dir / "bloqueio"
    blocker.write_text("um arquivo no lugar da pasta")
    sefaz.add_doc(res_nfe(chave_nfe(numero=1)), "resNFe_v1.01.xsd")
    loja = principal()
    loja.log_dir = str(blocker)
    regs, *_ = distribuicao.consultar(loja, sefaz.cnpj, sefaz.pfx, sefaz.password, "0", "50")
    assert [r["chave"] for r in regs] == [chave_nfe(numero=1)]  # a request log that cannot be written never stops it
    loja.xml_dir = str(blocker)
    with pytest.raises(helpers.FiscalError, match="não puderam ser gravados") as err:
        distribuicao.consultar(loja, sefaz.cnpj, sefaz.pfx, sefaz.password, "0", "50")
    # delivered but not stored: the CNPJ waits the hour, then fetches the page's documents one by one
    assert err.value.cstat == "gravacao" and err.value.parcial.nsu_da_sefaz == "000000000000001"


def test_certificate_problems_fail_before_anything_is_sent(sefaz, data_dir, tmp_path):
    with pytest.raises(helpers.FiscalError, match="^Senha do certificado A1 incorreta"):
        distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pfx, "senha errada", "0", "50")
    with pytest.raises(helpers.FiscalError, match="^O arquivo do certificado A1 não foi encontrado"):
        distribuicao.consultar(principal(), sefaz.cnpj, str(tmp_path / "nao_existe.pfx"), "x", "0", "50")
    with pytest.raises(ValueError):
        distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, "12a", "50")
    assert sefaz.requests == [] and logs(data_dir) == []


def test_server_is_always_verified_and_client_must_be_known(sefaz, monkeypatch, tmp_path):
    monkeypatch.setattr(settings, "CA_BUNDLE", "")  # the test CA is in no trusted store
    with pytest.raises(helpers.FiscalError, match="CORVIDEL_CA_BUNDLE"):
        run(sefaz)
    assert sefaz.requests == []
    monkeypatch.setattr(settings, "CA_BUNDLE", sefaz.ca_pem)
    with pytest.raises(helpers.FiscalError):  # a certificate from an unknown authority is refused
        distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pki.rogue_pfx, sefaz.password, "0", "50")
    assert sefaz.requests == [] and sefaz.handshake_errors
    no_key = write_pfx(tmp_path / "sem_chave.pfx", "x", cert=sefaz.pki.client_cert)
    with pytest.raises(helpers.FiscalError, match="^Não foi possível extrair a chave e o certificado do arquivo A1.$"):
        distribuicao.consultar(principal(), sefaz.cnpj, no_key, "x", "0", "50")
