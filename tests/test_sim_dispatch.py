"""The stand-in dispatches as the real ASMX services do: by the action, then by the Body's shape."""
import pytest
from conftest import principal
from lxml import etree

from corvidel import eventos
from sefaz_sim import PATH_DIST, PATH_EVENTO, SefazSim, chave_nfe, res_nfe

NFE = "http://www.portalfiscal.inf.br/nfe"
SOAP = "http://www.w3.org/2003/05/soap-envelope"
WS_DIST = NFE + "/wsdl/NFeDistribuicaoDFe"
WS_EVENTO = NFE + "/wsdl/NFeRecepcaoEvento4"
KEY = chave_nfe(numero=77)


def _envelope(*path, inner="<envEvento xmlns='http://www.portalfiscal.inf.br/nfe'/>"):
    opening = "".join(f"<{local} xmlns='{ns}'>" for ns, local in path)
    closing = "".join(f"</{local}>" for _ns, local in reversed(path))
    return f"<soap12:Envelope xmlns:soap12='{SOAP}'><soap12:Body>{opening}{inner}{closing}</soap12:Body></soap12:Envelope>".encode()


def _ctype(action):
    return {"Content-Type": f'application/soap+xml; charset=utf-8; action="{action}"'}


def _fault_reason(data: bytes) -> str:
    root = etree.fromstring(data)
    return root.findtext(f".//{{{SOAP}}}Reason/{{{SOAP}}}Text")


CASES = [
    # the event envelope that wraps nfeDadosMsg in an operation element, with its old action
    (PATH_EVENTO, WS_EVENTO + "/nfeRecepcaoEvento",
     [(WS_EVENTO, "nfeRecepcaoEvento"), (WS_EVENTO, "nfeDadosMsg")],
     "Server did not recognize the value of HTTP Header SOAPAction: " + WS_EVENTO + "/nfeRecepcaoEvento."),
    # the right action, the old wrapped Body
    (PATH_EVENTO, WS_EVENTO + "/nfeRecepcaoEventoNF",
     [(WS_EVENTO, "nfeRecepcaoEvento"), (WS_EVENTO, "nfeDadosMsg")], "was not expected"),
    # no action at all
    (PATH_DIST, "", [(WS_DIST, "nfeDistDFeInteresse"), (WS_DIST, "nfeDadosMsg")],
     "Server did not recognize the value of HTTP Header SOAPAction: ."),
    # the distribution service without its operation element
    (PATH_DIST, WS_DIST + "/nfeDistDFeInteresse", [(WS_DIST, "nfeDadosMsg")], "was not expected"),
]


@pytest.mark.parametrize("path, action, shape, reason", CASES)
def test_undispatchable_requests_get_a_soap_fault(path, action, shape, reason):
    sim = SefazSim()
    headers = _ctype(action) if action else {"Content-Type": "application/soap+xml; charset=utf-8"}
    status, data = sim.handle(path, headers, _envelope(*shape), "", 0)
    assert status == 500
    assert reason in _fault_reason(data)


def test_the_published_event_envelope_is_dispatched(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        sim.set_key(KEY, res_nfe(KEY))
        assert eventos.enviar_ciencia_operacao(principal(), sim.cnpj, sim.pfx, sim.password, KEY)[0] == "135"
        body = etree.fromstring(sim.requests[-1].body)
        assert [etree.QName(e).localname for e in body.iter() if isinstance(e.tag, str)][:4] == [
            "Envelope", "Body", "nfeDadosMsg", "envEvento"]
