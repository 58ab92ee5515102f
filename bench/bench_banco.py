#!/usr/bin/env python3
"""Times the office's database (a real PostgreSQL server started here from Debian's binaries, tests/pg_server.py).

Usage: xvfb-run -a python3 bench/bench_banco.py [--empresas 50] [--notas 10000] [--importar 5] [--runs 5] [--memoria]
Prints: the import of a desk whose `--importar` companies hold `--notas` notes each (history, half of them posted,
events for a tenth, one document per note), in seconds (the goal: 50 000 notes within 60 s); then, with the
database filled up to `--empresas` companies of `--notas` notes, the reading of one company's history, events and
posted flags as a desk does when it switches company, and a flag set on one desk read back on another; then the
window of a desk connected to that database: start to the window shown (goal 1 s), switching company in it (goal
200 ms), and a flag set on another desk shown in that window (goal 2 s); last, the memory of a process that visited
every company (read its notes, then let them go as the window does for a company no longer shown), on the database
and on files (goal: at most 50 MB more on the database). Needs a display for the window's part (the files'
counterparts are in bench_companies.py: run it in the same sitting). Never fails on time.
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
# the connected desk's data folder and credential store, set before the program reads its settings
TMP = tempfile.mkdtemp(prefix="corvidel-bench-")
os.environ["LOCALAPPDATA"] = TMP
os.environ["PYTHON_KEYRING_BACKEND"] = "keyrings.alt.file.PlaintextKeyring"
os.environ["XDG_DATA_HOME"] = TMP
sys.path[:0] = [str(TOP / "package"), str(TOP / "tests"), str(TOP / "bench")]

import pg_server  # noqa: E402

from corvidel import armazem_pg, arquivos_empresa, banco_pg, importacao_pg, store  # noqa: E402
from sefaz_sim import chave_nfe  # noqa: E402


def cnpj_de(i: int) -> str:
    """A CNPJ with valid check digits for company number i."""
    base = f"{10000000 + i:08d}0001"

    def dv(digits: str) -> str:
        weights = [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2][-len(digits):]
        r = sum(int(d) * w for d, w in zip(digits, weights)) % 11
        return "0" if r < 2 else str(11 - r)

    first = dv(base)
    return base + first + dv(base + first)


def mesa(root: pathlib.Path, cnpj: str, n: int, offset: int) -> arquivos_empresa.ArquivosEmpresa:
    """A desk's files for one company with n notes."""
    (root / "xml").mkdir(parents=True)
    historico, lancamentos, eventos = {}, {}, {}
    for i in range(n):
        key = chave_nfe(numero=offset + i + 1, codigo=i)
        historico[key] = {"chave": key, "nsu": f"{i + 1:015d}", "numero": str(offset + i + 1), "serie": "1",
                          "emitente": f"FORNECEDOR {i % 97} LTDA", "cnpj_emitente": "11222333000181",
                          "data_emissao": "2026-11-10T10:00:00-03:00", "valor": "1234.56", "tipo": "resNFe"}
        lancamentos[key] = i % 2 == 0
        if i % 10 == 0:
            eventos[key] = {"manifestacao": {"tpEvento": "210210", "cStat": "135"}}
        (root / "xml" / f"{i + 1:015d}_{key}.xml").write_bytes(
            f"<resNFe><chNFe>{key}</chNFe><xNome>FORNECEDOR {i % 97} LTDA</xNome><vNF>1234.56</vNF></resNFe>".encode())
    arquivos = arquivos_empresa.ArquivosEmpresa(str(root), cnpj)
    arquivos.save_historico(historico)
    arquivos.save_lancamentos(lancamentos)
    arquivos.save_eventos(eventos)
    return arquivos


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--empresas", type=int, default=50)
    ap.add_argument("--notas", type=int, default=10000)
    ap.add_argument("--importar", type=int, default=5)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--memoria", action="store_true", help="only the memory after visiting every company")
    args = ap.parse_args()
    if args.memoria:
        args.importar = 0
    server = pg_server.PgServer().start()
    try:
        url = server.novo_banco()
        banco = banco_pg.Banco(url, pg_server.SENHA, "bench-1").abrir()
        work = pathlib.Path(tempfile.mkdtemp(prefix="corvidel-bench-banco-"))
        cnpjs = [cnpj_de(i) for i in range(args.empresas)]
        desks = [(cnpj, mesa(work / cnpj, cnpj, args.notas, 100000 * i)) for i, cnpj in
                 enumerate(cnpjs[: args.importar])]
        start = time.perf_counter()
        for cnpj, arquivos in desks:
            importacao_pg.importar_empresa(banco, {"cnpj": cnpj}, arquivos, {"cnpj": cnpjs[0]})
        took = time.perf_counter() - start
        total = args.importar * args.notas
        print(f"import of a desk: {args.importar} companies, {total} notes, {total} documents: {took:.1f} s "
              f"({took / max(total, 1) * 1000:.2f} ms per note; goal 60 s for 50 000 notes)")
        # the other companies: one history as the window keeps it, copied in the database itself to the rest
        from bench_window import make_history

        modelo = cnpjs[args.importar]
        armazem_pg.ArmazemPostgres(banco, str(work / "modelo"), modelo).save_historico(make_history(args.notas))
        for cnpj in cnpjs[args.importar:]:
            banco.garantir_empresa(cnpj, f"FILIAL {cnpjs.index(cnpj) + 1:02d}", "MS")
            if cnpj != modelo:
                banco.run("INSERT INTO notas (cnpj, chave, registro) SELECT :c, chave, registro FROM notas "
                          "WHERE cnpj = :m", c=cnpj, m=modelo)
            banco.run("INSERT INTO lancamentos (cnpj, chave, lancada) SELECT :c, chave, random() < 0.5 FROM notas "
                      "WHERE cnpj = :c", c=cnpj)
        banco.run("ANALYZE")
        print(f"database: {banco.run('SELECT count(*) FROM notas')[0][0]} notes of {args.empresas} companies")
        if args.memoria:
            bench_memoria(url, cnpjs, work, args.notas)
            return
        other = banco_pg.Banco(url, pg_server.SENHA, "bench-2").abrir()
        times = []
        for cnpj in cnpjs[:5] * 2:
            loja = armazem_pg.ArmazemPostgres(other, str(work / "x"), cnpj)
            start = time.perf_counter()
            h, _e, flags = loja.load_historico(), loja.load_eventos(), loja.load_lancamentos()
            times.append(time.perf_counter() - start)
            assert len(h) == args.notas and len(flags) == args.notas
        print(f"switching company (history, events and flags of {args.notas} notes read): median "
              f"{statistics.median(times) * 1000:.0f} ms, worst {max(times) * 1000:.0f} ms (goal 200 ms)")
        a = armazem_pg.ArmazemPostgres(banco, str(work / "a"), cnpjs[0])
        b = armazem_pg.ArmazemPostgres(other, str(work / "b"), cnpjs[0])
        flags = a.load_lancamentos()
        key = next(k for k, v in flags.items() if not v)
        flags[key] = True
        start = time.perf_counter()
        a.save_lancamentos(flags)
        seen = b.load_lancamentos()[key]
        took = time.perf_counter() - start
        print(f"a flag set on one desk and read back on another (stores only): {took * 1000:.0f} ms, seen {seen}")
        banco.fechar()
        bench_window(url, cnpjs[args.importar:], other, args.runs)
        other.fechar()
        bench_memoria(url, cnpjs, work, args.notas)
    finally:
        server.stop()


def bench_window(url: str, cnpjs: list[str], other, runs: int) -> None:
    """The window of a desk connected to the database: start, switching company, another desk's flag shown."""
    import json
    import subprocess

    from bench_window import CHILD, measure_switches

    from corvidel import settings

    cfg = {"cnpj": cnpjs[0], "cert": os.path.join(TMP, "sem-certificado.pfx"), "ult_nsu": "0", "uf": "MS",
           "empresa_da_pasta_principal": cnpjs[0], banco_pg.BANCO_URL: url, banco_pg.BANCO_ESTACAO: "bench-janela",
           "empresas": [{"cnpj": c, "nome": f"FILIAL {i + 1:02d}", "cert": "", "uf": "MS"} for i, c in enumerate(cnpjs)]}
    os.makedirs(settings.DATA_DIR, exist_ok=True)
    with open(settings.CONFIG_FILE, "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    store.cred_set(f"{banco_pg.CONTA_SENHA}:{url}", pg_server.SENHA)
    times = []
    for _ in range(runs):
        t0 = time.time()
        out = subprocess.run([sys.executable, "-c", CHILD, str(TOP / "package" / "main.py")], env=dict(os.environ),
                             capture_output=True, text=True, check=True, timeout=120).stdout
        times += [float(line.split()[1]) - t0 for line in out.splitlines() if line.startswith("SHOWN")]
    print(f"window on the database: start to window shown ({len(times)} runs, {len(cnpjs)} companies listed): median "
          f"{statistics.median(times) * 1000:.0f} ms (min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}; "
          "goal 1 s)")

    import tkinter as tk

    from corvidel.window import app as app_mod

    app_mod.App.can_autostart = lambda self: False
    root = tk.Tk()
    app = app_mod.App(root, background_mode=False)
    root.update()
    app.show_notes()
    switches = measure_switches(app, root, cnpjs)
    print(f"window on the database: switching company (20 switches, {len(app.historico)} notes each): median "
          f"{statistics.median(switches) * 1000:.0f} ms (max {max(switches) * 1000:.0f}; goal 200 ms)")
    shown = app.empresa_atual
    loja = armazem_pg.ArmazemPostgres(other, os.path.join(TMP, "outra"), shown)
    flags = loja.load_lancamentos()
    pending = [k for k, v in flags.items() if not v][:5]
    seen: list[float] = []

    def flag_next():
        if len(seen) == len(pending):
            root.quit()
            return
        key = pending[len(seen)]
        flags[key] = True
        t0 = time.perf_counter()
        loja.save_lancamentos(flags)

        def look():
            if app.lancamentos.get(key) is True or time.perf_counter() - t0 > 30:
                seen.append(time.perf_counter() - t0)
                root.after(300, flag_next)
            else:
                root.after(5, look)

        look()

    root.after(500, flag_next)
    root.mainloop()
    print(f"window on the database: a flag set on another desk shown in this window ({len(seen)} flags): median "
          f"{statistics.median(seen) * 1000:.0f} ms, max {max(seen) * 1000:.0f} ms (watch every "
          f"{settings.BANCO_VIGIA_SECONDS} s; goal 2 s), all shown {all(app.lancamentos.get(k) for k in pending)}")
    root.destroy()


VISITA = r"""
import gc, os, sys
sys.path[:0] = [sys.argv[1]]
from corvidel import armazem_pg, arquivos_empresa, banco_pg
from corvidel.empresa import Empresa


def rss():
    with open("/proc/self/status", encoding="ascii") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith("VmRSS:"))


modo, onde, cnpjs = sys.argv[2], sys.argv[3], sys.argv[4].split(",")
banco = banco_pg.Banco(onde, os.environ["BENCH_SENHA"]).abrir() if modo == "banco" else None
gc.collect()
before, visited, shown = rss(), {}, None
for cnpj in cnpjs:  # as the window switches company: the one shown before lets go of its notes
    root = os.path.join(os.environ["BENCH_PASTAS"], cnpj) if banco else os.path.join(onde, cnpj)
    emp = visited[cnpj] = Empresa(cnpj, armazem_pg.ArmazemPostgres(banco, root, cnpj) if banco else
                                  arquivos_empresa.ArquivosEmpresa(root, cnpj))
    emp.carregar()
    assert len(emp.historico) > 0
    if shown is not None:
        shown.descarregar()
    shown = emp
gc.collect()
print(f"{rss() - before:.1f} {len(visited)}")
"""


def bench_memoria(url: str, cnpjs: list[str], work: pathlib.Path, notas: int) -> None:
    """The memory a process keeps after visiting every company (each let go once another is shown), in a process of
    its own: on the database, and on files holding the same number of notes per company."""
    import shutil
    import subprocess

    from bench_window import make_history

    pastas = work / "memoria-arquivos"
    modelo = arquivos_empresa.ArquivosEmpresa(str(pastas / cnpjs[0]), cnpjs[0])
    os.makedirs(modelo.root)
    historico = make_history(notas)
    modelo.save_historico(historico)
    modelo.save_lancamentos({k: i % 2 == 0 for i, k in enumerate(historico)})
    for cnpj in cnpjs[1:]:
        shutil.copytree(modelo.root, pastas / cnpj)
    env = {**os.environ, "BENCH_SENHA": pg_server.SENHA, "BENCH_PASTAS": str(work / "memoria-banco")}
    figures = {}
    for modo, onde in (("banco", url), ("arquivos", str(pastas))):
        out = subprocess.run([sys.executable, "-c", VISITA, str(TOP / "package"), modo, onde, ",".join(cnpjs)],
                             env=env, capture_output=True, text=True, check=True, timeout=600).stdout.split()
        figures[modo] = float(out[0])
    print(f"memory after visiting {len(cnpjs)} companies of {notas} notes (each let go once the next is shown): "
          f"database {figures['banco']:.0f} MB, files {figures['arquivos']:.0f} MB, "
          f"{figures['banco'] - figures['arquivos']:+.0f} MB on the database (goal at most +50 MB)")
    shutil.rmtree(pastas, ignore_errors=True)


if __name__ == "__main__":
    main()
