"""What the distribution's documents say: docZip decoding, the history record of a summary or a
full NF-e, and the events of the stream. Uses settings, constants, helpers, safexml and formats."""

import base64
import zlib

from lxml import etree

from . import settings
from .constants import MANIFESTACOES, TP_CANCELAMENTO, TP_CCE
from .formats import format_date, numero_da_chave, serie_da_chave
from .helpers import FiscalError, alnum, chave_de, chave_do_id, digits, e_chave, log_tecnico
from .safexml import SizeLimitError, XmlLimitError, first_element, inflate_limited, parse_xml, text


def decode_doc(doc_node):
    """Decodes one docZip element: (NSU, schema, document bytes, parsed root).

    The gzip stream is inflated up to `MAX_DOC_BYTES`; a larger, damaged or absurd document fails.
    """
    nsu = doc_node.get("NSU") or ""
    schema = doc_node.get("schema") or ""
    try:
        raw = base64.b64decode((doc_node.text or "").strip())
        data = inflate_limited(raw, settings.MAX_DOC_BYTES)
        return nsu, schema, data, parse_xml(data)
    except (ValueError, zlib.error, etree.XMLSyntaxError) as exc:
        log_tecnico(f"docZip NSU {nsu!r} schema {schema!r}", repr(exc))
        if isinstance(exc, SizeLimitError):
            why = f"passa de {settings.MAX_DOC_BYTES // (1024 * 1024)} MB depois de descompactado"
        elif isinstance(exc, XmlLimitError):
            why = f"tem mais de {settings.MAX_ELEMENTOS} elementos XML"
        elif isinstance(exc, etree.XMLSyntaxError):
            why = "não é um XML válido ou passa dos limites de leitura"
        else:
            why = "não pôde ser descompactado"
        raise FiscalError(
            f"A SEFAZ enviou um documento danificado (NSU {nsu}): ele {why}. "
            "A consulta foi interrompida; tente novamente mais tarde."
        ) from exc


def extract_row(nsu: str, schema: str, root) -> dict:
    """The note record of a distributed document (every key but `arquivo`)."""
    chave = alnum(text(root, "chNFe"))
    if not chave:
        inf = first_element(root, "infNFe")
        if inf is not None:
            chave = chave_do_id(inf.get("Id"))
    numero = serie = ""
    ide = first_element(root, "ide")
    if ide is not None:
        numero, serie = text(ide, "nNF"), text(ide, "serie")
    if not numero:
        numero = numero_da_chave(chave)
    if not serie:
        serie = serie_da_chave(chave)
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
    row = {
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
    row.update(totais_reforma(root))
    return row


# the tax reform's totals a full NF-e of 2026 may carry, as record members (absent when the document has none)
TOTAIS_REFORMA = (("valor_ibs", "gIBS", "vIBS"), ("valor_cbs", "gCBS", "vCBS"))


def totais_reforma(root) -> dict:
    """The IBS, CBS and IS totals of a full NF-e (total/IBSCBSTot gIBS/vIBS and gCBS/vCBS, total/ISTot/vIS), as
    record members; {} for a document without those groups (a summary, a note issued before the reform)."""
    found = {}
    tot = first_element(root, "IBSCBSTot")
    if tot is not None:
        for member, group, value in TOTAIS_REFORMA:
            found[member] = text(first_element(tot, group), value)
    is_tot = first_element(root, "ISTot")
    if is_tot is not None:
        found["valor_is"] = text(is_tot, "vIS")
    return found


def chave_listavel(row: dict) -> str:
    """The key of a note record the monitor keeps, else "": a key, a number, and a note authorised, or one
    whose summary came already denied or cancelled (listed with that situation, never acknowledged)."""
    key = chave_de(row.get("chave"))
    if not key or not digits(row.get("numero")):
        return ""
    return key if row.get("autorizada") or row.get("situacao") in ("Denegada", "Cancelada") else ""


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
            "chave": alnum(text(root, "chNFe")),
            "tpEvento": "",
            "nSeqEvento": "",
            "descricao": "Situação 3 (cancelada) no resumo da NF-e",
            "protocolo": "",
            "dhEvento": "",
            "correcao": "",
            "nsu": nsu,
            "autor": "",
            "cOrgao": "",
            "origem": "resumo",  # the service's own summary says the note is cancelled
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
    chave = chave_de(text(inf, "chNFe"))
    if not chave or not tp:
        return None
    autor = alnum(text(inf, "CNPJ") or text(inf, "CPF"))
    c_orgao = text(inf, "cOrgao")
    if tp in TP_CANCELAMENTO and not cancelamento_do_emitente(chave, autor, c_orgao):
        log_tecnico("cancelamento ignorado", f"NSU {nsu}: chave {chave}, autor {autor!r}, cOrgao {c_orgao!r}")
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
        "autor": autor,
        "cOrgao": c_orgao,
    }


def cancelamento_do_emitente(chave: str, autor: str, c_orgao: str) -> bool:
    """Whether a cancellation event may be applied to its note: its author is the issuer the key names
    (the CNPJ in positions 7 to 20), or the national environment registered it (cOrgao 91)."""
    return e_chave(chave) and (autor == chave[6:20] or c_orgao == "91")
