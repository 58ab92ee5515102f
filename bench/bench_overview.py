#!/usr/bin/env python3
"""The office overview over 50 companies with 10 000 notes each.

- the window's start with the overview as its first view, and opening the overview from a company's notes
  (median of a few), once the companies' counters are kept in their standing;
- the first overview ever (no counters kept yet): how long it takes to open, and how long the worker that counts
  each company once takes to fill the rows;
- staying current: one cycle's results for every company applied (nothing new, then one new note at each), with
  how many histories were read meanwhile.

Run on a display (scripts/bench.sh uses xvfb-run):  python3 bench/bench_overview.py [--companies 50] [--notes 10000]
Prints figures; never fails on time.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "package"))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
TMP = tempfile.mkdtemp(prefix="corvidel-overview-")
os.environ["LOCALAPPDATA"] = TMP
os.environ["PYTHON_KEYRING_BACKEND"] = "keyrings.alt.file.PlaintextKeyring"
os.environ["XDG_DATA_HOME"] = TMP

from bench_companies import branch_cnpjs, make_office  # noqa: E402


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms"


def run(args) -> None:
    import tkinter as tk

    from app_fixtures import record
    from corvidel import arquivos_empresa, settings
    from corvidel.consulta_empresa import Resultado
    from corvidel.window import app as app_mod
    from corvidel.window import tray

    data = settings.DATA_DIR
    os.makedirs(data, exist_ok=True)
    cert = os.path.join(TMP, "empresa.pfx")
    with open(cert, "wb") as f:
        f.write(b"a certificate the benchmark never opens")
    cnpjs = branch_cnpjs(args.companies)
    t0 = time.perf_counter()
    make_office(data, cnpjs, args.notes, cert)
    print(f"{args.companies} companies × {args.notes} notes written in {time.perf_counter() - t0:.1f} s")

    reads = []
    real_load = arquivos_empresa.ArquivosEmpresa.load_historico

    def counted_load(self):
        reads.append(self.root)
        return real_load(self)

    arquivos_empresa.ArquivosEmpresa.load_historico = counted_load

    def no_tray():
        raise ImportError("no tray in the benchmark")

    tray._load_pystray = no_tray  # a desktop's tray costs what it costs: not part of these figures

    def pump(root, app, until, limit=600.0):
        """Runs the event loop until `until()` holds (workers post onto it)."""
        end = time.perf_counter() + limit

        def poll():
            if until() or time.perf_counter() > end:
                root.quit()
            else:
                root.after(5, poll)

        root.after(0, poll)
        root.mainloop()

    shown_in = []  # the overview's own share of a start: drawing every company's row
    real_show = app_mod.App.show_overview

    def timed_show(self):
        t = time.perf_counter()
        real_show(self)
        self.root.update_idletasks()
        shown_in.append(time.perf_counter() - t)

    app_mod.App.show_overview = timed_show

    # the first overview ever: no counters kept
    root = tk.Tk()
    t0 = time.perf_counter()
    app = app_mod.App(root, background_mode=False)
    root.update()
    first = time.perf_counter() - t0
    reads.clear()
    t0 = time.perf_counter()
    pump(root, app, lambda: not app._ov_counting)
    print(f"first start ever (no counters kept): window with the overview in {ms(first)} (the overview's rows "
          f"{ms(shown_in[0])}); the worker counted "
          f"{len(reads)} histories and filled the rows in {time.perf_counter() - t0:.1f} s")
    root.destroy()

    # later starts: the counters come from each company's standing
    starts, opens, at_start = [], [], []
    for _ in range(args.runs):
        root = tk.Tk()
        shown_in.clear()
        reads.clear()
        t0 = time.perf_counter()
        app = app_mod.App(root, background_mode=False)
        root.update()
        starts.append(time.perf_counter() - t0)
        at_start.append(shown_in[0])
        assert app.overview_visible() and len(app.overview_tree.get_children()) == args.companies
        start_reads = len(reads)
        for _ in range(5):
            app.show_notes()
            root.update()
            t0 = time.perf_counter()
            app.show_overview()
            root.update()
            opens.append(time.perf_counter() - t0)
        root.destroy()
    print(f"start with the overview as first view ({args.runs} starts): median {ms(statistics.median(starts))} "
          f"(max {ms(max(starts))}), of which the overview's rows median {ms(statistics.median(at_start))}; "
          f"histories read at a start: {start_reads} (the company shown)")
    print(f"opening the overview from a company's notes ({len(opens)} times): median {ms(statistics.median(opens))} "
          f"(max {ms(max(opens))})")

    # staying current: a cycle's results applied to every company not shown
    root = tk.Tk()
    app = app_mod.App(root, background_mode=False)
    root.update()
    others = [app.objeto(c) for c in cnpjs if c != app.empresa_atual]
    spent = []  # the overview's own share: the standing, the counters, the row, the alerts
    real_registrar = app.registrar_resultado

    def timed_registrar(*a, **kw):
        t = time.perf_counter()
        real_registrar(*a, **kw)
        spent.append(time.perf_counter() - t)

    app.registrar_resultado = timed_registrar
    reads.clear()
    t0 = time.perf_counter()
    for emp in others:
        app._other_done(emp, Resultado(emp.cnpj, "000000000010000", "000000000010000"))
    root.update()
    nothing = time.perf_counter() - t0
    print(f"a cycle with nothing new for {len(others)} companies applied on the event loop: {ms(nothing)} "
          f"(the overview's share {ms(sum(spent))}), {len(reads)} histories read")
    reads.clear()
    spent.clear()
    times = []
    for i, emp in enumerate(others):
        new = record(20_000 + i, 900_000 + i, fornecedor="NOVA NO CICLO")
        t0 = time.perf_counter()
        app._other_done(emp, Resultado(emp.cnpj, "000000000020000", "000000000020000", registros=[new]))
        root.update()
        times.append(time.perf_counter() - t0)
    rows = {app.overview_tree.set(iid, "novas") for iid in app.overview_tree.get_children()}
    print(f"a cycle with one new note at each of {len(others)} companies, on the event loop: {ms(sum(times))} in all, "
          f"median {ms(statistics.median(times))} per company (reading its notes to merge, the merge; its history "
          f"is written by the writer thread), of which the overview's share (counters over its 10 000 notes, "
          f"standing, row) median {ms(statistics.median(spent))}; {len(reads)} histories read (each company's own, "
          f"to merge, as before); the NOVAS column now shows {sorted(rows)}")
    app.state_writer.wait(600)
    root.destroy()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--companies", type=int, default=50)
    parser.add_argument("--notes", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    try:
        run(args)
    finally:
        shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    main()
