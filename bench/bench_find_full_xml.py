"""Times find_full_xml (key index) against the plain searches on xml folders of 20 000 and 100 000 documents.

Per folder size it prints the one-off cost of building the index from nothing, the cost a document write
pays to keep it in step, and per case the median of: parsing every file in folder order until the first
match (the search as first written), the hinted scan on its first call in a process (the fallback,
find_full_xml_scan), find_full_xml on its first call in a new process (measured inside a fresh
interpreter, import excluded) and on later calls; then a hit against a miss once the index has seen the folder
(the folder's time settled). The goals: a document found in 20 ms or less at 100 000 files, first call in a new
process included, and a key with no full document answered as fast.
Usage: python bench/bench_find_full_xml.py [--files 20000 100000] [--repeat 5]
"""

import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="corvidel-bench-"))
sys.path[:0] = [str(TOP / "package"), str(TOP / "tests")]


from test_xml_index import parse_every_file

from corvidel import arquivos_empresa, xml_folder
from sefaz_sim import chave_nfe, proc_evento, proc_nfe, res_evento, res_nfe

FIRST_CALL = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from corvidel import arquivos_empresa, xml_folder
loja = arquivos_empresa.ArquivosEmpresa(sys.argv[2])
loja.xml_dir = sys.argv[2]
t = time.perf_counter()
found = xml_folder.find_full_xml(loja, sys.argv[3])
print(json.dumps([time.perf_counter() - t, found]))
"""


def plain_scan(key):
    """The search as first written, also the tests' oracle, over the folder measured now."""
    return parse_every_file(key, LOJA[0].xml_dir)


LOJA: list = []  # the store whose xml folder is the one measured now


def principal():
    """The store whose xml folder the benchmark fills."""
    return LOJA[0]


def document(i: int, rng: random.Random):
    """One document of the mix: 55% summaries, 30% full NF-e, 14% events, 1% broken."""
    nsu = f"{i + 1:015d}"
    r = rng.random()
    chave = chave_nfe(numero=i + 1)
    if r < 0.55:
        return nsu, "resNFe_v1.01.xsd", res_nfe(chave), chave, "summary"
    if r < 0.85:
        items = [
            {"cProd": f"{j:03d}", "xProd": f"ITEM {j} & CIA", "NCM": "73181500", "CFOP": "5102", "uCom": "UN",
             "qCom": "1.0000", "vUnCom": "10.00", "vProd": "10.00"}
            for j in range(rng.randint(1, 30))
        ]  # fmt: skip
        return nsu, "procNFe_v4.00.xsd", proc_nfe(chave, items=items), chave, "full"
    if r < 0.99:
        if r < 0.92:
            return nsu, "resEvento_v1.01.xsd", res_evento(chave), chave, "event"
        return nsu, "procEventoNFe_v1.00.xsd", proc_evento(chave), chave, "event"
    return nsu, "procNFe_v4.00.xsd", b"<nfeProc><NFe><infNFe Id='NFe" + chave.encode() + b"'>", chave, "broken"


def fill(folder: str, count: int, rng: random.Random):
    """Writes the mix straight into the folder (as an older version left it); returns the probe keys."""
    keys = {"full": [], "summary": []}
    for i in range(count):
        nsu, schema, data, chave, kind = document(i, rng)
        with open(os.path.join(folder, xml_folder.doc_file_name(nsu, schema)), "wb") as f:
            f.write(data)
        keys.setdefault(kind, []).append(chave)
    return keys["full"], keys["summary"]


def timed(fn, arg, repeat):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn(arg)
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def first_call_in_new_process(folder, chave, repeat):
    times, result = [], None
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, "-c", FIRST_CALL, str(TOP / "package"), folder, chave],
            capture_output=True, text=True, check=True,
            env=dict(os.environ, LOCALAPPDATA=os.environ["LOCALAPPDATA"]),
        ).stdout  # fmt: skip
        t, result = json.loads(out)
        times.append(t)
    return statistics.median(times), result


def write_cost(folder, rng, count=2000):
    """Per-document cost of a write through write_document against a plain write, in microseconds."""
    docs = [document(10_000_000 + i, rng) for i in range(count)]
    t = time.perf_counter()
    for nsu, schema, data, _, _ in docs:
        with open(os.path.join(folder, "plain_" + xml_folder.doc_file_name(nsu, schema)), "wb") as f:
            f.write(data)
    plain = time.perf_counter() - t
    t = time.perf_counter()
    for nsu, schema, data, _, _ in docs:
        xml_folder.write_document(principal(), os.path.join(folder, xml_folder.doc_file_name(nsu, schema)), data)
    indexed = time.perf_counter() - t
    for nsu, schema, _, _, _ in docs:
        os.remove(os.path.join(folder, "plain_" + xml_folder.doc_file_name(nsu, schema)))
        os.remove(os.path.join(folder, xml_folder.doc_file_name(nsu, schema)))
    return plain / count * 1e6, indexed / count * 1e6


def run_size(files: int, repeat: int) -> None:
    with tempfile.TemporaryDirectory(prefix="corvidel-xml-") as top:
        d = os.path.join(top, "xml")
        os.mkdir(d)

        LOJA[:] = [arquivos_empresa.ArquivosEmpresa(top)]
        LOJA[0].xml_dir = d
        rng = random.Random(7)
        keys_full, keys_summary = fill(d, files, rng)
        listing = [n for n in os.listdir(d) if n.endswith(".xml")]
        order = {n: i for i, n in enumerate(listing)}

        def position(chave):
            name = f"{int(chave[25:34]):015d}_procNFe_v4.00.xsd.xml"
            return order.get(name, -1)

        t = time.perf_counter()
        xml_folder.refresh_index(principal())
        build = time.perf_counter() - t
        plain_us, indexed_us = write_cost(d, rng)
        xml_folder.refresh_index(principal())
        print(f"\nxml folder: {len(listing)} files ({len(keys_full)} full, {len(keys_summary)} summaries)")
        print(f"index built from nothing in {build:.2f} s; a document write costs {plain_us:.0f} µs plain, "
              f"{indexed_us:.0f} µs with the index kept in step")  # fmt: skip
        cases = [
            ("full NF-e listed last", max(keys_full, key=position)),
            ("full NF-e listed mid-folder", sorted(keys_full, key=position)[len(keys_full) // 2]),
            ("only a summary on disk", keys_summary[0]),
            ("key not on disk", chave_nfe(numero=999_999_999)),
        ]
        print(f"{'case':28} {'parse all':>10} {'scan, 1st':>10} {'index, new process':>19} {'index, later':>13}"
              "  same result")  # fmt: skip
        plain_repeat = max(1, repeat // 2) if files > 50_000 else repeat
        for label, chave in cases:
            t_plain, r_plain = timed(plain_scan, chave, plain_repeat)
            xml_folder._xml_hints.clear()
            t_scan, r_scan = timed(xml_folder.find_full_xml_scan, chave, 1)
            t_new, r_new = first_call_in_new_process(d, chave, repeat)
            t_warm, r_warm = timed(xml_folder.find_full_xml, chave, repeat)
            print(f"{label:28} {t_plain * 1000:7.0f} ms {t_scan * 1000:7.0f} ms {t_new * 1000:16.1f} ms "
                  f"{t_warm * 1000:10.1f} ms  {r_plain == r_scan == r_new == r_warm}")  # fmt: skip
        hit_and_miss(d, keys_full, keys_summary, repeat)
        with xml_folder._index_lock:
            xml_folder._close_index()


def hit_and_miss(folder, keys_full, keys_summary, repeat):
    """A found key against a key with no full document, in a running program whose index has seen the folder
    (its time settled), and again right after a document write by the program itself."""
    xml_folder.refresh_index(principal())
    settled = xml_folder._now_ns
    xml_folder._now_ns = lambda: os.stat(folder).st_mtime_ns + 2 * xml_folder.FOLDER_TIME_SETTLE_NS
    try:
        xml_folder.refresh_index(principal())
        rows = []
        for label, chave in (("hit (full NF-e on disk)", keys_full[len(keys_full) // 2]),
                             ("miss (only a summary on disk)", keys_summary[-1]),
                             ("miss (key not on disk)", chave_nfe(numero=999_999_998))):
            t_warm, found = timed(xml_folder.find_full_xml, chave, max(repeat, 5))
            rows.append((label, t_warm, found == plain_scan(chave)))
        nsu, schema, data, _, _ = document(20_000_000, random.Random(1))
        name = os.path.join(folder, xml_folder.doc_file_name(nsu, schema))
        xml_folder.write_document(principal(), name, data)  # the program's own write keeps the index in step
        t_after, _ = timed(xml_folder.find_full_xml, chave_nfe(numero=999_999_998), max(repeat, 5))
        os.remove(name)
    finally:
        xml_folder._now_ns = settled
    print("index in step with the folder (its time settled):")
    for label, t, same in rows:
        print(f"  {label:32} {t * 1000:7.2f} ms  same result as parsing every file: {same}")
    print(f"  {'miss after a write of its own':32} {t_after * 1000:7.2f} ms")


def run():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, nargs="+", default=[20000])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    for files in args.files:
        run_size(files, args.repeat)


if __name__ == "__main__":
    run()
