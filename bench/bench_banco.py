#!/usr/bin/env python3
"""Times the office's database (a real PostgreSQL server started here from Debian's binaries, tests/pg_server.py).

Usage: python3 bench/bench_banco.py [--empresas 50] [--notas 10000] [--importar 5]
Prints: the import of a desk whose `--importar` companies hold `--notas` notes each (history, half of them posted,
events for a tenth, one document per note), in seconds (the goal: 50 000 notes within 60 s); then, with the
database filled up to `--empresas` companies of `--notas` notes, the reading of one company's history, events and
posted flags as a desk does when it switches company (goal 200 ms), and a flag set on one desk read back on
another (goal 2 s). Never fails on time.
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="corvidel-bench-"))
sys.path[:0] = [str(TOP / "package"), str(TOP / "tests")]

import pg_server  # noqa: E402

from corvidel import armazem_pg, store  # noqa: E402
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


def mesa(root: pathlib.Path, cnpj: str, n: int, offset: int) -> store.ArquivosEmpresa:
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
    arquivos = store.ArquivosEmpresa(str(root), cnpj)
    arquivos.save_historico(historico)
    arquivos.save_lancamentos(lancamentos)
    arquivos.save_eventos(eventos)
    return arquivos


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--empresas", type=int, default=50)
    ap.add_argument("--notas", type=int, default=10000)
    ap.add_argument("--importar", type=int, default=5)
    args = ap.parse_args()
    server = pg_server.PgServer().start()
    try:
        url = server.novo_banco()
        banco = armazem_pg.Banco(url, pg_server.SENHA, "bench-1").abrir()
        work = pathlib.Path(tempfile.mkdtemp(prefix="corvidel-bench-banco-"))
        cnpjs = [cnpj_de(i) for i in range(args.empresas)]
        desks = [(cnpj, mesa(work / cnpj, cnpj, args.notas, 100000 * i)) for i, cnpj in
                 enumerate(cnpjs[: args.importar])]
        start = time.perf_counter()
        for cnpj, arquivos in desks:
            armazem_pg.importar_empresa(banco, {"cnpj": cnpj}, arquivos, {"cnpj": cnpjs[0]})
        took = time.perf_counter() - start
        total = args.importar * args.notas
        print(f"import of a desk: {args.importar} companies, {total} notes, {total} documents: {took:.1f} s "
              f"({took / max(total, 1) * 1000:.2f} ms per note; goal 60 s for 50 000 notes)")
        # the other companies, made in the database itself (the same rows a desk's import leaves)
        for cnpj in cnpjs[args.importar:]:
            banco.garantir_empresa(cnpj)
            banco.run("INSERT INTO notas (cnpj, chave, registro) SELECT :c, lpad(g::text, 44, '0'), "
                      "jsonb_build_object('chave', lpad(g::text, 44, '0'), 'numero', g::text, 'valor', '99.90', "
                      "'emitente', 'FORNECEDOR ' || (g % 97) || ' LTDA') FROM generate_series(1, :n) g",
                      c=cnpj, n=args.notas)
            banco.run("INSERT INTO lancamentos (cnpj, chave, lancada) SELECT :c, lpad(g::text, 44, '0'), g % 2 = 0 "
                      "FROM generate_series(1, :n) g", c=cnpj, n=args.notas)
        banco.run("ANALYZE")
        print(f"database: {banco.run('SELECT count(*) FROM notas')[0][0]} notes of {args.empresas} companies")
        other = armazem_pg.Banco(url, pg_server.SENHA, "bench-2").abrir()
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
        print(f"a flag set on one desk and read back on another: {took * 1000:.0f} ms, seen {seen} "
              f"(goal 2 s; the window does not read the database yet)")
        banco.fechar()
        other.fechar()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
