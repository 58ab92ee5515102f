"""The recipient's four events: the signed request of each, the justification rules, the service's answers."""
import shutil
import subprocess

import pytest
from conftest import principal
from lxml import etree

from corvidel import distribuicao, eventos, helpers, settings, xml_folder
from sefaz_sim import SefazSim, chave_nfe, proc_nfe, res_nfe, schema

NFE = "http://www.portalfiscal.inf.br/nfe"
KEY = chave_nfe(numero=901)
JUST = "Mercadoria devolvida sem entrada no estabelecimento"


@pytest.fixture
def sefaz(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        sim.set_key(KEY, res_nfe(KEY), proc_nfe(KEY))
        yield sim


def _schema(name):
    return schema(f"evento-manifesta/{name}")


def _batch(sim, n=-1):
    return etree.fromstring(sim.events[n])


def _xmlsec_ok(sim, data: bytes, tmp_path) -> bool:
    f = tmp_path / "evento.xml"
    f.write_bytes(data)
    r = subprocess.run(["xmlsec1", "--verify", "--insecure", "--pubkey-cert-pem", sim.pki.client_cert_pem,
                        "--id-attr:Id", f"{NFE}:infEvento", str(f)], capture_output=True, check=False)
    return r.returncode == 0


@pytest.mark.parametrize("tp, just, desc, sent_just, log", [
    ("210200", "", "Confirmacao da Operacao", None, "evento_"),
    ("210210", "", "Ciencia da Operacao", None, "ciencia_"),
    ("210220", "", "Desconhecimento da Operacao", None, "evento_"),
    ("210220", "  Nunca compramos\n deste fornecedor  ", "Desconhecimento da Operacao",
     "Nunca compramos deste fornecedor", "evento_"),
    ("210240", JUST, "Operacao nao Realizada", JUST, "evento_"),
    # blanks and line breaks collapse: the schema refuses them at the ends and control characters inside
    ("210240", f"\n {JUST[:20]}\n\n{JUST[21:]}  ", "Operacao nao Realizada", JUST, "evento_"),
    # a justification given for an event without one is not sent (its own schema has no xJust)
    ("210200", JUST, "Confirmacao da Operacao", None, "evento_"),
])
def test_each_event_is_schema_valid_signed_and_registered(sefaz, data_dir, tmp_path, tp, just, desc, sent_just, log):
    assert eventos.enviar_evento_destinatario(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, KEY, tp, just) == (
        "135", "Evento registrado e vinculado a NF-e")
    batch = _batch(sefaz)
    _schema("envConfRecebto_v1.00.xsd").assertValid(batch)
    inf = batch.find(f"{{{NFE}}}evento/{{{NFE}}}infEvento")
    _schema(f"e{tp}_v1.00.xsd").assertValid(etree.ElementTree(etree.fromstring(etree.tostring(
        inf.find(f"{{{NFE}}}detEvento")))))
    assert inf.get("Id") == f"ID{tp}{KEY}01"
    assert [inf.findtext(f"{{{NFE}}}{t}") for t in ("cOrgao", "CNPJ", "chNFe", "tpEvento", "nSeqEvento")] == [
        "91", sefaz.cnpj, KEY, tp, "1"]
    assert inf.findtext(f"{{{NFE}}}detEvento/{{{NFE}}}descEvento") == desc
    assert inf.findtext(f"{{{NFE}}}detEvento/{{{NFE}}}xJust") == sent_just
    if shutil.which("xmlsec1"):
        assert _xmlsec_ok(sefaz, sefaz.events[-1], tmp_path)
    assert sefaz.manifests[KEY] == [tp]
    # the request and the answer are logged; the event and its answer are kept in the xml folder
    assert len(list((data_dir / "logs").glob(f"envio_{log}*.xml"))) == 1
    kept = data_dir / "xml" / eventos.evento_file_name(KEY, tp)
    proc = etree.parse(str(kept)).getroot()
    assert etree.QName(proc).localname == "procEventoNFe"
    assert [etree.QName(c).localname for c in proc] == ["evento", "retEvento"]
    assert proc.findtext(f".//{{{NFE}}}retEvento/{{{NFE}}}infEvento/{{{NFE}}}cStat") == "135"
    assert xml_folder.find_full_xml(principal(), KEY) is None  # an event file is never taken for the note itself


@pytest.mark.parametrize("tp, just, message", [
    ("210240", "", "A justificativa precisa ter pelo menos 15 caracteres."),
    ("210240", "  curta demais \n\n  ", "A justificativa precisa ter pelo menos 15 caracteres."),
    ("210240", "x" * 256, "A justificativa pode ter no máximo 255 caracteres."),
    ("210240", "Mercadoria devolvida → sem nota",
     "A justificativa tem caracteres que a SEFAZ não aceita. Use letras, números e pontuação comum."),
    ("210220", "curta", "A justificativa precisa ter pelo menos 15 caracteres."),
    ("110111", "", "Tipo de evento não suportado: 110111"),
])
def test_refused_before_any_request(sefaz, tp, just, message):
    with pytest.raises(helpers.FiscalError) as err:
        eventos.enviar_evento_destinatario(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, KEY, tp, just)
    assert str(err.value) == message
    assert sefaz.requests == []


def test_limits_of_the_justification():
    assert eventos.justificativa_evento("a" * 15) == "a" * 15
    assert eventos.justificativa_evento("á" * 255) == "á" * 255  # Latin-1 letters are in the schema's range


def test_the_service_answers_as_the_real_one(sefaz, monkeypatch):
    send = lambda tp, just="": eventos.enviar_evento_destinatario(principal(),   # noqa: E731
        sefaz.cnpj, sefaz.pfx, sefaz.password, KEY, tp, just)
    # Ciência, then a conclusive event, the same conclusive event again, then a Ciência after it
    assert send("210210")[0] == "135"
    assert send("210200")[0] == "135"
    assert send("210200") == ("573", "Rejeição: Duplicidade de evento")
    with pytest.raises(helpers.FiscalError) as err:
        send("210210")
    assert str(err.value) == (
        "Não foi possível registrar a Ciência da Operação. SEFAZ retornou 655: Rejeição: Evento de Ciência da "
        "Operação informado após a manifestação final do destinatário")
    assert send("210220", "")[0] == "135"  # another conclusive event may follow
    # a request that skips the local checks: the service refuses a 210240 without xJust (its own schema) ...
    monkeypatch.setattr(eventos, "_evento_item", lambda chave, tp, just="": (chave, tp, just))
    other = chave_nfe(numero=902)
    with pytest.raises(helpers.FiscalError) as err:
        eventos.enviar_evento_destinatario(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, other, "210240", "")
    assert str(err.value) == ("Não foi possível registrar a Operação não Realizada. SEFAZ retornou 493: "
                              "Rejeição: Evento não atende o Schema XML específico")
    # ... and one whose xJust is too short (the general schema: the whole batch)
    with pytest.raises(helpers.FiscalError) as err:
        eventos.enviar_evento_destinatario(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, other, "210240", "curta")
    assert str(err.value) == ("Não foi possível registrar a Operação não Realizada. SEFAZ retornou 215: "
                              "Rejeição: Falha no schema XML")
    assert other not in sefaz.manifests or sefaz.manifests[other] == []


def test_acknowledgment_batches(sefaz, monkeypatch, tmp_path):
    keys = [chave_nfe(numero=n) for n in range(1, 21)]
    for k in keys[:10]:
        sefaz.set_key(k, res_nfe(k), proc_nfe(k))
    sefaz.registered.add(keys[0])
    answers = eventos.registrar_ciencia_lote(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, keys)
    assert list(answers) == keys
    assert answers[keys[0]][0] == "573"
    assert {answers[k][0] for k in keys[1:10]} == {"135"} and {answers[k][0] for k in keys[10:]} == {"136"}
    batch = _batch(sefaz)
    assert len(batch.findall(f"{{{NFE}}}evento")) == 20
    _schema("envConfRecebto_v1.00.xsd").assertValid(batch)
    assert len(sefaz.requests) == 1
    # every event of the batch carries its own signature, each one judged by xmlsec1
    if shutil.which("xmlsec1"):
        for ev in batch.findall(f"{{{NFE}}}evento"):
            lone = etree.Element(f"{{{NFE}}}envEvento", nsmap={None: NFE}, versao="1.00")
            etree.SubElement(lone, f"{{{NFE}}}idLote").text = "1"
            lone.append(etree.fromstring(etree.tostring(ev)))
            assert _xmlsec_ok(sefaz, etree.tostring(lone), tmp_path)
    # the full NF-e of each released note (573 too: the event is there) reaches the stream
    regs, *_ = distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, "0", "50")
    assert {r["chave"] for r in regs if r["schema"].startswith("procNFe")} == set(keys[:10])
    # more than 20 in one batch: refused locally, and by the service (the general schema) when sent
    with pytest.raises(helpers.FiscalError):
        eventos.registrar_ciencia_lote(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, keys + [chave_nfe(numero=99)])
    monkeypatch.setattr(settings, "EVENTOS_POR_LOTE", 21)
    with pytest.raises(helpers.FiscalError) as err:
        eventos.registrar_ciencia_lote(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, keys + [chave_nfe(numero=99)])
    assert str(err.value) == ("Não foi possível registrar a Ciência da Operação. SEFAZ retornou 215: "
                              "Rejeição: Falha no schema XML")
    assert len(_batch(sefaz).findall(f"{{{NFE}}}evento")) == 21
