"""The key index of the xml folder: same answers as parsing every file, in step with writes, rebuilt when in doubt."""

import os
import random
import sqlite3

import pytest
from conftest import principal
from lxml import etree

from corvidel import helpers, safexml, xml_folder
from sefaz_sim import chave_nfe, proc_evento, proc_nfe, res_nfe


def parse_every_file(key: str, folder: str | None = None):
    """The search as first written: every .xml file of a folder (the data folder's xml one) in listing order,
    parsed, its first infNFe's Id compared."""
    key = helpers.digits(key)
    folder = folder or principal().xml_dir
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if not name.endswith(".xml") or not os.path.isfile(path):
            continue
        try:
            root = etree.parse(path, safexml.safe_parser()).getroot()
        except (OSError, etree.XMLSyntaxError):
            continue
        inf = safexml.first_element(root, "infNFe")
        if inf is not None and helpers.digits(inf.get("Id")) == key:
            return path
    return None


def new_process():
    """Forgets everything held in memory, as a new start of the program would."""
    with xml_folder._index_lock:
        xml_folder._close_index()
    xml_folder._xml_hints.clear()


KEYS = [chave_nfe(numero=n) for n in range(1, 9)]


@pytest.fixture(params=["fresh", "settled"])
def folder_times(request, monkeypatch):
    """How the index judges the folder's times: "fresh", read within the file system's time step of the last
    change (a key it does not hold sends it walking the folder), or "settled", long after it (the folder's
    time alone tells whether names changed: every reading counts as settled)."""
    if request.param == "settled":
        monkeypatch.setattr(xml_folder, "_now_ns", lambda: os.stat(principal().xml_dir).st_mtime_ns
                            + 2 * xml_folder.FOLDER_TIME_SETTLE_NS)
    return request.param


def names_changed(xml) -> None:
    """What the index relies on: a change of the folder's names moves its time. A file system moves it in
    steps (of a few milliseconds here): the test makes sure it moved, as it will have after such a step."""
    stamp = os.stat(xml).st_mtime_ns + 1_000_000
    os.utime(xml, ns=(stamp, stamp))


def key_of_file(path):
    """The key of the full NF-e a file holds, as the plain search sees it, or None."""
    try:
        root = etree.parse(str(path), safexml.safe_parser()).getroot()
    except (OSError, etree.XMLSyntaxError):
        return None
    inf = safexml.first_element(root, "infNFe")
    return helpers.digits(inf.get("Id")) if inf is not None else None


def random_document(rng, key=None, full=True):
    """A document of a random key (or of `key`); with `full` false, never a full NF-e."""
    key = key or rng.choice(KEYS)
    full_ones = [
        lambda: proc_nfe(key),
        lambda: proc_nfe(key),
        lambda: proc_nfe(key).decode().replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16"),
    ]
    others = [
        lambda: res_nfe(key),
        lambda: proc_evento(key),
        lambda: proc_nfe(key)[: rng.randint(10, 400)],  # cut short
        lambda: b"\x00 nada",
    ]
    return rng.choice((full_ones if full else []) + others)()


def mutate(rng, xml, step):
    names = sorted(n for n in os.listdir(xml) if n.endswith(".xml") and os.path.isfile(xml / n))
    op = rng.choice(
        [
            "app-new",
            "app-new",
            "app-overwrite",
            "outside-new",
            "outside-overwrite",
            "delete",
            "rename",
            "directory",
            "other-name",
            "restart",
        ]
    )
    if op in ("app-overwrite", "outside-overwrite", "delete", "rename") and not names:
        op = "app-new"
    if op == "app-new":
        xml_folder.write_document(principal(), str(xml / f"{step:06d}_app.xml"), random_document(rng))
    elif op == "app-overwrite":
        xml_folder.write_document(principal(), str(xml / rng.choice(names)), random_document(rng))
    elif op == "outside-new":
        (xml / f"{step:06d}_fora.xml").write_bytes(random_document(rng))
    elif op == "outside-overwrite":
        # in place: the folder's own time does not change, so what the index promises is that the file is
        # never given for the key it held once it holds another document; a key it newly holds is found after
        # a later walk (test_a_key_written_in_place_by_another_program_is_found_after_a_change)
        path = xml / rng.choice(names)
        held = key_of_file(path)
        stamp = os.stat(path).st_mtime_ns
        path.write_bytes(random_document(rng, held, full=held is not None))
        os.utime(path, ns=(stamp + 1_000_000, stamp + 1_000_000))
    elif op == "delete":
        os.remove(xml / rng.choice(names))
    elif op == "rename":
        os.rename(xml / rng.choice(names), xml / f"{step:06d}_renomeado.xml")
    elif op == "directory":
        (xml / f"{step:06d}_pasta.xml").mkdir()
    elif op == "other-name":
        (xml / f"{step:06d}_doc.txt").write_bytes(proc_nfe(rng.choice(KEYS)))
    else:
        new_process()
    if op in ("outside-new", "delete", "rename", "directory", "other-name"):
        names_changed(xml)
    return op


@pytest.mark.parametrize("seed", range(4))
def test_index_answers_as_parsing_every_file(data_dir, folder_times, seed):
    rng = random.Random(seed)
    xml = data_dir / "xml"
    probes = KEYS + [chave_nfe(numero=999), ""]
    for step in range(120):
        op = mutate(rng, xml, step)
        for key in rng.sample(probes, 4):
            expected = parse_every_file(key)
            assert xml_folder.find_full_xml(principal(), key) == expected, (step, op, key)
            assert xml_folder.find_full_xml_scan(principal(), key) == expected
        if step % 10 == 0:  # the batch search of an export gives the same answers
            want = {k: p for k in probes if (p := parse_every_file(k)) is not None}
            assert xml_folder.find_full_xmls(principal(), probes) == {helpers.digits(k): p for k, p in want.items()}, step


def test_found_document_needs_no_walk_of_the_folder_in_a_new_process(data_dir, monkeypatch):
    xml = data_dir / "xml"
    for n in range(1, 60):
        xml_folder.write_document(principal(), str(xml / f"{n:015d}_procNFe.xml"), proc_nfe(chave_nfe(numero=n)))
    (xml / "000000000000099_procNFe.xml").write_bytes(proc_nfe(chave_nfe(numero=99)))  # written by someone else
    assert xml_folder.find_full_xml(principal(), chave_nfe(numero=5)) == str(xml / "000000000000005_procNFe.xml")  # walks once
    xml_folder.write_document(principal(), str(xml / "000000000000100_procNFe.xml"), proc_nfe(chave_nfe(numero=100)))
    new_process()

    def no_walk(*a):
        raise AssertionError("the folder was walked")

    monkeypatch.setattr(xml_folder, "_sync_index", no_walk)
    monkeypatch.setattr(xml_folder, "find_full_xml_scan", no_walk)
    for n in (1, 42, 99, 100):
        assert xml_folder.find_full_xml(principal(), chave_nfe(numero=n)) == str(xml / f"{n:015d}_procNFe.xml")
    new_process()  # once confirmed by a parse, an unchanged file is not read whole again: its head shows its key
    monkeypatch.setattr(xml_folder, "_read_bytes", no_walk)
    for n in (1, 42, 99, 100):
        assert xml_folder.find_full_xml(principal(), chave_nfe(numero=n)) == str(xml / f"{n:015d}_procNFe.xml")


def test_duplicate_documents_give_the_first_in_folder_order(data_dir):
    xml = data_dir / "xml"
    key = chave_nfe(numero=7)
    names = [f"{n:03d}_copia.xml" for n in range(30)]
    random.Random(3).shuffle(names)
    for name in names:
        xml_folder.write_document(principal(), str(xml / name), proc_nfe(key))
    listing = [n for n in os.listdir(xml) if n.endswith(".xml")]
    new_process()
    assert xml_folder.find_full_xml(principal(), key) == str(xml / listing[0])
    os.remove(xml / listing[0])
    assert xml_folder.find_full_xml(principal(), key) == str(xml / listing[1])


@pytest.mark.parametrize("damage", ["garbage", "directory", "cannot-open"])
def test_damaged_or_unusable_index_falls_back_to_the_plain_search(data_dir, monkeypatch, damage):
    xml = data_dir / "xml"
    key = chave_nfe(numero=3)
    xml_folder.write_document(principal(), str(xml / "3_procNFe.xml"), proc_nfe(key))
    new_process()
    index = data_dir / xml_folder.INDEX_NAME
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(str(index) + suffix):
            os.remove(str(index) + suffix)
    if damage == "garbage":
        index.write_bytes(b"isto nao e um banco de dados" * 100)
    elif damage == "directory":
        index.mkdir()
    else:

        def refuse(*a, **kw):
            raise sqlite3.OperationalError("unable to open database file")

        monkeypatch.setattr(sqlite3, "connect", refuse)
    assert xml_folder.find_full_xml(principal(), key) == str(xml / "3_procNFe.xml")
    assert xml_folder.find_full_xml(principal(), chave_nfe(numero=4)) is None
    xml_folder.write_document(principal(), str(xml / "4_procNFe.xml"), proc_nfe(chave_nfe(numero=4)))  # the write still succeeds
    assert xml_folder.find_full_xml(principal(), chave_nfe(numero=4)) == str(xml / "4_procNFe.xml")
    if damage == "garbage":  # a damaged index is built again
        new_process()
        assert xml_folder.find_full_xml(principal(), key) == str(xml / "3_procNFe.xml")
        assert xml_folder._meta(xml_folder._index_conn(principal().xml_dir), "folder_time")


def test_file_held_during_a_walk_is_found_once_released(data_dir, folder_times, monkeypatch):
    xml = data_dir / "xml"
    held_key, other_key = chave_nfe(numero=1), chave_nfe(numero=2)
    (xml / "1_procNFe.xml").write_bytes(proc_nfe(held_key))
    (xml / "2_procNFe.xml").write_bytes(proc_nfe(other_key))
    real_read = xml_folder._read_bytes
    held = {str(xml / "1_procNFe.xml")}

    def read(path):
        if path in held:
            raise PermissionError(13, "O arquivo já está sendo usado por outro processo", path)
        return real_read(path)

    monkeypatch.setattr(xml_folder, "_read_bytes", read)
    assert xml_folder.find_full_xml(principal(), held_key) is None  # as the plain search, which skips it too
    new_process()
    walks = []
    real_sync = xml_folder._sync_index
    monkeypatch.setattr(xml_folder, "_sync_index", lambda conn, xml_dir: (walks.append(1), real_sync(conn, xml_dir)))
    assert xml_folder.find_full_xml(principal(), other_key) == str(xml / "2_procNFe.xml") and walks == []  # the index stays usable
    assert xml_folder.find_full_xml(principal(), held_key) is None
    held.clear()
    assert xml_folder.find_full_xml(principal(), held_key) == str(xml / "1_procNFe.xml")
    assert xml_folder.find_full_xmls(principal(), [held_key, other_key]) == {
        helpers.digits(held_key): str(xml / "1_procNFe.xml"), helpers.digits(other_key): str(xml / "2_procNFe.xml")}
    assert walks == ([] if folder_times == "settled" else walks)


def test_a_key_not_on_disk_costs_no_walk_once_the_folder_time_settled(data_dir, folder_times, monkeypatch):
    xml = data_dir / "xml"
    for n in range(1, 30):
        xml_folder.write_document(principal(), str(xml / f"{n:015d}_procNFe.xml"), proc_nfe(chave_nfe(numero=n)))
    xml_folder.write_document(principal(), str(xml / "000000000000030_resNFe.xml"), res_nfe(chave_nfe(numero=30)))
    walks = []
    real_sync = xml_folder._sync_index
    monkeypatch.setattr(xml_folder, "_sync_index", lambda conn, xml_dir: (walks.append(1), real_sync(conn, xml_dir)))
    monkeypatch.setattr(xml_folder, "find_full_xml_scan", lambda loja, chave: pytest.fail("plain search"))
    for _ in range(3):
        for n in (30, 999):  # only a summary on disk; nothing at all
            assert xml_folder.find_full_xml(principal(), chave_nfe(numero=n)) is None
        new_process()
    # settled, the index's rows stand for the folder until its time moves (one walk: the index had never seen
    # the folder as a whole); fresh, every miss walks it
    assert len(walks) == (1 if folder_times == "settled" else 6)
    (xml / "outro.xml").write_bytes(proc_nfe(chave_nfe(numero=999)))  # by another program: the folder's time moves
    names_changed(xml)
    assert xml_folder.find_full_xml(principal(), chave_nfe(numero=999)) == str(xml / "outro.xml")


def test_a_key_written_in_place_by_another_program_is_found_after_a_change(data_dir, monkeypatch):
    """What the index promises for a file overwritten in place (the folder's time stays as it was): it is no
    longer given for the key it held; the key it now holds is found once a search for the old key read it
    again, or after the next walk (another program changed the folder's names)."""
    monkeypatch.setattr(xml_folder, "_now_ns", lambda: os.stat(principal().xml_dir).st_mtime_ns
                        + 2 * xml_folder.FOLDER_TIME_SETTLE_NS)
    xml = data_dir / "xml"
    old, new = chave_nfe(numero=1), chave_nfe(numero=2)
    path = xml / "1_procNFe.xml"
    xml_folder.write_document(principal(), str(path), proc_nfe(old))
    assert xml_folder.find_full_xml(principal(), old) == str(path) and xml_folder.find_full_xml(principal(), new) is None
    stamp = os.stat(path).st_mtime_ns
    path.write_bytes(proc_nfe(new))
    os.utime(path, ns=(stamp + 1_000_000, stamp + 1_000_000))
    assert xml_folder.find_full_xml(principal(), new) is None  # not yet: no name changed
    assert xml_folder.find_full_xml(principal(), old) is None  # read again before it is given, and its row corrected
    assert xml_folder.find_full_xml(principal(), new) == str(path)
    third = chave_nfe(numero=3)
    stamp = os.stat(path).st_mtime_ns
    path.write_bytes(proc_nfe(third))  # again, and this time no search for the key it held
    os.utime(path, ns=(stamp + 1_000_000, stamp + 1_000_000))
    assert xml_folder.find_full_xml(principal(), third) is None
    (xml / "4_procNFe.xml").write_bytes(proc_nfe(chave_nfe(numero=4)))  # names changed by another program
    names_changed(xml)
    assert xml_folder.find_full_xml(principal(), third) == str(path)


@pytest.mark.parametrize("row", ["relative", "absolute", "another key's file"])
def test_index_rows_never_lead_outside_the_folder_or_to_another_key(data_dir, tmp_path, row):
    xml = data_dir / "xml"
    key, other = chave_nfe(numero=5), chave_nfe(numero=6)
    outside = tmp_path / "fora.xml"
    outside.write_bytes(proc_nfe(key))  # the right key, in the wrong place
    xml_folder.write_document(principal(), str(xml / "6_procNFe.xml"), proc_nfe(other))
    assert xml_folder.find_full_xml(principal(), key) is None  # the index now knows the folder
    conn = xml_folder._index_conn(principal().xml_dir)
    if row == "another key's file":
        st = os.stat(xml / "6_procNFe.xml")
        conn.execute("INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, 1)", ("6_procNFe.xml", st.st_size, st.st_mtime_ns, key))
    else:
        name = "../../fora.xml" if row == "relative" else str(outside)
        st = os.stat(outside)
        conn.execute("INSERT INTO files VALUES (?, ?, ?, ?, 1)", (name, st.st_size, st.st_mtime_ns, key))
    assert xml_folder.find_full_xml(principal(), key) is None
    assert xml_folder.find_full_xml(principal(), other) == str(xml / "6_procNFe.xml")
    xml_folder.write_document(principal(), str(xml / "5_procNFe.xml"), proc_nfe(key))
    assert xml_folder.find_full_xml(principal(), key) == str(xml / "5_procNFe.xml")


HOLD_INDEX = """
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
time.sleep(60)
"""


def test_an_index_held_by_another_program_costs_a_moment_not_seconds(data_dir):
    import subprocess
    import sys
    import time

    xml = data_dir / "xml"
    keys = [chave_nfe(numero=n) for n in range(20, 30)]
    for n, key in enumerate(keys):
        xml_folder.write_document(principal(), str(xml / f"{n}_procNFe.xml"), proc_nfe(key))
    new_process()
    holder = subprocess.Popen([sys.executable, "-c", HOLD_INDEX, str(data_dir / xml_folder.INDEX_NAME)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        t0 = time.monotonic()
        found = [xml_folder.find_full_xml(principal(), key) for key in keys]
        spent = time.monotonic() - t0
    finally:
        holder.kill()
        holder.wait(timeout=30)
    assert found == [str(xml / f"{n}_procNFe.xml") for n in range(len(keys))]  # from the plain search
    assert spent < 5  # was 5 s a lookup: 50 s for these ten
