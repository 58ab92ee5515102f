"""Full document by key: the xml-folder search, the query by key, the signed acknowledgment and the retries."""
import base64
import datetime
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import xml.etree.ElementTree as StdET

import pytest
from conftest import principal
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from lxml import etree

from corvidel import certificado, distribuicao, eventos, helpers, xml_folder
from pki import write_pfx
from sefaz_sim import (
    SCHEMAS_DIR,
    Cstat,
    EventAnswer,
    Page,
    SefazSim,
    chave_nfe,
    proc_evento,
    proc_nfe,
    res_evento,
    res_nfe,
    schema,
)

SCHEMAS = SCHEMAS_DIR  # the official schemas (tests/schemas, or $CORVIDEL_SCHEMAS)
NFE = "http://www.portalfiscal.inf.br/nfe"
DSIG = "http://www.w3.org/2000/09/xmldsig#"
STAMP = r"\d{8}_\d{6}_\d{6}"
KEY = chave_nfe(numero=555)
OTHER = chave_nfe(numero=556)
NOT_RELEASED = ("A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
                "Aguarde alguns minutos e clique novamente em Visualizar DANFE.")
BLOCKED = "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde uma hora antes de tentar novamente."


@pytest.fixture
def sefaz(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        yield sim


# ---- the search of the xml folder


def _write(folder, name, data):
    p = folder / name
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return str(p)


@pytest.mark.parametrize("files, found", [
    ({"1_res.xml": res_nfe(KEY), "2_ev.xml": res_evento(KEY), "3_pe.xml": proc_evento(KEY)}, None),
    ({"1_outra.xml": proc_nfe(OTHER), "2_lixo.xml": b"\x00\x01 nada", "3_full.xml": proc_nfe(KEY)}, "3_full.xml"),
    ({"sub/9_full.xml": proc_nfe(KEY), "9_full.txt": proc_nfe(KEY)}, None),  # sub-folders and other names
    ({"1_partida.xml": proc_nfe(KEY)[:300]}, None),  # half-written: unparsable, skipped
    # key bytes present but the first infNFe belongs to another note
    ({"1.xml": proc_nfe(OTHER).replace(b"<infAdic><infCpl>", b"<infAdic><infCpl>" + KEY.encode())}, None),
    # Id written with separators, a prefix, single quotes, another attribute holding ">"
    ({"1.xml": f"<n:nfeProc xmlns:n='{NFE}'><n:NFe><n:infNFe versao='4>00' Id='NFe {KEY[:20]}-{KEY[20:]}'/>"
               f"</n:NFe></n:nfeProc>"}, "1.xml"),
    # UTF-16 file, a comment ahead of the real element, a character reference in the Id
    ({"1.xml": proc_nfe(KEY).decode().replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16")},
     "1.xml"),
    ({"1.xml": f'<nfeProc xmlns="{NFE}"><!-- <infNFe Id="NFe{OTHER}"> --><NFe><infNFe Id="NFe{KEY}"/></NFe>'
               f"</nfeProc>"}, "1.xml"),
    ({"1.xml": f'<nfeProc xmlns="{NFE}"><NFe><infNFe Id="NFe&#{ord(KEY[0])};{KEY[1:]}"/></NFe></nfeProc>'},
     "1.xml"),
    # the root itself is not "below the root"
    ({"1.xml": f'<infNFe xmlns="{NFE}" Id="NFe{KEY}"/>'}, None),
])
def test_find_full_xml(data_dir, files, found):
    for name, data in files.items():
        _write(data_dir / "xml", name, data)
    expected = str(data_dir / "xml" / found) if found else None
    assert xml_folder.find_full_xml(principal(), KEY) == expected
    assert xml_folder.find_full_xml(principal(), KEY) == expected  # second call: what was remembered gives the same answer


def test_find_full_xml_sees_changed_files(data_dir):
    path = _write(data_dir / "xml", "1_doc.xml", res_nfe(KEY))
    assert xml_folder.find_full_xml(principal(), KEY) is None
    _write(data_dir / "xml", "1_doc.xml", proc_nfe(KEY))
    os.utime(path, ns=(1, 1))  # a new size and time: read again
    assert xml_folder.find_full_xml(principal(), KEY) == path
    assert xml_folder.find_full_xml(principal(), f"{KEY[:10]}.{KEY[10:]}") == path  # the key is compared by its digits
    _write(data_dir / "xml", "0_res.xml", res_nfe(KEY))
    assert xml_folder.find_full_xml(principal(), "") is None  # files without infNFe never match, not even an empty key
    shutil.rmtree(data_dir / "xml")
    assert xml_folder.find_full_xml(principal(), KEY) is None


# ---- the signed event batch


def test_event_batch_schema_signature_and_fields(sefaz, tmp_path):
    before = datetime.datetime.now().replace(microsecond=0)
    batch = eventos.build_ciencia_event_xml(sefaz.cnpj, KEY, sefaz.pfx, sefaz.password)
    assert batch.startswith(b'<?xml version="1.0" encoding="utf-8"?><envEvento xmlns="' + NFE.encode())
    assert b"\n" not in batch and b"> <" not in batch
    root = etree.fromstring(batch)
    schema("evento-manifesta/envConfRecebto_v1.00.xsd").assertValid(root)

    n = f"{{{NFE}}}"
    inf = root.find(f"{n}evento/{n}infEvento")
    assert inf.get("Id") == f"ID210210{KEY}01" and len(inf.get("Id")) == 54
    assert [(etree.QName(e).localname, e.text) for e in inf if len(e) == 0] == [
        ("cOrgao", "91"), ("tpAmb", "1"), ("CNPJ", sefaz.cnpj), ("chNFe", KEY), ("dhEvento", inf[4].text),
        ("tpEvento", "210210"), ("nSeqEvento", "1"), ("verEvento", "1.00")]
    assert inf.findtext(f"{n}detEvento/{n}descEvento") == "Ciencia da Operacao"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", inf[4].text)
    lote = datetime.datetime.strptime(root.findtext(f"{n}idLote"), "%Y%m%d%H%M%S")
    assert before <= lote <= datetime.datetime.now()

    sig = root.find(f"{n}evento")[-1]
    assert sig.tag == f"{{{DSIG}}}Signature" and sig.nsmap[None] == DSIG and sig.prefix is None
    ref = sig.find(f"{{{DSIG}}}SignedInfo/{{{DSIG}}}Reference")
    assert ref.get("URI") == f"#ID210210{KEY}01"
    assert [t.get("Algorithm") for t in ref.iter(f"{{{DSIG}}}Transform")] == [
        "http://www.w3.org/2000/09/xmldsig#enveloped-signature", "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"]
    cert_b64 = sig.findtext(f".//{{{DSIG}}}X509Certificate")
    assert base64.b64decode(cert_b64) == sefaz.pki.client_cert.public_bytes(serialization.Encoding.DER)
    assert all("\n" not in (e.text or "") for e in sig.iter())

    # recomputed independently (stdlib canonicaliser on the batch as sent) ...
    canon_inf = StdET.canonicalize(etree.tostring(inf)).encode()
    assert base64.b64encode(hashlib.sha1(canon_inf).digest()).decode() == ref.findtext(f"{{{DSIG}}}DigestValue")
    canon_info = StdET.canonicalize(etree.tostring(sig.find(f"{{{DSIG}}}SignedInfo"))).encode()
    sefaz.pki.client_cert.public_key().verify(
        base64.b64decode(sig.findtext(f"{{{DSIG}}}SignatureValue")), canon_info, padding.PKCS1v15(), hashes.SHA1())

    # ... and judged by xmlsec1
    if shutil.which("xmlsec1") is None:
        pytest.skip("xmlsec1 not installed")
    f = tmp_path / "lote.xml"
    f.write_bytes(batch)
    r = subprocess.run(["xmlsec1", "--verify", "--insecure", "--pubkey-cert-pem", sefaz.pki.client_cert_pem,
                        "--id-attr:Id", f"{NFE}:infEvento", str(f)], capture_output=True, text=True, check=False)
    assert r.returncode == 0, r.stderr
    f.write_bytes(batch.replace(b"<tpAmb>1</tpAmb>", b"<tpAmb>2</tpAmb>", 1))
    assert subprocess.run(["xmlsec1", "--verify", "--insecure", "--pubkey-cert-pem", sefaz.pki.client_cert_pem,
                           "--id-attr:Id", f"{NFE}:infEvento", str(f)], capture_output=True,
                          check=False).returncode != 0


@pytest.mark.parametrize("offset, text", [(-180, "-03:00"), (0, "+00:00"), (330, "+05:30"), (-570, "-09:30")])
def test_dh_evento_offset(offset, text):
    tz = datetime.timezone(datetime.timedelta(minutes=offset))
    assert eventos._dh_evento(datetime.datetime(2024, 5, 10, 8, 5, 7, 999, tzinfo=tz)) == f"2024-05-10T08:05:07{text}"


def test_a1_file_problems(tmp_path, sefaz):
    only_cert = write_pfx(tmp_path / "so_cert.pfx", "x", cert=sefaz.pki.client_cert)
    with pytest.raises(helpers.FiscalError, match="^Não foi possível extrair a chave e o certificado do arquivo A1.$"):
        certificado._load_pfx_key_cert(only_cert, "x")
    with pytest.raises(helpers.FiscalError, match="^Senha do certificado A1 incorreta"):
        certificado._load_pfx_key_cert(sefaz.pfx, "errada")
    key, cert = certificado._load_pfx_key_cert(sefaz.pfx, sefaz.password)
    assert cert == sefaz.pki.client_cert and key.private_numbers() == sefaz.pki.client_key.private_numbers()
    with pytest.raises(helpers.FiscalError):
        eventos.fetch_xml_completo(principal(), sefaz.cnpj, only_cert, "x", KEY, "50", sleep=lambda s: None)
    assert sefaz.ops() == []  # the query by key could not even open the certificate


# ---- obtaining the full XML


def obter(sim, progress, sleeps):
    return eventos.fetch_xml_completo(principal(), sim.cnpj, sim.pfx, sim.password, KEY, "50", progress.append, sleeps.append)


SEARCH, EVENT = "Buscando o XML completo na SEFAZ...", "Registrando Ciência da Operação..."


def waiting(n):
    return f"Aguardando liberação do XML pela SEFAZ ({n}/3)..."


@pytest.mark.parametrize("setup, ops, texts, sleeps, outcome", [
    # the query by key brings the full document: no event
    (lambda s: s.set_key(KEY, res_nfe(KEY), proc_nfe(KEY), release="always"),
     ["chave"], [SEARCH], [], "full"),
    # summary first; the event releases it on the second retry (3 + 6 s of waiting)
    (lambda s: s.set_key(KEY, res_nfe(KEY), proc_nfe(KEY), release_after=1),
     ["chave", "evento", "chave", "chave"], [SEARCH, EVENT, waiting(1), waiting(2)], [3, 6], "full"),
    # never released: three retries, then the final message
    (lambda s: s.set_key(KEY, res_nfe(KEY), None),
     ["chave", "evento", "chave", "chave", "chave"], [SEARCH, EVENT, waiting(1), waiting(2), waiting(3)],
     [3, 6, 10], NOT_RELEASED),
    # an event registered before: 573 counts as success and the retries follow
    (lambda s: (s.set_key(KEY, res_nfe(KEY), proc_nfe(KEY)), s.registered.add(KEY)),
     ["chave", "evento", "chave"], [SEARCH, EVENT, waiting(1)], [3], "full"),
    # batch cStat not accepted, but retEvento says 135: the retEvento decides
    (lambda s: (s.set_key(KEY, res_nfe(KEY), proc_nfe(KEY), release="always", release_after=0),
                s.queue("chave", Page(cstat="137")), s.queue("evento", EventAnswer(batch_cstat="999"))),
     ["chave", "evento", "chave"], [SEARCH, EVENT, waiting(1)], [3], "full"),
    # no retEvento: the batch cStat decides and is quoted
    (lambda s: (s.set_key(KEY, res_nfe(KEY), None),
                s.queue("evento", EventAnswer(batch_cstat="215", batch_motivo="Rejeição: Falha no schema XML",
                                              with_ret=False))),
     ["chave", "evento"], [SEARCH, EVENT], [],
     "Não foi possível registrar a Ciência da Operação. SEFAZ retornou 215: Rejeição: Falha no schema XML"),
    (lambda s: (s.set_key(KEY, res_nfe(KEY), None),
                s.queue("evento", EventAnswer(ret_cstat="650", ret_motivo="Rejeição: Evento de Ciência"))),
     ["chave", "evento"], [SEARCH, EVENT], [],
     "Não foi possível registrar a Ciência da Operação. SEFAZ retornou 650: Rejeição: Evento de Ciência"),
    # 656 on the second retry: the by-key block message at once, no third retry
    (lambda s: (s.set_key(KEY, res_nfe(KEY), None),
                s.queue("chave", Page(docs=[(1, "resNFe_v1.01.xsd", res_nfe(KEY))]), Page(cstat="137"),
                        Cstat("656", "Rejeição: Consumo Indevido"))),
     ["chave", "evento", "chave", "chave"], [SEARCH, EVENT, waiting(1), waiting(2)], [3, 6], BLOCKED),
    (lambda s: s.queue("chave", Cstat("217", "Rejeição: NF-e não consta na base de dados da SEFAZ")),
     ["chave"], [SEARCH], [], "SEFAZ retornou 217: Rejeição: NF-e não consta na base de dados da SEFAZ"),
])
def test_obter_xml_completo(sefaz, data_dir, setup, ops, texts, sleeps, outcome):
    setup(sefaz)
    progress, waited = [], []
    if outcome == "full":
        path = obter(sefaz, progress, waited)
        assert path.startswith(str(data_dir / "xml")) and path.endswith("_procNFe_v4.00.xsd.xml")
        assert pathlib.Path(path).read_bytes() == proc_nfe(KEY)
    else:
        with pytest.raises(helpers.FiscalError) as err:
            obter(sefaz, progress, waited)
        assert str(err.value) == outcome
    assert (sefaz.ops(), progress, waited) == (ops, texts, sleeps)
    if "evento" in ops:
        assert re.search(r"<cStat>(13[56]|573)</cStat>|<cStat>(215|650)</cStat>", "".join(
            p.read_text("utf-8") for p in (data_dir / "logs").glob("resposta_ciencia_*.xml")))


def test_full_document_on_disk_needs_no_request(sefaz, data_dir):
    path = _write(data_dir / "xml", "000000000000009_procNFe_v4.00.xsd.xml", proc_nfe(KEY))
    progress, waited = [], []
    assert obter(sefaz, progress, waited) == path
    assert (sefaz.requests, progress, waited) == ([], [], [])


def test_exchanges_logged_and_sent_as_specified(sefaz, data_dir):
    sefaz.set_key(KEY, res_nfe(KEY), proc_nfe(KEY), release_after=0)
    obter(sefaz, [], [])
    chave_req, evento_req = sefaz.requests[0], sefaz.requests[1]
    assert chave_req.headers["User-Agent"] == evento_req.headers["User-Agent"] == "Sarquen/1.1"
    assert chave_req.headers["Content-Type"] == (
        f'application/soap+xml; charset=utf-8; action="{NFE}/wsdl/NFeDistribuicaoDFe/nfeDistDFeInteresse"')
    assert evento_req.headers["Content-Type"] == (
        f'application/soap+xml; charset=utf-8; action="{NFE}/wsdl/NFeRecepcaoEvento4/nfeRecepcaoEventoNF"')
    dist = etree.fromstring(chave_req.body).find(f".//{{{NFE}}}distDFeInt")
    schema("dfe/distDFeInt_v1.01.xsd").assertValid(
        etree.fromstring(etree.tostring(dist)))
    assert [etree.QName(e).localname for e in dist] == ["tpAmb", "cUFAutor", "CNPJ", "consChNFe"]
    assert dist.findtext(f"{{{NFE}}}consChNFe/{{{NFE}}}chNFe") == KEY
    env = etree.fromstring(evento_req.body)
    msg = env[0][0]  # document style: nfeDadosMsg directly in the Body
    assert msg.tag == f"{{{NFE}/wsdl/NFeRecepcaoEvento4}}nfeDadosMsg" and msg.prefix != "soap12"
    assert etree.QName(msg[0]).localname == "envEvento"
    assert sefaz.events and b"<Signature" in sefaz.events[0]  # the stand-in checked schema and signature
    names = sorted(os.listdir(data_dir / "logs"))
    pattern = rf"(envio|resposta)_(chave|ciencia)_{STAMP}\.xml"
    assert len(names) == 6 and all(re.fullmatch(pattern, n) for n in names)
    for prefix in ("chave", "ciencia"):
        stamps = {n.split("_", 2)[2] for n in names if f"_{prefix}_" in n}
        assert len(stamps) == (2 if prefix == "chave" else 1)
    sent = next(n for n in names if n.startswith("envio_ciencia_"))
    assert (data_dir / "logs" / sent).read_bytes() == evento_req.body


def test_query_by_key_stops_at_the_full_document(sefaz, data_dir):
    sefaz.queue("chave", Page(docs=[
        (1, "resNFe_v1.01.xsd", res_nfe(KEY)),
        (2, "procNFe_v4.00.xsd", proc_nfe(KEY)),
        (3, "procEventoNFe_v1.00.xsd", proc_evento(KEY)),
    ]))
    path = distribuicao.consultar_por_chave(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, KEY, "50")
    assert path == str(data_dir / "xml" / "000000000000002_procNFe_v4.00.xsd.xml")
    assert sorted(os.listdir(data_dir / "xml")) == ["000000000000001_resNFe_v1.01.xsd.xml",
                                                    "000000000000002_procNFe_v4.00.xsd.xml"]
