"""Distribution by NSU and by key: the SOAP requests, the pages and their documents stored in
the xml folder. Uses settings, constants, helpers, safexml, store, xml_folder, records,
exchange and consumo."""

import os
import re
from typing import NamedTuple

from lxml import etree

from . import consumo, exchange, settings, store
from .armazem import OcupadaError, VezPerdida
from .constants import MSG_BLOQUEIO, MSG_BLOQUEIO_CHAVE, NS_NFE, NS_SOAP, NS_WS
from .exchange import soap_exchange, soap_headers
from .helpers import NSU_TEXT, FiscalError, alnum, checked_nsu, log_tecnico
from .records import chave_listavel, decode_doc, extract_evento, extract_row
from .safexml import by_local_name, serialize, text
from .store import write_file
from .xml_folder import doc_file_name, full_doc_key, write_document


def _dist_soap(cnpj: str, cuf_autor: str, fill) -> bytes:
    env = etree.Element(f"{{{NS_SOAP}}}Envelope", nsmap={"soap12": NS_SOAP})
    body = etree.SubElement(env, f"{{{NS_SOAP}}}Body")
    op = etree.SubElement(body, f"{{{NS_WS}}}nfeDistDFeInteresse")
    msg = etree.SubElement(op, f"{{{NS_WS}}}nfeDadosMsg")
    dist = etree.SubElement(msg, f"{{{NS_NFE}}}distDFeInt", nsmap={None: NS_NFE}, versao="1.01")
    for tag, value in (("tpAmb", "1"), ("cUFAutor", cuf_autor), ("CNPJ", cnpj)):
        etree.SubElement(dist, f"{{{NS_NFE}}}{tag}").text = value
    fill(dist)
    return serialize(env)


def build_soap(cnpj: str, ult_nsu: str, cuf_autor: str) -> bytes:
    """The distribution request by NSU (SOAP 1.2) as bytes."""

    def fill(dist):
        d = etree.SubElement(dist, f"{{{NS_NFE}}}distNSU")
        etree.SubElement(d, f"{{{NS_NFE}}}ultNSU").text = str(ult_nsu).rjust(15, "0")

    return _dist_soap(cnpj, cuf_autor, fill)


def build_cons_nsu_soap(cnpj: str, nsu: str, cuf_autor: str) -> bytes:
    """The distribution request of one NSU (consNSU, SOAP 1.2) as bytes."""

    def fill(dist):
        c = etree.SubElement(dist, f"{{{NS_NFE}}}consNSU")
        etree.SubElement(c, f"{{{NS_NFE}}}NSU").text = str(nsu).rjust(15, "0")

    return _dist_soap(cnpj, cuf_autor, fill)


def _dist_cstat(root, block_message: str) -> str:
    """The cStat of a distribution answer; a block or any code but 137 and 138 fails with its message."""
    cstat, motivo = text(root, "cStat"), text(root, "xMotivo")
    if cstat == "656":
        log_tecnico("SEFAZ 656", motivo)
        ult = text(root, "ultNSU")
        raise FiscalError(block_message, cstat="656", ult_nsu=ult if NSU_TEXT.fullmatch(ult) else "")
    if cstat not in ("137", "138"):
        raise FiscalError(f"SEFAZ retornou {cstat}: {motivo}", cstat=cstat)
    return cstat


def _store_doc(loja, doc):
    """Decodes one docZip and writes it to the company's xml folder: (NSU, schema, parsed root, file path).

    None for a document whose NSU attribute is not an NSU (1 to 15 ASCII digits, as the query's are):
    it is logged and skipped, never used as a file name.
    """
    nsu = doc.get("NSU") or ""
    if not NSU_TEXT.fullmatch(nsu):
        shown = nsu if len(nsu) <= 40 else nsu[:40] + "..."
        log_tecnico("docZip ignorado", f"NSU inválido {shown!r} (schema {(doc.get('schema') or '')[:60]!r})")
        return None
    nsu, schema, data, doc_root = decode_doc(doc)
    os.makedirs(loja.xml_dir, exist_ok=True)  # a cleaning tool may have removed it
    path = os.path.join(loja.xml_dir, doc_file_name(nsu, schema))
    write_document(loja, path, data, doc_root)
    return nsu, schema, doc_root, path


def _quarantine(loja, doc) -> str:
    """Keeps a document that arrived damaged exactly as received (its docZip element), named by its NSU: one copy
    per NSU, the folder pruned with the logs (by age and by size)."""
    os.makedirs(loja.quarantine_dir, exist_ok=True)
    path = os.path.join(loja.quarantine_dir, doc_file_name(doc.get("NSU") or "", doc.get("schema") or ""))
    data = etree.tostring(doc)
    write_file(path, data)
    store.counted_log(len(data), loja.log_dir, loja.quarantine_dir)
    return path


AVISOS_DANIFICADOS = 3  # damaged documents told one by one in a query's notices; more are told as their count
_DANIFICADO = "A SEFAZ enviou um documento danificado"
_MAIS_DANIFICADOS = re.compile(r"Mais ([0-9]+) documento\(s\) danificado\(s\)")


def _tell_damaged(avisos: list, nsu: str, path: str) -> None:
    """Tells a damaged document in `avisos`: the first few by NSU and file, the others as one line with their count."""
    more = next((i for i, a in enumerate(avisos) if _MAIS_DANIFICADOS.match(a)), None)
    if more is None and sum(a.startswith(_DANIFICADO) for a in avisos) < AVISOS_DANIFICADOS:
        avisos.append(f'{_DANIFICADO} (NSU {nsu}); ele foi guardado como chegou em "{path}".')
        return
    count = 1 if more is None else int(_MAIS_DANIFICADOS.match(avisos[more]).group(1)) + 1
    line = f'Mais {count} documento(s) danificado(s) foram guardados como chegaram em "{os.path.dirname(path)}".'
    if more is None:
        avisos.append(line)
    else:
        avisos[more] = line


def _page_docs(loja, root, registros_kept: set, eventos, avisos, danificados=None, nomes=None):
    """Stores a page's documents: (its notes, its events); the name of each file written is appended to `nomes`. A
    document that arrived damaged is kept aside (`_quarantine`), told in `avisos` and its NSU (15 digits) appended
    to `danificados`; the others are stored all the same."""
    page_rows, page_events = [], []
    for doc in by_local_name(root, "docZip"):
        try:
            stored = _store_doc(loja, doc)
        except FiscalError as exc:  # the document itself is damaged: the rest of the page still counts
            path = _quarantine(loja, doc)
            log_tecnico("docZip danificado guardado", f"{path}: {exc}")
            if avisos is not None:
                _tell_damaged(avisos, doc.get("NSU") or "", path)
            if danificados is not None and NSU_TEXT.fullmatch(doc.get("NSU") or ""):
                danificados.append(f"{int(doc.get('NSU')):015d}")
            continue
        if stored is None:
            continue
        nsu, schema, doc_root, path = stored
        if nomes is not None:
            nomes.append(os.path.basename(path))
        row = extract_row(nsu, schema, doc_root)
        row["arquivo"] = path
        if eventos is not None:
            evento = extract_evento(nsu, schema, doc_root)
            if evento is not None:
                evento["arquivo"] = path
                page_events.append(evento)
        key = chave_listavel(row)
        if key and key not in registros_kept:
            registros_kept.add(key)
            page_rows.append(row)
    return page_rows, page_events


def _drop_damaged_copy(loja, nsu: str) -> None:
    """Removes the damaged copies of an NSU kept aside, once its document arrived whole."""
    prefix = f"{int(nsu):015d}_"
    try:
        names = [n for n in os.listdir(loja.quarantine_dir) if n.startswith(prefix)]
    except OSError:
        return
    for name in names:
        try:
            os.remove(os.path.join(loja.quarantine_dir, name))
        except OSError as exc:
            log_tecnico("cópia danificada não removida", f"{name}: {exc!r}")


NAO_GRAVADA = "gravacao"  # the `cstat` of a failure to store a page the service delivered (a wait of that kind)


def _not_stored(exc: Exception, ult: str) -> FiscalError:
    """The failure of a page the service delivered and this computer could not store (in the data folder, or in
    the company's store: the office's database): asking it again by NSU within the hour earns a 656, so the CNPJ
    waits the hour and then fetches the page's documents one by one (those in the xml folder are taken from it)."""
    log_tecnico("página recebida não gravada", repr(exc))
    if isinstance(exc, FiscalError):
        onde = f"não puderam ser guardados ({str(exc).rstrip('.')})"
        fazer = "Resolva o problema indicado"
    else:
        onde = f"não puderam ser gravados na pasta de dados ({store.reason_of(exc)})"
        fazer = "Libere espaço em disco ou reconecte a unidade da pasta de dados"
    return FiscalError(
        f"Os documentos que a SEFAZ entregou {onde}. {fazer}; como a SEFAZ não aceita que eles sejam pedidos de novo "
        "antes de uma hora, o monitor aguardará esse tempo e então os buscará um a um.",
        cstat=NAO_GRAVADA, ult_nsu=ult)


class PartialConsulta(NamedTuple):
    """What a query that failed midway had already stored: the notes of its whole pages and their NSU."""

    registros: list
    ult_nsu: str
    max_nsu: str
    nsu_da_sefaz: str  # the ultNSU a 656 answer (or a page not stored) named, when it moved the NSU forward; else ""


def consultar(loja, cnpj: str, cert_path: str, password: str, ult_nsu: str, cuf_autor: str, progress=None, eventos=None,
              avisos=None, danificados=None, vez=None, ciencia: bool = False):
    """One distribution query from `ult_nsu` for the company whose store is `loja`: (kept records, last NSU,
    max NSU, last cStat).

    At most `MAX_PAGINAS` pages are asked for; the rest waits for the next query. When `eventos` is a
    list, what the documents say about notes after their issue (`extract_evento`, with `arquivo`) is
    appended to it in the order the documents came. A failure after whole pages arrived carries them in
    its `parcial` attribute (a `PartialConsulta`), so that the caller keeps them and never asks for them again;
    so does a 656 answer naming an ultNSU beyond the one reached. What was kept aside (a damaged
    document) is told in lines appended to `avisos`, and its NSU appended to `danificados`.

    Each request is announced to the company's turn (`vez`, the store's: by default one taken here) and each
    page handed to it once its documents are in the xml folder (`ciencia`: its new notes are to be acknowledged).
    """
    if vez is None:
        if not loja.cnpj:  # a store made for its folder alone: the query's CNPJ is its company's
            loja.cnpj = cnpj
        with loja.vez() as vez:
            if not vez:
                raise OcupadaError()
            return consultar(loja, cnpj, cert_path, password, ult_nsu, cuf_autor, progress, eventos, avisos,
                             danificados, vez, ciencia)
    current = str(int(ult_nsu or "0"))
    first = int(current)
    session = exchange.make_session(cert_path, password, cnpj)
    headers = soap_headers(NS_WS, "nfeDistDFeInteresse", "Sarquen/1.0")
    registros: list[dict] = []
    kept: set[str] = set()
    max_nsu = current
    cstat = ""
    page = 0
    try:
        with session:
            while page < settings.MAX_PAGINAS:
                page += 1
                start = int(current)
                if progress:
                    progress(f"Consultando lote {page} a partir do NSU {current.rjust(15, '0')}...")
                # its answer may end the stream and start the service's hour: should the run end before that wait
                # is stored, the next start still waits it out
                vez.antes_do_pedido(por_nsu=True)
                root = soap_exchange(session, settings.URL_PRODUCAO, headers, build_soap(cnpj, current, cuf_autor), "",
                                     loja)
                cstat = _dist_cstat(root, MSG_BLOQUEIO)
                ult = checked_nsu(text(root, "ultNSU", current))
                page_max = checked_nsu(text(root, "maxNSU", ult))
                nomes: list[str] = []
                try:
                    page_rows, page_events = _page_docs(loja, root, kept, eventos, avisos, danificados, nomes)
                except OSError as exc:  # delivered but not stored (a full disk, the drive gone)
                    raise _not_stored(exc, ult if int(ult or "0") > int(current) else "") from exc
                reached = ult or current
                try:  # the company's store takes the page (the office's database: all of it or nothing)
                    vez.pagina(page_rows, page_events, str(first), reached, page_max,
                               consumo.fim_da_fila(cstat, reached, page_max), nomes, ciencia)
                except VezPerdida:
                    raise
                except FiscalError as exc:  # delivered, in the xml folder, and not stored
                    raise _not_stored(exc, ult if int(ult or "0") > int(current) else "") from exc
                # the page is whole: its notes and its NSU belong to the query from here on
                registros.extend(page_rows)
                if eventos is not None:
                    eventos.extend(page_events)
                max_nsu = page_max
                current = reached
                # a page that does not move the NSU forward would be asked for again and again
                if cstat == "137" or int(current) >= int(max_nsu) or int(current) <= start:
                    break
    except Exception as exc:
        named = getattr(exc, "ult_nsu", "") if getattr(exc, "cstat", "") in ("656", NAO_GRAVADA) else ""
        if named and int(named) > int(current):
            current = named
        else:
            named = ""
        if registros or int(current) > first:
            exc.parcial = PartialConsulta(registros, current, current if int(current) > int(max_nsu) else max_nsu, named)
        raise
    return registros, current, max_nsu, cstat


def build_dist_chave_soap(cnpj: str, chave: str, cuf_autor: str) -> bytes:
    """The distribution request by access key (SOAP 1.2) as bytes."""

    def fill(dist):
        c = etree.SubElement(dist, f"{{{NS_NFE}}}consChNFe")
        etree.SubElement(c, f"{{{NS_NFE}}}chNFe").text = chave

    return _dist_soap(cnpj, cuf_autor, fill)


def _ask_one(loja, cnpj: str, cert_path: str, password: str, body: bytes, prefix: str, block_message: str, vez=None):
    """Sends one request of a single document (by key, by one NSU), counted against the hour's limit and
    never inside a block (in the company's turn `vez` when it is inside one); a block it meets is recorded for every
    later query of the CNPJ. The answer's root."""
    session = exchange.make_session(cert_path, password, cnpj)
    headers = soap_headers(NS_WS, "nfeDistDFeInteresse", "Sarquen/1.1")
    if vez is not None:
        vez.antes_do_pedido()
    loja.regras.reservar_chave()
    with session:
        root = soap_exchange(session, settings.URL_PRODUCAO, headers, body, prefix, loja)
    try:
        _dist_cstat(root, block_message)
    except FiscalError as exc:
        if exc.cstat == "656":
            loja.regras.aguardar("656")
        raise
    return root


def consultar_por_chave(loja, cnpj: str, cert_path: str, password: str, chave: str, cuf_autor: str) -> str | None:
    """Asks the distribution service for one key; the path of the full document written, or None.

    A query the service would refuse (a block in force, the hourly limit reached) is not sent; a block
    this one meets is recorded for every later query of the CNPJ.
    """
    key = alnum(chave)
    root = _ask_one(loja, cnpj, cert_path, password, build_dist_chave_soap(cnpj, chave, cuf_autor), "chave_",
                    MSG_BLOQUEIO_CHAVE)
    for doc in by_local_name(root, "docZip"):
        stored = _store_doc(loja, doc)
        if stored is None:
            continue
        _nsu, _schema, doc_root, path = stored
        if full_doc_key(doc_root) == key:
            return path
    return None


def consultar_nsu(loja, cnpj: str, cert_path: str, password: str, nsu: str, cuf_autor: str, eventos=None, avisos=None,
                  danificados=None, vez=None, nomes=None):
    """Asks the distribution service for the one document of an NSU (consNSU), the way a gap left in the
    sequence is closed: its note records (none or one); the document is stored as a page's would be.

    Held to the same rules as a query by key: not sent inside a block or past the hourly limit.
    """
    root = _ask_one(loja, cnpj, cert_path, password, build_cons_nsu_soap(cnpj, nsu, cuf_autor), "nsu_", MSG_BLOQUEIO,
                    vez)
    damaged: list[str] = []
    registros, _page_events = _page_docs(loja, root, set(), eventos, avisos, damaged, nomes)
    if damaged:
        if danificados is not None:
            danificados.extend(damaged)
    elif by_local_name(root, "docZip"):  # whole this time: it takes the place of the damaged copy kept aside
        _drop_damaged_copy(loja, nsu)
    if eventos is not None:
        eventos.extend(_page_events)
    return registros
