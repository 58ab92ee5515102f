#!/usr/bin/env python3
"""Memory of one window left monitoring: the real App, shown, querying the local stand-in cycle after cycle.

Each cycle is the monitor's own: the countdown reaches zero, the query worker runs on its thread against the
stand-in (in a process of its own, so that only the window's memory is counted) over mutual TLS, and its result is merged on the event loop (a note arrives every `--every` cycles,
the other cycles bring nothing). The service's hour after "nothing new" is skipped, so the cycles follow each
other at once. Prints the process's RSS (VmRSS) every `--step` cycles and the growth from the first figure.

Run on a display (scripts/bench.sh uses xvfb-run):  python3 bench/bench_window_memory.py [--cycles 2000]
Never fails on memory; the figure to watch is the growth between cycle 200 and the last.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(TOP, "package"), os.path.join(TOP, "tests")]
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="corvidel-bench-"))


def rss_mb() -> float:
    """The process's resident memory, in MB."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


SERVER = r"""
import json, sys, tempfile
sys.path[:0] = sys.argv[1:]
from sefaz_sim import SefazSim
with SefazSim() as sim:
    print(json.dumps({"env": sim.env(), "pfx": sim.pfx, "password": sim.password, "cnpj": sim.cnpj}), flush=True)
    for line in sys.stdin:  # "NUMBER": a note issued to the company
        sim.add_note(numero=int(line))
        sim.requests.clear()
"""


class Server:
    """The stand-in in a child process; `note(n)` issues a note to the company."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, os.path.join(TOP, "tests")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def note(self, numero: int) -> None:
        self.proc.stdin.write(f"{numero}\n")
        self.proc.stdin.flush()

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(30)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=2000)
    ap.add_argument("--step", type=int, default=200, help="cycles between two RSS figures")
    ap.add_argument("--every", type=int, default=10, help="a note arrives every this many cycles (0: never)")
    ap.add_argument("--hidden", action="store_true", help="the window withdrawn, as after a background start")
    args = ap.parse_args()

    import tkinter as tk

    import keyring
    from keyrings.alt.file import PlaintextKeyring

    from corvidel import consumo, settings
    from corvidel.window import app as app_mod

    folder = tempfile.mkdtemp(prefix="corvidel-memory-")
    data = os.path.join(folder, "Nimbrela")
    for sub in ("xml", "logs", "danfe_pdf"):
        os.makedirs(os.path.join(data, sub))
    for name, rel in {"DATA_DIR": "", "CONFIG_FILE": "config.json", "LANCAMENTOS_FILE": "notas_lancadas.json",
                      "HISTORICO_FILE": "historico_notas.json", "EVENTOS_FILE": "eventos_nfe.json", "XML_DIR": "xml",
                      "LOG_DIR": "logs", "PDF_DIR": "danfe_pdf", "QUARANTINE_DIR": "xml_danificados"}.items():
        setattr(settings, name, os.path.join(data, rel) if rel else data)
    settings.TICK_MS = 10**8  # the bench fires the countdown itself
    kr = PlaintextKeyring()
    kr.file_path = os.path.join(folder, "keyring_pass.cfg")
    keyring.set_keyring(kr)

    server = Server()
    try:
        info = server.info
        settings.URL_PRODUCAO = info["env"]["CORVIDEL_URL_DISTRIBUICAO"]
        settings.URL_EVENTO_PRODUCAO = info["env"]["CORVIDEL_URL_EVENTO"]
        settings.CA_BUNDLE = info["env"]["CORVIDEL_CA_BUNDLE"]
        with open(settings.CONFIG_FILE, "w", encoding="utf-8") as f:
            json.dump({"cnpj": info["cnpj"], "cert": info["pfx"], "ult_nsu": "0", "uf": "MS", "autostart": True}, f)
        kr.set_password(settings.KEYRING_SERVICE, info["cnpj"], info["password"])
        consumo.CONSUMO.aguardar = lambda cnpj, cstat: None  # no hour between two cycles

        root = tk.Tk()
        app = app_mod.App(root, background_mode=False)
        if args.hidden:
            root.withdraw()
        root.update()
        app.toggle_monitoring()  # as the start button: the first query is due at once
        numero = iter(range(1, 10**6))
        done = [0]
        figures: list[tuple[int, float]] = []
        t0 = time.perf_counter()

        def cycle():
            if app.query_running:
                root.after(2, cycle)
                return
            if done[0] and done[0] % args.step == 0 and (not figures or figures[-1][0] != done[0]):
                gc.collect()
                figures.append((done[0], rss_mb()))
                print(f"cycle {done[0]:>6}: RSS {figures[-1][1]:7.1f} MB "
                      f"({time.perf_counter() - t0:.0f} s)", flush=True)
            if done[0] >= args.cycles:
                root.quit()
                return
            if args.every and done[0] % args.every == 0:
                server.note(next(numero))
            done[0] += 1
            app.next_query_at = app.now()
            app.update_countdown()  # the tick that finds the query due starts it
            root.after(2, cycle)

        gc.collect()
        print(f"cycle      0: RSS {rss_mb():7.1f} MB (window {'hidden' if args.hidden else 'shown'}, a note every "
              f"{args.every or 'never'} cycles)", flush=True)
        root.after(0, cycle)
        root.mainloop()
        root.destroy()
    finally:
        server.close()
    if len(figures) >= 2:
        (c0, m0), (c1, m1) = figures[0], figures[-1]
        print(f"growth from cycle {c0} to {c1}: {m1 - m0:+.1f} MB ({(m1 - m0) * 1024 / max(c1 - c0, 1):+.1f} KiB per "
              f"cycle); {time.perf_counter() - t0:.0f} s in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
