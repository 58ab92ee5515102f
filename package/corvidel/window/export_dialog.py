"""The export dialog and the window's export worker. Uses export, formats and
window.common."""

import contextlib
import datetime
import os
import threading
import tkinter as tk
from tkinter import messagebox, ttk

from ..empresas import rotulo
from ..export import Exportadas, ExportCancelled, export_file_name, export_periodo
from ..formats import parse_data_br, previous_month
from ..helpers import log_tecnico
from .common import error_text

TITLE_EXPORTAR = "Exportar período"


class ExportDialog:
    """The small window of an export: the period, then the progress of the work with a way to stop it."""

    def __init__(self, root, inicio: datetime.date, fim: datetime.date, on_export, on_close, empresa: str = ""):
        """Builds the dialog over the window; `on_export(inicio, fim)` runs when the period is accepted. `empresa`:
        the company whose notes go out, as the dialog names it."""
        self.on_export, self.on_close = on_export, on_close
        top = self.top = tk.Toplevel(root)
        top.title(TITLE_EXPORTAR)
        top.configure(bg="#0b1c2f")
        top.resizable(False, False)
        top.transient(root)
        if empresa:  # the office exports many clients: the dialog says whose notes these are
            self.empresa_label = ttk.Label(top, text=f"Empresa: {empresa}", style="Panel.TLabel",
                                           padding=(16, 14, 16, 0))
            self.empresa_label.pack(fill="x")
        body = ttk.Frame(top, style="Panel.TFrame", padding=(16, 14))
        body.pack(fill="both", expand=True)
        ttk.Label(
            body, text="Notas emitidas no período (dd/mm/aaaa):", style="Panel.TLabel", font=("Segoe UI", 11, "bold")
        ).grid(row=0, column=0, columnspan=4, sticky="w", pady=(0, 8))
        self.inicio = tk.StringVar(top, value=inicio.strftime("%d/%m/%Y"))
        self.fim = tk.StringVar(top, value=fim.strftime("%d/%m/%Y"))
        self.entries = []
        for col, caption, var in ((0, "De", self.inicio), (2, "Até", self.fim)):
            ttk.Label(body, text=caption, style="Muted.TLabel").grid(row=1, column=col, sticky="w", padx=(0, 6))
            entry = ttk.Entry(body, textvariable=var, style="Dark.TEntry", width=12)
            entry.grid(row=1, column=col + 1, sticky="w", padx=(0, 14))
            self.entries.append(entry)
        self.message = tk.StringVar(top, value="O arquivo ZIP leva o XML de cada nota, os eventos e a planilha notas.csv.")
        tk.Label(
            body, textvariable=self.message, bg="#0b1c2f", fg="#89a1ba", anchor="w", justify="left", wraplength=420
        ).grid(row=2, column=0, columnspan=4, sticky="ew", pady=(10, 0))
        self.progress = ttk.Progressbar(body, orient="horizontal", mode="determinate", length=420, maximum=1)
        self.progress.grid(row=3, column=0, columnspan=4, sticky="ew", pady=(8, 0))
        buttons = ttk.Frame(body, style="Panel.TFrame")
        buttons.grid(row=4, column=0, columnspan=4, sticky="ew", pady=(12, 0))
        self.cancel_button = ttk.Button(buttons, text="Fechar", style="Ghost.TButton", command=self.on_close)
        self.cancel_button.pack(side="right")
        self.ok_button = ttk.Button(buttons, text="Exportar...", style="Primary.TButton", command=self.confirm)
        self.ok_button.pack(side="right", padx=(0, 8))
        top.protocol("WM_DELETE_WINDOW", self.on_close)
        top.bind("<Return>", lambda e: self.confirm())
        top.update_idletasks()  # centred over the window
        x = root.winfo_rootx() + max((root.winfo_width() - top.winfo_reqwidth()) // 2, 0)
        y = root.winfo_rooty() + max((root.winfo_height() - top.winfo_reqheight()) // 3, 0)
        top.geometry(f"+{x}+{y}")
        self.entries[0].focus_set()

    def confirm(self) -> None:
        """Checks the two dates and hands the period on; a wrong one is said in the dialog."""
        if self.ok_button.instate(["disabled"]):
            return
        try:
            inicio, fim = parse_data_br(self.inicio.get()), parse_data_br(self.fim.get())
        except ValueError:
            self.message.set("Informe as duas datas no formato dd/mm/aaaa, por exemplo 01/05/2024.")
            return
        if inicio > fim:
            self.message.set("A data inicial é posterior à data final.")
            return
        self.on_export(inicio, fim)

    def working(self, destino: str) -> None:
        """The look while the export runs: dates locked, progress shown, the button stops the work."""
        for entry in self.entries:
            entry.state(["disabled"])
        self.ok_button.state(["disabled"])
        self.cancel_button.configure(text="Cancelar")
        self.progress.configure(value=0, maximum=1)
        self.message.set(f"Exportando para {destino}...")

    def show_progress(self, feitas: int, total: int) -> None:
        self.progress.configure(maximum=max(total, 1), value=feitas)
        self.message.set(f"Exportando: {feitas} de {total} nota(s)...")

    def idle(self, message: str) -> None:
        """The look after an export stopped or failed: the period can be changed and exported again."""
        for entry in self.entries:
            entry.state(["!disabled"])
        self.ok_button.state(["!disabled"])
        self.cancel_button.configure(text="Fechar")
        self.message.set(message)


class PeriodoExport:
    """The "Exportar período..." action: the dialog, the export worker and its continuations."""

    export_dialog: ExportDialog | None = None
    export_running = False
    export_stop: threading.Event | None = None

    def open_export_dialog(self) -> None:
        """Shows the export dialog with the previous calendar month (or brings the open one forward)."""
        if self.export_dialog is not None:
            with contextlib.suppress(tk.TclError):
                self.export_dialog.top.lift()
                return
        inicio, fim = previous_month(self.now().date())
        emp = self.obj_atual
        empresa = rotulo(emp.entrada()) if emp.cnpj else ""
        self.export_dialog = ExportDialog(self.root, inicio, fim, self.start_export, self.close_export_dialog,
                                          empresa)

    def close_export_dialog(self) -> None:
        """Closes the dialog; while an export runs, asks it to stop instead (the dialog says when it did)."""
        if self.export_running:
            if self.export_stop is not None:
                self.export_stop.set()
            if self.export_dialog is not None:
                self.export_dialog.message.set("Cancelando...")
            return
        dialog, self.export_dialog = self.export_dialog, None
        if dialog is not None:
            with contextlib.suppress(tk.TclError):
                dialog.top.destroy()

    def start_export(self, inicio: datetime.date, fim: datetime.date) -> None:
        """Asks where to save the ZIP and starts the export worker."""
        if self.export_running:
            return
        parent = self.export_dialog.top if self.export_dialog is not None else self.root
        from tkinter import filedialog

        destino = filedialog.asksaveasfilename(
            parent=parent,
            title=TITLE_EXPORTAR,
            initialfile=export_file_name(self.obj_atual.cnpj or self.cnpj.get(), inicio, fim, self.obj_atual.nome),
            defaultextension=".zip",
            filetypes=[("Arquivo ZIP", "*.zip"), ("Todos", "*.*")],
        )
        if not destino:
            return
        self.export_running = True
        self.export_stop = threading.Event()
        if self.export_dialog is not None:
            self.export_dialog.working(destino)
        self.status.set("Exportando as notas do período...")
        self._spawn(self.export_worker, self.obj_atual, destino, inicio, fim, self.export_stop)

    def export_worker(self, emp, destino: str, inicio: datetime.date, fim: datetime.date, stop: threading.Event) -> None:
        """Export worker for the company shown when it was asked: writes the ZIP, posting its progress, and posts
        exactly one continuation."""
        shown = [-1]

        def progresso(feitas: int, total: int) -> bool:
            step = max(total // 100, 1)  # about a hundred updates, however many notes
            if feitas == total or feitas - shown[0] >= step:
                shown[0] = feitas
                self._post(self.export_progress, feitas, total)
            return not stop.is_set()

        avisos: list[str] = []
        try:
            count = export_periodo(emp.loja, destino, inicio, fim, progresso, avisos)
        except ExportCancelled:
            self._post(self.export_end, None, destino, "")
            return
        except Exception as exc:  # noqa: BLE001
            self._post(self.export_end, None, destino, error_text(exc))
            return
        self._post(self.export_end, count, destino, "", avisos)

    def export_progress(self, feitas: int, total: int) -> None:
        if self.export_dialog is not None and self.export_running and not self.export_stop.is_set():
            self.export_dialog.show_progress(feitas, total)

    def export_end(self, count: int | None, destino: str, error: str, avisos=()) -> None:
        """Reports the end of an export: done (the dialog closes), stopped or failed."""
        self.export_running = False
        name = os.path.basename(destino)
        if count is not None:
            left_out = f"; {len(avisos)} evento(s) deixado(s) fora (tipo ou sequência inválidos)" if avisos else ""
            resumo = count.aviso_resumo() if isinstance(count, Exportadas) else ""
            self.status.set(f"Exportação concluída: {count} NF-e em {name}{left_out}" + (f"; {resumo}" if resumo else ""))
            for aviso in avisos:
                log_tecnico("exportação", aviso)
            self.close_export_dialog()
            text = f"{count} NF-e exportada(s) para:\n{destino}"
            if resumo:  # an accounting system cannot import a summary
                text += (f"\n\n{resumo}. A Ciência da Operação libera o XML completo: ela é registrada "
                         "automaticamente quando a opção está marcada para a empresa, ou pelo menu da nota.")
            messagebox.showinfo(TITLE_EXPORTAR, text)
        elif not error:
            self.status.set("Exportação cancelada")
            if self.export_dialog is not None:
                self.export_dialog.idle("Exportação cancelada. Nenhum arquivo foi gravado.")
        else:
            self.status.set("Falha na exportação")
            if self.export_dialog is not None:
                self.export_dialog.idle("A exportação falhou. Nenhum arquivo foi gravado.")
            messagebox.showerror(TITLE_EXPORTAR, f"Não foi possível exportar as notas do período:\n{error}")
