#!/usr/bin/env python3
"""The window's start beside a bare Tk window: both load the same 10 000-note history and show its first rows.

The bare window is tkinter, json.load of historico_notas.json and a ttk.Treeview holding its first rows; the real
one is package/main.py on a data folder holding that history. Each is timed from process start to its first rows
on the screen (the window mapped, the list holding rows, pending drawing done). The two run in turns, so that
both see the same machine; medians and their ratio are printed.

Run on a display (scripts/bench.sh uses xvfb-run):  python3 bench/bench_window_start.py [--runs 15] [--main other/main.py]
Prints figures; never fails on time.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_window import MAIN, start_env  # noqa: E402

# the moment of the first rows: the top window mapped, with a list holding rows and nothing left to draw
SHOWN = r"""
import os, sys, time, tkinter as tk
from tkinter import ttk

def _rows_shown(w):
    if isinstance(w, ttk.Treeview) and w.winfo_ismapped() and w.get_children():
        return True
    return any(_rows_shown(c) for c in w.winfo_children())

_real_mainloop = tk.Misc.mainloop

def _mainloop(self, n=0):
    def look(event=None):
        if event is not None and event.widget is not self:
            return
        self.update_idletasks()
        if _rows_shown(self):
            print("SHOWN", time.time(), flush=True)
            os._exit(0)  # the figure is taken: what follows the start (tray, teardown) is not measured
        else:  # mapped before its rows: look again shortly
            self.after(5, look)
    self.bind("<Map>", look, add="+")
    _real_mainloop(self, n)

tk.Misc.mainloop = _mainloop
"""

REAL = SHOWN + r"""
import runpy
sys.argv = [sys.argv[1]]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

BARE = SHOWN + r"""
import json, os
root = tk.Tk()
root.title("bare")
root.geometry("1280x760")
path = os.path.join(os.environ["LOCALAPPDATA"], "Nimbrela", "historico_notas.json")
with open(path, encoding="utf-8") as f:
    hist = json.load(f)
cols = ("emissao", "numero", "fornecedor", "valor", "situacao", "lancamento")
tree = ttk.Treeview(root, columns=cols, show="headings")
for c in cols:
    tree.heading(c, text=c.upper())
for n, r in enumerate(hist.values()):
    if n == 60:
        break
    tree.insert("", "end", values=(r["emissao"], r["numero"], r["fornecedor"], r["valor"], r["situacao"], "PENDENTE"))
tree.pack(fill="both", expand=True)
root.mainloop()
"""


def start_once(code: str, env: dict, arg: str = "") -> float | None:
    """Seconds from starting a Python process running `code` to its first rows shown (None, told, when it never
    showed them)."""
    t0 = time.time()
    try:
        run = subprocess.run([sys.executable, "-c", code, arg], env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        print(f"(a start of {arg or 'the bare window'} showed no rows within 60 s: left out)", flush=True)
        return None
    for line in run.stdout.splitlines():
        if line.startswith("SHOWN"):
            return float(line.split()[1]) - t0
    print(f"(a start of {arg or 'the bare window'} showed no rows: left out)\n{run.stderr[-2000:]}", flush=True)
    return None


def main_() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--main", action="append", help="main.py to start (repeat to compare checkouts in one run)")
    args, _ = parser.parse_known_args()  # scripts/bench.sh hands every benchmark the same arguments
    mains = args.main or [MAIN]
    with tempfile.TemporaryDirectory(prefix="corvidel-bench-") as tmp:
        env = start_env(tmp)
        start_once(BARE, env)
        for main_py in mains:
            start_once(REAL, env, main_py)
        bare, real = [], {m: [] for m in mains}
        for _ in range(args.runs):  # in turns: a busy moment of the machine falls on every window alike
            bare.append(start_once(BARE, env))
            for main_py in mains:
                real[main_py].append(start_once(REAL, env, main_py))
    bare = [t for t in bare if t is not None]
    real = {m: [t for t in times if t is not None] for m, times in real.items()}
    if not bare or not all(real.values()):
        print("no figure: a window never showed its rows")
        return
    b = statistics.median(bare)
    print(f"bare Tk window, 10 000-note history, first rows shown: median {b * 1000:.0f} ms "
          f"(min {min(bare) * 1000:.0f}, max {max(bare) * 1000:.0f}, {len(bare)} runs)")
    for main_py, times in real.items():
        r = statistics.median(times)
        print(f"{main_py}: first rows shown: median {r * 1000:.0f} ms "
              f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}); ratio to the bare window {r / b:.2f}x")


if __name__ == "__main__":
    main_()
