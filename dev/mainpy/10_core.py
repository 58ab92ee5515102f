# ---- settings and paths ----
import base64
import copy
import datetime
import gzip
import hashlib
import json
import os
import re
import shutil
import threading
import time

from lxml import etree

URL_PRODUCAO = (
    os.environ.get("CORVIDEL_URL_DISTRIBUICAO")
    or "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
)
URL_EVENTO_PRODUCAO = (
    os.environ.get("CORVIDEL_URL_EVENTO")
    or "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
)
CA_BUNDLE = os.environ.get("CORVIDEL_CA_BUNDLE", "")
HTTP_TIMEOUT = 90
ESPERAS_LIBERACAO = (3, 6, 10)
KEYRING_SERVICE = "Nimbrela"

APP_DIR = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
DATA_DIR = os.path.join(os.environ.get("LOCALAPPDATA") or APP_DIR, "Nimbrela")
CONFIG_FILE = os.path.join(DATA_DIR, "config.json")
LANCAMENTOS_FILE = os.path.join(DATA_DIR, "notas_lancadas.json")
HISTORICO_FILE = os.path.join(DATA_DIR, "historico_notas.json")
XML_DIR = os.path.join(DATA_DIR, "xml")
LOG_DIR = os.path.join(DATA_DIR, "logs")
PDF_DIR = os.path.join(DATA_DIR, "danfe_pdf")

UF_CODES = {
    "RO": "11", "AC": "12", "AM": "13", "RR": "14", "PA": "15", "AP": "16", "TO": "17",
    "MA": "21", "PI": "22", "CE": "23", "RN": "24", "PB": "25", "PE": "26", "AL": "27",
    "SE": "28", "BA": "29", "MG": "31", "ES": "32", "RJ": "33", "SP": "35", "PR": "41",
    "SC": "42", "RS": "43", "MS": "50", "MT": "51", "GO": "52", "DF": "53",
}

NS_SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS_NFE = "http://www.portalfiscal.inf.br/nfe"
NS_WS = NS_NFE + "/wsdl/NFeDistribuicaoDFe"
NS_EVENTO_WS = NS_NFE + "/wsdl/NFeRecepcaoEvento4"
NS_DSIG = "http://www.w3.org/2000/09/xmldsig#"
ALG_C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
ALG_RSA_SHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
ALG_ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
ALG_SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1"

MSG_BLOQUEIO = "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde e tente novamente mais tarde."
MSG_BLOQUEIO_CHAVE = (
    "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde uma hora antes de tentar novamente."
)
MSG_A1 = "Não foi possível extrair a chave e o certificado do arquivo A1."
MSG_NAO_LIBERADO = (
    "A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
    "Aguarde alguns minutos e clique novamente em Visualizar DANFE."
)


# ---- small helpers ----
class FiscalError(Exception):
    """A failure whose message is meant for the user."""


_NON_DIGITS = re.compile(r"[^0-9]")
_per_thread = threading.local()  # lxml parsers and compiled XPath objects are not shared between threads


def digits(value) -> str:
    """Keeps only the decimal digits of a text; None gives the empty text."""
    return _NON_DIGITS.sub("", str(value)) if value is not None else ""


def _by_local_name(node, name: str) -> list:
    """The elements below `node` (any depth, document order) with this local name."""
    find = getattr(_per_thread, "by_local_name", None)
    if find is None:
        find = _per_thread.by_local_name = etree.XPath(".//*[local-name() = $n]")
    return find(node, n=name)


def first_element(node, name: str):
    """The first element below `node` (any depth, document order) with this local name, or None."""
    if node is None:
        return None
    found = _by_local_name(node, name)
    return found[0] if found else None


def text(node, name: str, default: str = "") -> str:
    """First non-blank text of the elements below `node` with this local name, stripped; else `default`."""
    if node is None:
        return default
    for el in _by_local_name(node, name):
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


def parse_xml(data: bytes):
    """Parses outside XML bytes with the safe parser; returns the root element."""
    return etree.fromstring(data, safe_parser())


def _serialize(root) -> bytes:
    """UTF-8 bytes with an XML declaration, as written (no added white space)."""
    return b'<?xml version="1.0" encoding="utf-8"?>' + etree.tostring(root, encoding="utf-8")


# ---- local store: JSON files and migration (the window reaches the credential store itself) ----
_SIX_CHAR_ESCAPES = re.compile(r"(\\+)([bf])")


def json_text(data) -> str:
    """The text form of the data files: two-space indent, non-ASCII as is, platform line ends."""
    out = json.dumps(data, indent=2, ensure_ascii=False)

    def six(m):  # \b and \f take the \u form like every other control character but \n, \r, \t
        slashes = m.group(1)
        if len(slashes) % 2 == 0:
            return m.group(0)
        return slashes[:-1] + ("\\u0008" if m.group(2) == "b" else "\\u000c")

    out = _SIX_CHAR_ESCAPES.sub(six, out)
    return out.replace("\n", os.linesep) if os.linesep != "\n" else out


def _write_atomic(path: str, data: bytes) -> None:
    """Writes the ".tmp" sibling, flushes it to disk, then renames it over `path` in one step."""
    tmp = os.path.splitext(path)[0] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _preserve_unreadable(path: str, raw: bytes | None) -> None:
    """Keeps a copy of a data file that could not be loaded, so a later save cannot destroy it."""
    try:
        if raw is None:
            with open(path, "rb") as f:
                raw = f.read()
        if not raw:
            return
        kept = f"{path}.ilegivel-{hashlib.sha1(raw).hexdigest()[:12]}"
        if not os.path.exists(kept):
            with open(kept, "wb") as f:
                f.write(raw)
    except OSError:
        pass


def _load_json_object(path: str) -> dict:
    """Loads a data file as a map: missing, unreadable, unparsable or non-object content gives {}."""
    if not os.path.exists(path):
        return {}
    raw = None
    try:
        with open(path, "rb") as f:
            raw = f.read()
        data = json.loads(raw.decode("utf-8"))
    except (OSError, ValueError):
        _preserve_unreadable(path, raw)
        return {}
    if not isinstance(data, dict):
        _preserve_unreadable(path, raw)
        return {}
    return data


def _save_json(path: str, data: dict) -> None:
    _write_atomic(path, json_text(data).encode("utf-8"))


def load_config() -> dict:
    """The settings map from config.json; empty when missing or unreadable."""
    return _load_json_object(CONFIG_FILE)


def save_config(cfg: dict) -> None:
    """Writes config.json (through a ".tmp" sibling); errors reach the caller."""
    _save_json(CONFIG_FILE, cfg)


def load_lancamentos() -> dict:
    """The posted map from notas_lancadas.json; empty when missing, unreadable or not an object."""
    return _load_json_object(LANCAMENTOS_FILE)


def save_lancamentos(data: dict) -> None:
    """Replaces notas_lancadas.json through its ".tmp" sibling; errors reach the caller."""
    _save_json(LANCAMENTOS_FILE, data)


def load_historico() -> dict:
    """The history map from historico_notas.json; empty when missing, unreadable or not an object."""
    return _load_json_object(HISTORICO_FILE)


def save_historico(data: dict) -> None:
    """Replaces historico_notas.json through its ".tmp" sibling; errors reach the caller."""
    _save_json(HISTORICO_FILE, data)


def migrate_legacy_data() -> None:
    """Copies data files and document folders that older versions kept next to the program."""
    for name in ("config.json", "notas_lancadas.json", "historico_notas.json"):
        src, dst = os.path.join(APP_DIR, name), os.path.join(DATA_DIR, name)
        if os.path.exists(src) and not os.path.exists(dst):
            try:
                shutil.copy2(src, dst)
            except OSError:
                pass
    for folder in ("xml", "danfe_pdf"):
        src_dir, dst_dir = os.path.join(APP_DIR, folder), os.path.join(DATA_DIR, folder)
        if not os.path.isdir(src_dir):
            continue
        try:
            entries = list(os.scandir(src_dir))
        except OSError:
            continue
        for entry in entries:
            dst = os.path.join(dst_dir, entry.name)
            try:
                if entry.is_file() and not os.path.exists(dst):
                    shutil.copy2(entry.path, dst)
            except OSError:
                pass


# ---- fiscal web services: documents ----
def decode_doc(doc_node):
    """Decodes one docZip element: (NSU, schema, document bytes, parsed root)."""
    nsu = doc_node.get("NSU") or ""
    schema = doc_node.get("schema") or ""
    raw = base64.b64decode((doc_node.text or "").strip())
    data = gzip.decompress(raw)
    return nsu, schema, data, parse_xml(data)


def numero_da_chave(chave) -> str:
    """The NF-e number held in an access key (digits 26-34), without leading zeros; "" if not 44 digits."""
    d = digits(chave)
    if len(d) != 44:
        return ""
    return str(int(d[25:34]))


def format_date(value) -> str:
    """An ISO date or date-time as "dd/mm/yyyy HH:MM" in its own clock time; unreadable input as is."""
    if not value:
        return ""
    try:
        dt = datetime.datetime.fromisoformat(value)  # reads a final "Z" as +00:00
    except (ValueError, TypeError, AttributeError):
        return value
    return f"{dt.day:02d}/{dt.month:02d}/{dt.year:04d} {dt.hour:02d}:{dt.minute:02d}"


def extract_row(nsu: str, schema: str, root) -> dict:
    """The note record of a distributed document (every key but `arquivo`)."""
    chave = text(root, "chNFe")
    if not chave:
        inf = first_element(root, "infNFe")
        if inf is not None:
            chave = (inf.get("Id") or "").replace("NFe", "")
    numero = serie = ""
    ide = first_element(root, "ide")
    if ide is not None:
        numero, serie = text(ide, "nNF"), text(ide, "serie")
    if not numero:
        numero = numero_da_chave(chave)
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
    return {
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


# ---- fiscal web services: query by NSU ----
_UNSAFE_NAME_CHARS = re.compile(r"[^A-Za-z0-9_.-]")


def _stamp() -> str:
    """Local time to the microsecond, for log file names."""
    return datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")


def _write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


_WINDOWS_DEVICES = re.compile(r"(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\.|$)", re.IGNORECASE)


def doc_file_name(nsu: str, schema: str) -> str:
    """The xml-folder file name of a document: filtered NSU, "_", filtered schema, ".xml"."""
    name = f"{_UNSAFE_NAME_CHARS.sub('_', nsu)}_{_UNSAFE_NAME_CHARS.sub('_', schema)}.xml"
    return "_" + name if _WINDOWS_DEVICES.match(name) else name  # "NUL.x_..." would name a device


def _pfx_key_cert(data: bytes, password: str):
    """The private key and the certificate held in PKCS#12 bytes."""
    from cryptography.hazmat.primitives.serialization import pkcs12

    key, cert, _extra = pkcs12.load_key_and_certificates(data, (password or "").encode("utf-8"))
    if key is None or cert is None:
        raise FiscalError(MSG_A1)
    return key, cert


def _load_pfx_key_cert(cert_path: str, password: str):
    """The private key and the certificate of the A1 (PKCS#12) file."""
    with open(cert_path, "rb") as f:
        return _pfx_key_cert(f.read(), password)


def make_session(cert_path: str, password: str):
    """An HTTPS client presenting the A1 certificate; servers verified by system store, certifi and CA_BUNDLE."""
    import certifi
    import requests
    from requests_pkcs12 import Pkcs12Adapter

    with open(cert_path, "rb") as f:
        data = f.read()
    _pfx_key_cert(data, password)  # a file without key or certificate gets the A1 message, not a crash
    adapter = Pkcs12Adapter(pkcs12_data=data, pkcs12_password=password or "")
    ctx = adapter.ssl_context
    ctx.load_default_certs()
    ctx.load_verify_locations(cafile=certifi.where())
    if CA_BUNDLE:
        ctx.load_verify_locations(cafile=CA_BUNDLE)
    session = requests.Session()
    session.mount("https://", adapter)
    session.verify = True
    return session


def _dist_soap(cnpj: str, cuf_autor: str, fill) -> bytes:
    env = etree.Element(f"{{{NS_SOAP}}}Envelope", nsmap={"soap12": NS_SOAP})
    body = etree.SubElement(env, f"{{{NS_SOAP}}}Body")
    op = etree.SubElement(body, f"{{{NS_WS}}}nfeDistDFeInteresse")
    msg = etree.SubElement(op, f"{{{NS_WS}}}nfeDadosMsg")
    dist = etree.SubElement(msg, f"{{{NS_NFE}}}distDFeInt", nsmap={None: NS_NFE}, versao="1.01")
    for tag, value in (("tpAmb", "1"), ("cUFAutor", cuf_autor), ("CNPJ", cnpj)):
        etree.SubElement(dist, f"{{{NS_NFE}}}{tag}").text = value
    fill(dist)
    return _serialize(env)


def build_soap(cnpj: str, ult_nsu: str, cuf_autor: str) -> bytes:
    """The distribution request by NSU (SOAP 1.2) as bytes."""
    def fill(dist):
        d = etree.SubElement(dist, f"{{{NS_NFE}}}distNSU")
        etree.SubElement(d, f"{{{NS_NFE}}}ultNSU").text = str(ult_nsu).rjust(15, "0")

    return _dist_soap(cnpj, cuf_autor, fill)


def _headers(ns_ws: str, action: str, agent: str) -> dict:
    return {
        "Content-Type": f'application/soap+xml; charset=utf-8; action="{ns_ws}/{action}"',
        "User-Agent": agent,
    }


def _exchange(session, url: str, headers: dict, body: bytes, prefix: str):
    """Logs the request, posts it, logs the response body, fails on 400-599; returns the parsed body."""
    stamp = _stamp()
    _write_file(os.path.join(LOG_DIR, f"envio_{prefix}{stamp}.xml"), body)
    response = session.post(url, data=body, headers=headers, timeout=(HTTP_TIMEOUT, HTTP_TIMEOUT))
    _write_file(os.path.join(LOG_DIR, f"resposta_{prefix}{stamp}.xml"), response.content)
    response.raise_for_status()
    return parse_xml(response.content)


def consultar(cnpj: str, cert_path: str, password: str, ult_nsu: str, cuf_autor: str, progress=None):
    """One distribution query from `ult_nsu`: (kept records, last NSU, max NSU, last cStat)."""
    current = str(int(ult_nsu or "0"))
    session = make_session(cert_path, password)
    headers = _headers(NS_WS, "nfeDistDFeInteresse", "Sarquen/1.0")
    registros: list[dict] = []
    kept: set[str] = set()
    max_nsu = current
    cstat = ""
    page = 0
    with session:
        while True:
            page += 1
            if progress:
                progress(f"Consultando lote {page} a partir do NSU {current.rjust(15, '0')}...")
            root = _exchange(session, URL_PRODUCAO, headers, build_soap(cnpj, current, cuf_autor), "")
            cstat, motivo = text(root, "cStat"), text(root, "xMotivo")
            ult = text(root, "ultNSU", current)
            max_nsu = text(root, "maxNSU", ult)
            if cstat == "656":
                raise FiscalError(MSG_BLOQUEIO)
            if cstat not in ("137", "138"):
                raise FiscalError(f"SEFAZ retornou {cstat}: {motivo}")
            for doc in _by_local_name(root, "docZip"):
                nsu, schema, data, doc_root = decode_doc(doc)
                path = os.path.join(XML_DIR, doc_file_name(nsu, schema))
                _write_file(path, data)
                row = extract_row(nsu, schema, doc_root)
                row["arquivo"] = path
                key = digits(row["chave"])
                if row["autorizada"] and len(key) == 44 and digits(row["numero"]) and key not in kept:
                    kept.add(key)
                    registros.append(row)
            if ult:
                current = ult
            if cstat == "137" or int(current) >= int(max_nsu):
                break
    return registros, current, max_nsu, cstat


# ---- fiscal web services: query by key ----
_INF_NFE_START = re.compile(rb"<(?:[A-Za-z_][\w.-]*:)?infNFe[\s/>]")
_START_TAG_ATTRS = re.compile(rb"""<[^\s/>]+((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*/?>""")
_ATTR = re.compile(rb"""([^\s=/>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_xml_hints: dict[str, tuple[int, int, str | None]] = {}


def _full_doc_key(root) -> str | None:
    """The digits of the Id of the first infNFe below `root`, or None when there is no infNFe."""
    inf = first_element(root, "infNFe")
    return digits(inf.get("Id")) if inf is not None else None


def _infnfe_hint(data: bytes) -> str | None:
    """From the raw bytes: the Id digits of the first infNFe tag, None when there is none, "?" when unsure."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff") or b"\x00" in data[:64]:
        return "?"  # not an ASCII-compatible encoding: only the parser can tell
    m = _INF_NFE_START.search(data) if b"infNFe" in data else None
    if m is None:
        return None
    head = data[: m.start()]
    if b"<!" in head or head.find(b"<?", 1) >= 0 or not re.search(rb"<[A-Za-z_]", head):
        return "?"  # comment, CDATA, DOCTYPE or processing instruction before it, or it is the root
    tag = _START_TAG_ATTRS.match(data, m.start())
    if tag is None:
        return "?"
    for attr in _ATTR.finditer(tag.group(1)):
        if attr.group(1) == b"Id":
            value = attr.group(2) if attr.group(2) is not None else attr.group(3)
            return "?" if b"&" in value else digits(value.decode("latin-1"))
    return ""  # an infNFe without Id


def _read_bytes(path: str):
    """The whole content of a file and its stat, taken from the open file."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
    try:
        st = os.fstat(fd)
        chunks = []
        while True:
            chunk = os.read(fd, 65536)
            chunks.append(chunk)
            if len(chunk) < 65536:
                return b"".join(chunks), st
    finally:
        os.close(fd)


def find_full_xml(chave: str) -> str | None:
    """The path of a file directly in the xml folder holding the full NF-e of this key, or None.

    A file is parsed only when its bytes may hold an infNFe of this key; what the bytes say is
    remembered per path, size and modification time, so later searches read only changed files.
    """
    key = digits(chave)
    try:
        entries = list(os.scandir(XML_DIR))
    except OSError:
        return None
    for entry in entries:
        if not entry.name.endswith(".xml"):
            continue
        try:
            if not entry.is_file():
                continue
            known = _xml_hints.get(entry.path)
            data = None
            if known is not None:
                st = entry.stat()
                if known[0] != st.st_size or known[1] != st.st_mtime_ns:
                    known = None
            if known is None:
                data, st = _read_bytes(entry.path)
                known = _xml_hints[entry.path] = (st.st_size, st.st_mtime_ns, _infnfe_hint(data))
            if known[2] != key and known[2] != "?":
                continue
            if data is None:
                data = _read_bytes(entry.path)[0]
            if _full_doc_key(parse_xml(data)) == key:
                return entry.path
        except (OSError, etree.XMLSyntaxError, ValueError):
            continue
    return None


def build_dist_chave_soap(cnpj: str, chave: str, cuf_autor: str) -> bytes:
    """The distribution request by access key (SOAP 1.2) as bytes."""
    def fill(dist):
        c = etree.SubElement(dist, f"{{{NS_NFE}}}consChNFe")
        etree.SubElement(c, f"{{{NS_NFE}}}chNFe").text = chave

    return _dist_soap(cnpj, cuf_autor, fill)


def consultar_por_chave(cnpj: str, cert_path: str, password: str, chave: str, cuf_autor: str) -> str | None:
    """Asks the distribution service for one key; the path of the full document written, or None."""
    session = make_session(cert_path, password)
    headers = _headers(NS_WS, "nfeDistDFeInteresse", "Sarquen/1.1")
    key = digits(chave)
    with session:
        root = _exchange(session, URL_PRODUCAO, headers, build_dist_chave_soap(cnpj, chave, cuf_autor), "chave_")
    cstat, motivo = text(root, "cStat"), text(root, "xMotivo")
    if cstat == "656":
        raise FiscalError(MSG_BLOQUEIO_CHAVE)
    if cstat not in ("137", "138"):
        raise FiscalError(f"SEFAZ retornou {cstat}: {motivo}")
    for doc in _by_local_name(root, "docZip"):
        nsu, schema, data, doc_root = decode_doc(doc)
        path = os.path.join(XML_DIR, doc_file_name(nsu, schema))
        _write_file(path, data)
        if _full_doc_key(doc_root) == key:
            return path
    return None


# ---- fiscal web services: event and signature ----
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
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    digest = base64.b64encode(hashlib.sha1(_c14n(inf_evento)).digest()).decode("ascii")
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


def build_ciencia_event_xml(cnpj: str, chave: str, cert_path: str, password: str) -> bytes:
    """The signed event batch (envEvento) of the acknowledgment "Ciência da Operação", as bytes."""
    key, cert = _load_pfx_key_cert(cert_path, password)
    n = f"{{{NS_NFE}}}"
    env = etree.Element(n + "envEvento", nsmap={None: NS_NFE}, versao="1.00")
    etree.SubElement(env, n + "idLote").text = datetime.datetime.now().strftime("%Y%m%d%H%M%S")
    evento = etree.SubElement(env, n + "evento", versao="1.00")
    inf = etree.SubElement(evento, n + "infEvento", Id=f"ID210210{chave}01")
    fields = (
        ("cOrgao", "91"), ("tpAmb", "1"), ("CNPJ", cnpj), ("chNFe", chave),
        ("dhEvento", _dh_evento(datetime.datetime.now().astimezone())),
        ("tpEvento", "210210"), ("nSeqEvento", "1"), ("verEvento", "1.00"),
    )
    for tag, value in fields:
        etree.SubElement(inf, n + tag).text = value
    det = etree.SubElement(inf, n + "detEvento", versao="1.00")
    etree.SubElement(det, n + "descEvento").text = "Ciencia da Operacao"
    evento.append(_sign_inf_evento(inf, key, cert))
    return _serialize(env)


def enviar_ciencia_operacao(cnpj: str, cert_path: str, password: str, chave: str):
    """Registers the acknowledgment event; returns (cStat, xMotivo) when accepted (135, 136, 573)."""
    batch = build_ciencia_event_xml(cnpj, chave, cert_path, password)
    env = etree.Element(f"{{{NS_SOAP}}}Envelope", nsmap={"soap12": NS_SOAP})
    body = etree.SubElement(env, f"{{{NS_SOAP}}}Body")
    op = etree.SubElement(body, f"{{{NS_EVENTO_WS}}}nfeRecepcaoEvento")
    etree.SubElement(op, f"{{{NS_EVENTO_WS}}}nfeDadosMsg").append(parse_xml(batch))
    headers = _headers(NS_EVENTO_WS, "nfeRecepcaoEvento", "Sarquen/1.1")
    stamp = _stamp()
    envelope = _serialize(env)
    _write_file(os.path.join(LOG_DIR, f"envio_ciencia_{stamp}.xml"), envelope)
    with make_session(cert_path, password) as session:
        response = session.post(
            URL_EVENTO_PRODUCAO, data=envelope, headers=headers, timeout=(HTTP_TIMEOUT, HTTP_TIMEOUT)
        )
    _write_file(os.path.join(LOG_DIR, f"resposta_ciencia_{stamp}.xml"), response.content)
    response.raise_for_status()
    root = parse_xml(response.content)
    result = first_element(root, "retEvento")
    if result is None:
        result = root
    cstat, motivo = text(result, "cStat"), text(result, "xMotivo")
    if cstat in ("135", "136", "573"):
        return cstat, motivo
    raise FiscalError(f"Não foi possível registrar a Ciência da Operação. SEFAZ retornou {cstat}: {motivo}")


def obter_xml_completo(cnpj: str, cert_path: str, password: str, chave: str, cuf_autor: str,
                       progress=None, sleep=None) -> str:
    """The path of the full XML of a note: from disk, by key, or after the acknowledgment event."""
    found = find_full_xml(chave)
    if found:
        return found
    report = progress or (lambda _msg: None)
    wait = sleep or time.sleep
    report("Buscando o XML completo na SEFAZ...")
    path = consultar_por_chave(cnpj, cert_path, password, chave, cuf_autor)
    if path:
        return path
    report("Registrando Ciência da Operação...")
    enviar_ciencia_operacao(cnpj, cert_path, password, chave)
    for attempt, seconds in enumerate(ESPERAS_LIBERACAO, 1):
        report(f"Aguardando liberação do XML pela SEFAZ ({attempt}/3)...")
        wait(seconds)
        path = consultar_por_chave(cnpj, cert_path, password, chave, cuf_autor)
        if path:
            return path
    raise FiscalError(MSG_NAO_LIBERADO)
