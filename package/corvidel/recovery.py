"""Notes recovered from the documents kept in the xml folder: every document the monitor received is
there, so a damaged history can be rebuilt from them.

Every function takes the company's store (`loja`) whose xml folder it reads.
Uses settings, helpers, safexml, store, arquivos_empresa, records and xml_folder."""

import os

from lxml import etree

from . import arquivos_empresa
from .helpers import log_tecnico
from .records import chave_listavel, extract_evento, extract_row
from .safexml import parse_xml
from .xml_folder import read_document

_DOC_NAME = arquivos_empresa.DOC_NAME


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


nsus_na_pasta = arquivos_empresa.nsus_na_pasta
nsu_recebido = arquivos_empresa.seguir_nsu_recebido
