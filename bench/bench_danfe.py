#!/usr/bin/env python3
"""DANFE rendering: time and peak memory for notes of 10, 300 and 990 items (goal: 300 items < 1 s).

990 is the most items an NF-e may have. The last line is a note of 10 items one of which has a description
of 800 words (about three pages in its column, so the row goes on over the following pages). Each case runs in a fresh process: "first" is the first rendering of that process (it includes loading
reportlab), "warm" the best and median of the following ones, "py peak" the peak of Python allocations
during one warm rendering (tracemalloc) and "max RSS" the process's peak resident memory.
Usage: python3 bench/bench_danfe.py [--repeat N] [--cancelada] [sizes...]
"""
import argparse
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

TOP = pathlib.Path(__file__).resolve().parent.parent


def measure(items: int, repeat: int, giant: bool = False, cancelled: bool = False) -> str:
    """Renders one note of `items` items several times in this process; returns one result line."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="corvidel-bench-"))
    os.environ["LOCALAPPDATA"] = str(work)
    sys.path[:0] = [str(TOP / "package"), str(TOP / "tests" / "fixtures" / "nfe")]
    import make_fixtures
    import pypdf
    from lxml import etree

    from corvidel import danfe, settings

    xml = work / "nota.xml"
    xml.write_bytes(make_fixtures.fixtures(items)["nfe_300_itens.xml"])
    if giant:
        tree = etree.parse(str(xml))
        next(tree.getroot().iter("{*}xProd")).text = " ".join(f"PALAVRA{i:04d}" for i in range(800))
        tree.write(str(xml))
    pdf_dir = work / "danfe_pdf"
    pdf_dir.mkdir()
    settings.PDF_DIR = str(pdf_dir)

    t0 = time.perf_counter()
    pdf = danfe.generate_danfe_pdf(str(xml), cancelada=cancelled)
    first = time.perf_counter() - t0
    warm = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        danfe.generate_danfe_pdf(str(xml), cancelada=cancelled)
        warm.append(time.perf_counter() - t0)
    tracemalloc.start()
    danfe.generate_danfe_pdf(str(xml), cancelada=cancelled)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    size_kb = os.path.getsize(pdf) / 1024
    pages = len(pypdf.PdfReader(pdf).pages)
    xml_kb = xml.stat().st_size / 1024
    shutil.rmtree(work, ignore_errors=True)
    label = f"{items}*" if giant else str(items)
    return (f"{label:>6} {pages:>5} {xml_kb:>8.0f} {size_kb:>8.0f} {first:>8.3f} "
            f"{min(warm):>8.3f} {statistics.median(warm):>8.3f} {peak / 2**20:>8.1f} {rss_kb / 1024:>8.1f}")


def main_() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("sizes", nargs="*", type=int, default=[10, 300, 990])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cancelada", action="store_true", help="every page with the cancelled mark")
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--giant", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one is not None:
        print(measure(args.one, args.repeat, args.giant, args.cancelada), flush=True)
        return
    print(f"{'items':>6} {'pages':>5} {'xml KiB':>8} {'pdf KiB':>8} {'first s':>8} {'best s':>8} "
          f"{'median s':>8} {'py peak':>8} {'max RSS':>8}   (memory in MiB)")
    flags = ["--cancelada"] if args.cancelada else []
    for n in args.sizes:
        subprocess.run([sys.executable, __file__, "--one", str(n), "--repeat", str(args.repeat), *flags], check=True)
    subprocess.run([sys.executable, __file__, "--one", "10", "--giant", "--repeat", str(args.repeat), *flags],
                   check=True)
    print("(* with one item of 800 words)")


if __name__ == "__main__":
    main_()
