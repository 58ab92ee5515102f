"""Events of the recipient: building and signing envEvento, sending it, the acknowledgment batch
and the full XML fetched on demand. Uses the modules below it down to distribuicao."""

import base64
import copy
import datetime
import os
import re
import time

from lxml import etree

from . import certificado, distribuicao, exchange, settings
from .certificado import check_cnpj
from .constants import (
    ALG_C14N,
    ALG_ENVELOPED,
    ALG_RSA_SHA1,
    ALG_SHA1,
    EVENTO_ACEITO,
    MANIFESTACOES,
    MSG_BLOQUEIO,
    MSG_CANCELADA_SEM_XML,
    MSG_DENEGADA_SEM_XML,
    MSG_NAO_LIBERADO,
    NS_DSIG,
    NS_EVENTO_WS,
    NS_NFE,
    NS_SOAP,
)
from .exchange import soap_exchange, soap_headers
from .helpers import FiscalError, alnum, chave_de
from .safexml import by_local_name, parse_xml, serialize, text
from .store import write_file
from .xml_folder import find_full_xml, trazer_documentos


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
    from hashlib import sha1

    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    digest = base64.b64encode(sha1(_c14n(inf_evento)).digest()).decode("ascii")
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
    """Checks one recipient event before any request: (key, type, justification to send)."""
    if tp_evento not in MANIFESTACOES:
        raise FiscalError(f"Tipo de evento não suportado: {tp_evento}")
    key = chave_de(chave)
    if not key:
        raise FiscalError("Não foi possível identificar a chave desta NF-e.")
    just = ""
    if tp_evento == "210240" or (tp_evento == "210220" and (justificativa or "").strip()):
        just = justificativa_evento(justificativa)
    return key, tp_evento, just


def build_eventos_destinatario_xml(cnpj: str, itens, cert_path: str, password: str) -> bytes:
    """The signed batch (envEvento) of up to 20 recipient events; `itens` are (key, tpEvento, justification)."""
    itens = [_evento_item(*item) for item in itens]
    if not 1 <= len(itens) <= settings.EVENTOS_POR_LOTE:
        raise FiscalError(f"Um lote leva de 1 a {settings.EVENTOS_POR_LOTE} eventos.")
    a1 = certificado.opened_a1(cert_path, password)
    check_cnpj(a1, cnpj)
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
            ("CNPJ", alnum(cnpj)),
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
    return serialize(env)


def build_ciencia_event_xml(cnpj: str, chave: str, cert_path: str, password: str) -> bytes:
    """The signed event batch (envEvento) of the acknowledgment "Ciência da Operação", as bytes."""
    return build_eventos_destinatario_xml(cnpj, [(chave, "210210", "")], cert_path, password)


def evento_file_name(chave: str, tp_evento: str) -> str:
    """The xml-folder file name of a registered recipient event with its answer."""
    return f"evento_{tp_evento}_{alnum(chave)}_01_procEventoNFe.xml"


def lotes(chaves) -> list[list]:
    """The keys in batches of as many events as one envEvento may carry, in order."""
    chaves = list(chaves)
    return [chaves[i : i + settings.EVENTOS_POR_LOTE] for i in range(0, len(chaves), settings.EVENTOS_POR_LOTE)]


def _enviar_lote_eventos(loja, cnpj: str, cert_path: str, password: str, itens, prefix: str):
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
    headers = soap_headers(NS_EVENTO_WS, "nfeRecepcaoEventoNF", "Sarquen/1.1")
    with exchange.make_session(cert_path, password, cnpj) as session:
        root = soap_exchange(session, settings.URL_EVENTO_PRODUCAO, headers, serialize(env), prefix, loja)
    rets = by_local_name(root, "retEvento")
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
            write_file(os.path.join(loja.xml_dir, evento_file_name(chave, tp_evento)), serialize(proc))
            loja.documentos_gravados([evento_file_name(chave, tp_evento)])  # where the other desks read it
        results.append((cstat, motivo))
    return results, bool(rets)


def enviar_evento_destinatario(
    loja, cnpj: str, cert_path: str, password: str, chave: str, tp_evento: str, justificativa: str = ""
):
    """Registers one recipient event; returns (cStat, xMotivo) when accepted (135, 136, 573), else fails."""
    prefix = "ciencia_" if tp_evento == "210210" else "evento_"
    ((cstat, motivo),), _judged = _enviar_lote_eventos(
        loja, cnpj, cert_path, password, [(chave, tp_evento, justificativa)], prefix
    )
    if cstat in EVENTO_ACEITO:
        return cstat, motivo
    artigo = MANIFESTACOES[tp_evento][2]
    if cstat == "656":
        raise FiscalError(MSG_BLOQUEIO, cstat="656")
    raise FiscalError(f"Não foi possível registrar {artigo}. SEFAZ retornou {cstat}: {motivo}", cstat=cstat)


def enviar_ciencia_operacao(loja, cnpj: str, cert_path: str, password: str, chave: str):
    """Registers the acknowledgment event; returns (cStat, xMotivo) when accepted (135, 136, 573)."""
    return enviar_evento_destinatario(loja, cnpj, cert_path, password, chave, "210210")


def registrar_ciencia_lote(loja, cnpj: str, cert_path: str, password: str, chaves) -> dict[str, tuple[str, str]]:
    """The acknowledgment for up to 20 keys in one batch: key -> (cStat, xMotivo); fails when nothing was judged."""
    return registrar_eventos_lote(loja, cnpj, cert_path, password, chaves, "210210")


def registrar_eventos_lote(loja, cnpj: str, cert_path: str, password: str, chaves, tp_evento: str,
                           justificativa: str = "") -> dict[str, tuple[str, str]]:
    """One recipient event for up to 20 keys in one batch: key -> (cStat, xMotivo); fails when nothing was
    judged (the batch itself refused: nothing was registered)."""
    keys = [alnum(c) for c in chaves]
    prefix = "ciencia_" if tp_evento == "210210" else "evento_"
    results, judged = _enviar_lote_eventos(loja, cnpj, cert_path, password,
                                           [(k, tp_evento, justificativa) for k in keys], prefix)
    if not judged:
        cstat, motivo = results[0]
        if cstat == "656":
            raise FiscalError(MSG_BLOQUEIO, cstat="656")
        raise FiscalError(
            f"Não foi possível registrar {MANIFESTACOES[tp_evento][2]}. SEFAZ retornou {cstat}: {motivo}", cstat=cstat
        )
    return dict(zip(keys, results))


def fetch_xml_completo(
    loja, cnpj: str, cert_path: str, password: str, chave: str, cuf_autor: str, progress=None, sleep=None,
    cancelada: bool = False, ciencia: list | None = None, denegada: bool = False,
) -> str:
    """The path of the full XML of a note: from disk, by key, or after the acknowledgment event.

    The acknowledgment is never sent for a note known to be cancelled (the service refuses it) or denied; when
    it is registered, its (cStat, xMotivo) is appended to `ciencia`.
    """
    found = find_full_xml(loja, chave)
    if found:
        return found
    if trazer_documentos(loja):  # another desk of the office received it: no request to the service
        found = find_full_xml(loja, chave)
        if found:
            return found
    report = progress or (lambda _msg: None)
    wait = sleep or time.sleep
    report("Buscando o XML completo na SEFAZ...")
    path = distribuicao.consultar_por_chave(loja, cnpj, cert_path, password, chave, cuf_autor)
    if path:
        return path
    if cancelada:
        raise FiscalError(MSG_CANCELADA_SEM_XML)
    if denegada:
        raise FiscalError(MSG_DENEGADA_SEM_XML)
    report("Registrando Ciência da Operação...")
    answer = enviar_ciencia_operacao(loja, cnpj, cert_path, password, chave)
    if ciencia is not None:
        ciencia.append(answer)
    for attempt, seconds in enumerate(settings.ESPERAS_LIBERACAO, 1):
        report(f"Aguardando liberação do XML pela SEFAZ ({attempt}/3)...")
        wait(seconds)
        path = distribuicao.consultar_por_chave(loja, cnpj, cert_path, password, chave, cuf_autor)
        if path:
            return path
    raise FiscalError(MSG_NAO_LIBERADO)
