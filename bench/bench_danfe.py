#!/usr/bin/env python3
"""DANFE rendering: time and peak memory for notes of 10, 300 and 990 items (goals, median warm: 300 items
< 1 s, 990 < 2.5 s, and at least 3 times faster than the DANFE generators on PyPI at 300 items).

990 is the most items an NF-e may have. The last line is a note of 10 items one of which has a description
of 800 words (about three pages in its column, so the row goes on over the following pages). Each case runs in a fresh process: "first" is the first rendering of that process (it includes loading
reportlab), "warm" the best and median of the following ones, "py peak" the peak of Python allocations
during one warm rendering (tracemalloc) and "max RSS" the process's peak resident memory.

Then the same note of 300 items through the DANFE generators published on PyPI (brazilfiscalreport and
erpbrasil.edoc.pdf), each in its own process of the interpreter given by --rivais (a venv where they are
installed; by default this one), and the ratio of their median to ours. A generator that is not installed,
or fails on this machine, is reported as not measured; the script never fails for it.
Usage: python3 bench/bench_danfe.py [--repeat N] [--cancelada] [--rivais PYTHON] [sizes...]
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


def principal():
    """The store of the company whose files are in the data folder itself."""
    from corvidel import arquivos_empresa, settings

    return arquivos_empresa.ArquivosEmpresa(settings.DATA_DIR)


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
    settings.DATA_DIR = str(work)  # the company's danfe_pdf there

    t0 = time.perf_counter()
    pdf = danfe.generate_danfe_pdf(principal(), str(xml), cancelada=cancelled)
    first = time.perf_counter() - t0
    warm = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        danfe.generate_danfe_pdf(principal(), str(xml), cancelada=cancelled)
        warm.append(time.perf_counter() - t0)
    tracemalloc.start()
    danfe.generate_danfe_pdf(principal(), str(xml), cancelada=cancelled)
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


# each generator renders the XML file in argv[1] into the folder argv[2], `repeat` (argv[3]) times after a
# first rendering; the process prints the times of those renderings
RIVAIS = {
    "brazilfiscalreport": """
import sys, time
from brazilfiscalreport.danfe import Danfe
xml = open(sys.argv[1], encoding="utf-8").read()
for n in range(int(sys.argv[3]) + 1):
    t0 = time.perf_counter()
    Danfe(xml=xml).output(sys.argv[2] + "/bfr.pdf")
    print(time.perf_counter() - t0)
""",
    "erpbrasil.edoc.pdf": """
import sys, time
from erpbrasil.edoc.pdf.base import ImprimirXml
xml = open(sys.argv[1], "rb").read()
for n in range(int(sys.argv[3]) + 1):
    t0 = time.perf_counter()
    if not ImprimirXml.imprimir(string_xml=xml, output_dir=sys.argv[2] + "/"):
        raise SystemExit("no PDF")
    print(time.perf_counter() - t0)
""",
}


def our_median(items: int, repeat: int) -> float:
    """The median warm time of our rendering of the note of `items` items, in this process."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="corvidel-bench-"))
    os.environ["LOCALAPPDATA"] = str(work)
    sys.path[:0] = [str(TOP / "package"), str(TOP / "tests" / "fixtures" / "nfe")]
    import make_fixtures

    from corvidel import danfe, settings

    xml = work / "nota.xml"
    xml.write_bytes(make_fixtures.fixtures(items)["nfe_300_itens.xml"])
    settings.DATA_DIR = str(work.parent)
    loja = principal()
    loja.pdf_dir = str(work)
    times = []
    for n in range(repeat + 1):
        t0 = time.perf_counter()
        danfe.generate_danfe_pdf(loja, str(xml))
        if n:
            times.append(time.perf_counter() - t0)
    shutil.rmtree(work, ignore_errors=True)
    return statistics.median(times)


def compare(python: str, items: int, repeat: int) -> None:
    """Our median against each generator on PyPI on the same note, one line each."""
    sys.path[:0] = [str(TOP / "tests" / "fixtures" / "nfe")]
    import make_fixtures

    work = pathlib.Path(tempfile.mkdtemp(prefix="corvidel-bench-rivais-"))
    xml = work / "nota.xml"
    xml.write_bytes(make_fixtures.fixtures(items)["nfe_300_itens.xml"])
    ours = float(subprocess.run([sys.executable, __file__, "--nossa", str(items), "--repeat", str(repeat)],
                                check=True, capture_output=True, text=True).stdout)
    print(f"\n{items} items, median of {repeat} warm renderings: CORVIDEL {ours:.3f} s")
    for name, code in RIVAIS.items():
        try:
            done = subprocess.run([python, "-c", code, str(xml), str(work), str(repeat)], capture_output=True,
                                  text=True, timeout=1800)
        except (OSError, subprocess.TimeoutExpired) as exc:
            print(f"  {name}: não medido ({exc})")
            continue
        times = [float(v) for v in done.stdout.split()]
        if done.returncode or len(times) < 2:
            last = (done.stderr.strip().splitlines() or ["sem mensagem"])[-1]
            print(f"  {name}: não medido ({last[:160]})")
            continue
        median = statistics.median(times[1:])
        print(f"  {name}: {median:.3f} s (first {times[0]:.3f} s), {median / ours:.1f} times ours")
    shutil.rmtree(work, ignore_errors=True)


def main_() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("sizes", nargs="*", type=int, default=[10, 300, 990])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cancelada", action="store_true", help="every page with the cancelled mark")
    ap.add_argument("--rivais", default=sys.executable,
                    help="Python with brazilfiscalreport and erpbrasil.edoc.pdf installed (default: this one)")
    ap.add_argument("--sem-rivais", action="store_true", help="leave out the comparison with PyPI's generators")
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--nossa", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--giant", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.nossa is not None:
        print(our_median(args.nossa, args.repeat))
        return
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
    if not args.sem_rivais:
        compare(args.rivais, 300, args.repeat)


if __name__ == "__main__":
    main_()
