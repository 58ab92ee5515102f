#!/usr/bin/env python3
"""Figures of an office with many companies: 50 companies with 10 000 notes each.

- start to window shown (only the shown company is loaded), median of a few starts;
- switching company in the window (median of 20 switches);
- one monitoring cycle of the window with nothing new: how many requests, and how long, against the stand-in;
- `main.py --consultar` with nothing new for the 50 companies, against the stand-in.

Run on a display (scripts/bench.sh uses xvfb-run):  python3 bench/bench_companies.py [--companies 50] [--notes 10000]
Prints figures; never fails on time.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN = os.path.join(TOP, "package", "main.py")
sys.path.insert(0, os.path.join(TOP, "package"))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# a data folder of the benchmark's own, set before the program reads its settings
TMP = tempfile.mkdtemp(prefix="corvidel-office-")
os.environ["LOCALAPPDATA"] = TMP
os.environ["PYTHON_KEYRING_BACKEND"] = "keyrings.alt.file.PlaintextKeyring"
os.environ["XDG_DATA_HOME"] = TMP

from bench_window import CHILD, make_history, measure_switches  # noqa: E402


def branch_cnpjs(n: int) -> list[str]:
    """n valid CNPJs of one root (a group's branches): one certificate serves them all."""
    from corvidel.empresas import cnpj_valido

    found = []
    branch = 1
    while len(found) < n:
        base = f"12345678{branch:04d}"
        found += [base + f"{dv:02d}" for dv in range(100) if cnpj_valido(base + f"{dv:02d}")][:1]
        branch += 1
    return found


def make_office(data: str, cnpjs: list[str], notes: int, cert: str) -> dict:
    """The data folder of an office: the companies in config.json, each history in its own folder."""
    text = json.dumps(make_history(notes), ensure_ascii=False, indent=2)
    for i, cnpj in enumerate(cnpjs):
        folder = data if i == 0 else os.path.join(data, "empresas", cnpj)
        os.makedirs(os.path.join(folder, "xml"), exist_ok=True)
        with open(os.path.join(folder, "historico_notas.json"), "w", encoding="utf-8") as f:
            f.write(text)
    cfg = {"cnpj": cnpjs[0], "cert": cert, "ult_nsu": "0", "uf": "MS", "autostart": True,
           "empresa_da_pasta_principal": cnpjs[0],
           "empresas": [{"cnpj": c, "nome": f"FILIAL {i + 1:02d}", "cert": cert, "uf": "MS"} for i, c in enumerate(cnpjs)]}
    with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f, ensure_ascii=False, indent=2)
    return cfg


def bench_start(tmp: str, env: dict, runs: int) -> None:
    times = []
    for _ in range(runs):
        t0 = time.time()
        out = subprocess.run([sys.executable, "-c", CHILD, MAIN], env=env, capture_output=True, text=True, check=True,
                             timeout=120).stdout
        times += [float(line.split()[1]) - t0 for line in out.splitlines() if line.startswith("SHOWN")]
    print(f"start to window shown ({len(times)} runs): median {statistics.median(times) * 1000:.0f} ms "
          f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f})")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--companies", type=int, default=50)
    parser.add_argument("--notes", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    try:
        run(TMP, args)
    finally:
        shutil.rmtree(TMP, ignore_errors=True)


def run(tmp: str, args) -> None:
    from corvidel import consumo, settings, store
    from sefaz_sim import SefazSim

    data = settings.DATA_DIR
    cnpjs = branch_cnpjs(args.companies)
    with SefazSim() as sim:
        t0 = time.perf_counter()
        cfg = make_office(data, cnpjs, args.notes, sim.pfx)
        print(f"{args.companies} companies × {args.notes} notes written in {time.perf_counter() - t0:.1f} s")
        for cnpj in cnpjs:
            store.cred_set(cnpj, sim.password)
        env = dict(os.environ, **sim.env())
        env.pop("PYTHONDONTWRITEBYTECODE", None)  # as on a user's desktop: later starts read the bytecode
        bench_start(tmp, env, args.runs)

        # in the window: switching, then one cycle with nothing new
        import tkinter as tk

        from corvidel.window import app as app_mod

        for name, value in (("URL_PRODUCAO", sim.url_distribuicao), ("URL_EVENTO_PRODUCAO", sim.url_evento),
                            ("CA_BUNDLE", sim.ca_pem)):
            setattr(settings, name, value)
        # the bench drives the cycle itself: the window must not begin monitoring on its own (its workers would post
        # to an event loop the bench only updates, and their results be lost)
        app_mod.App.can_autostart = lambda self: False
        root = tk.Tk()
        app = app_mod.App(root, background_mode=False)
        root.update()
        times = measure_switches(app, root, cnpjs)
        print(f"switching company (20 switches, {args.notes} notes each): median {statistics.median(times) * 1000:.0f} ms"
              f" (max {max(times) * 1000:.0f})")
        app.switch_company(cnpjs[0])
        before = len(sim.requests)
        app.monitoring = True
        t0 = time.perf_counter()
        app.start_query(manual=False)

        def done_yet():  # the workers post to the event loop: it must run as the program runs it
            if app.query_running and time.perf_counter() - t0 < 300:
                root.after(20, done_yet)
            else:
                root.quit()

        root.after(20, done_yet)
        root.mainloop()
        asked = [r for r in sim.requests[before:] if r.op == "nsu"]
        print(f"one monitoring cycle with nothing new: {len(asked)} requests for {len(set(r.body for r in asked))} "
              f"distinct bodies, {time.perf_counter() - t0:.1f} s")
        app.monitoring = False
        root.destroy()
        consumo.CONSUMO.carregar({})

        # the command, from a fresh state (no waits left by the cycle above)
        cfg.pop("espera_sefaz", None)
        with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f, ensure_ascii=False, indent=2)
        before = len(sim.requests)
        t0 = time.perf_counter()
        done = subprocess.run([sys.executable, MAIN, "--consultar"], env=env, capture_output=True, text=True,
                              timeout=600)
        took = time.perf_counter() - t0
        lines = done.stdout.splitlines()
        print(f"--consultar with nothing new: exit {done.returncode}, {len(lines)} lines, "
              f"{sum(r.op == 'nsu' for r in sim.requests[before:])} requests, {took:.1f} s")
        odd = [line for line in lines + done.stderr.splitlines() if "0 NF-e nova(s)" not in line]
        if done.returncode or odd:
            print("\n".join(odd[:10]) or done.stderr[-2000:])


if __name__ == "__main__":
    main()
