"""The window of a desk connected to the office's database: the connection of the event loop, a second one for
the query worker (its queries go the one query path, in each company's turn as its store gives it) and a third for
the watch; what other desks changed, seen within seconds (a poll of the companies' change counters) and drawn again; and the
database away (said on the status line, nothing queried, the notes last read still shown, tried again by itself);
connecting the desk from the window (the same connection and import as `--conectar-banco`) and disconnecting it.

Uses the core modules (banco_pg, consulta_banco, consulta_empresa, consumo, empresa, empresas, settings)."""

import contextlib
import threading
import tkinter as tk
from tkinter import messagebox, ttk

from .. import consulta_banco, settings, store
from ..banco_pg import BANCO_ESTACAO, BANCO_URL, Banco, BancoError, banco_da_config, ler_url, url_sem_senha
from ..empresa import Empresa, outras_do_escritorio
from ..empresas import lista_empresas, ocultas
from ..helpers import alnum, error_text, plain_text

TITULO = "Banco de dados do escritório"
TOMAR_MS = 200  # how often the event loop takes what the watch found (a look at a list)
VIGIA_INICIO_MS = 500  # the watch starts this long after the window was built


class Escritorio:
    """The office's database behind the window (nothing of it for a desk on its own files)."""

    banco: Banco | None = None
    banco_fora = ""  # why the database cannot be used now ("" while it answers)
    _vigia_parar: threading.Event | None = None
    _vigia_desde: int | None = None  # the change counter the notes in memory were read at

    def _init_banco(self, cfg: dict) -> None:
        """The database config.json names, when it does; opened now, or marked away (tried again by the watch)."""
        url = cfg.get(BANCO_URL)
        self.banco_url = url if isinstance(url, str) and url else ""
        self.ocultas = ocultas(cfg)
        if not self.banco_url:
            return
        try:
            self.banco = banco_da_config(cfg)
            # read before any company's notes: a change made after it is one the watch brings
            self._vigia_desde = self.banco.ultima_alteracao()
        except BancoError as exc:
            self.banco_fora = str(exc)
            try:  # connected by its first use once the server answers
                self.banco = banco_da_config(cfg, abrir=False)
            except BancoError:  # no password saved here: every use fails with the server's refusal
                self.banco = Banco(self.banco_url, "", plain_text(cfg.get(BANCO_ESTACAO)))

    def _reiniciar_banco(self, cfg: dict) -> None:
        """The window on another store: the database config.json names now, or the desk's files; every company's
        object made again and the shown company's list drawn from it."""
        self.parar_vigia()
        self.state_writer.wait(settings.STATE_WRITE_WAIT_SECONDS)  # the last writes reach the store they were for
        if self.banco is not None:
            self.banco.fechar()
        self.banco, self.banco_fora, self._vigia_desde = None, "", None
        self._cfg_lido = cfg
        self.empresas = lista_empresas(cfg)
        if self.empresa_de(self.empresa_atual) is None:
            self.empresa_atual = self.empresas[0]["cnpj"] if self.empresas else ""
        self._init_banco(cfg)
        if self.banco is not None and not self.banco_fora:
            self._empresas_do_banco()
        self.objetos.clear()
        self.estados.clear()
        if self.empresa_atual:
            self._obj_atual = self.objeto(self.empresa_atual)
            self._carregar(self._obj_atual)
        self._reset_list()
        self.restore_historico()
        self.update_dashboard_stats()
        self._refresh_company_selector()
        if self.overview_visible():
            self.fill_overview()
        self.iniciar_vigia()

    def janela_banco(self) -> None:
        """The small window of the office's database: connect this desk (URL and password) or disconnect it."""
        if getattr(self, "banco_dialog", None) is not None:
            with contextlib.suppress(tk.TclError):
                self.banco_dialog.lift()
                return
        top = self.banco_dialog = tk.Toplevel(self.root)
        top.title(TITULO)
        top.configure(bg="#0b1c2f")
        top.resizable(False, False)
        top.transient(self.root)
        body = ttk.Frame(top, style="Panel.TFrame", padding=(16, 14))
        body.pack(fill="both", expand=True)
        self.banco_msg = tk.StringVar(top)
        buttons = ttk.Frame(body, style="Panel.TFrame")
        if self.conectada():
            self.banco_msg.set(f"Esta estação está conectada ao banco {self.banco_url}.")
            self.banco_ok = ttk.Button(buttons, text="Desconectar", style="Primary.TButton",
                                       command=self.desconectar_banco)
        else:
            self.banco_msg.set("Informe o banco do escritório (postgresql://usuario@servidor:5432/banco) e a senha. As "
                               "empresas e os dados desta estação serão importados uma vez. Com o certificado do "
                               "escritório (corvidel-ca.crt), a conexão é cifrada e só o servidor do escritório é "
                               "aceito.")
            self.banco_url_var, self.banco_senha_var = tk.StringVar(top), tk.StringVar(top)
            self.banco_certificado_var = tk.StringVar(top)
            for row, (caption, var, show) in enumerate((("Banco", self.banco_url_var, ""),
                                                        ("Senha", self.banco_senha_var, "•"),
                                                        ("Certificado", self.banco_certificado_var, ""))):
                ttk.Label(body, text=caption, style="Muted.TLabel").grid(row=row, column=0, sticky="w", padx=(0, 8),
                                                                         pady=(0, 6))
                entry = ttk.Entry(body, textvariable=var, show=show, style="Dark.TEntry", width=48)
                entry.grid(row=row, column=1, sticky="ew", pady=(0, 6))
                if row == 0:
                    entry.focus_set()
            ttk.Button(body, text="Procurar...", style="Ghost.TButton",
                       command=self._procurar_certificado_banco).grid(row=2, column=2, sticky="w", padx=(8, 0),
                                                                       pady=(0, 6))
            self.banco_ok = ttk.Button(buttons, text="Conectar", style="Primary.TButton", command=self.conectar_banco)
            top.bind("<Return>", lambda e: self.conectar_banco())
        tk.Label(body, textvariable=self.banco_msg, bg="#0b1c2f", fg="#89a1ba", anchor="w", justify="left",
                 wraplength=520).grid(row=3, column=0, columnspan=3, sticky="ew", pady=(8, 0))
        buttons.grid(row=4, column=0, columnspan=3, sticky="ew", pady=(12, 0))
        ttk.Button(buttons, text="Fechar", style="Ghost.TButton", command=self._fechar_janela_banco).pack(side="right")
        self.banco_ok.pack(side="right", padx=(0, 8))
        top.protocol("WM_DELETE_WINDOW", self._fechar_janela_banco)

    def _procurar_certificado_banco(self) -> None:
        """Picks the office's CA file (the corvidel-ca.crt that --certificado-banco made) for the dialog."""
        import os.path
        from tkinter import filedialog

        path = filedialog.askopenfilename(parent=self.banco_dialog, title="Certificado do escritório",
                                          filetypes=[("Certificado (PEM)", "*.crt *.pem *.cer"), ("Todos", "*.*")])
        if path:
            self.banco_certificado_var.set(os.path.normpath(path))

    def _fechar_janela_banco(self) -> None:
        top, self.banco_dialog = getattr(self, "banco_dialog", None), None
        if top is not None:
            with contextlib.suppress(tk.TclError):
                top.destroy()

    def conectar_banco(self) -> None:
        """Connects this desk from the dialog, off the event loop (the import of its files may take a while)."""
        if self.banco_ok.instate(["disabled"]):
            return
        from ..banco_pg import com_certificado

        try:
            url = com_certificado(url_sem_senha(self.banco_url_var.get()), self.banco_certificado_var.get())
        except ValueError as exc:
            self.banco_msg.set(str(exc))
            return
        password = self.banco_senha_var.get()
        if not password:
            self.banco_msg.set("Informe a senha do banco de dados.")
            return
        if self.query_running:
            self.banco_msg.set("Aguarde a consulta em andamento terminar e tente de novo.")
            return
        self.banco_ok.state(["disabled"])
        self.banco_msg.set("Conectando e importando as empresas desta estação...")
        self._spawn(self._conectar_worker, url, password)

    def _conectar_worker(self, url: str, password: str) -> None:
        try:
            consulta_banco.conectar(store.load_config(), url, password, lambda t: self._post(self.banco_msg.set, t))
        except Exception as exc:  # noqa: BLE001 - told in the dialog; nothing changed in config.json
            self._post(self._conexao_falhou, error_text(exc))
            return
        self._post(self._conectada_ao_banco)

    def _conexao_falhou(self, message: str) -> None:
        with contextlib.suppress(tk.TclError):
            self.banco_msg.set(f"Não foi possível conectar: {message}")
            self.banco_ok.state(["!disabled"])

    def _conectada_ao_banco(self) -> None:
        text = self.banco_msg.get()
        self._fechar_janela_banco()
        self._reiniciar_banco(store.load_config())
        self.status.set(text)

    def desconectar_banco(self) -> None:
        """Takes this desk off the office's database after asking: the window shows the desk's own files again."""
        if self.query_running:
            messagebox.showinfo(TITULO, "Aguarde a consulta em andamento terminar e tente de novo.")
            return
        if not messagebox.askyesno(TITULO, "Desconectar esta estação do banco de dados do escritório?\n\nEla volta a "
                                   "usar os próprios arquivos, como estavam quando se conectou; o que foi feito no "
                                   "banco continua lá para as outras estações."):
            return
        text = consulta_banco.desconectar(store.load_config())
        self._fechar_janela_banco()
        self._reiniciar_banco(store.load_config())
        self.status.set(text)

    def conectada(self) -> bool:
        """Whether this desk works on the office's database."""
        return self.banco is not None

    def servidor_do_banco(self) -> str:
        with contextlib.suppress(ValueError):
            p = ler_url(self.banco_url)
            return f"{p['host']}:{p['port']}"
        return self.banco_url

    def texto_banco_fora(self) -> str:
        return (f"O banco de dados do escritório não responde ({self.servidor_do_banco()}): {self.banco_fora} As notas "
                "mostradas são as da última leitura; nenhuma consulta à SEFAZ será feita até ele voltar. O monitor "
                f"tenta de novo a cada {settings.BANCO_NOVA_TENTATIVA_SECONDS} segundos.")

    def _carregar(self, emp: Empresa) -> bool:
        """Reads a company's notes when they are not in memory; with the database away it shows none of them (they
        are read when it is back) and the status line says why. Whether they were read."""
        try:
            emp.carregar()
            return True
        except BancoError as exc:
            emp.historico, emp.eventos, emp.lancamentos = {}, {}, {}  # until the database is back
            self._banco_caiu(str(exc))
            return False

    def _empresas_do_banco(self) -> bool:
        """Adds to the list the companies another desk brought into the database; whether there were any."""
        try:
            found = outras_do_escritorio(self.banco, self.empresas, self.ocultas)
        except BancoError:
            return False
        self.empresas.extend(found)
        return bool(found)

    # -- what the desks change
    def recarregar(self, emp: Empresa) -> None:
        """A company changed in the database: the shown one is read again and its list redrawn (selection and scroll
        kept, only the rows that changed touched); another one lets go of its notes (read again when needed)."""
        self.estados.pop(emp.cnpj, None)  # its standing too
        if not self.is_shown(emp):
            if emp.carregada and not self.state_writer.pending(emp.loja):
                emp.descarregar()
            return
        loja = emp.loja
        try:
            historico, eventos, lancamentos = loja.load_historico(), loja.load_eventos(), loja.load_lancamentos()
        except BancoError as exc:
            self._banco_caiu(str(exc))
            return
        old_h, old_e, old_l = emp.historico, emp.eventos, emp.lancamentos
        stale = self._stale
        for hkey, record in historico.items():
            before = old_h.get(hkey)
            key = alnum(record.get("chave")) if isinstance(record, dict) else ""
            if before == record:
                historico[hkey] = before  # the same object: the list's caches stay good
            else:
                stale.add(hkey)
            if key and (old_l.get(key) != lancamentos.get(key) or old_e.get(key) != eventos.get(key)):
                stale.add(hkey)
        emp.historico, emp.eventos, emp.lancamentos, emp.carregada = historico, eventos, lancamentos, True
        self._complete_fill()
        with contextlib.suppress(tk.TclError):
            top = self.tree.yview()[0]
            self.refresh_rows()
            self.tree.yview_moveto(top)
        self.update_lancamento_button()
        self.update_dashboard_stats()

    def _alteracoes(self, mudou) -> None:
        """The companies another desk changed (CNPJ, counter, the writer's server process), on the event loop."""
        own = self.banco.pids() if self.banco is not None else set()
        novas = False
        for cnpj, _versao, pid in mudou:
            if pid in own:
                continue  # this desk's own change: what it shows is what it wrote
            if self.empresa_de(cnpj) is None:
                novas = self._empresas_do_banco() or novas
                if self.empresa_de(cnpj) is None:
                    continue
            emp = self.objeto(cnpj)
            self.recarregar(emp)
            if self.overview_frame is not None:
                self.estado_de(emp).pop("contagem", None)  # counted again from the notes
        if novas:
            self._refresh_company_selector()
        if self.overview_visible():
            self.fill_overview()

    def _banco_caiu(self, motivo: str) -> None:
        """The database stopped answering (or refused): said on the status line; nothing is queried until it is
        back (the watch tries again)."""
        self.banco_fora = motivo
        self.status.set(self.texto_banco_fora())

    def _banco_voltou(self) -> None:
        """The watch reached the database again: the event loop's connection is made again, the shown company read
        again, and the queries go on."""
        for _ in range(2):  # a connection the server dropped fails once, then connects again
            try:
                self.banco.run("SELECT 1")
                break
            except BancoError as exc:
                motivo = str(exc)
        else:
            self._banco_caiu(motivo)
            return
        self.banco_fora = ""
        self.estados.clear()  # the standings read while it was away were empty
        emp = self._obj_atual
        if emp.cnpj and not emp.carregada:
            try:
                emp.load_notas()
            except BancoError as exc:
                self._banco_caiu(str(exc))
                return
            self._reset_list()
            self.restore_historico()
            self.update_dashboard_stats()
        elif emp.cnpj:
            self.recarregar(emp)
        if self._empresas_do_banco():
            self._refresh_company_selector()
        if self.overview_visible():
            self.fill_overview()
        self.status.set("O banco de dados do escritório voltou a responder: as notas mostradas são as dele e as "
                        "consultas à SEFAZ continuam.")

    # -- the watch
    def iniciar_vigia(self) -> None:
        """Starts the watch of the database on a thread and a connection of its own; the event loop takes what it
        found every `TOMAR_MS` (nothing is lost while the loop is busy)."""
        if self.banco is None or self._vigia_parar is not None:
            return
        self._vigia_parar = threading.Event()
        self._vigia_fila: list[tuple] = []  # what the watch found, for the event loop: ("mudou", [...]), ("caiu", why)
        self._vigia_lock = threading.Lock()
        threading.Thread(target=self._vigiar, args=(self.banco.outra(), self._vigia_parar, self._vigia_desde),
                         daemon=True, name="vigia do banco").start()
        self.root.after(TOMAR_MS, self._tomar_vigia)

    def parar_vigia(self) -> None:
        if self._vigia_parar is not None:
            self._vigia_parar.set()
            self._vigia_parar = None

    def _avisar(self, *what) -> None:
        with self._vigia_lock:
            self._vigia_fila.append(what)

    def _tomar_vigia(self) -> None:
        """Applies on the event loop what the watch found since the last time."""
        if self._vigia_parar is None:
            return
        with self._vigia_lock:
            found, self._vigia_fila[:] = list(self._vigia_fila), []
        for kind, *args in found:
            if kind == "mudou":
                self._alteracoes(args[0])
            elif kind == "caiu":
                self._banco_caiu(args[0])
            elif kind == "ok" and self.banco_fora:
                self._banco_voltou()
        with contextlib.suppress(tk.TclError):
            self.root.after(TOMAR_MS, self._tomar_vigia)

    def _vigiar(self, banco: Banco, parar: threading.Event, desde: int | None) -> None:
        """Every `BANCO_VIGIA_SECONDS`: the companies whose change counter moved since `desde`; with the database
        away, it tries again every `BANCO_NOVA_TENTATIVA_SECONDS`."""
        try:
            while not parar.is_set():
                try:
                    if desde is None:
                        desde = banco.ultima_alteracao()
                    mudou = banco.alteracoes(desde)
                except Exception as exc:  # noqa: BLE001 - the watch never ends while the window lives
                    banco.fechar()
                    self._avisar("caiu", str(exc) if isinstance(exc, BancoError) else error_text(exc))
                    parar.wait(settings.BANCO_NOVA_TENTATIVA_SECONDS)
                    continue
                if mudou:
                    desde = max(desde, *(v for _c, v, _p in mudou))
                    self._avisar("mudou", mudou)
                self._avisar("ok")  # away for the event loop or the query worker: it answers again
                parar.wait(settings.BANCO_VIGIA_SECONDS)
        finally:
            banco.fechar()
