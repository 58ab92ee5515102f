"""The window's DANFE action: checks, the worker and its continuations.

Uses the core modules."""

import os
import threading
from tkinter import TclError, messagebox

from .. import eventos, helpers
from ..constants import UF_CODES
from ..danfe import generate_danfe_pdf


class DanfeView:
    """The window's DANFE action: checks, the document worker and its two continuations."""

    def view_selected_danfe(self, event=None):
        """Renders and opens the selected note's DANFE on a worker thread."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo("Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")
            return "break"
        if self.danfe_running:
            messagebox.showinfo("Visualizar DANFE", "Aguarde o processamento do DANFE atual.")
            return "break"
        try:
            cnpj, cert, uf = self.validate()
        except Exception as exc:
            messagebox.showerror("Dados inválidos", str(exc))
            return "break"
        chave = self.get_selected_key()
        if not chave:
            messagebox.showwarning("Visualizar DANFE", "Não foi possível identificar a chave desta NF-e.")
            return "break"
        self.danfe_running = True
        self.status.set("Preparando o DANFE...")
        password = self.password.get()
        cuf_autor = UF_CODES.get(uf)
        if cuf_autor is None:
            self.root.after(
                0, self.danfe_fail, f'UF inválida na configuração: "{uf}". Selecione a UF da empresa e tente novamente.'
            )
            return "break"
        cancelada = self.nota_cancelada(chave)
        threading.Thread(
            target=self.danfe_worker,
            args=(selection[0], cnpj, cert, password, chave, cuf_autor, cancelada),
            daemon=True,
        ).start()
        return "break"

    def danfe_worker(self, item_id, cnpj, cert, password, chave, cuf_autor, cancelada=False):
        """Document worker: full XML, then the PDF; posts exactly one continuation."""

        def progress(message):
            self._danfe_post(self.status.set, message)

        try:
            xml_path = eventos.fetch_xml_completo(cnpj, cert, password, chave, cuf_autor, progress=progress)
            pdf_path = generate_danfe_pdf(xml_path, cancelada=cancelada)
        except Exception as exc:
            self._danfe_post(self.danfe_fail, str(exc) or type(exc).__name__)
            return
        self._danfe_post(self.danfe_success, item_id, str(xml_path), pdf_path)

    def _danfe_post(self, func, *args):
        """Schedules a call on the event loop from the worker thread."""
        try:
            self.root.after(0, func, *args)
        except (RuntimeError, TclError):
            pass  # the event loop has ended: the application is quitting

    def danfe_success(self, item_id, xml_path, pdf_path):
        """Records the row's full XML and opens the PDF with the system viewer."""
        self.danfe_running = False
        self.row_files[item_id] = xml_path
        try:
            helpers.open_with_system(pdf_path)
        except Exception as exc:
            messagebox.showerror(
                "DANFE gerado",
                f"O PDF foi gerado, mas não pôde ser aberto automaticamente:\n{exc}\n\nArquivo: {pdf_path}",
            )
            self.status.set("DANFE gerado")
            return
        self.status.set(f"DANFE aberto: {os.path.basename(pdf_path)}")

    def danfe_fail(self, error):
        """Reports a failed DANFE and frees the action for a new request."""
        self.danfe_running = False
        messagebox.showerror("Não foi possível gerar o DANFE", str(error))
        self.status.set("Falha ao gerar DANFE")
