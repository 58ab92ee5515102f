"""The window's DANFE action: checks, the worker and its continuations.

Uses the core modules."""

import os
from tkinter import TclError, messagebox

from .. import eventos, helpers
from ..constants import UF_CODES
from ..danfe import generate_danfe_pdf
from ..helpers import log_tecnico
from ..store import reason_of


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
            cnpj, cert, uf, password = self.credenciais_do_mostrado()
        except Exception as exc:
            messagebox.showerror("Dados inválidos", str(exc))
            return "break"
        chave = self.get_selected_key()
        if not chave:
            messagebox.showwarning("Visualizar DANFE", "Não foi possível identificar a chave desta NF-e.")
            return "break"
        self.danfe_running = True
        self.status.set("Preparando o DANFE...")
        cuf_autor = UF_CODES.get(uf)
        if cuf_autor is None:
            self.root.after(
                0, self.danfe_fail, f'UF inválida na configuração: "{uf}". Selecione a UF da empresa e tente novamente.'
            )
            return "break"
        cancelada = self.nota_cancelada(chave)
        record = self.historico.get(chave)
        denegada = isinstance(record, dict) and record.get("situacao") == "Denegada"
        self._spawn(self.danfe_worker, self.obj_atual, selection[0], cnpj, cert, password, chave, cuf_autor, cancelada,
                    denegada)
        return "break"

    def danfe_worker(self, emp, item_id, cnpj, cert, password, chave, cuf_autor, cancelada=False, denegada=False):
        """Document worker for the company whose note it is: full XML, then the PDF; posts exactly one
        continuation."""

        def progress(message):
            self._danfe_post(self.status.set, message)

        ciencia: list = []  # the acknowledgment's answer, when this request registered it
        try:
            xml_path = eventos.fetch_xml_completo(emp.loja, cnpj, cert, password, chave, cuf_autor, progress=progress,
                                                  cancelada=cancelada, ciencia=ciencia, denegada=denegada)
            pdf_path = generate_danfe_pdf(emp.loja, xml_path, cancelada=cancelada)
        except Exception as exc:
            self._danfe_post(self.danfe_fail, str(exc) or type(exc).__name__, chave, ciencia, emp)
            return
        self._danfe_post(self.danfe_success, item_id, str(xml_path), pdf_path, chave, ciencia, emp)

    def _ciencia_registrada(self, emp, chave: str, ciencia: list) -> str:
        """Records in its company an acknowledgment that a DANFE request registered as the note's manifestation;
        its status text."""
        if not chave or not ciencia or emp is None:
            return ""
        cstat, motivo = ciencia[0]
        failure = self._save_manifestacao(emp, chave, "210210", cstat, motivo)
        if failure is not None:
            log_tecnico("eventos não gravados", repr(failure))
        self._refresh_if_shown(emp)
        return "Ciência da Operação registrada na SEFAZ. "

    def _danfe_post(self, func, *args):
        """Schedules a call on the event loop from the worker thread."""
        try:
            self.root.after(0, func, *args)
        except (RuntimeError, TclError):
            pass  # the event loop has ended: the application is quitting

    def danfe_success(self, item_id, xml_path, pdf_path, chave="", ciencia=(), emp=None):
        """Records the row's full XML (its company still shown) and opens the PDF with the system viewer."""
        self.danfe_running = False
        registered = self._ciencia_registrada(emp, chave, list(ciencia))
        self._save_esperas()  # the hour's queries by key, and a block they met, outlive a restart
        if emp is None or self.is_shown(emp):
            self.row_files[item_id] = xml_path
        try:
            helpers.open_with_system(pdf_path)
        except Exception as exc:  # noqa: BLE001
            log_tecnico("abrir DANFE", repr(exc))
            self.status.set(f"{registered}DANFE gerado: {os.path.basename(pdf_path)}")
            if isinstance(exc, FileNotFoundError) or getattr(exc, "winerror", None) == 1155:
                why = "nenhum programa para abrir arquivos PDF foi encontrado neste computador"
            else:
                why = f"o programa de PDF do computador não pôde abri-lo ({reason_of(exc)})"
            messagebox.showwarning(
                "DANFE gerado",
                f"O DANFE foi gerado e salvo em:\n{pdf_path}\n\nEle não foi aberto porque {why}. Instale um "
                "leitor de PDF, ou abra o arquivo pela pasta acima.",
            )
            return
        self.status.set(f"{registered}DANFE aberto: {os.path.basename(pdf_path)}")

    def danfe_fail(self, error, chave="", ciencia=(), emp=None):
        """Reports a failed DANFE and frees the action for a new request."""
        self.danfe_running = False
        registered = self._ciencia_registrada(emp, chave, list(ciencia))
        self._save_esperas()
        self.status.set(f"{registered}Falha ao gerar DANFE")
        messagebox.showerror("Não foi possível gerar o DANFE", str(error))
