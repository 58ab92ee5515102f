#!/usr/bin/env python3
"""`main.py --exportar INICIO FIM PASTA` for an office whose config.json lists many companies, almost all of them
never queried here (no folder, no certificate): how long the export of every company takes and how many ZIPs
it writes.

Usage: python3 bench/bench_export_companies.py [--companies 10000]
Prints figures; never fails on time.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN = os.path.join(TOP, "package", "main.py")
sys.path.insert(0, os.path.join(TOP, "package"))


def cnpjs(count: int) -> list[str]:
    """`count` valid CNPJs of different roots."""
    from corvidel.helpers import dv_modulo11

    out = []
    for n in range(count):
        base = f"{10000000 + n:08d}0001"
        base += dv_modulo11(base)
        out.append(base + dv_modulo11(base))
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--companies", type=int, default=10_000)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="corvidel-export-companies-")
    try:
        data = os.path.join(tmp, "Nimbrela")
        os.makedirs(os.path.join(data, "xml"))
        listed = cnpjs(args.companies)
        config = {"cnpj": listed[0], "uf": "MS", "ult_nsu": "0",
                  "empresas": [{"cnpj": c, "nome": f"EMPRESA {i}", "cert": "", "uf": "MS"} for i, c in enumerate(listed)]}
        with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        with open(os.path.join(data, "historico_notas.json"), "w", encoding="utf-8") as f:
            json.dump({"1" * 44: {"chave": "5" * 44, "numero": "1", "emissao": "10/05/2026 10:00"}}, f)
        env = dict(os.environ, LOCALAPPDATA=tmp)
        out = os.path.join(tmp, "zips")
        t0 = time.perf_counter()
        done = subprocess.run([sys.executable, MAIN, "--exportar", "01/05/2026", "31/05/2026", out], env=env,
                              capture_output=True, text=True, timeout=3600)
        seconds = time.perf_counter() - t0
        zips = len(os.listdir(out)) if os.path.isdir(out) else 0
        print(f"{args.companies} companies (one with a note in the period): --exportar took {seconds:.1f} s, "
              f"exit code {done.returncode}, {zips} ZIP(s) written, {len(done.stdout.splitlines())} line(s) printed")
        print("last line: " + (done.stdout.splitlines() or [""])[-1][:160])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
