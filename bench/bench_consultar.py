"""Times a distribution query of 20 pages x 50 documents against the local HTTPS stand-in.

The network (each page's POST until its body is read) is timed apart; what remains of each page
is our code: building and logging the request, parsing the answer, and for each document decoding,
writing and building its record. Prints the median and the worst of that time per document over
the pages (goal: median <= 2 ms), and the total of both parts.
Usage: python bench/bench_consultar.py [--pages 20] [--per-page 50] [--rounds 3]
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="corvidel-bench-"))
sys.path[:0] = [str(TOP / "package"), str(TOP / "tests")]

import itertools

from corvidel import distribuicao, exchange, settings
from sefaz_sim import (
    SefazSim,
    cancelled_res_nfe,
    chave_nfe,
    proc_nfe,
    res_evento,
    res_nfe,
)


def principal():
    """The store of the company whose files are in the data folder itself."""
    from corvidel import arquivos_empresa

    return arquivos_empresa.ArquivosEmpresa(settings.DATA_DIR)


def load(sim, count):
    """Fills the stand-in: summaries, full NF-e with 5 items, cancelled notes and events."""
    items = [{"cProd": f"{j:03d}", "xProd": f"PRODUTO DE TESTE NÚMERO {j}", "NCM": "73181500", "CFOP": "5102",
                  "uCom": "UN", "qCom": "2.0000", "vUnCom": "15.00", "vProd": "30.00"} for j in range(5)]
    for i in range(count):
        chave = chave_nfe(numero=i + 1)
        kind = i % 10
        if kind < 5:
            sim.add_doc(res_nfe(chave, nome=f"FORNECEDOR {i} LTDA"), "resNFe_v1.01.xsd")
        elif kind < 8:
            sim.add_doc(proc_nfe(chave, items=items, dest_cnpj=sim.cnpj), "procNFe_v4.00.xsd")
        elif kind == 8:
            sim.add_doc(cancelled_res_nfe(chave), "resNFe_v1.01.xsd")
        else:
            sim.add_doc(res_evento(chave), "resEvento_v1.01.xsd")


def one_round(sim):
    """Runs one query; returns (own seconds per page, network seconds per page, records)."""
    marks, network = [], []
    real_make_session = exchange.make_session
    real_read = exchange._read_capped

    def timed_session(*args):
        session = real_make_session(*args)
        post = session.post

        def timed_post(*a, **kw):
            t = time.perf_counter()
            r = post(*a, **kw)
            network.append(time.perf_counter() - t)
            return r

        session.post = timed_post
        return session

    def timed_read(*a):  # the body is read as a stream after the headers: count it as network time too
        t = time.perf_counter()
        out = real_read(*a)
        network[-1] += time.perf_counter() - t
        return out

    exchange.make_session, exchange._read_capped = timed_session, timed_read
    try:
        t0 = time.perf_counter()
        regs, *_ = distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, "0", "50",
                                  progress=lambda _t: marks.append(time.perf_counter()))
        marks.append(time.perf_counter())
    finally:
        exchange.make_session, exchange._read_capped = real_make_session, real_read
    page_times = [b - a for a, b in itertools.pairwise(marks)]
    own = [p - n for p, n in zip(page_times, network, strict=True)]
    return own, network, regs, marks[0] - t0


def run():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", type=int, default=20)
    ap.add_argument("--per-page", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="corvidel-data-") as d:
        for sub in ("xml", "logs"):
            os.makedirs(os.path.join(d, sub))
        settings.DATA_DIR = d  # the company's folders there
        with SefazSim(page_size=args.per_page) as sim:
            settings.URL_PRODUCAO, settings.CA_BUNDLE = sim.url_distribuicao, sim.ca_pem
            load(sim, args.pages * args.per_page)
            per_doc = []
            for r in range(args.rounds):
                own, network, regs, setup = one_round(sim)
                per_doc += [t / args.per_page for t in own]
                print(f"round {r + 1}: {len(own)} pages, {len(regs)} records; our code {sum(own):.2f} s, "
                      f"network {sum(network):.2f} s, client set-up {setup * 1000:.0f} ms")
    print(f"per document in our code: median {statistics.median(per_doc) * 1000:.3f} ms, "
          f"worst page {max(per_doc) * 1000:.3f} ms (goal: median <= 2 ms)")


if __name__ == "__main__":
    run()
