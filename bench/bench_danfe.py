#!/usr/bin/env python3
"""DANFE rendering: time and peak memory for notes of 10, 300 and 3 000 items (goal: 300 items < 1 s).

Each size runs in a fresh process: "first" is the first rendering of that process (it includes loading
reportlab), "warm" the best and median of the following ones, "py peak" the peak of Python allocations
during one warm rendering (tracemalloc) and "max RSS" the process's peak resident memory.
Usage: python3 bench/bench_danfe.py [--repeat N] [sizes...]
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


def measure(items: int, repeat: int) -> str:
    """Renders one note of `items` items several times in this process; returns one result line."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="corvidel-bench-"))
    os.environ["LOCALAPPDATA"] = str(work)
    sys.path[:0] = [str(TOP / "package"), str(TOP / "tests" / "fixtures" / "nfe")]
    import make_fixtures
    import pypdf

    import main

    xml = work / "nota.xml"
    xml.write_bytes(make_fixtures.fixtures(items)["nfe_300_itens.xml"])
    pdf_dir = work / "danfe_pdf"
    pdf_dir.mkdir()
    main.PDF_DIR = str(pdf_dir)

    t0 = time.perf_counter()
    pdf = main.generate_danfe_pdf(str(xml))
    first = time.perf_counter() - t0
    warm = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        main.generate_danfe_pdf(str(xml))
        warm.append(time.perf_counter() - t0)
    tracemalloc.start()
    main.generate_danfe_pdf(str(xml))
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    size_kb = os.path.getsize(pdf) / 1024
    pages = len(pypdf.PdfReader(pdf).pages)
    xml_kb = xml.stat().st_size / 1024
    shutil.rmtree(work, ignore_errors=True)
    return (f"{items:>6} {pages:>5} {xml_kb:>8.0f} {size_kb:>8.0f} {first:>8.3f} "
            f"{min(warm):>8.3f} {statistics.median(warm):>8.3f} {peak / 2**20:>8.1f} {rss_kb / 1024:>8.1f}")


def main_() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("sizes", nargs="*", type=int, default=[10, 300, 3000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one is not None:
        print(measure(args.one, args.repeat), flush=True)
        return
    print(f"{'items':>6} {'pages':>5} {'xml KiB':>8} {'pdf KiB':>8} {'first s':>8} {'best s':>8} "
          f"{'median s':>8} {'py peak':>8} {'max RSS':>8}   (memory in MiB)")
    for n in args.sizes:
        subprocess.run([sys.executable, __file__, "--one", str(n), "--repeat", str(args.repeat)], check=True)


if __name__ == "__main__":
    main_()
