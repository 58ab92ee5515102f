"""Documents in the xml folder and their key index (SQLite): finding a note's full XML and
writing a document; every function takes the company's store (`loja`) whose xml folder it works on.
Uses helpers, safexml and store."""

import contextlib
import os
import re
import sqlite3
import stat
import threading
import time

from lxml import etree

from . import settings
from .helpers import alnum, chave_do_id, dispositivo_windows, log_tecnico, nome_de_documento
from .safexml import first_element, parse_xml
from .store import write_file

_INF_NFE_START = re.compile(rb"<(?:[A-Za-z_][\w.-]*:)?infNFe[\s/>]")
_START_TAG_ATTRS = re.compile(rb"""<[^\s/>]+((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*/?>""")
_ATTR = re.compile(rb"""([^\s=/>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_ANY_START_TAG = re.compile(rb"<[A-Za-z_]")
_xml_hints: dict[str, tuple[int, int, str | None]] = {}


def path_in_xml_dir(xml_dir: str, name) -> str | None:
    """The path in the xml folder of a stored file name (or of the last part of a stored path), or None.

    Names from the data files are never followed elsewhere: only a plain `.xml` name directly inside the
    xml folder is ever read through them.
    """
    base = name.replace("\\", "/").rsplit("/", 1)[-1] if isinstance(name, str) else ""
    if (not base.lower().endswith(".xml") or base in (".xml", "..xml") or ":" in base or "\0" in base
            or dispositivo_windows(base)):
        return None
    return os.path.join(xml_dir, base)


def full_doc_key(root) -> str | None:
    """The access key of the Id of the first infNFe below `root` ("" when its Id holds none), or None when
    there is no infNFe."""
    inf = first_element(root, "infNFe")
    return chave_do_id(inf.get("Id")) if inf is not None else None


def _infnfe_hint(data: bytes) -> str | None:
    """From the raw bytes: the key of the first infNFe tag's Id, None when there is none, "?" when unsure."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff") or b"\x00" in data[:64]:
        return "?"  # not an ASCII-compatible encoding: only the parser can tell
    m = _INF_NFE_START.search(data) if b"infNFe" in data else None
    if m is None:
        return None
    head = data[: m.start()]
    if b"<!" in head or head.find(b"<?", 1) >= 0 or not _ANY_START_TAG.search(head):
        return "?"  # comment, CDATA, DOCTYPE or processing instruction before it, or it is the root
    tag = _START_TAG_ATTRS.match(data, m.start())
    if tag is None:
        return "?"
    for attr in _ATTR.finditer(tag.group(1)):
        if attr.group(1) == b"Id":
            value = attr.group(2) if attr.group(2) is not None else attr.group(3)
            return "?" if b"&" in value else chave_do_id(value.decode("latin-1"))
    return ""  # an infNFe without Id


_READ_FLAGS = os.O_RDONLY | getattr(os, "O_BINARY", 0)


class DocumentoGrande(ValueError):
    """A file of the xml folder larger than any document can be: never read whole."""

    def __init__(self, path: str, st, limit: int):
        super().__init__(f"grande demais: {st.st_size} bytes, mais que o limite de {limit}")
        self.path, self.st = path, st


def _read_bytes(path: str, limit: int | None = None):
    """The content of a file and its stat, taken from the open file; at most `limit` bytes (by default a
    document's limit): a larger file raises DocumentoGrande, its size judged before anything is read."""
    limit = settings.MAX_DOC_BYTES if limit is None else limit
    fd = os.open(path, _READ_FLAGS)
    try:
        st = os.fstat(fd)
        if st.st_size > limit:
            raise DocumentoGrande(path, st, limit)
        data = os.read(fd, st.st_size + 1)  # one read when the file did not grow meanwhile
        if len(data) <= st.st_size:
            return data, st
        chunks, total = [data], len(data)
        while total <= limit and (chunk := os.read(fd, 65536)):
            chunks.append(chunk)
            total += len(chunk)
        if total > limit:  # it grew past the limit while read
            raise DocumentoGrande(path, os.fstat(fd), limit)
        return b"".join(chunks), st
    finally:
        os.close(fd)


def read_document(path: str, limit: int | None = None) -> bytes:
    """The bytes of a document file; DocumentoGrande (a ValueError) when it is larger than `limit` (by default
    a document's limit), without reading it whole."""
    return _read_bytes(path, limit)[0]


def _log_grande(exc: DocumentoGrande) -> None:
    log_tecnico("arquivo ignorado na pasta xml", f"{exc.path}: {exc}")


def _head_names(path: str, key: str, size: int = 4096) -> bool:
    """Whether the first bytes of a file show an infNFe whose Id is this key (a full NF-e has it near its start)."""
    fd = os.open(path, _READ_FLAGS)
    try:
        head = os.read(fd, size)
    finally:
        os.close(fd)
    return _infnfe_hint(head) == key


def find_full_xml_scan(loja, chave: str) -> str | None:
    """The plain search: the first file directly in a company's xml folder (in listing order) holding the full NF-e of this key.

    A file is parsed only when its bytes may hold an infNFe of this key; what the bytes say is
    remembered per path, size and modification time, so later searches read only changed files.
    """
    key = alnum(chave)
    try:
        entries = list(os.scandir(loja.xml_dir))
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
                try:
                    data, st = _read_bytes(entry.path)
                except DocumentoGrande as exc:
                    _log_grande(exc)
                    _xml_hints[entry.path] = (exc.st.st_size, exc.st.st_mtime_ns, None)
                    continue
                known = _xml_hints[entry.path] = (st.st_size, st.st_mtime_ns, _infnfe_hint(data))
            if known[2] != key and known[2] != "?":
                continue
            if data is None:
                data = _read_bytes(entry.path)[0]
            if full_doc_key(parse_xml(data)) == key:
                return entry.path
        except (OSError, etree.XMLSyntaxError, ValueError):
            continue
    return None


# the key index: one row per .xml file of the xml folder (name, size, modification time, the access key
# of the Id of its first infNFe or NULL when it has none or does not parse, and whether a parse confirmed
# that key or it was only read from the bytes), plus the folder's own modification time when the rows
# were last checked against it and whether that time can be trusted to move with the next change of the
# folder's names; a cache, remade whenever in doubt
INDEX_NAME = "xml_indice.sqlite3"
INDEX_BUSY_WAIT = 0.2  # seconds
# a folder time read this close to the clock may be shared by a change made right after the reading (file
# systems keep times in steps of up to 2 s): such a reading answers for the files it found, not for absent ones
FOLDER_TIME_SETTLE_NS = 2_000_000_000
_INDEX_VERSION = "3"  # 3: keys with the letters of alphanumeric CNPJs (2 kept only their digits)
_index_lock = threading.Lock()
_index: dict = {"path": None, "conn": None}


def _index_conn(xml_dir: str):
    """The open key index beside an xml folder, created when missing (one is open at a time)."""
    path = os.path.join(os.path.dirname(xml_dir), INDEX_NAME)
    if _index["path"] == path and _index["conn"] is not None:
        return _index["conn"]
    _close_index()
    # another program holding the index (a backup, an antivirus) costs at most this wait: the plain search answers
    conn = sqlite3.connect(path, timeout=INDEX_BUSY_WAIT, isolation_level=None, check_same_thread=False)
    try:
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=NORMAL")
        conn.execute("CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT)")
        conn.execute(
            "CREATE TABLE IF NOT EXISTS files(name TEXT PRIMARY KEY, size INTEGER, mtime INTEGER, chave TEXT, parsed INTEGER)"
        )
        conn.execute("CREATE INDEX IF NOT EXISTS files_chave ON files(chave)")
        conn.execute("CREATE INDEX IF NOT EXISTS files_unread ON files(size) WHERE size = -1")
        if _meta(conn, "version") != _INDEX_VERSION or _meta(conn, "folder") != xml_dir:
            conn.execute("BEGIN")
            conn.execute("DROP TABLE files")
            conn.execute(
                "CREATE TABLE files(name TEXT PRIMARY KEY, size INTEGER, mtime INTEGER, chave TEXT, parsed INTEGER)"
            )
            conn.execute("CREATE INDEX files_chave ON files(chave)")
            conn.execute("CREATE INDEX files_unread ON files(size) WHERE size = -1")
            conn.execute("DELETE FROM meta")
            conn.executemany("INSERT INTO meta VALUES (?, ?)", [("version", _INDEX_VERSION), ("folder", xml_dir)])
            conn.execute("COMMIT")
    except BaseException:
        conn.close()
        raise
    _index.update(path=path, conn=conn)
    return conn


def _close_index() -> None:
    conn, _index["conn"], _index["path"] = _index["conn"], None, None
    if conn is not None:
        with contextlib.suppress(sqlite3.Error):
            conn.close()


def _drop_index(xml_dir: str) -> None:
    """Removes a damaged index; the next search builds it again from the folder."""
    path = _index["path"] or os.path.join(os.path.dirname(xml_dir), INDEX_NAME)
    _close_index()
    for suffix in ("", "-wal", "-shm", "-journal"):
        with contextlib.suppress(OSError):
            os.remove(path + suffix)


def _meta(conn, k: str) -> str | None:
    row = conn.execute("SELECT v FROM meta WHERE k = ?", (k,)).fetchone()
    return row[0] if row else None


def _doc_key(data: bytes) -> tuple[str | None, bool]:
    """What the plain search compares for a file's bytes (its first infNFe's Id key, None without one),
    and whether a parse confirmed it; the bytes alone answer when they can (no infNFe tag, or a plain Id)."""
    hint = _infnfe_hint(data)
    if hint != "?":
        return hint, hint is None
    try:
        return full_doc_key(parse_xml(data)), True
    except (etree.XMLSyntaxError, ValueError):
        return None, True


def _now_ns() -> int:
    return time.time_ns()


def _settled(folder_time: int) -> str:
    """"1" when a folder time read now will differ from that of any later change of the folder's names."""
    return "1" if abs(_now_ns() - folder_time) >= FOLDER_TIME_SETTLE_NS else "0"


def _sync_index(conn, xml_dir: str) -> None:
    """Checks every row against the folder: new, changed and removed files are brought up to date."""
    folder_time = os.stat(xml_dir).st_mtime_ns  # taken first: a change during the walk is seen next time
    settled = _settled(folder_time)
    known = {name: (size, mtime) for name, size, mtime in conn.execute("SELECT name, size, mtime FROM files")}
    seen: set[str] = set()
    changed = []
    for entry in os.scandir(xml_dir):
        if not entry.name.endswith(".xml"):
            continue
        try:
            if not entry.is_file():
                continue
        except OSError:
            continue
        seen.add(entry.name)
        try:
            st = entry.stat()
            if known.get(entry.name) != (st.st_size, st.st_mtime_ns):
                data, st = _read_bytes(entry.path)
                changed.append((entry.name, st.st_size, st.st_mtime_ns, *_doc_key(data)))
        except DocumentoGrande as exc:  # no document is this large: no key, read again only once it changes
            _log_grande(exc)
            changed.append((entry.name, exc.st.st_size, exc.st.st_mtime_ns, None, True))
        except OSError:
            # unreadable now (held by another program?): no key, and read again at the next walk
            changed.append((entry.name, -1, -1, None, True))
    conn.execute("BEGIN")
    conn.executemany("DELETE FROM files WHERE name = ?", [(n,) for n in known.keys() - seen])
    conn.executemany("INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, ?)", changed)
    conn.executemany("INSERT OR REPLACE INTO meta VALUES (?, ?)",
                     [("folder_time", str(folder_time)), ("folder_settled", settled)])
    conn.execute("COMMIT")


def _retry_unreadable(conn, xml_dir: str, key: str) -> str | None:
    """Reads again the files a walk could not read (held by another program then): their rows are corrected,
    and the file the plain search would give for the key among them, if any."""
    names = [n for (n,) in conn.execute("SELECT name FROM files WHERE size = -1")]
    for name in names:
        path = path_in_xml_dir(xml_dir, name)
        if path is None or path != os.path.join(xml_dir, name):
            continue
        try:
            data, st = _read_bytes(path)
        except DocumentoGrande as exc:
            _log_grande(exc)
            conn.execute("UPDATE files SET size = ?, mtime = ?, chave = NULL, parsed = 1 WHERE name = ?",
                         (exc.st.st_size, exc.st.st_mtime_ns, name))
            continue
        except OSError:
            continue  # still held: tried again at the next search
        conn.execute("UPDATE files SET size = ?, mtime = ?, chave = ?, parsed = ? WHERE name = ?",
                     (st.st_size, st.st_mtime_ns, *_doc_key(data), name))
    return _indexed_match(conn, xml_dir, key) if names else None


def _indexed_match(conn, xml_dir: str, key: str) -> str | None:
    """The file the plain search would give among the index's candidates for the key.

    A candidate whose size and time are still those of its row and whose key a parse confirmed is taken
    as it is; any other is read and parsed again, and its row corrected.
    """
    hits = []
    rows = conn.execute("SELECT name, size, mtime, parsed FROM files WHERE chave = ?", (key,)).fetchall()
    for name, size, mtime, parsed in rows:
        path = os.path.join(xml_dir, name)
        if not isinstance(name, str) or path_in_xml_dir(xml_dir, name) != path:
            conn.execute("DELETE FROM files WHERE name = ?", (name,))  # not a file of the folder: never followed
            continue
        try:
            st = os.stat(path)
            if not stat.S_ISREG(st.st_mode):
                continue
            if parsed and (st.st_size, st.st_mtime_ns) == (size, mtime) and _head_names(path, key):
                hits.append(name)  # the row still holds, and the file's own first bytes name this key
                continue
            data, st = _read_bytes(path)
        except DocumentoGrande as exc:  # grew past any document's size since its row was written
            _log_grande(exc)
            conn.execute("UPDATE files SET size = ?, mtime = ?, chave = NULL, parsed = 1 WHERE name = ?",
                         (exc.st.st_size, exc.st.st_mtime_ns, name))
            continue
        except OSError:
            continue
        hint = _infnfe_hint(data)
        if hint == "?" or hint == key:
            try:
                real, confirmed = full_doc_key(parse_xml(data)), 1
            except (etree.XMLSyntaxError, ValueError):
                real, confirmed = None, 1
        else:
            real, confirmed = hint, int(hint is None)  # the bytes name another key, or none: as `_doc_key`
        conn.execute(
            "UPDATE files SET size = ?, mtime = ?, chave = ?, parsed = ? WHERE name = ?",
            (st.st_size, st.st_mtime_ns, real, confirmed, name),
        )
        if real == key:
            hits.append(name)
    if len(hits) > 1:  # the plain search takes the first in the folder's own order
        order = {n: i for i, n in enumerate(os.listdir(xml_dir))}
        hits.sort(key=lambda n: order.get(n, len(order)))
    return os.path.join(xml_dir, hits[0]) if hits else None


def find_full_xml(loja, chave: str) -> str | None:
    """The path of a file directly in a company's xml folder (`loja`: its store) holding the full NF-e of this key, or None.

    Answers as `find_full_xml_scan` does, from the key index: a file found there is taken when its size
    and time are unchanged (read again otherwise). The folder is walked again only when its own modification
    time moved since the index last saw it: files added, removed or renamed by anyone are seen, and so a key
    the index does not hold costs what a found one costs. A file another program overwrote in place (which
    leaves the folder's time as it was) is read again before it is given for the key its row held; a key
    it newly holds is found once that reading corrected its row, or at the walk after another program's
    next change of names. Files a walk could not read are read again when a key is not found.
    A search that cannot use the index falls back to the plain search.
    """
    key = alnum(chave)
    xml_dir = loja.xml_dir
    try:
        with _index_lock:
            try:
                folder_time = os.stat(xml_dir).st_mtime_ns
            except OSError:
                return None
            conn = _index_conn(xml_dir)
            if _meta(conn, "folder_time") == str(folder_time):
                found = _indexed_match(conn, xml_dir, key)
                if found is not None:
                    return found
                if _meta(conn, "folder_settled") == "1":  # the rows hold every name of the folder
                    return _retry_unreadable(conn, xml_dir, key)
            _sync_index(conn, xml_dir)
            return _indexed_match(conn, xml_dir, key)
    except (sqlite3.OperationalError, OSError):  # cannot be used now (held, disk full): closed, reopened later
        with _index_lock:
            _close_index()
    except sqlite3.Error:  # damaged: built again from the folder at the next search
        with _index_lock:
            _drop_index(xml_dir)
    return find_full_xml_scan(loja, chave)


def find_full_xmls(loja, chaves) -> dict[str, str]:
    """`find_full_xml` for many keys at once (key -> path, found keys only).

    The folder is walked at most once for the whole batch, when `find_full_xml` would walk it, instead of
    once per key.
    """
    keys = list(dict.fromkeys(alnum(c) for c in chaves))
    xml_dir = loja.xml_dir
    try:
        with _index_lock:
            if not os.path.isdir(xml_dir):
                return {}
            conn = _index_conn(xml_dir)
            in_step = (_meta(conn, "folder_time") == str(os.stat(xml_dir).st_mtime_ns)
                       and _meta(conn, "folder_settled") == "1")
            if not in_step:
                _sync_index(conn, xml_dir)
            found = {}
            for key in keys:
                path = _indexed_match(conn, xml_dir, key)
                if path is None and in_step:
                    path = _retry_unreadable(conn, xml_dir, key)
                if path is not None:
                    found[key] = path
            return found
    except (sqlite3.OperationalError, OSError):
        with _index_lock:
            _close_index()
    except sqlite3.Error:
        with _index_lock:
            _drop_index(xml_dir)
    return {key: path for key in keys if (path := find_full_xml_scan(loja, key)) is not None}


def refresh_index(loja) -> None:
    """Brings a company's key index up to date with its xml folder (at start, so the first search is fast)."""
    with _index_lock:
        try:
            if os.path.isdir(loja.xml_dir):
                _sync_index(_index_conn(loja.xml_dir), loja.xml_dir)
        except (sqlite3.Error, OSError):
            _close_index()  # the first search tries again, or falls back to the plain search


def write_document(loja, path: str, data: bytes, root=None) -> None:
    """Writes a document file into a company's xml folder and keeps its key index in step with it.

    `root` is the document already parsed from these bytes, when the caller has it.
    """
    xml_dir = loja.xml_dir
    with _index_lock:
        try:
            before = os.stat(xml_dir).st_mtime_ns
        except OSError:
            before = None
        write_file(path, data)
        if os.path.dirname(path) != xml_dir:
            return
        try:
            conn = _index_conn(xml_dir)
            st = os.stat(path)
            after = os.stat(xml_dir).st_mtime_ns
            conn.execute("BEGIN")
            found = _doc_key(data) if root is None else (full_doc_key(root), True)
            conn.execute(
                "INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, ?)",
                (os.path.basename(path), st.st_size, st.st_mtime_ns, *found),
            )
            if before is not None and _meta(conn, "folder_time") == str(before):
                # the rows were in step before this write and are again; whether a change made by another program
                # right after it would move the folder's time is judged as after a walk
                conn.executemany("INSERT OR REPLACE INTO meta VALUES (?, ?)",
                                 [("folder_time", str(after)), ("folder_settled", _settled(after))])
            conn.execute("COMMIT")
        except (sqlite3.Error, OSError):
            _close_index()  # an unfinished change is dropped; the folder's new time sends the next search walking


_UNSAFE_NAME_CHARS = re.compile(r"[^A-Za-z0-9_.-]")


def doc_file_name(nsu: str, schema: str) -> str:
    """The xml-folder file name of a document: filtered NSU, "_", filtered schema, ".xml"."""
    name = f"{_UNSAFE_NAME_CHARS.sub('_', nsu)}_{_UNSAFE_NAME_CHARS.sub('_', schema)}.xml"
    return name if nome_de_documento(name) else "_" + name  # "NUL.x_..." would name a device


def trazer_documentos(loja) -> int:
    """Writes into a company's xml folder the documents its store holds and the folder lacks (a database that other
    desks share: their queries and imports); how many."""
    done = 0
    for nome, data in loja.documentos_que_faltam():
        if not done:
            os.makedirs(loja.xml_dir, exist_ok=True)
        write_document(loja, os.path.join(loja.xml_dir, nome), data)
        done += 1
    return done
