"""Times find_full_xml on an xml folder of 20 000 documents against parsing every file.

Prints, per case, find_full_xml's time on its first call in the process (nothing remembered yet)
and its median on later calls, against the median of a plain scan that parses every file in folder
order until the first match; the goal is a ratio of at least 10.
Usage: python bench/bench_find_full_xml.py [--files 20000] [--repeat 5]
"""
import argparse
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="corvidel-bench-"))
sys.path[:0] = [str(TOP / "package"), str(TOP / "tests")]

from lxml import etree

import main
from sefaz_sim import chave_nfe, proc_evento, proc_nfe, res_evento, res_nfe


def plain_scan(chave):
    """Parses every .xml file in folder order until one's first infNFe Id digits equal the key."""
    key = main.digits(chave)
    for name in os.listdir(main.XML_DIR):
        if not name.endswith(".xml"):
            continue
        path = os.path.join(main.XML_DIR, name)
        try:
            root = etree.parse(path, main.safe_parser()).getroot()
        except (OSError, etree.XMLSyntaxError):
            continue
        inf = main.first_element(root, "infNFe")
        if inf is not None and main.digits(inf.get("Id")) == key:
            return path
    return None


def fill(folder: str, count: int, rng: random.Random):
    """Writes the mix: 55% summaries, 30% full NF-e, 14% events, 1% broken; returns probe keys."""
    keys_full, keys_summary = [], []
    for i in range(count):
        nsu = f"{i + 1:015d}"
        r = rng.random()
        chave = chave_nfe(numero=i + 1)
        if r < 0.55:
            data, schema = res_nfe(chave), "resNFe_v1.01.xsd"
            keys_summary.append(chave)
        elif r < 0.85:
            items = [{"cProd": f"{j:03d}", "xProd": f"ITEM {j} & CIA", "NCM": "73181500", "CFOP": "5102", "uCom": "UN",
                          "qCom": "1.0000", "vUnCom": "10.00", "vProd": "10.00"} for j in range(rng.randint(1, 30))]
            data, schema = proc_nfe(chave, items=items), "procNFe_v4.00.xsd"
            keys_full.append(chave)
        elif r < 0.99:
            data, schema = (res_evento(chave), "resEvento_v1.01.xsd") if r < 0.92 else (
                proc_evento(chave), "procEventoNFe_v1.00.xsd")
        else:
            data, schema = b"<nfeProc><NFe><infNFe Id='NFe" + chave.encode() + b"'>", "procNFe_v4.00.xsd"
        with open(os.path.join(folder, f"{nsu}_{schema}.xml"), "wb") as f:
            f.write(data)
    return keys_full, keys_summary


def timed(fn, arg, repeat):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn(arg)
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def run():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="corvidel-xml-") as d:
        main.XML_DIR = d
        keys_full, keys_summary = fill(d, args.files, random.Random(7))
        listing = [n for n in os.listdir(d) if n.endswith(".xml")]
        order = {n: i for i, n in enumerate(listing)}

        def position(chave):
            hits = [order[n] for n in listing if chave[25:34].lstrip("0") and n.startswith(
                f"{int(chave[25:34]):015d}_")]
            return hits[0] if hits else -1

        last_full = max(keys_full, key=position)
        mid_full = sorted(keys_full, key=position)[len(keys_full) // 2]
        cases = [
            ("full NF-e listed last", last_full),
            ("full NF-e listed mid-folder", mid_full),
            ("only a summary on disk", keys_summary[0]),
            ("key not on disk", chave_nfe(numero=999_999_999)),
        ]
        print(f"xml folder: {len(listing)} files ({len(keys_full)} full, {len(keys_summary)} summaries)")
        print(f"{'case':28} {'parse all':>10} {'first call':>11} {'ratio':>6} {'later calls':>12} {'ratio':>6}"
              "  same result")
        for label, chave in cases:
            t_plain, r_plain = timed(plain_scan, chave, args.repeat)
            main._xml_hints.clear()
            t_cold, r_cold = timed(main.find_full_xml, chave, 1)
            t_warm, r_warm = timed(main.find_full_xml, chave, args.repeat)
            print(f"{label:28} {t_plain * 1000:7.0f} ms {t_cold * 1000:8.0f} ms {t_plain / t_cold:5.1f}x "
                  f"{t_warm * 1000:9.0f} ms {t_plain / t_warm:5.1f}x  {r_plain == r_cold == r_warm}")


if __name__ == "__main__":
    run()
