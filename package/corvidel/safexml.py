"""XML from outside: a parser with entities and network off, element limits, bounded inflate and
lookups by local name. Uses settings."""

import threading
import zlib

from lxml import etree

from . import settings

_per_thread = threading.local()  # lxml parsers and compiled XPath objects are not shared between threads


def by_local_name(node, name: str) -> list:
    """The elements below `node` (any depth, document order) with this local name."""
    find = getattr(_per_thread, "by_local_name", None)
    if find is None:
        find = _per_thread.by_local_name = etree.XPath(".//*[local-name() = $n]")
    return find(node, n=name)


def first_element(node, name: str):
    """The first element below `node` (any depth, document order) with this local name, or None."""
    if node is None:
        return None
    found = by_local_name(node, name)
    return found[0] if found else None


def text(node, name: str, default: str = "") -> str:
    """First non-blank text of the elements below `node` with this local name, stripped; else `default`."""
    if node is None:
        return default
    for el in by_local_name(node, name):
        value = el.text
        if value and value.strip():
            return value.strip()
    return default


def safe_parser() -> etree.XMLParser:
    """This thread's XML parser for outside data: no entity resolution, no DTD, no network."""
    parser = getattr(_per_thread, "parser", None)
    if parser is None:
        parser = _per_thread.parser = etree.XMLParser(resolve_entities=False, load_dtd=False, no_network=True)
    return parser


class XmlLimitError(ValueError):
    """An XML document beyond the element limit; it is refused before parsing."""

def parse_xml(data: bytes):
    """Parses outside XML bytes with the safe parser (libxml2's own depth and size limits on); returns the root.

    A document with more than `MAX_ELEMENTOS` start tags is refused before it is parsed.
    """
    if data.count(b"<") - data.count(b"</") > settings.MAX_ELEMENTOS:
        raise XmlLimitError(f"documento XML com mais de {settings.MAX_ELEMENTOS} elementos")
    return etree.fromstring(data, safe_parser())


class SizeLimitError(ValueError):
    """Decompressed data beyond its limit."""


def inflate_limited(data: bytes, limit: int, wbits: int = 31) -> bytes:
    """Decompresses gzip (wbits 31) or zlib/raw deflate data as a stream, refusing more than `limit` bytes."""
    out = bytearray()
    pending = data
    while True:
        d = zlib.decompressobj(wbits)
        while True:
            chunk = d.decompress(pending, limit + 1 - len(out))
            out += chunk
            if len(out) > limit:
                raise SizeLimitError(f"mais de {limit} bytes depois de descompactado")
            pending = d.unconsumed_tail
            if d.eof or not (pending or chunk):
                break
        if not d.eof:
            raise zlib.error("dados compactados incompletos")
        pending = d.unused_data  # gzip allows several members one after another
        if wbits != 31 or not pending.strip(b"\x00"):
            return bytes(out)


def serialize(root) -> bytes:
    """UTF-8 bytes with an XML declaration, as written (no added white space)."""
    return b'<?xml version="1.0" encoding="utf-8"?>' + etree.tostring(root, encoding="utf-8")
