#!/usr/bin/env python3
"""Screenshots of the office overview: an office of eight companies in a data folder of its own (counters, last
queries, a failure, cancellations of posted notes, a damaged document, certificates ending soon and ended),
the window opened on a display of the given size and grabbed whole.

    xvfb-run -a -s "-screen 0 1366x768x24" python3 scripts/shot_overview.py docs/window-overview-1366.png
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 scripts/shot_overview.py docs/window-overview-1920.png --maximized
"""

import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "package"))
TMP = tempfile.mkdtemp(prefix="corvidel-shot-")
os.environ["LOCALAPPDATA"] = TMP
os.environ["PYTHON_KEYRING_BACKEND"] = "keyrings.alt.file.PlaintextKeyring"
os.environ["XDG_DATA_HOME"] = TMP

# name, CNPJ, new, to post, posted then cancelled, hours since the last query, failure (since hours), certificate
# days left, damaged NSUs
OFFICE = [
    ("MATRIZ COMERCIO DE ALIMENTOS LTDA", "12345678000195", 0, 12, 0, 1, None, 210, []),
    ("PADARIA BOM PÃO LTDA", "99887766000105", 3, 41, 0, 1, None, 12, []),
    ("AÇOUGUE DO ZÉ EIRELI", "11222333000181", 0, 7, 0, 30, ("A SEFAZ não respondeu a tempo. Verifique a conexão "
                                                             "com a internet.", 30), -5, []),
    ("FILIAL CENTRO", "12345678000276", 2, 18, 2, 1, None, 210, []),
    ("CONSTRUTORA HORIZONTE S.A.", "45997418000153", 5, 126, 0, 2, None, 95, ["000000000004821"]),
    ("AUTO PEÇAS SÃO JORGE LTDA", "06990590000123", 0, 0, 0, 1, None, 320, []),
    ("FARMÁCIA VIDA E SAÚDE", "27865757000102", 1, 9, 1, 3, ("O certificado A1 não foi encontrado.", 3), 28, []),
    ("ESCRITÓRIO DE CONTABILIDADE ALFA", "11444777000161", 0, 3, 0, 1, None, 400, []),
]


def build_office() -> None:
    from corvidel import arquivos_empresa, settings

    data = settings.DATA_DIR
    os.makedirs(data, exist_ok=True)
    now = datetime.datetime.now().replace(second=0, microsecond=0)
    companies = []
    for i, (nome, cnpj, novas, pendentes, canceladas, horas, falha, dias, danificados) in enumerate(OFFICE):
        folder = data if i == 0 else os.path.join(data, "empresas", cnpj)
        os.makedirs(os.path.join(folder, "xml"), exist_ok=True)
        cert = os.path.join(TMP, f"{cnpj}.pfx")
        with open(cert, "wb") as f:
            f.write(cnpj.encode())
        st = os.stat(cert)
        fim = (datetime.datetime.now(datetime.UTC) + datetime.timedelta(days=dias)).replace(hour=23, minute=59)
        estado = {
            "ultima_consulta": (now - datetime.timedelta(hours=horas)).isoformat(),
            "falha": "", "novas": novas,
            "contagem": {"total": pendentes + 40, "pendentes": pendentes, "lancadas_canceladas": canceladas},
            "certificado": {"arquivo": cert, "mtime": st.st_mtime_ns, "tamanho": st.st_size, "fim": fim.isoformat()},
            "quarentena": danificados, "danificados": danificados,
            "canceladas_lancadas": [{"chave": f"{n:044d}", "numero": str(4410 + n), "fornecedor": "DISTRIBUIDORA SUL"}
                                    for n in range(canceladas)],
        }
        if falha is not None:
            estado["falha"] = falha[0]
            estado["falhando_desde"] = (now - datetime.timedelta(hours=falha[1])).isoformat()
        arquivos_empresa.ArquivosEmpresa(folder).save_estado(estado)
        companies.append({"cnpj": cnpj, "nome": nome, "cert": cert, "uf": "MS"})
    cfg = {"cnpj": OFFICE[0][1], "cert": companies[0]["cert"], "uf": "MS", "ult_nsu": "0",
           "empresa_da_pasta_principal": OFFICE[0][1], "empresas": companies}
    with open(settings.CONFIG_FILE, "w", encoding="utf-8") as f:
        json.dump(cfg, f, ensure_ascii=False, indent=2)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--maximized", action="store_true", help="the window over the whole screen")
    parser.add_argument("--select", type=int, default=2, help="the row selected (its alerts in the status line)")
    parser.add_argument("--tamanho", help="the window's size, WxH (the window's minimum: 1040x640)")
    parser.add_argument("--abrir", action="store_true", help="then open the selected company (its notes view)")
    args = parser.parse_args()
    try:
        build_office()
        import tkinter as tk

        from PIL import ImageGrab

        from corvidel.window import app as app_mod
        from corvidel.window import tray

        tray._load_pystray = lambda: (_ for _ in ()).throw(ImportError("no tray for a screenshot"))
        root = tk.Tk()
        app = app_mod.App(root, background_mode=False)
        if args.maximized:
            root.geometry(f"{root.winfo_screenwidth()}x{root.winfo_screenheight()}+0+0")
        elif args.tamanho:
            root.geometry(f"{args.tamanho}+0+0")
        else:
            root.geometry("+0+0")
        root.update()
        rows = app.overview_tree.get_children()
        if 0 <= args.select < len(rows):
            app.overview_tree.selection_set(rows[args.select])
        for _ in range(30):
            root.update()
            root.after(20)
        if args.abrir:
            app._overview_double_click()
            for _ in range(30):
                root.update()
                root.after(20)
        ImageGrab.grab(xdisplay=os.environ.get("DISPLAY")).save(args.out)
        print(f"{args.out}: {root.winfo_width()}x{root.winfo_height()} window on a "
              f"{root.winfo_screenwidth()}x{root.winfo_screenheight()} screen")
        root.destroy()
    finally:
        shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    main()
