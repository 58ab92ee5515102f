#!/usr/bin/env python3
"""Times "Exportar período": one month of 10 000 notes (half with the full NF-e, half summaries, some events).

Usage: python3 bench/bench_export.py [--notes 10000] [--runs 3]
Prints the median time of export_periodo over a data folder made here, the ZIP's size and entries;
the goal is under 10 s for 10 000 notes. Never fails on time.
"""

import argparse
import datetime
import os
import pathlib
import statistics
import sys
import tempfile
import time
import zipfile

TOP = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="corvidel-bench-"))
sys.path[:0] = [str(TOP / "package"), str(TOP / "tests")]

from corvidel import arquivos_empresa, export, settings, xml_folder  # noqa: E402
from sefaz_sim import chave_nfe, proc_evento, proc_nfe, res_nfe  # noqa: E402


def principal():
    """The store of the company whose files are in the data folder itself."""

    return arquivos_empresa.ArquivosEmpresa(settings.DATA_DIR)


def make_folder(n: int) -> None:
    """A data folder with n notes of May 2024 and their documents, written as the application keeps them."""
    for folder in (settings.DATA_DIR, principal().xml_dir):
        os.makedirs(folder, exist_ok=True)
    historico, lancamentos, eventos = {}, {}, {}
    for i in range(n):
        key = chave_nfe(numero=i + 1, codigo=i)
        nsu = f"{i + 1:015d}"
        dh = f"2024-05-{i % 31 + 1:02d}T10:00:00-04:00"
        resumo = os.path.join(principal().xml_dir, xml_folder.doc_file_name(nsu, "resNFe_v1.01.xsd"))
        with open(resumo, "wb") as f:
            f.write(res_nfe(key, dh_emi=dh, valor=f"{i * 3.17:.2f}"))
        if i % 2 == 0:
            xml_folder.write_document(principal(), os.path.join(principal().xml_dir, f"nfe_{key}.xml"), proc_nfe(key, dh_emi=dh))
        if i % 10 == 0:
            path = os.path.join(principal().xml_dir, xml_folder.doc_file_name(f"{n + i + 1:015d}", "procEventoNFe_v1.00.xsd"))
            with open(path, "wb") as f:
                f.write(proc_evento(key, "110110", "Carta de Correcao", x_correcao="Corrige o endereço."))
            eventos[key] = {"eventos": [{"tipo": "cce", "chave": key, "tpEvento": "110110", "nSeqEvento": "1",
                                         "arquivo": path}]}
        historico[key] = {
            "nsu": nsu, "schema": "resNFe_v1.01.xsd", "chave": key, "numero": str(i + 1), "serie": "1",
            "fornecedor": "FORNECEDOR EXEMPLO LTDA", "cnpj": "11222333000181",
            "emissao": f"{i % 31 + 1:02d}/05/2024 10:00", "valor": f"{i * 3.17:.2f}", "protocolo": "1",
            "situacao": "Autorizada", "autorizada": True, "arquivo": resumo,
        }
        lancamentos[key] = i % 3 == 0
    principal().save_historico(historico)
    principal().save_lancamentos(lancamentos)
    principal().save_eventos(eventos)
    xml_folder.refresh_index(principal())


def main_() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--notes", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="corvidel-bench-export-") as tmp:
        settings.DATA_DIR = os.path.join(tmp, "Nimbrela")
        t0 = time.perf_counter()
        make_folder(args.notes)
        print(f"data folder of {args.notes} notes made in {time.perf_counter() - t0:.1f} s")
        dest = os.path.join(tmp, "export.zip")
        times = []
        for _ in range(args.runs):
            t0 = time.perf_counter()
            count = export.export_periodo(principal(), dest, datetime.date(2024, 5, 1), datetime.date(2024, 5, 31))
            times.append(time.perf_counter() - t0)
        with zipfile.ZipFile(dest) as zf:
            entries = len(zf.namelist())
        print(
            f"export of {count} notes: median {statistics.median(times):.2f} s (min {min(times):.2f}, "
            f"max {max(times):.2f}, {len(times)} runs); ZIP {os.path.getsize(dest) / 1e6:.1f} MB, {entries} entries"
        )


if __name__ == "__main__":
    main_()
