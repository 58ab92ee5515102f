"""Local stand-in for the national NF-e services: a real HTTPS server on 127.0.0.1 with client certificates.

It speaks SOAP 1.2 on the two production paths:
  /NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx   distribution: by NSU (distNSU), by NSU (consNSU), by key (consChNFe)
  /NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx   event reception (envEvento)
and demands a client certificate issued by the test CA (tests/pki.py); a client without one, or with one
from another CA, fails the TLS handshake. Requests whose distDFeInt / envEvento do not validate against
the official schemas (tests/schemas) get cStat 215; events whose signature xmlsec1 rejects get 297.

In pytest
---------
    from corvidel import distribuicao, settings
    from sefaz_sim import SefazSim, res_nfe, proc_nfe, chave_nfe, ...

    @pytest.fixture
    def sefaz(data_dir, monkeypatch):
        with SefazSim() as sim:             # default: shared test PKI (session_pki()), free port
            sim.apply(monkeypatch)    # sets settings.URL_PRODUCAO, URL_EVENTO_PRODUCAO, CA_BUNDLE
            yield sim

    def test_x(sefaz):
        sefaz.add_doc(res_nfe(chave_nfe(numero=7)), "resNFe_v1.01.xsd")     # distributed by NSU
        regs, ult, mx, cstat = distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, "0", "50")

Credentials: `sim.pfx` (path), `sim.password`, `sim.cnpj`, `sim.pki` (see pki.py), `sim.ca_pem`.
Settings: `sim.url_distribuicao`, `sim.url_evento`, `sim.env()` -> {"CORVIDEL_URL_DISTRIBUICAO": ...,
"CORVIDEL_URL_EVENTO": ..., "CORVIDEL_CA_BUNDLE": ...} for a child process.

Documents
---------
- `sim.add_doc(xml, schema, nsu=None) -> int`: appends a document to the NSU stream (NSU = next number,
  or the one given). `xml` is bytes or str. Pages hold `sim.page_size` documents (default 50); a page
  answers 138 with ultNSU = NSU of its last document and maxNSU = the highest NSU held, or 137
  ("Nenhum documento localizado") with ultNSU = the larger of the asked NSU and maxNSU when nothing
  follows the asked NSU. `sim.max_nsu` is the highest NSU held. A query of one NSU (consNSU, the way a
  client closes a gap in its sequence) answers 138 with that document alone (ultNSU = that NSU) or 137
  when the stream holds none under it; it is held to the blocks and counted with the queries by key in
  the hourly limit, never to the 137 wait nor to the ultNSU already delivered.
- Several CNPJs: `add_doc(..., cnpj=...)` puts a document into that CNPJ's own NSU stream (`sim.stream(cnpj)`;
  the certificate's own CNPJ's is `sim.docs`). A query for a CNPJ whose root (8 digits) differs from the
  client certificate's is answered 593, as the service refuses another company's documents.
- `sim.set_key(chave, summary=None, full=None, release="event", release_after=0)`: what a query by key
  answers for that key: `full` (bytes of a procNFe) when release == "always", or once an accepted event
  for the key arrived and `release_after` further queries by key have been answered with `summary`;
  otherwise `summary` (a resNFe) when given, else 137. Keys never set answer 137.
- `sim.add_note(numero=..., full=True, stream=True, **fields) -> chave`: convenience: makes a key,
  a summary and (when `full`) a full document, registers them with `set_key` (release on event)
  and, when `stream`, puts the summary into the NSU stream.
- `sim.damage(nsu, times=1, kind="gzip", cnpj=None)`: the document of that NSU in a CNPJ's stream goes out damaged
  (`kind` as in BadDocZip) the next `times` times an answer carries it (by NSU or by consNSU), whole after that:
  what the service is seen to do with a document it once sent broken.
- `sim.cancel(chave, doc="resEvento" | "procEventoNFe" | "resNFe", tp_evento="110111")` puts the issuer's
  cancellation into the stream (a resNFe with situation 3 for doc="resNFe"); `sim.add_cce(chave, text,
  n_seq=1)` a correction letter (procEventoNFe 110110).
- Events (the recipient's 210200, 210210, 210220, 210240; up to 20 in one envEvento): a batch that
  fails the general schema (envConfRecebto: more than 20 events, an xJust shorter than 15 characters,
  a descEvento outside the enumeration, ...) answers 215 with no retEvento; otherwise 128 with one
  retEvento per event: 297 when xmlsec1 rejects its signature, 493 when its detEvento fails the event's
  own schema (e2102x0: a 210240 without xJust), 655 for a Ciência after a conclusive event, 573 for
  the same event again (`sim.registered` holds the keys with a Ciência: add to it to get 573 at once;
  `sim.manifests` maps a key to the types registered), else 135 (136 when the key was never set), with
  an nProt. A registered 210210 or 210200 releases the full document: to the query by key and, once,
  into the NSU stream. Every received envEvento (bytes, exactly as written inside the SOAP body) is in
  `sim.events`.

Scripted answers and faults: `sim.queue(op, *items)` with op "nsu" (distribution by NSU), "consnsu"
(one NSU), "chave" (by key) or "evento"; each request of that op takes the next item, and when the queue is empty the
normal answer is given. Items:
    Delay(seconds)                    wait, then answer normally (use with a short client time-out)
    Reset()                           drop the connection (linger 0) without any answer
    Status(500, body=b"...")          that HTTP status with that body (content type text/xml)
    Raw(b"not xml", status=200)       that body as a 200 answer
    Cstat("656", "Rejeição: Consumo Indevido")   a distribution answer with that cStat and no documents
    Page(cstat="138", docs=[(nsu, schema, xml), ...], ult_nsu=None, max_nsu=None)  a page as given
                                      (NSU texts are padded to 15 digits; None ult/max: computed)
    BadDocZip("base64" | "gzip" | "xml")   a normal answer whose first docZip is damaged that way
    EventAnswer(batch_cstat="128", ret_cstat="135", ret_motivo="...", with_ret=True)   event answer
  Hostile answers, as misbehaving servers and middleboxes give them:
    Trickle(interval=1.0, body=None, status=200)   headers, then the body (None: the normal answer) one
                                      byte every `interval` seconds; interval_headers > 0 trickles the
                                      status line and headers too
    Oversize(size)                    a 200 answer of `size` bytes (an XML start and blanks), streamed
    Redirect(location, status=302)    a redirect with that Location (a client must not follow it)
    Encoded(body, "gzip")             that body with that Content-Encoding (e.g. gzip_bomb(...))
  In Page docs, a DocZipText(text) in place of the XML bytes is sent as the docZip content as is
  (e.g. DocZipText(b64(gzip_bomb(10**9))) for a decompression bomb).

Rules mode: `SefazSim(rules=Rules(clock=...))` enforces the national environment's consumption rules
per CNPJ on the given clock (a function returning a naive local datetime): one hour's wait after a
delivered answer that ends the stream, a 137 or a 138 whose ultNSU reaches its maxNSU (a query by NSU inside
it is answered 656 "...Deve ser aguardado 1 hora..."); an NSU lower
than the last ultNSU delivered is answered 656 "...Deve ser utilizado o ultNSU..." naming that ultNSU with
maxNSU 0; at most 20 queries by key per hour; after every 656 (also a scripted Cstat("656")) the CNPJ is
blocked for an hour and any distribution query is answered 656 again. An answer counts as delivered
only when the client still waited for it when it was written (a trickled one: up to its last byte). `sim.rules.violations` lists the
queries that broke a rule (`Violation`: when, cnpj, op, rule, asked); `sim.answered_656` every 656 the
stand-in gave, in either mode: (op, CNPJ, xMotivo). Scripted outages (Reset, Status, ...) come before
the rules: such a request never reached the service.

Recorded traffic: `sim.requests` (list of Recorded: op, path, headers (dict), body (bytes), peer_cn,
conn (client port: one port per kept-alive connection), when (the rules clock's time)), `sim.ops()` (the op of each request, in
order), `sim.handshake_errors` (list of str).

Document builders (bytes, UTF-8, NF-e namespace): `chave_nfe`, `res_nfe`, `proc_nfe` (full NF-e with
items, parties, totals, transport, payment and protocol), `res_evento`, `proc_evento`,
`cce_proc_evento`,
`cancelled_res_nfe`/`denied_res_nfe` (resNFe with cSitNFe 3 / 2), `doczip(xml)` (gzip+base64 text).

Standalone (manual runs, `make demo`):
    python tests/sefaz_sim.py [--port 8443] [--dir /tmp/corvidel-sefaz] [--notes 12] [--password senha123]
makes fresh certificates in --dir (ca.pem, cliente.pfx, ...: same names every run), prints the settings
to export, the certificate path, its password and the CNPJ (12345678000195), then serves until Ctrl-C,
SIGINT or SIGTERM. The demo set holds summaries, full documents (one of 2026 with IBS/CBS totals), suppliers
with alphanumeric CNPJs, a cancelled and a denied note, a listed note cancelled afterwards and a correction letter;
a query by key for a summary-only note releases the full document after the acknowledgment event.
"""
from __future__ import annotations

import argparse
import atexit
import base64
import datetime
import gzip
import http.server
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from xml.sax.saxutils import escape

from lxml import etree

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from pki import Pki, make_pki

NS_NFE = "http://www.portalfiscal.inf.br/nfe"
NS_SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS_WS_DIST = NS_NFE + "/wsdl/NFeDistribuicaoDFe"
NS_WS_EVENTO = NS_NFE + "/wsdl/NFeRecepcaoEvento4"
PATH_DIST = "/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
PATH_EVENTO = "/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
SCHEMAS_DIR = pathlib.Path(
    os.environ.get("CORVIDEL_SCHEMAS", pathlib.Path(__file__).resolve().parent / "schemas")
)
DEFAULT_EMPRESA_CNPJ = "12345678000195"
SUPPLIER_CNPJ = "11222333000181"
SUPPLIER_CNPJ_ALFA = "12ABC34501DE35"  # an alphanumeric CNPJ (2026), the published example

_PARSER = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)


# ---------------------------------------------------------------- document builders

def dv_chave(base: str) -> str:
    """Check digit of an access key or CNPJ base: modulo 11 on each character's code minus 48 (A is 17),
    weights 2..9 from the right."""
    total, weight = 0, 2
    for ch in reversed(base):
        total += (ord(ch) - 48) * weight
        weight = 2 if weight == 9 else weight + 1
    r = total % 11
    return "0" if r < 2 else str(11 - r)


def cnpj_com_dv(base12: str) -> str:
    """A CNPJ with its two check digits from its first twelve characters (digits or capital letters)."""
    first = dv_chave(base12)
    return base12 + first + dv_chave(base12 + first)


def chave_nfe(numero: int = 1, serie: int = 1, cnpj: str = SUPPLIER_CNPJ, cuf: str = "50",
              aamm: str = "2405", codigo: int | None = None, mod: str = "55") -> str:
    """A valid access key (positions 26-34 are the number; the issuer's CNPJ may have letters)."""
    c = f"{codigo if codigo is not None else (numero * 7919) % 10**8:08d}"
    base = f"{cuf}{aamm}{cnpj}{mod}{serie:03d}{numero:09d}1{c}"
    return base + dv_chave(base)


def _x(v) -> str:
    return escape(str(v))


def res_nfe(chave: str, *, cnpj: str = SUPPLIER_CNPJ, nome: str = "FORNECEDOR EXEMPLO LTDA",
            valor: str = "1500.00", dh_emi: str = "2024-05-10T14:30:00-03:00", c_sit: str = "1",
            n_prot: str = "150240000000001", cpf: str | None = None) -> bytes:
    """A resNFe (summary) document; c_sit 1 authorised, 2 denied, 3 cancelled."""
    doc = "CPF" if cpf else "CNPJ"
    return (
        f'<?xml version="1.0" encoding="UTF-8"?><resNFe xmlns="{NS_NFE}" versao="1.01">'
        f"<chNFe>{chave}</chNFe><{doc}>{cpf or cnpj}</{doc}><xNome>{_x(nome)}</xNome>"
        f"<IE>123456789</IE><dhEmi>{dh_emi}</dhEmi><tpNF>1</tpNF><vNF>{valor}</vNF>"
        f"<digVal>dGVzdGUtZGlnZXN0LXZhbG9yLTEyMzQ1Ng==</digVal>"
        f"<dhRecbto>{dh_emi}</dhRecbto><nProt>{n_prot}</nProt><cSitNFe>{c_sit}</cSitNFe></resNFe>"
    ).encode()


def cancelled_res_nfe(chave: str, **kw) -> bytes:
    """A summary of a cancelled NF-e (cSitNFe 3)."""
    return res_nfe(chave, c_sit="3", **kw)


def denied_res_nfe(chave: str, **kw) -> bytes:
    """A summary of a denied NF-e (cSitNFe 2)."""
    return res_nfe(chave, c_sit="2", **kw)


DEFAULT_ITEMS = (
    {"cProd": "001", "xProd": "PARAFUSO SEXTAVADO AÇO 10MM", "NCM": "73181500", "CFOP": "5102",
     "uCom": "UN", "qCom": "100.0000", "vUnCom": "1.2500000000", "vProd": "125.00"},
    {"cProd": "002", "xProd": "ARRUELA LISA ZINCADA", "NCM": "73182200", "CFOP": "5102",
     "uCom": "CX", "qCom": "3.0000", "vUnCom": "458.3333333333", "vProd": "1375.00"},
)


def proc_nfe(chave: str, *, emit_cnpj: str | None = None, emit_nome: str = "FORNECEDOR EXEMPLO LTDA",
             emit_cpf: str | None = None, dest_cnpj: str = DEFAULT_EMPRESA_CNPJ,
             dest_nome: str = "EMPRESA TESTE LTDA", numero: str | None = None, serie: str | None = None,
             dh_emi: str = "2024-05-10T14:30:00-03:00", valor: str = "1500.00",
             items=DEFAULT_ITEMS, c_stat: str = "100", n_prot: str = "150240000000001",
             inf_cpl: str = "Pedido 4512. Entrega no horário comercial.", reforma: dict | None = None) -> bytes:
    """A full NF-e with its protocol (nfeProc); numero/serie default to the key's fields.

    `reforma` gives a document of 2026 the tax reform's groups (NT 2025.002): {"vIBS", "vCBS"} and optionally
    "vIS" as totals, split evenly over the items' IBSCBS (and IS) groups."""
    numero = numero if numero is not None else str(int(chave[25:34]))
    serie = serie if serie is not None else str(int(chave[22:25]))
    emit_cnpj = emit_cnpj if emit_cnpj is not None else chave[6:20]
    emit_doc = f"<CPF>{emit_cpf}</CPF>" if emit_cpf else f"<CNPJ>{emit_cnpj}</CNPJ>"
    dets = "".join(
        f'<det nItem="{i}"><prod><cProd>{_x(it["cProd"])}</cProd><cEAN>SEM GTIN</cEAN>'
        f'<xProd>{_x(it["xProd"])}</xProd><NCM>{it["NCM"]}</NCM><CFOP>{it["CFOP"]}</CFOP>'
        f'<uCom>{_x(it["uCom"])}</uCom><qCom>{it["qCom"]}</qCom><vUnCom>{it["vUnCom"]}</vUnCom>'
        f'<vProd>{it["vProd"]}</vProd><cEANTrib>SEM GTIN</cEANTrib><uTrib>{_x(it["uCom"])}</uTrib>'
        f'<qTrib>{it["qCom"]}</qTrib><vUnTrib>{it["vUnCom"]}</vUnTrib><indTot>1</indTot></prod>'
        f"<imposto><ICMS><ICMSSN102><orig>0</orig><CSOSN>102</CSOSN></ICMSSN102></ICMS>"
        f"{_reforma_item(reforma, it, len(items)) if reforma else ''}</imposto></det>"
        for i, it in enumerate(items, 1)
    )
    return (
        f'<?xml version="1.0" encoding="UTF-8"?><nfeProc xmlns="{NS_NFE}" versao="4.00">'
        f'<NFe xmlns="{NS_NFE}"><infNFe Id="NFe{chave}" versao="4.00">'
        f"<ide><cUF>{chave[:2]}</cUF><cNF>{chave[35:43]}</cNF><natOp>VENDA DE MERCADORIA</natOp>"
        f"<mod>55</mod><serie>{serie}</serie><nNF>{numero}</nNF><dhEmi>{dh_emi}</dhEmi>"
        f"<dhSaiEnt>{dh_emi}</dhSaiEnt><tpNF>1</tpNF><idDest>1</idDest><cMunFG>5002704</cMunFG>"
        f"<tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>{chave[43]}</cDV><tpAmb>1</tpAmb><finNFe>1</finNFe>"
        f"<indFinal>0</indFinal><indPres>1</indPres><procEmi>0</procEmi><verProc>1.0</verProc></ide>"
        f"<emit>{emit_doc}<xNome>{_x(emit_nome)}</xNome><xFant>EXEMPLO</xFant><enderEmit>"
        f"<xLgr>RUA DAS ACÁCIAS</xLgr><nro>100</nro><xBairro>CENTRO</xBairro><cMun>5002704</cMun>"
        f"<xMun>CAMPO GRANDE</xMun><UF>MS</UF><CEP>79002000</CEP><cPais>1058</cPais><xPais>BRASIL</xPais>"
        f"<fone>6733334444</fone></enderEmit><IE>283456789</IE><CRT>1</CRT></emit>"
        f"<dest><CNPJ>{dest_cnpj}</CNPJ><xNome>{_x(dest_nome)}</xNome><enderDest><xLgr>AVENIDA BRASIL</xLgr>"
        f"<nro>2000</nro><xBairro>JARDIM</xBairro><cMun>5002704</cMun><xMun>CAMPO GRANDE</xMun><UF>MS</UF>"
        f"<CEP>79010000</CEP><cPais>1058</cPais><xPais>BRASIL</xPais></enderDest><indIEDest>1</indIEDest>"
        f"<IE>283111222</IE></dest>{dets}"
        f"<total><ICMSTot><vBC>0.00</vBC><vICMS>0.00</vICMS><vICMSDeson>0.00</vICMSDeson><vFCP>0.00</vFCP>"
        f"<vBCST>0.00</vBCST><vST>0.00</vST><vFCPST>0.00</vFCPST><vFCPSTRet>0.00</vFCPSTRet>"
        f"<vProd>{valor}</vProd><vFrete>0.00</vFrete><vSeg>0.00</vSeg><vDesc>0.00</vDesc><vII>0.00</vII>"
        f"<vIPI>0.00</vIPI><vIPIDevol>0.00</vIPIDevol><vPIS>0.00</vPIS><vCOFINS>0.00</vCOFINS>"
        f"<vOutro>0.00</vOutro><vNF>{valor}</vNF></ICMSTot>{_reforma_total(reforma, valor) if reforma else ''}</total>"
        f"<transp><modFrete>0</modFrete><transporta><CNPJ>33444555000166</CNPJ>"
        f"<xNome>TRANSPORTES RÁPIDOS LTDA</xNome><UF>MS</UF></transporta>"
        f"<vol><qVol>4</qVol><esp>CAIXA</esp><pesoL>52.300</pesoL><pesoB>55.000</pesoB></vol></transp>"
        f"<pag><detPag><tPag>15</tPag><vPag>{valor}</vPag></detPag></pag>"
        f"<infAdic><infCpl>{_x(inf_cpl)}</infCpl></infAdic></infNFe></NFe>"
        f'<protNFe versao="4.00"><infProt><tpAmb>1</tpAmb><verAplic>SVRS202405</verAplic>'
        f"<chNFe>{chave}</chNFe><dhRecbto>{dh_emi}</dhRecbto><nProt>{n_prot}</nProt>"
        f"<digVal>dGVzdGUtZGlnZXN0LXZhbG9yLTEyMzQ1Ng==</digVal><cStat>{c_stat}</cStat>"
        f"<xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe></nfeProc>"
    ).encode()


def _parte(total: str, n: int) -> str:
    return f"{float(total) / n:.2f}"


def _reforma_item(reforma: dict, it: dict, n: int) -> str:
    """An item's IS and IBSCBS groups (CST 000, cClassTrib 000001) for `proc_nfe`."""
    ibs, cbs = _parte(reforma["vIBS"], n), _parte(reforma["vCBS"], n)
    is_group = ""
    if reforma.get("vIS"):
        is_group = (f"<IS><CSTIS>000</CSTIS><cClassTribIS>000001</cClassTribIS><vBCIS>{it['vProd']}</vBCIS>"
                    f"<pIS>1.0000</pIS><vIS>{_parte(reforma['vIS'], n)}</vIS></IS>")
    return (
        f"{is_group}<IBSCBS><CST>000</CST><cClassTrib>000001</cClassTrib><gIBSCBS><vBC>{it['vProd']}</vBC>"
        f"<gIBSUF><pIBSUF>0.1000</pIBSUF><vIBSUF>{ibs}</vIBSUF></gIBSUF>"
        f"<gIBSMun><pIBSMun>0.0000</pIBSMun><vIBSMun>0.00</vIBSMun></gIBSMun><vIBS>{ibs}</vIBS>"
        f"<gCBS><pCBS>0.9000</pCBS><vCBS>{cbs}</vCBS></gCBS></gIBSCBS></IBSCBS>"
    )


def _reforma_total(reforma: dict, valor: str) -> str:
    """The total's ISTot and IBSCBSTot groups for `proc_nfe`."""
    is_tot = f"<ISTot><vIS>{reforma['vIS']}</vIS></ISTot>" if reforma.get("vIS") else ""
    return (
        f"{is_tot}<IBSCBSTot><vBCIBSCBS>{valor}</vBCIBSCBS><gIBS>"
        f"<gIBSUF><vDif>0.00</vDif><vDevTrib>0.00</vDevTrib><vIBSUF>{reforma['vIBS']}</vIBSUF></gIBSUF>"
        f"<gIBSMun><vDif>0.00</vDif><vDevTrib>0.00</vDevTrib><vIBSMun>0.00</vIBSMun></gIBSMun>"
        f"<vIBS>{reforma['vIBS']}</vIBS><vCredPres>0.00</vCredPres><vCredPresCondSus>0.00</vCredPresCondSus></gIBS>"
        f"<gCBS><vDif>0.00</vDif><vDevTrib>0.00</vDevTrib><vCBS>{reforma['vCBS']}</vCBS><vCredPres>0.00</vCredPres>"
        f"<vCredPresCondSus>0.00</vCredPresCondSus></gCBS></IBSCBSTot>"
    )


def res_evento(chave: str, tp_evento: str = "110111", x_evento: str = "Cancelamento",
               cnpj: str = SUPPLIER_CNPJ, n_seq: int = 1, n_prot: str = "150240000000099") -> bytes:
    """A resEvento (event summary) document, e.g. a cancellation."""
    return (
        f'<?xml version="1.0" encoding="UTF-8"?><resEvento xmlns="{NS_NFE}" versao="1.01">'
        f"<cOrgao>50</cOrgao><CNPJ>{cnpj}</CNPJ><chNFe>{chave}</chNFe>"
        f"<dhEvento>2024-05-11T09:00:00-04:00</dhEvento><tpEvento>{tp_evento}</tpEvento>"
        f"<nSeqEvento>{n_seq}</nSeqEvento><xEvento>{_x(x_evento)}</xEvento>"
        f"<dhRecbto>2024-05-11T09:00:01-04:00</dhRecbto><nProt>{n_prot}</nProt></resEvento>"
    ).encode()


CCE_COND_USO = (
    "A Carta de Correcao e disciplinada pelo paragrafo 1o-A do art. 7o do Convenio S/N, de 15 de dezembro "
    "de 1970 e pode ser utilizada para regularizacao de erro ocorrido na emissao de documento fiscal, desde "
    "que o erro nao esteja relacionado com: I - as variaveis que determinam o valor do imposto tais como: "
    "base de calculo, aliquota, diferenca de preco, quantidade, valor da operacao ou da prestacao; II - a "
    "correcao de dados cadastrais que implique mudanca do remetente ou do destinatario; III - a data de "
    "emissao ou de saida."
)


def proc_evento(chave: str, tp_evento: str = "110111", desc: str = "Cancelamento",
                cnpj: str = SUPPLIER_CNPJ, n_seq: int = 1, n_prot: str = "150240000000099",
                x_correcao: str | None = None) -> bytes:
    """A procEventoNFe (full event with its return) document; `x_correcao` makes it a CC-e (110110)."""
    if x_correcao is not None:
        det = (f"<descEvento>{_x(desc)}</descEvento><xCorrecao>{_x(x_correcao)}</xCorrecao>"
               f"<xCondUso>{CCE_COND_USO}</xCondUso>")
    else:
        det = (f"<descEvento>{_x(desc)}</descEvento><nProt>150240000000001</nProt>"
               f"<xJust>Erro de digitacao no pedido</xJust>")
    return (
        f'<?xml version="1.0" encoding="UTF-8"?><procEventoNFe xmlns="{NS_NFE}" versao="1.00">'
        f'<evento versao="1.00"><infEvento Id="ID{tp_evento}{chave}{n_seq:02d}"><cOrgao>50</cOrgao><tpAmb>1</tpAmb>'
        f"<CNPJ>{cnpj}</CNPJ><chNFe>{chave}</chNFe><dhEvento>2024-05-11T09:00:00-04:00</dhEvento>"
        f"<tpEvento>{tp_evento}</tpEvento><nSeqEvento>{n_seq}</nSeqEvento><verEvento>1.00</verEvento>"
        f'<detEvento versao="1.00">{det}</detEvento></infEvento></evento>'
        f'<retEvento versao="1.00"><infEvento><tpAmb>1</tpAmb><verAplic>SVRS</verAplic><cOrgao>50</cOrgao>'
        f"<cStat>135</cStat><xMotivo>Evento registrado e vinculado a NF-e</xMotivo><chNFe>{chave}</chNFe>"
        f"<tpEvento>{tp_evento}</tpEvento><nSeqEvento>{n_seq}</nSeqEvento>"
        f"<dhRegEvento>2024-05-11T09:00:01-04:00</dhRegEvento><nProt>{n_prot}</nProt>"
        f"</infEvento></retEvento></procEventoNFe>"
    ).encode()


def cce_proc_evento(chave: str, correcao: str, n_seq: int = 1, n_prot: str = "150240000000077") -> bytes:
    """A correction letter (CC-e, 110110) as a procEventoNFe."""
    return proc_evento(chave, "110110", "Carta de Correcao", cnpj=chave[6:20], n_seq=n_seq, n_prot=n_prot,
                       x_correcao=correcao)


def doczip(xml: bytes | str) -> str:
    """The docZip text of a document: gzip, then base64."""
    if isinstance(xml, str):
        xml = xml.encode("utf-8")
    return base64.b64encode(gzip.compress(xml, mtime=0)).decode("ascii")


# ---------------------------------------------------------------- scripted answers

@dataclass
class Delay:
    seconds: float


@dataclass
class Reset:
    pass


@dataclass
class Status:
    code: int = 500
    body: bytes = b"<html><body>Erro interno do servidor</body></html>"


@dataclass
class Raw:
    body: bytes
    status: int = 200


@dataclass
class Cstat:
    cstat: str
    motivo: str = "Rejeição"


@dataclass
class Page:
    cstat: str = "138"
    docs: list = field(default_factory=list)  # (nsu, schema, xml bytes)
    ult_nsu: str | None = None
    max_nsu: str | None = None
    motivo: str | None = None


@dataclass
class BadDocZip:
    kind: str = "base64"  # base64 | gzip | xml


@dataclass
class EventAnswer:
    batch_cstat: str = "128"
    ret_cstat: str = "135"
    ret_motivo: str = "Evento registrado e vinculado a NF-e"
    batch_motivo: str = "Lote de evento processado"
    with_ret: bool = True


@dataclass
class Trickle:
    interval: float = 1.0
    body: bytes | None = None
    status: int = 200
    interval_headers: float = 0.0


@dataclass
class Oversize:
    size: int


@dataclass
class Redirect:
    location: str
    status: int = 302


@dataclass
class Encoded:
    body: bytes
    encoding: str = "gzip"


@dataclass
class DocZipText:
    text: str


@dataclass
class _Special:
    """An answer the handler writes itself (trickled, streamed, with extra headers)."""

    status: int
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    interval: float = 0.0
    interval_headers: float = 0.0
    size: int = 0  # Oversize: stream this many bytes instead of `body`
    on_sent: object = None  # called once the whole answer was written


_BOMBS: dict[int, bytes] = {}


def gzip_bomb(size: int) -> bytes:
    """Gzip data that inflates to `size` zero bytes (made in chunks, cached per size)."""
    if size not in _BOMBS:
        import zlib

        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        block = bytes(1 << 20)
        parts = [c.compress(block) for _ in range(size >> 20)]
        parts.append(c.compress(bytes(size & ((1 << 20) - 1))))
        parts.append(c.flush())
        _BOMBS[size] = b"".join(parts)
    return _BOMBS[size]


# ---------------------------------------------------------------- consumption rules

MOTIVO_ESPERA_137 = ("Rejeicao: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitacao caso nao "
                     "existam mais documentos a serem pesquisados. Tente apos 1 hora)")
MOTIVO_NSU_ANTERIOR = ("Rejeicao: Consumo Indevido (Deve ser utilizado o ultNSU nas solicitacoes subsequentes. "
                       "Tente apos 1 hora)")
MOTIVO_LIMITE_CHAVE = "Rejeicao: Consumo Indevido (Ultrapassou o limite de 20 consultas por hora)"
MOTIVO_BLOQUEADO = "Rejeicao: Consumo Indevido (Tente apos 1 hora)"


@dataclass
class Violation:
    """A query that broke a consumption rule (answered 656)."""

    when: datetime.datetime
    cnpj: str
    op: str  # "nsu" | "consnsu" | "chave"
    rule: str  # "espera_137" | "bloqueio" | "nsu_anterior" | "limite_chave"
    asked: str = ""  # the NSU or key asked for


@dataclass
class _CnpjRules:
    delivered_ult: int = 0  # the highest ultNSU an answer by NSU delivered
    last_answer: datetime.datetime | None = None  # when an answer by NSU was last delivered
    wait_until: datetime.datetime | None = None  # after a delivered answer that ended the stream
    blocked_until: datetime.datetime | None = None
    by_key: list = field(default_factory=list)  # times of the queries by key answered


class Rules:
    """The national environment's consumption rules, per CNPJ, on an injectable clock (rules mode).

    - After an answer to a query by NSU that ends the stream (a 137, or a 138 whose ultNSU reaches its maxNSU:
      nothing more to fetch), another query by NSU within `wait` seconds is a violation.
    - Asking for an NSU lower than the last ultNSU delivered to the CNPJ is a violation within `wait`
      seconds of the last answer by NSU; that answer names the ultNSU to use, with maxNSU 0. After that
      hour the stream may be read again from a lower NSU (a history started again from 0).
    - More than `per_hour` queries by key within an hour is a violation.
    - Every 656, a violation's or a scripted Cstat("656"), blocks the CNPJ for `block` seconds; any
      distribution query during a block is a violation too and starts the block again.
    An answer by NSU counts as delivered (its ultNSU remembered, its end of the stream starting the wait) only once it
    was written whole: an answer lost to a reset or a client's deadline was never received.
    """

    def __init__(self, clock=None, wait: int = 3600, block: int = 3600, per_hour: int = 20):
        self.clock = clock or datetime.datetime.now
        self.wait = datetime.timedelta(seconds=wait)
        self.block_for = datetime.timedelta(seconds=block)
        self.per_hour = per_hour
        self.violations: list[Violation] = []
        self.cnpjs: dict[str, _CnpjRules] = {}
        self._lock = threading.Lock()

    def _state(self, cnpj: str) -> _CnpjRules:
        return self.cnpjs.setdefault(cnpj, _CnpjRules())

    def check(self, op: str, cnpj: str, asked: str) -> tuple[str, int] | None:
        """None when the query may be answered; else the 656's reason and the ultNSU it names."""
        now = self.clock()
        with self._lock:
            st = self._state(cnpj)
            rule, motivo = None, ""
            if st.blocked_until is not None and now < st.blocked_until:
                rule, motivo = "bloqueio", MOTIVO_BLOQUEADO
            elif op == "nsu" and st.wait_until is not None and now < st.wait_until:
                rule, motivo = "espera_137", MOTIVO_ESPERA_137
            elif (op == "nsu" and asked.isdigit() and int(asked) < st.delivered_ult and st.last_answer is not None
                  and now - st.last_answer < self.wait):
                rule, motivo = "nsu_anterior", MOTIVO_NSU_ANTERIOR
            elif op == "nsu" and asked.isdigit() and int(asked) < st.delivered_ult:
                st.delivered_ult = int(asked)  # an hour after its last answer the stream may be read again
            elif op in ("chave", "consnsu"):
                st.by_key = [t for t in st.by_key if now - t < datetime.timedelta(hours=1)]
                if len(st.by_key) >= self.per_hour:
                    rule, motivo = "limite_chave", MOTIVO_LIMITE_CHAVE
                else:
                    st.by_key.append(now)
            if rule is None:
                return None
            self.violations.append(Violation(now, cnpj, op, rule, asked))
            st.blocked_until = now + self.block_for
            return motivo, st.delivered_ult

    def block(self, cnpj: str) -> None:
        """Blocks the CNPJ for an hour from now (after any 656)."""
        with self._lock:
            self._state(cnpj).blocked_until = self.clock() + self.block_for

    def delivered(self, cnpj: str, cstat: str, ult: str, now: datetime.datetime, mx: str = "") -> None:
        """An answer by NSU (its cStat, ultNSU and maxNSU), given at `now`, reaches the client whole."""
        with self._lock:
            st = self._state(cnpj)
            if cstat in ("137", "138") and ult.isdigit():
                st.delivered_ult = max(st.delivered_ult, int(ult))
                st.last_answer = now
            if cstat == "137" or (cstat == "138" and ult.isdigit() and mx.isdigit() and int(ult) >= int(mx)):
                st.wait_until = now + self.wait  # the end of the stream: nothing more until an hour has passed

    def blocked(self, cnpj: str) -> bool:
        """Whether the CNPJ is blocked now."""
        with self._lock:
            until = self._state(cnpj).blocked_until
        return until is not None and self.clock() < until


_RET_FIELDS = re.compile(rb"<cStat>(\d+)</cStat>.*?<ultNSU>(\d*)</ultNSU>(?:\s*<maxNSU>(\d*)</maxNSU>)?", re.DOTALL)


def _ret_fields(answer: bytes) -> tuple[str, str, str]:
    """The cStat, ultNSU and maxNSU of a distribution answer."""
    m = _RET_FIELDS.search(answer)
    return (m.group(1).decode(), m.group(2).decode(), (m.group(3) or b"").decode()) if m else ("", "", "")


@dataclass
class Recorded:
    op: str
    path: str
    headers: dict
    body: bytes
    peer_cn: str
    conn: int
    when: datetime.datetime | None = None  # the rules clock's time (rules mode only)


@dataclass
class _KeyEntry:
    summary: bytes | None
    full: bytes | None
    release: str
    release_after: int
    released: bool = False
    waited: int = 0
    summary_nsu: int = 0
    full_nsu: int = 0


MOTIVOS = {
    "137": "Nenhum documento localizado",
    "138": "Documento(s) localizado(s)",
    "656": "Rejeição: Consumo Indevido",
    "215": "Rejeição: Falha no schema XML",
    "297": "Rejeição: Assinatura difere do calculado",
    "573": "Rejeição: Duplicidade de evento",
    "136": "Evento registrado, mas não vinculado a NF-e",
    "135": "Evento registrado e vinculado a NF-e",
    "128": "Lote de evento processado",
    "493": "Rejeição: Evento não atende o Schema XML específico",
    "593": "Rejeição: CNPJ-Base consultado difere do CNPJ-Base do Certificado Digital",
    "655": "Rejeição: Evento de Ciência da Operação informado após a manifestação final do destinatário",
}

# the recipient's four events: tpEvento -> the service's xEvento (the schema's descEvento)
MANIFESTACOES = {
    "210200": "Confirmacao da Operacao",
    "210210": "Ciencia da Operacao",
    "210220": "Desconhecimento da Operacao",
    "210240": "Operacao nao Realizada",
}
CONCLUSIVOS = ("210200", "210220", "210240")
# the events after which the service releases the full NF-e to the recipient
LIBERAM_XML = ("210200", "210210")


def _pad(n) -> str:
    return f"{int(n):015d}"


_SCHEMA_CACHE: dict[str, etree.XMLSchema | None] = {}


# The recipient-event package reachable here still types the CNPJ and the access key as digits only, but the
# alphanumeric CNPJ (in production since July 2026) widens them in every package the same way, and the
# service accepts such events. This is the one place where the tests widen them: TChNFe, TCnpj, TCnpjOpc and
# the event Id (ID + tpEvento + key + nSeqEvento), in a copy of the package; nothing else is changed.
_EVENTO_2026 = (
    ('value="[0-9]{44}"', 'value="[0-9]{6}[0-9A-Z]{12}[0-9]{26}"'),
    ('value="[0-9]{14}"', 'value="[0-9A-Z]{12}[0-9]{2}"'),
    ('value="[0-9]{0}|[0-9]{14}"', 'value="[0-9]{0}|[0-9A-Z]{12}[0-9]{2}"'),
    ('value="ID[0-9]{52}"', 'value="ID[0-9]{12}[0-9A-Z]{12}[0-9]{28}"'),
)
_evento_dir: list[pathlib.Path] = []


def _evento_package_2026() -> pathlib.Path:
    """A copy of the recipient-event package with the patterns of the alphanumeric CNPJ (see above)."""
    if not _evento_dir:
        folder = pathlib.Path(tempfile.mkdtemp(prefix="corvidel-evento-2026-"))
        atexit.register(shutil.rmtree, folder, True)
        for src in (SCHEMAS_DIR / "evento-manifesta").glob("*.xsd"):
            text = src.read_text(encoding="utf-8")
            for before, after in _EVENTO_2026:
                text = text.replace(before, after)
            (folder / src.name).write_text(text, encoding="utf-8")
        _evento_dir.append(folder)
    return _evento_dir[0]


def schema_path(rel: str) -> pathlib.Path:
    """The file of an official schema as the tests use it: the event package with the 2026 patterns, the
    distribution's query as the package of 2026 defines it, the others as published."""
    if rel.startswith("evento-manifesta/"):
        return _evento_package_2026() / rel.split("/", 1)[1]
    if rel == "dfe/distDFeInt_v1.01.xsd":
        return SCHEMAS_DIR / "2026" / "dfe-PL_NFeDistDFe_104" / "distDFeInt_v1.01.xsd"
    return SCHEMAS_DIR / rel


def _schema(rel: str):
    if rel not in _SCHEMA_CACHE:
        p = schema_path(rel)
        _SCHEMA_CACHE[rel] = etree.XMLSchema(etree.parse(str(p))) if p.exists() else None
    return _SCHEMA_CACHE[rel]


def schema(rel: str):
    """The compiled official schema of `rel` (see `schema_path`)."""
    found = _schema(rel)
    assert found is not None, f"schema {rel} not found under {SCHEMAS_DIR}"
    return found


_SESSION_PKI: Pki | None = None


def session_pki() -> Pki:
    """One PKI per process, made on first use in a temporary folder (removed at exit)."""
    global _SESSION_PKI
    if _SESSION_PKI is None:
        import atexit

        d = tempfile.mkdtemp(prefix="corvidel-pki-")
        atexit.register(shutil.rmtree, d, True)
        _SESSION_PKI = make_pki(d)
    return _SESSION_PKI


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # handshake failures are recorded in handshake_errors; nothing else is worth a trace


class SefazSim:
    """The stand-in server; a context manager (start on enter, stop on exit)."""

    def __init__(self, pki: Pki | None = None, port: int = 0, page_size: int = 50,
                 validate: bool = True, verify_signatures: bool | None = None, rules: Rules | None = None):
        self.pki = pki or session_pki()
        self.rules = rules
        self.answered_656: list[tuple[str, str, str]] = []  # every 656 given: (op, CNPJ, xMotivo)
        self.port = port
        self.page_size = page_size
        self.validate = validate
        self.verify_signatures = (
            shutil.which("xmlsec1") is not None if verify_signatures is None else verify_signatures
        )
        self.docs: list[tuple[int, str, bytes]] = []  # the certificate's own CNPJ's NSU stream
        self.streams: dict[str, list[tuple[int, str, bytes]]] = {}  # the other CNPJs' streams (branches, clients)
        self.keys: dict[str, _KeyEntry] = {}
        self.registered: set[str] = set()
        self.manifests: dict[str, list[str]] = {}
        self.events: list[bytes] = []
        self._n_prot = 0
        self.requests: list[Recorded] = []
        self.handshake_errors: list[str] = []
        self._queues: dict[str, list] = {"nsu": [], "consnsu": [], "chave": [], "evento": []}
        self._next_nsu = 1
        self._damaged: dict[tuple[str, int], list] = {}  # (CNPJ, NSU) -> [kind, answers left that carry it damaged]
        self._lock = threading.Lock()
        self._httpd: _Server | None = None
        self._thread: threading.Thread | None = None

    # -- credentials and settings
    @property
    def pfx(self) -> str:
        return self.pki.client_pfx

    @property
    def password(self) -> str:
        return self.pki.client_password

    @property
    def cnpj(self) -> str:
        return self.pki.cnpj

    @property
    def ca_pem(self) -> str:
        return self.pki.ca_pem

    @property
    def url_distribuicao(self) -> str:
        return f"https://127.0.0.1:{self.port}{PATH_DIST}"

    @property
    def url_evento(self) -> str:
        return f"https://127.0.0.1:{self.port}{PATH_EVENTO}"

    def env(self) -> dict[str, str]:
        """Environment variables that point a child process at this server."""
        return {
            "CORVIDEL_URL_DISTRIBUICAO": self.url_distribuicao,
            "CORVIDEL_URL_EVENTO": self.url_evento,
            "CORVIDEL_CA_BUNDLE": self.ca_pem,
        }

    def apply(self, monkeypatch) -> None:
        """Points the application's settings at this server (pytest monkeypatch)."""
        from corvidel import settings

        monkeypatch.setattr(settings, "URL_PRODUCAO", self.url_distribuicao)
        monkeypatch.setattr(settings, "URL_EVENTO_PRODUCAO", self.url_evento)
        monkeypatch.setattr(settings, "CA_BUNDLE", self.ca_pem)

    # -- content
    def add_doc(self, xml: bytes | str, schema: str, nsu: int | None = None, cnpj: str | None = None) -> int:
        """Appends a document to the NSU stream of a CNPJ (the certificate's own by default); returns its NSU."""
        if isinstance(xml, str):
            xml = xml.encode("utf-8")
        with self._lock:
            if cnpj in (None, self.cnpj):
                n = self._next_nsu if nsu is None else int(nsu)
                self._next_nsu = max(self._next_nsu, n + 1)
                docs = self.docs
            else:
                docs = self.streams.setdefault(cnpj, [])
                n = (docs[-1][0] + 1 if docs else 1) if nsu is None else int(nsu)
            docs.append((n, schema, xml))
            docs.sort(key=lambda d: d[0])
        return n

    def damage(self, nsu: int, times: int = 1, kind: str = "gzip", cnpj: str | None = None) -> None:
        """Sends the document of `nsu` damaged the next `times` times an answer carries it (see the module docstring)."""
        with self._lock:
            self._damaged[(cnpj if cnpj not in (None, self.cnpj) else "", int(nsu))] = [kind, times]

    def _damage_of(self, cnpj: str, nsu) -> str | None:
        """How the document of `nsu` goes out this time: a BadDocZip kind, or None for whole (lock held)."""
        entry = self._damaged.get((cnpj if cnpj not in ("", self.cnpj) else "", int(nsu)))
        if entry is None or entry[1] <= 0:
            return None
        entry[1] -= 1
        return entry[0]

    def stream(self, cnpj: str) -> list[tuple[int, str, bytes]]:
        """The NSU stream of a CNPJ: its documents (NSU, schema, xml) in NSU order."""
        return self.docs if cnpj in ("", self.cnpj) else self.streams.get(cnpj, [])

    def set_key(self, chave: str, summary: bytes | None = None, full: bytes | None = None,
                release: str = "event", release_after: int = 0) -> None:
        """Sets what a query by key answers for `chave` (see the module docstring)."""
        with self._lock:
            s_nsu = self._next_nsu
            f_nsu = self._next_nsu + 1
            self._next_nsu += 2
            self.keys[chave] = _KeyEntry(summary, full, release, release_after,
                                         summary_nsu=s_nsu, full_nsu=f_nsu)

    def add_note(self, numero: int = 1, *, full: bool = True, stream: bool = True,
                 release: str = "event", release_after: int = 0, **fields) -> str:
        """Makes a key with a summary (and a full document); returns the key."""
        emitente = fields.pop("cnpj", SUPPLIER_CNPJ)
        chave = chave_nfe(numero=numero, cnpj=emitente)
        valor = fields.pop("valor", "1500.00")
        nome = fields.pop("nome", "FORNECEDOR EXEMPLO LTDA")
        summary = res_nfe(chave, valor=valor, nome=nome, cnpj=emitente, **fields)
        full_doc = proc_nfe(chave, valor=valor, emit_nome=nome, dest_cnpj=self.cnpj) if full else None
        self.set_key(chave, summary, full_doc, release, release_after)
        if stream:
            self.add_doc(summary, "resNFe_v1.01.xsd")
        return chave

    def cancel(self, chave: str, doc: str = "resEvento", tp_evento: str = "110111",
               n_prot: str = "150240000000099", cnpj: str | None = None) -> int:
        """Puts the issuer's cancellation of `chave` into the NSU stream; returns its NSU.

        doc: "resEvento" (event summary), "procEventoNFe" (full event) or "resNFe" (a summary with
        situation 3, as the service sends for a cancelled note); `cnpj`: the recipient whose stream gets it."""
        if doc == "resNFe":
            return self.add_doc(cancelled_res_nfe(chave), "resNFe_v1.01.xsd", cnpj=cnpj)
        x_evento = "Cancelamento" if tp_evento == "110111" else "Cancelamento por substituicao"
        emitente = chave[6:20]  # the issuer the key names registers its cancellation
        if doc == "procEventoNFe":
            return self.add_doc(proc_evento(chave, tp_evento, x_evento, cnpj=emitente, n_prot=n_prot),
                                "procEventoNFe_v1.00.xsd", cnpj=cnpj)
        return self.add_doc(res_evento(chave, tp_evento, x_evento, cnpj=emitente, n_prot=n_prot), "resEvento_v1.01.xsd",
                            cnpj=cnpj)

    def add_cce(self, chave: str, correcao: str, n_seq: int = 1) -> int:
        """Puts a correction letter (CC-e) of `chave` into the NSU stream; returns its NSU."""
        return self.add_doc(cce_proc_evento(chave, correcao, n_seq), "procEventoNFe_v1.00.xsd")

    def queue(self, op: str, *items) -> None:
        """Queues scripted answers for op "nsu", "chave" or "evento"."""
        with self._lock:
            self._queues[op].extend(items)

    @property
    def max_nsu(self) -> int:
        return self.docs[-1][0] if self.docs else 0

    def ops(self) -> list[str]:
        """The op of every request so far, in order."""
        return [r.op for r in self.requests]

    # -- lifecycle
    def start(self) -> SefazSim:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.pki.server_cert_pem, self.pki.server_key_pem)
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(self.pki.ca_pem)
        sim = self

        class Handler(_Handler):
            pass

        Handler.sim = sim
        self._httpd = _Server(("127.0.0.1", self.port), Handler)
        self._httpd.socket = ctx.wrap_socket(
            self._httpd.socket, server_side=True, do_handshake_on_connect=False
        )
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- answers
    def _pop(self, op: str):
        with self._lock:
            q = self._queues[op]
            return q.pop(0) if q else None

    def _envelope(self, ns_ws: str, result: str, inner: str) -> bytes:
        return (
            f'<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="{NS_SOAP}" '
            f'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
            f'<soap:Body><{result}Response xmlns="{ns_ws}"><{result}Result>{inner}</{result}Result>'
            f"</{result}Response></soap:Body></soap:Envelope>"
        ).encode()

    def _ret_dist(self, cstat: str, docs, ult: str, mx: str, motivo: str | None = None,
                  damage: str | None = None, cnpj: str | None = None) -> bytes:
        zips = []
        for i, (nsu, schema, xml) in enumerate(docs):
            content = xml.text if isinstance(xml, DocZipText) else doczip(xml)
            kind = damage if i == 0 else None
            if cnpj is not None and isinstance(nsu, int):
                with self._lock:
                    kind = self._damage_of(cnpj, nsu) or kind
            if kind == "base64":
                content = "@@@!!" + content[:-3] + "*"
            elif kind == "gzip":
                content = base64.b64encode(b"this is not gzip data at all").decode()
            elif kind == "xml":
                content = doczip(b"<resNFe><chNFe>123</resNFe")
            zips.append(f'<docZip NSU="{_x(_pad(nsu) if str(nsu).isascii() and str(nsu).isdigit() else nsu)}" '
                        f'schema="{_x(schema)}">{content}</docZip>')
        lote = f"<loteDistDFeInt>{''.join(zips)}</loteDistDFeInt>" if zips else ""
        now = datetime.datetime.now().astimezone().replace(microsecond=0).isoformat()
        inner = (
            f'<retDistDFeInt xmlns="{NS_NFE}" versao="1.01"><tpAmb>1</tpAmb><verAplic>1.7.6</verAplic>'
            f"<cStat>{cstat}</cStat><xMotivo>{_x(motivo or MOTIVOS.get(cstat, 'Rejeição'))}</xMotivo>"
            f"<dhResp>{now}</dhResp><ultNSU>{ult}</ultNSU><maxNSU>{mx}</maxNSU>{lote}</retDistDFeInt>"
        )
        return self._envelope(NS_WS_DIST, "nfeDistDFeInteresse", inner)

    def _answer_nsu(self, start: int, damage: str | None = None, cnpj: str = "") -> bytes:
        with self._lock:
            docs = self.stream(cnpj)
            page = [d for d in docs if d[0] > start][: self.page_size]
            mx = docs[-1][0] if docs else 0
        if not page:
            return self._ret_dist("137", [], _pad(max(start, mx)), _pad(mx))
        return self._ret_dist("138", page, _pad(page[-1][0]), _pad(mx), damage=damage, cnpj=cnpj)

    def _answer_consnsu(self, nsu: int, damage: str | None = None, cnpj: str = "") -> bytes:
        with self._lock:
            docs = self.stream(cnpj)
            page = [d for d in docs if d[0] == nsu]
            mx = docs[-1][0] if docs else 0
        if not page:
            return self._ret_dist("137", [], _pad(nsu), _pad(mx))
        return self._ret_dist("138", page, _pad(nsu), _pad(mx), damage=damage, cnpj=cnpj)

    def _answer_chave(self, chave: str, damage: str | None = None) -> bytes:
        with self._lock:
            e = self.keys.get(chave)
            doc = None
            if e is not None:
                ready = e.full is not None and (e.release == "always" or e.released)
                if ready and e.release != "always" and e.waited < e.release_after:
                    e.waited += 1
                    ready = False
                if ready:
                    doc = (e.full_nsu, "procNFe_v4.00.xsd", e.full)
                elif e.summary is not None:
                    doc = (e.summary_nsu, "resNFe_v1.01.xsd", e.summary)
        if doc is None:
            return self._ret_dist("137", [], _pad(0), _pad(self.max_nsu))
        return self._ret_dist("138", [doc], _pad(doc[0]), _pad(self.max_nsu), damage=damage)

    def _answer_evento(self, body_root, env_evento: bytes, scripted: EventAnswer | None) -> bytes:
        id_lote = _first_text(body_root, "idLote") or "0"
        try:
            batch = etree.fromstring(env_evento, _PARSER)
        except etree.XMLSyntaxError:
            batch = body_root
        eventos = [e for e in batch if isinstance(e.tag, str) and etree.QName(e).localname == "evento"]
        rets: list[str] = []
        if scripted is not None:
            a = scripted
            batch_answer = (a.batch_cstat, a.batch_motivo)
            if a.with_ret:
                rets = [self._ret_evento(ev, a.ret_cstat, a.ret_motivo, a.ret_cstat in ("135", "136"))
                        for ev in eventos]
        else:
            problem = self._check_batch(env_evento)
            if problem:
                batch_answer = (problem, MOTIVOS[problem])
            else:
                batch_answer = ("128", MOTIVOS["128"])
                for ev in eventos:
                    code = self._register(batch, ev)
                    rets.append(self._ret_evento(ev, code, MOTIVOS[code], code in ("135", "136")))
        inner = (
            f'<retEnvEvento xmlns="{NS_NFE}" versao="1.00"><idLote>{_x(id_lote)}</idLote><tpAmb>1</tpAmb>'
            f"<verAplic>AN_1.5.0</verAplic><cOrgao>91</cOrgao><cStat>{batch_answer[0]}</cStat>"
            f"<xMotivo>{_x(batch_answer[1])}</xMotivo>{''.join(rets)}</retEnvEvento>"
        )
        return self._envelope(NS_WS_EVENTO, "nfeRecepcaoEventoNF", inner)

    def _ret_evento(self, ev, cstat: str, motivo: str, registered: bool) -> str:
        chave, tp = _first_text(ev, "chNFe"), _first_text(ev, "tpEvento") or "210210"
        now = datetime.datetime.now().astimezone().replace(microsecond=0).isoformat()
        prot = ""
        if registered:
            with self._lock:
                self._n_prot += 1
                prot = f"<nProt>{891240000000000 + self._n_prot}</nProt>"
        return (
            f'<retEvento versao="1.00"><infEvento><tpAmb>1</tpAmb><verAplic>AN_1.5.0</verAplic>'
            f"<cOrgao>91</cOrgao><cStat>{cstat}</cStat><xMotivo>{_x(motivo)}</xMotivo>"
            f"<chNFe>{chave}</chNFe><tpEvento>{tp}</tpEvento>"
            f"<xEvento>{MANIFESTACOES.get(tp, 'Evento')}</xEvento>"
            f"<nSeqEvento>{_first_text(ev, 'nSeqEvento') or '1'}</nSeqEvento><CNPJDest>{self.cnpj}</CNPJDest>"
            f"<dhRegEvento>{now}</dhRegEvento>{prot}</infEvento></retEvento>"
        )

    def _check_batch(self, env_evento: bytes) -> str | None:
        """The batch against the general event schema (at most 20 events): None when fine, else 215."""
        if self.validate:
            schema = _schema("evento-manifesta/envConfRecebto_v1.00.xsd")
            if schema is not None:
                try:
                    doc = etree.fromstring(env_evento, _PARSER)
                except etree.XMLSyntaxError:
                    return "215"
                if not schema.validate(doc):
                    return "215"
        return None

    def _register(self, batch, ev) -> str:
        """Checks one event of an accepted batch and registers it: its cStat."""
        if self.verify_signatures and not self._signature_ok(batch, ev):
            return "297"
        tp, chave = _first_text(ev, "tpEvento"), _first_text(ev, "chNFe")
        if self.validate:
            det = _find(ev, "detEvento")
            schema = _schema(f"evento-manifesta/e{tp}_v1.00.xsd")
            if det is None or schema is None or not schema.validate(etree.ElementTree(_detached(det))):
                return "493"
        with self._lock:
            done = self.manifests.setdefault(chave, [])
            e = self.keys.get(chave)
            if tp == "210210" and any(t in CONCLUSIVOS for t in done):
                return "655"
            if (chave in self.registered) if tp == "210210" else (tp in done):
                code = "573"  # the same tpEvento, key and nSeqEvento again
            else:
                code = "135" if e is not None else "136"
                done.append(tp)
                if tp == "210210":
                    self.registered.add(chave)
            if e is not None and tp in LIBERAM_XML and not e.released:
                e.released = True
                if e.full is not None and e.release == "event":
                    # the full NF-e now reaches the recipient (the event's author) through its NSU stream too
                    author = _first_text(ev, "CNPJ")
                    if author in ("", self.cnpj):
                        n = self._next_nsu
                        self._next_nsu += 1
                        self.docs.append((n, "procNFe_v4.00.xsd", e.full))
                    else:
                        docs = self.streams.setdefault(author, [])
                        docs.append((docs[-1][0] + 1 if docs else 1, "procNFe_v4.00.xsd", e.full))
            return code

    def _signature_ok(self, batch, ev) -> bool:
        """xmlsec1 on one event, alone in a batch of its own (xmlsec1 checks one signature per file)."""
        lone = etree.Element(batch.tag, dict(batch.attrib), nsmap=batch.nsmap)
        for child in batch:
            if child is ev or etree.QName(child).localname == "idLote":
                lone.append(_detached(child))
        with tempfile.TemporaryDirectory() as d:
            f = pathlib.Path(d) / "evento.xml"
            f.write_bytes(etree.tostring(lone, xml_declaration=True, encoding="utf-8"))
            r = subprocess.run(
                ["xmlsec1", "--verify", "--insecure", "--pubkey-cert-pem", self.pki.client_cert_pem,
                 "--id-attr:Id", f"{NS_NFE}:infEvento", str(f)],
                check=False, capture_output=True, timeout=30,
            )
        return r.returncode == 0

    def handle(self, path: str, headers: dict, body: bytes, peer_cn: str, conn: int):
        """Works out one answer: (status, body bytes[, called once written whole]), a _Special, or None for a
        reset, after an optional delay."""
        op = "?"
        root = None
        try:
            root = etree.fromstring(body, _PARSER)
        except etree.XMLSyntaxError:
            pass
        if path == PATH_DIST:
            op = "nsu"
            if root is not None and _find(root, "consChNFe") is not None:
                op = "chave"
            elif root is not None and _find(root, "consNSU") is not None:
                op = "consnsu"
        elif path == PATH_EVENTO:
            op = "evento"
        fault = None if op == "?" else _dispatch_fault(path, headers, root)
        when = self.rules.clock() if self.rules is not None else None
        with self._lock:
            self.requests.append(Recorded(op, path, headers, body, peer_cn, conn, when))
        if op == "?":
            return 404, b"<html><body>Not Found</body></html>"
        if fault:
            return 500, soap_fault(fault)
        item = self._pop(op)
        delay = 0.0
        if isinstance(item, Delay):  # the answer is worked out now and sent late
            delay, item = item.seconds, None
        if isinstance(item, Reset):
            return None
        if isinstance(item, Status):
            return item.code, item.body
        if isinstance(item, Raw):
            return item.status, item.body
        if isinstance(item, Redirect):
            return _Special(item.status, b"", {"Location": item.location})
        if isinstance(item, Oversize):
            return _Special(200, size=item.size)
        if isinstance(item, Encoded):
            return _Special(200, item.body, {"Content-Encoding": item.encoding})
        if isinstance(item, Trickle):
            if item.body is not None:
                return _Special(item.status, item.body, interval=item.interval, interval_headers=item.interval_headers)
            trickled = item
            item = None
        else:
            trickled = None
        answer, on_sent = None, None
        cnpj = asked = ""
        if op in ("nsu", "consnsu", "chave") and root is not None:
            cnpj = _first_text(root, "CNPJ")
            asked = {"chave": _first_text(root, "chNFe"), "consnsu": _first_text(root, "NSU")}.get(
                op, _first_text(root, "ultNSU"))
        cert_cnpj = peer_cn.rpartition(":")[2]
        if cnpj and re.fullmatch(r"[0-9A-Z]{12}[0-9]{2}", cert_cnpj) and cert_cnpj[:8] != cnpj[:8] and (item is None or isinstance(item, BadDocZip)):
            # the service answers any CNPJ of the certificate's root (a group's branches), never another company's
            answer = 200, self._ret_dist("593", [], _pad(0), _pad(0))
        elif self.rules is not None and cnpj and (item is None or isinstance(item, BadDocZip)):
            refused = self.rules.check(op, cnpj, asked)
            if refused is not None:
                answer = 200, self._ret_dist("656", [], _pad(refused[1]), _pad(0), refused[0])
        if answer is None:
            answer = self._answer(op, root, body, item)
        if op in ("nsu", "consnsu", "chave") and answer is not None and answer[0] == 200:
            cstat, ult, mx = _ret_fields(answer[1])
            if cstat == "656":
                with self._lock:
                    self.answered_656.append((op, cnpj, _first_text(etree.fromstring(answer[1], _PARSER), "xMotivo")))
                if self.rules is not None and cnpj:
                    self.rules.block(cnpj)
            elif self.rules is not None and op == "nsu" and cnpj:
                rules = self.rules

                def on_sent(cnpj=cnpj, cstat=cstat, ult=ult, mx=mx, now=rules.clock()):
                    rules.delivered(cnpj, cstat, ult, now, mx)
        if trickled is not None and answer is not None:
            return _Special(answer[0], answer[1], interval=trickled.interval,
                            interval_headers=trickled.interval_headers, on_sent=on_sent)
        time.sleep(delay)
        return answer if on_sent is None else (*answer, on_sent)

    def _answer(self, op, root, body, item):
        if root is None:
            return 400, b"<html><body>Bad Request</body></html>"
        if op in ("nsu", "consnsu", "chave"):
            dist = _find(root, "distDFeInt")
            if dist is None:
                return 500, b"<soap:Fault>distDFeInt ausente</soap:Fault>"
            if self.validate:
                schema = _schema("dfe/distDFeInt_v1.01.xsd")
                if schema is not None and not schema.validate(etree.ElementTree(_detached(dist))):
                    return 200, self._ret_dist("215", [], _pad(0), _pad(self.max_nsu))
            if isinstance(item, Cstat):
                return 200, self._ret_dist(item.cstat, [], _pad(0), _pad(self.max_nsu), item.motivo)
            if isinstance(item, Page):
                docs = list(item.docs)
                ult = item.ult_nsu if item.ult_nsu is not None else (_pad(docs[-1][0]) if docs else _pad(0))
                mx = item.max_nsu if item.max_nsu is not None else _pad(self.max_nsu)
                return 200, self._ret_dist(item.cstat, docs, ult, mx, item.motivo)
            damage = item.kind if isinstance(item, BadDocZip) else None
            if op == "chave":
                return 200, self._answer_chave(_first_text(dist, "chNFe"), damage)
            if op == "consnsu":
                return 200, self._answer_consnsu(int(_first_text(dist, "NSU") or "0"), damage, _first_text(dist, "CNPJ"))
            start = _first_text(dist, "ultNSU") or _first_text(dist, "NSU") or "0"
            return 200, self._answer_nsu(int(start), damage, _first_text(dist, "CNPJ"))
        env = _find(root, "envEvento")
        if env is None:
            return 500, b"<soap:Fault>envEvento ausente</soap:Fault>"
        # the batch exactly as written inside the body: its signature covers it as a document of its own
        m = re.search(rb"<(?:[A-Za-z_][\w.-]*:)?envEvento[\s>].*</(?:[A-Za-z_][\w.-]*:)?envEvento>", body, re.DOTALL)
        env_bytes = m.group(0) if m else etree.tostring(env)
        with self._lock:
            self.events.append(env_bytes)
        return 200, self._answer_evento(env, env_bytes, item if isinstance(item, EventAnswer) else None)


# what each service's WSDL publishes: the action of its one operation and the Body's expected shape
# (the element path below Body down to nfeDadosMsg)
_OPERATIONS = {
    PATH_DIST: (f"{NS_WS_DIST}/nfeDistDFeInteresse",
                [(NS_WS_DIST, "nfeDistDFeInteresse"), (NS_WS_DIST, "nfeDadosMsg")]),
    PATH_EVENTO: (f"{NS_WS_EVENTO}/nfeRecepcaoEventoNF", [(NS_WS_EVENTO, "nfeDadosMsg")]),
}
_ACTION = re.compile(r'action\s*=\s*"?([^";]+)"?', re.IGNORECASE)


def soap_fault(reason: str, code: str = "soap:Receiver") -> bytes:
    """A SOAP 1.2 Fault as an ASMX service writes it."""
    return (
        f'<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="{NS_SOAP}" '
        f'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
        f"<soap:Body><soap:Fault><soap:Code><soap:Value>{code}</soap:Value></soap:Code>"
        f'<soap:Reason><soap:Text xml:lang="en">{_x(reason)}</soap:Text></soap:Reason>'
        f"<soap:Detail /></soap:Fault></soap:Body></soap:Envelope>"
    ).encode()


def _dispatch_fault(path: str, headers: dict, root) -> str | None:
    """The Fault reason an ASMX service gives a request it cannot dispatch, or None when it can."""
    action_wanted, shape = _OPERATIONS[path]
    ctype = next((v for k, v in headers.items() if k.lower() == "content-type"), "")
    m = _ACTION.search(ctype)
    action = m.group(1).strip() if m else ""
    if action != action_wanted:
        return f"Server did not recognize the value of HTTP Header SOAPAction: {action}."
    if root is None:
        return None  # unreadable bodies get the plain 400 further on
    body = root.find(f"{{{NS_SOAP}}}Body") if etree.QName(root).localname == "Envelope" else None
    node = body
    for ns, local in shape:
        children = [] if node is None else [c for c in node if isinstance(c.tag, str)]
        if len(children) != 1 or children[0].tag != f"{{{ns}}}{local}":
            return (f"Server was unable to read request. ---> There is an error in XML document. ---> "
                    f"<{local} xmlns='{ns}'> was not expected.")
        node = children[0]
    return None


def _find(root, local: str):
    found = root.xpath(f"descendant-or-self::*[local-name()='{local}']")
    return found[0] if found else None


def _first_text(root, local: str) -> str:
    for el in root.xpath(f".//*[local-name()='{local}']"):
        if el.text and el.text.strip():
            return el.text.strip()
    return ""


def _detached(el):
    """A copy of an element as the root of its own document (namespaces kept)."""
    return etree.fromstring(etree.tostring(el), _PARSER)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in two writes: no delayed-ACK stall between them
    sim: SefazSim

    def setup(self):
        try:
            self.request.settimeout(30)
            self.request.do_handshake()
        except (ssl.SSLError, OSError) as exc:
            self.sim.handshake_errors.append(str(exc))
            raise
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError, TimeoutError, OSError):
            pass

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._send(405, b"Method Not Allowed", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        peer = self.connection.getpeercert() or {}
        cn = ""
        for rdn in peer.get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    cn = v
        answer = self.sim.handle(self.path, dict(self.headers.items()), body, cn, self.client_address[1])
        if isinstance(answer, _Special):
            self._send_special(answer)
            return
        if answer is None:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            for f in (self.rfile, self.wfile):  # drop the file objects' hold so close() really closes
                try:
                    f.close()
                except (OSError, ValueError):
                    pass
            self.connection.close()
            return
        status, data, *on_sent = answer
        ctype = "application/soap+xml; charset=utf-8" if status == 200 else "text/xml; charset=utf-8"
        if on_sent and self._client_waiting():  # else it gave up while the answer was worked out
            on_sent[0]()  # before the client can read the answer and ask again
        self._send(status, data, ctype)

    def _client_waiting(self) -> bool:
        """Whether the client still waits for its answer (a closed connection reads as ready: EOF)."""
        try:
            ready, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return False
        return not ready

    def _send_special(self, a: _Special):
        ctype = "application/soap+xml; charset=utf-8" if a.status == 200 else "text/xml; charset=utf-8"
        size = a.size or len(a.body)
        head = [f"HTTP/1.1 {a.status} {self.responses.get(a.status, ('',))[0]}", f"Content-Type: {ctype}",
                f"Content-Length: {size}", *(f"{k}: {v}" for k, v in a.headers.items())]
        head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        try:
            if a.interval_headers:
                for i in range(len(head_bytes)):
                    self.wfile.write(head_bytes[i:i + 1])
                    self.wfile.flush()
                    time.sleep(a.interval_headers)
            else:
                self.wfile.write(head_bytes)
            if a.size:
                start = b'<?xml version="1.0" encoding="utf-8"?><x>'
                self.wfile.write(start)
                left, block = a.size - len(start), b" " * 65536
                while left > 0:
                    self.wfile.write(block[:left])
                    left -= len(block)
            elif a.interval:
                for i in range(len(a.body)):
                    if i == len(a.body) - 1 and a.on_sent is not None:
                        a.on_sent()  # all but the last byte got through: the client still waits for it
                    self.wfile.write(a.body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(a.interval)
            else:
                if a.on_sent is not None and self._client_waiting():
                    a.on_sent()
                self.wfile.write(a.body)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def _send(self, status: int, data: bytes, ctype: str):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


def demo_set(sim: SefazSim, notes: int = 12) -> None:
    """Fills the server with a small varied set for manual runs (suppliers with numeric and alphanumeric CNPJs,
    one NF-e of 2026 with the tax reform's totals)."""
    fornecedores = [("METALÚRGICA SÃO JOÃO LTDA", SUPPLIER_CNPJ), ("DISTRIBUIDORA CENTRO-OESTE S.A.", SUPPLIER_CNPJ_ALFA),
                    ("PAPELARIA ÁGUA CLARA ME", SUPPLIER_CNPJ), ("ELÉTRICA PANTANAL LTDA", cnpj_com_dv("A1B2C3D40001"))]
    keys = {}
    for i in range(1, notes + 1):
        nome, emitente = fornecedores[i % len(fornecedores)]
        valor = f"{(i * 1234.56) % 9000 + 10:.2f}"
        dh = f"2024-05-{(i % 28) + 1:02d}T{8 + i % 10:02d}:15:00-04:00"
        if i % 3 == 0:  # full document straight away
            chave = keys[i] = chave_nfe(numero=1000 + i, cnpj=emitente)
            full = proc_nfe(chave, emit_nome=nome, valor=valor, dh_emi=dh, dest_cnpj=sim.cnpj)
            sim.set_key(chave, res_nfe(chave, cnpj=emitente, nome=nome, valor=valor, dh_emi=dh), full, release="always")
            sim.add_doc(full, "procNFe_v4.00.xsd")
        else:
            keys[i] = sim.add_note(1000 + i, nome=nome, valor=valor, dh_emi=dh, cnpj=emitente)
    reforma = chave_nfe(numero=3001, cnpj=SUPPLIER_CNPJ_ALFA, aamm="2611")
    sim.add_doc(proc_nfe(reforma, emit_nome="DISTRIBUIDORA CENTRO-OESTE S.A.", valor="1000.00",
                         dh_emi="2026-11-10T10:00:00-03:00", dest_cnpj=sim.cnpj,
                         reforma={"vIBS": "1.00", "vCBS": "9.00"}), "procNFe_v4.00.xsd")
    canc = chave_nfe(numero=2001)
    sim.add_doc(cancelled_res_nfe(canc, nome="FORNECEDOR CANCELADO LTDA"), "resNFe_v1.01.xsd")
    sim.add_doc(res_evento(canc), "resEvento_v1.01.xsd")
    if notes >= 2:  # a listed note cancelled afterwards, and a correction letter for another
        sim.cancel(keys[1], n_prot="150240000000321")
        sim.add_cce(keys[2], "Onde se le Rua das Acacias, 100, leia-se Rua das Acacias, 1000")
    sim.add_doc(denied_res_nfe(chave_nfe(numero=2002), nome="FORNECEDOR DENEGADO LTDA"), "resNFe_v1.01.xsd")


def run(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Local stand-in for the NF-e distribution and event services.")
    ap.add_argument("--port", type=int, default=8443)
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "corvidel-sefaz"))
    ap.add_argument("--notes", type=int, default=12)
    ap.add_argument("--page-size", type=int, default=50)
    ap.add_argument("--password", default="senha123", help="password of the client PKCS#12")
    args = ap.parse_args(argv)
    d = pathlib.Path(args.dir)
    pki = make_pki(d, password=args.password)
    sim = SefazSim(pki, port=args.port, page_size=args.page_size)
    demo_set(sim, args.notes)
    def stop(*_args):
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, stop)  # also when started in the background, where SIGINT comes ignored
    signal.signal(signal.SIGTERM, stop)
    with sim:
        print("Servidor de teste no ar. Exporte:")
        for k, v in sim.env().items():
            print(f"  {k}={v}")
        print(f"Certificado A1: {sim.pfx}")
        print(f"Senha: {sim.password}")
        print(f"CNPJ: {sim.cnpj}")
        print(f"Documentos: {len(sim.docs)} (maxNSU {sim.max_nsu}). Ctrl-C encerra.", flush=True)
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(run())
