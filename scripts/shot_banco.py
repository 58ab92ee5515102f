#!/usr/bin/env python3
"""Screenshots of a desk's window on the office's database: a real PostgreSQL server (tests/pg_server.py) and the
stand-in of the services; the desk connects with --conectar-banco, its window queries eight notes in its turn,
another desk posts three of them (shown within the watch's poll) and then holds the company's lease (the status
line says so): first shot. Then the server stops under the window: second shot, the status line telling it.

    xvfb-run -a -s "-screen 0 1366x768x24" python3 scripts/shot_banco.py docs/window-banco.png docs/window-banco-fora.png
"""

import io
import os
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TMP = tempfile.mkdtemp(prefix="corvidel-shot-")
os.environ["LOCALAPPDATA"] = TMP
os.environ["PYTHON_KEYRING_BACKEND"] = "keyrings.alt.file.PlaintextKeyring"
os.environ["XDG_DATA_HOME"] = TMP
sys.path[:0] = [os.path.join(TOP, "package"), os.path.join(TOP, "tests")]

import pg_server as pg  # noqa: E402

from corvidel import comandos, entry, settings  # noqa: E402
from corvidel.armazem_pg import ArmazemPostgres  # noqa: E402
from corvidel.banco_pg import Banco  # noqa: E402
from sefaz_sim import SefazSim  # noqa: E402

server = pg.PgServer().start()
try:
    url = server.novo_banco()
    with SefazSim() as sim:
        for name, value in (("URL_PRODUCAO", sim.url_distribuicao), ("URL_EVENTO_PRODUCAO", sim.url_evento),
                            ("CA_BUNDLE", sim.ca_pem)):
            setattr(settings, name, value)
        keys = [sim.add_note(numero=n, nome=f"FORNECEDOR {n} LTDA", valor=f"{n * 137.5:.2f}") for n in range(101, 109)]
        entry.prepare_data_dir()
        assert comandos.run(["--adicionar-empresa", "--cnpj", sim.cnpj, "--certificado", sim.pfx, "--uf", "MS",
                             "--ciencia-automatica", "nao"], stdin=io.StringIO(sim.password + "\n")) == 0
        assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(pg.SENHA + "\n")) == 0
        import tkinter as tk

        from corvidel.window import app as app_mod
        app_mod.App.can_autostart = lambda self: False
        from tkinter import messagebox

        messagebox.showinfo = lambda title, text, **kw: print("caixa:", title, "|", text)  # told, not waited on
        root = tk.Tk()
        app = app_mod.App(root, background_mode=False)
        root.update()

        def run(until, timeout=30):
            end = time.monotonic() + timeout
            def poll():
                if until() or time.monotonic() > end:
                    root.quit()
                else:
                    root.after(50, poll)
            root.after(50, poll)
            root.mainloop()

        run(lambda: bool(app.password.get()), 10)  # the saved password, read once the window is shown
        app.start_query(manual=True)
        run(lambda: not app.query_running and len(app.historico) >= 8)
        print("after query:", app.status.get(), len(app.historico))
        outra = Banco(url, pg.SENHA, "joao@MESA2").abrir()
        loja = ArmazemPostgres(outra, TMP + "/mesa2", sim.cnpj)
        loja.save_lancamentos({keys[0]: True, keys[2]: True, keys[5]: True})
        run(lambda: app.lancamentos.get(keys[5]) is True, 10)
        print("flags:", app.launched_text.get())
        outra.run("UPDATE consumo SET espera_ate = NULL")  # the service's hour over: the company is due again
        with loja.vez() as minha:
            app.start_query(manual=True)
            run(lambda: not app.query_running, 20)
        print("status:", app.status.get())
        root.update()
        time.sleep(0.5)
        root.update()
        subprocess.run(["import", "-window", "root", sys.argv[1]], check=True)
        outra.fechar()
        server.parar()
        run(lambda: bool(app.banco_fora), 30)
        print("away:", app.status.get())
        root.update()
        time.sleep(0.5)
        root.update()
        subprocess.run(["import", "-window", "root", sys.argv[2]], check=True)
        for w in root.winfo_children():
            if isinstance(w, tk.Toplevel):
                w.destroy()
        server.iniciar()
        run(lambda: not app.banco_fora, 60)
        print("back:", app.status.get())
        root.destroy()
finally:
    server.stop()
