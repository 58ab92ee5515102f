#!/usr/bin/env python3
"""Window figures: start to window shown with a 10 000-note history; one filter keystroke at 10 000 and 50 000;
a sort by each column at 50 000.

Run on a display (scripts/bench.sh uses xvfb-run):  python3 bench/bench_window.py [--runs 7]
Prints medians; never fails on time. The keystroke figure also checks that the list equals a full rebuild.
"""

import argparse
import gc
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import tkinter as tk

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN = os.path.join(TOP, "package", "main.py")
sys.path.insert(0, os.path.join(TOP, "package"))

from corvidel.helpers import digits  # noqa: E402

SUPPLIERS = [
    f"{a} {b} {c}"
    for a in ("COMERCIO", "Padaria", "Distribuidora", "Mercado", "Auto Peças", "Farmácia", "Atacado", "Indústria")
    for b in ("Central", "São Jorge", "Boa Vista", "Pantanal", "Campo Grande", "Dourados")
    for c in ("LTDA", "ME", "EIRELI", "S.A.")
]


def make_history(n: int, seed: int = 1) -> dict:
    """A history of n listed notes with realistic spread of suppliers, dates and numbers."""
    rnd = random.Random(seed)
    hist = {}
    for i in range(n):
        numero = rnd.randint(1, 999999)
        key = f"50{rnd.randint(2301, 2512)}{rnd.randint(10**13, 10**14 - 1)}55001{numero:09d}1{i:08d}"
        key += str(sum(map(int, key)) % 10)
        hist[key] = {
            "nsu": f"{i + 1:015d}",
            "schema": "resNFe_v1.01.xsd",
            "chave": key,
            "numero": str(numero),
            "serie": "1",
            "fornecedor": rnd.choice(SUPPLIERS),
            "cnpj": f"{rnd.randint(10**13, 10**14 - 1)}",
            "emissao": f"{rnd.randint(1, 28):02d}/{rnd.randint(1, 12):02d}/{rnd.choice((2023, 2024, 2025))} 10:00",
            "valor": f"{rnd.randint(100, 999999) / 100:.2f}",
            "protocolo": "150240000000001",
            "situacao": "Autorizada",
            "autorizada": True,
            "arquivo": f"C:\\Users\\x\\AppData\\Local\\Nimbrela\\xml\\{i + 1:015d}_resNFe_v1.01.xsd.xml",
        }
    return hist


CHILD = r"""
import sys, time, tkinter as tk
sys.argv = [sys.argv[1]]
real_mainloop = tk.Misc.mainloop
def mainloop(self, n=0):
    def mapped(event):
        if event.widget is self:
            self.update_idletasks()
            print("SHOWN", time.time(), flush=True)
            heavy = [m for m in ("reportlab", "cryptography", "requests_pkcs12") if m in sys.modules]
            print("HEAVY", ",".join(heavy) or "-", flush=True)
            self.after(0, self.destroy)
    self.bind("<Map>", mapped, add="+")
    real_mainloop(self, n)
tk.Misc.mainloop = mainloop
import runpy
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def start_env(tmp: str) -> dict:
    """A data folder in `tmp` holding a 10 000-note history, and the environment of a start of the program on it."""
    data = os.path.join(tmp, "Nimbrela")
    os.makedirs(data)
    with open(os.path.join(data, "historico_notas.json"), "w", encoding="utf-8") as f:
        json.dump(make_history(10_000), f, ensure_ascii=False, indent=2)
    with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"cnpj": "12345678000195", "cert": "C:\\cert.pfx", "ult_nsu": "0", "uf": "MS"}, f)
    env = dict(os.environ, LOCALAPPDATA=tmp, PYTHON_KEYRING_BACKEND="keyrings.alt.file.PlaintextKeyring",
               XDG_DATA_HOME=tmp)
    # as on a user's desktop: the first start writes the package's bytecode, later starts read it
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def bench_start(runs: int, main_py: str = MAIN) -> None:
    """Median time from process start to the mapped window, with a 10 000-note history (main_py: the door to start)."""
    with tempfile.TemporaryDirectory(prefix="corvidel-bench-") as tmp:
        env = start_env(tmp)
        times, heavy = [], ""
        for _ in range(runs):
            t0 = time.time()
            out = subprocess.run(
                [sys.executable, "-c", CHILD, main_py], env=env, capture_output=True, text=True, check=True, timeout=120
            ).stdout
            for line in out.splitlines():
                if line.startswith("SHOWN"):
                    times.append(float(line.split()[1]) - t0)
                elif line.startswith("HEAVY"):
                    heavy = line.split()[1]
        print(
            f"{main_py}: start to window shown, 10 000-note history: median {statistics.median(times) * 1000:.0f} ms "
            f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, {len(times)} runs); "
            f"loaded at that point among reportlab/cryptography/requests_pkcs12: {heavy}"
        )


KEYS = [("filter_supplier", "padaria"), ("filter_date", "05/2024"), ("filter_nf", "123"), ("filter_chave", "5024")]


def measure_switches(app, root, cnpjs: list[str], count: int = 20) -> list[float]:
    """Seconds of `count` switches of the window's company, spread over the companies (never to the one shown)."""
    times = []
    for i in range(count):
        target = cnpjs[(i * 7 + 1) % len(cnpjs)]
        if target == app.empresa_atual:
            target = cnpjs[0] if target != cnpjs[0] else cnpjs[1]
        t0 = time.perf_counter()
        app.switch_company(target)
        root.update()
        times.append(time.perf_counter() - t0)
    return times


def naive_rebuild(app) -> None:
    """The plain rebuild: delete every row, insert every passing record."""
    tree = app.tree
    tree.delete(*tree.get_children())
    app.row_files.clear()
    n = 0
    for record in app._historico_rows():
        key = digits(str(record.get("chave", "")))
        if len(key) != 44 or not digits(str(record.get("numero", ""))) or not app._matches_filters(record):
            continue
        values, tag = app._row_for(key, record)
        iid = tree.insert("", "end", values=values, tags=(tag,))
        app.row_files[iid] = str(record.get("arquivo", ""))
        n += 1
    app.filtered_text.set(str(n))
    app.update_dashboard_stats(False)


def settle(app) -> None:
    """Runs the event loop until the list holds every row (a long history's rows follow the window's start)."""
    app.root.update()
    while app._fill or app._fill_job is not None:
        time.sleep(0.01)
        app.root.update()


def app_class_with_history(n: int):
    """The window's App class, with an n-note history and no tray, credential store or config file."""
    from corvidel import arquivos_empresa, store
    from corvidel.window import app as app_mod
    from corvidel.window import tray

    store.load_config = lambda: {"cnpj": "12345678000195", "cert": "C:\\cert.pfx"}
    arquivos_empresa.ArquivosEmpresa.load_lancamentos = lambda self: {}
    hist = make_history(n)
    arquivos_empresa.ArquivosEmpresa.load_historico = lambda self: dict(hist)
    tray._load_pystray = lambda: (_ for _ in ()).throw(ImportError("no tray in the benchmark"))
    store.cred_get = lambda account: None
    return app_mod.App


def bench_keystrokes(n: int, check: bool, rounds: int = 1) -> None:
    """Per-keystroke time of the filter (type a word, then erase it, for each field)."""
    App = app_class_with_history(n)

    def keystrokes():
        for field, word in KEYS:
            for i in range(1, len(word) + 1):
                yield field, word[:i]
            for i in range(len(word) - 1, -1, -1):
                yield field, word[:i]

    results = {}
    for mode in ("incremental", "naive"):
        root = tk.Tk()
        app = App(root, background_mode=False)
        settle(app)
        gc.freeze()  # as the entry does once the window is built
        spent = []
        for field, value in [k for _ in range(rounds) for k in keystrokes()]:
            getattr(app, field).set(value)
            t0 = time.perf_counter()
            if mode == "naive":
                naive_rebuild(app)
            else:
                app.apply_filters()
            root.update_idletasks()
            spent.append(time.perf_counter() - t0)
            if check and mode == "incremental":
                got = [app.tree.item(i, "values") for i in app.tree.get_children()]
                ref_tree = app.tree.get_children()
                want = []
                for record in app._historico_rows():
                    key = digits(str(record.get("chave", "")))
                    if len(key) == 44 and digits(str(record.get("numero", ""))) and app._matches_filters(record):
                        want.append(key)
                assert [str(v[-1]) for v in got] == want and len(ref_tree) == int(app.filtered_text.get())
        root.destroy()
        results[mode] = spent
    inc, nai = results["incremental"], results["naive"]
    print(
        f"filter keystroke, {n:>6} history records: median {statistics.median(inc) * 1000:5.1f} ms, "
        f"p90 {sorted(inc)[int(len(inc) * 0.9)] * 1000:5.1f} ms, max {max(inc) * 1000:5.1f} ms "
        f"({len(inc)} keystrokes); naive delete-all/insert-all rebuild: median {statistics.median(nai) * 1000:5.1f} ms, "
        f"max {max(nai) * 1000:5.1f} ms" + ("; rows checked against the rebuild" if check else "")
    )


def bench_sort(n: int) -> None:
    """Time of a click on each heading (sort, then reverse) with n notes listed."""
    App = app_class_with_history(n)
    root = tk.Tk()
    app = App(root, background_mode=False)
    settle(app)
    gc.freeze()  # as the entry does once the window is built
    spent = {}
    for column in ("emissao", "numero", "fornecedor", "valor", "situacao", "lancamento"):
        for _ in range(2):
            t0 = time.perf_counter()
            app.sort_by(column)
            root.update_idletasks()
            spent.setdefault(column, []).append(time.perf_counter() - t0)
    root.destroy()
    every = [t for ts in spent.values() for t in ts]
    print(
        f"sort by a column, {n:>6} notes: median {statistics.median(every) * 1000:5.1f} ms, max {max(every) * 1000:5.1f} ms; "
        + ", ".join(f"{c} {ts[0] * 1000:.0f}/{ts[1] * 1000:.0f}" for c, ts in spent.items())
        + " ms (first click / reversed)"
    )


def main_() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", choices=("start", "filter", "sort"))
    parser.add_argument("--small", action="store_true", help="skip the 50 000-record figure")
    parser.add_argument("--main", action="append", help="main.py to start (repeat to compare checkouts in one run)")
    args = parser.parse_args()
    if args.only in (None, "start"):
        for main_py in args.main or [MAIN]:
            bench_start(args.runs, main_py)
    if args.only in (None, "sort"):
        bench_sort(50_000)
    if args.only in (None, "filter"):
        bench_keystrokes(10_000, check=True, rounds=3)
        if not args.small:
            bench_keystrokes(50_000, check=False)


if __name__ == "__main__":
    main_()
