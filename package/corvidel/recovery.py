"""Notes recovered from the documents kept in the xml folder: every document the monitor received is
there, so a damaged history can be rebuilt from them.

Every function takes the company's store (`loja`) whose xml folder it reads.
Uses settings, helpers, safexml, store, records and xml_folder."""

import os
import re

from lxml import etree

from . import store
from .helpers import log_tecnico
from .records import chave_listavel, extract_evento, extract_row
from .safexml import parse_xml
from .xml_folder import read_document

# the name a distributed document is kept under: its NSU, "_", its schema
_DOC_NAME = re.compile(r"([0-9]{1,15})_(.+)\.xml")


def documentos_da_pasta(loja, after_nsu: int = -1):
    """(NSU, schema, parsed root, path) of every distributed document in the xml folder whose NSU is
    above `after_nsu`, in NSU order.

    A file that cannot be read or parsed, or is larger than a document can be, is logged and passed over.
    """
    try:
        entries = list(os.scandir(loja.xml_dir))
    except OSError:
        return
    found = []
    for entry in entries:
        m = _DOC_NAME.fullmatch(entry.name)
        if m is None:
            continue
        try:
            if int(m.group(1)) > after_nsu and entry.is_file():
                found.append((int(m.group(1)), m.group(1), m.group(2), entry.path))
        except OSError:
            continue
    for _n, nsu, schema, path in sorted(found):
        try:
            root = parse_xml(read_document(path))
        except (OSError, ValueError, etree.XMLSyntaxError) as exc:
            log_tecnico("documento da pasta xml não lido", f"{path}: {exc!r}")
            continue
        yield nsu, schema, root, path


def notas_da_pasta(loja, after_nsu: int = -1) -> tuple[list[dict], list[dict]]:
    """The note records and the events of the documents in the xml folder (those above `after_nsu`), as a
    query would have given them."""
    records, eventos = [], []
    for nsu, schema, root, path in documentos_da_pasta(loja, after_nsu):
        try:
            row = extract_row(nsu, schema, root)
            evento = extract_evento(nsu, schema, root)
        except (ValueError, TypeError) as exc:
            log_tecnico("documento da pasta xml não lido", f"{path}: {exc!r}")
            continue
        row["arquivo"] = path
        if chave_listavel(row):
            records.append(row)
        if evento is not None:
            evento["arquivo"] = path
            eventos.append(evento)
    return records, eventos


def nsus_na_pasta(loja, first: int, last: int, folder: str | None = None) -> set[int]:
    """The NSUs from `first` to `last` whose documents are in the company's xml folder (or in `folder`)."""
    try:
        names = os.listdir(loja.xml_dir if folder is None else folder)
    except OSError:
        return set()
    found = set()
    for name in names:
        m = _DOC_NAME.fullmatch(name)
        if m is not None and first <= int(m.group(1)) <= last:
            found.add(int(m.group(1)))
    return found


def nsu_recebido(loja, cnpj: str, ult_nsu: str) -> str:
    """The NSU to continue from: `ult_nsu`, or further when a query from it stored pages whose NSU a run that
    ended never stored.

    The file that says so is a help anyone can edit: it is followed only up to the last document of those
    pages found in the xml folder (or kept aside as damaged), and never past the last maxNSU the service gave;
    what does not fit is ignored with a line in the technical log.
    """
    said = store.nsu_recebido(cnpj, ult_nsu)
    if said is None:
        return ult_nsu
    ate, max_nsu = said
    start = int(ult_nsu or "0")
    if max_nsu is not None and ate > max_nsu:
        log_tecnico("NSU recebido ignorado", f"{cnpj}: NSU {ate} além do maxNSU {max_nsu} informado pela SEFAZ")
        return ult_nsu
    stored = nsus_na_pasta(loja, start + 1, ate) | nsus_na_pasta(loja, start + 1, ate, loja.quarantine_dir)
    if not stored:
        log_tecnico("NSU recebido ignorado", f"{cnpj}: nenhum documento entre os NSUs {start + 1} e {ate} na pasta xml")
        return ult_nsu
    if max(stored) < ate:
        log_tecnico("NSU recebido limitado", f"{cnpj}: NSU {ate} indicado, documentos guardados até {max(stored)}")
    return f"{max(stored):015d}"
