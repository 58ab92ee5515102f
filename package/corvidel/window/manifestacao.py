"""The recipient's manifestation and the automatic acknowledgment, with the
justification dialog. Uses the core modules and window.common."""

import contextlib
import tkinter as tk
from tkinter import messagebox, ttk

from .. import settings, store
from ..constants import EVENTO_ACEITO, MANIFESTACOES
from ..consulta_empresa import credenciais
from ..empresas import CIENCIA, com_empresas, lista_empresas, rotulo
from ..eventos import (
    enviar_evento_destinatario,
    justificativa_evento,
    lotes,
    registrar_ciencia_lote,
    registrar_eventos_lote,
)
from ..helpers import FiscalError, alnum, e_chave
from ..notas_empresa import CIENCIA_TENTATIVAS
from .common import error_text

TITLE_MANIFESTACAO = "Manifestação do destinatário"
NOTAS_NA_PERGUNTA = 8  # notes named one by one in the confirmation of several
MANIFESTACOES_MENU = ("210210", "210200", "210220", "210240")




class JustificativaDialog:
    """A small modal dialog that asks the justification of "Operação não Realizada"."""

    def __init__(self, root, numero: str, fornecedor: str, assunto: str = ""):
        """Builds the dialog over the window."""
        self.result: str | None = None
        top = self.top = tk.Toplevel(root)
        top.title("Operação não Realizada")
        top.configure(bg="#0b1c2f")
        top.resizable(False, False)
        top.transient(root)
        ttk.Label(
            top,
            text=f"{assunto or f'Justificativa para a NF-e {numero} de {fornecedor}'}\n(de 15 a 255 caracteres):",
            style="Panel.TLabel",
        ).pack(anchor="w", padx=16, pady=(14, 6))
        self.text = tk.Text(top, width=62, height=5, wrap="word", bg="#0d2239", fg="#f2f7fd", insertbackground="white")
        self.text.pack(padx=16)
        self.error = tk.StringVar(top, value="")
        tk.Label(top, textvariable=self.error, bg="#0b1c2f", fg="#ff8a94", anchor="w").pack(
            fill="x", padx=16, pady=(6, 0)
        )
        buttons = ttk.Frame(top, style="Panel.TFrame")
        buttons.pack(fill="x", padx=16, pady=(8, 14))
        self.cancel_button = ttk.Button(buttons, text="Cancelar", style="Ghost.TButton", command=self.cancel)
        self.cancel_button.pack(side="right")
        self.ok_button = ttk.Button(buttons, text="Registrar", style="Primary.TButton", command=self.confirm)
        self.ok_button.pack(side="right", padx=(0, 8))
        top.protocol("WM_DELETE_WINDOW", self.cancel)
        top.update_idletasks()  # centred over the window
        x = root.winfo_rootx() + max((root.winfo_width() - top.winfo_reqwidth()) // 2, 0)
        y = root.winfo_rooty() + max((root.winfo_height() - top.winfo_reqheight()) // 3, 0)
        top.geometry(f"+{x}+{y}")
        self.text.focus_set()

    def confirm(self) -> None:
        """Accepts a valid justification; otherwise says what is wrong and stays open."""
        try:
            self.result = justificativa_evento(self.text.get("1.0", "end"))
        except FiscalError as exc:
            self.error.set(str(exc))
            return
        self.top.destroy()

    def cancel(self) -> None:
        """Closes the dialog without a justification."""
        self.result = None
        self.top.destroy()

    def show(self) -> str | None:
        """Waits, modally, until the dialog is closed; the justification or None."""
        with contextlib.suppress(tk.TclError):
            self.top.grab_set()
        self.top.wait_window()
        return self.result


class Manifestacao:
    """The recipient's four events from the list's menus, and the automatic acknowledgment of new notes."""

    def build_manifest_menu(self, parent) -> tk.Menu:
        """A submenu with the four manifestations for the selected note."""
        menu = tk.Menu(parent, tearoff=0)
        for tp in MANIFESTACOES_MENU:
            label = MANIFESTACOES[tp][1] + ("..." if tp == "210240" else "")
            menu.add_command(label=label, command=lambda t=tp: self.manifestar(t))
        return menu

    def ask_justificativa(self, numero: str, fornecedor: str, assunto: str = "") -> str | None:
        """Asks the justification of "Operação não Realizada"; None when the person gives up."""
        dialog = self.justificativa_dialog = JustificativaDialog(self.root, numero, fornecedor, assunto)
        try:
            return dialog.show()
        finally:
            self.justificativa_dialog = None

    def manifestar(self, tp_evento: str) -> None:
        """Registers one of the recipient's events for the selected note, after confirmation."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo(TITLE_MANIFESTACAO, "Selecione uma NF-e na lista.")
            return
        if self.manifest_running:
            messagebox.showinfo(TITLE_MANIFESTACAO, "Aguarde o registro do evento em andamento.")
            return
        try:
            cnpj, cert, _uf, password = self.credenciais_do_mostrado()
        except Exception as exc:  # noqa: BLE001
            messagebox.showerror("Dados inválidos", str(exc))
            return
        empresa = rotulo({"cnpj": cnpj, "nome": self.obj_atual.nome if self.obj_atual.cnpj == cnpj else ""})
        if len(selection) > 1:
            self._manifestar_varias(selection, tp_evento, cnpj, cert, password, empresa)
            return
        chave = self.get_selected_key()
        if not chave:
            messagebox.showwarning(TITLE_MANIFESTACAO, "Não foi possível identificar a chave desta NF-e.")
            return
        values = self._row_values(selection[0])
        numero, fornecedor = values[4], values[2]
        nome = MANIFESTACOES[tp_evento][1]
        just = ""
        if tp_evento == "210240":
            just = self.ask_justificativa(numero, fornecedor)
            if just is None:
                return
        question = (f'Registrar "{nome}" para a NF-e {numero} de {fornecedor}?\n\nEmpresa: {empresa}\n'
                    f"Chave: {chave}")
        if just:
            question += f"\nJustificativa: {just}"
        question += "\n\nO evento é assinado com o certificado A1 e enviado à SEFAZ. Ele não pode ser desfeito."
        if not messagebox.askyesno(TITLE_MANIFESTACAO, question):
            return
        self.manifest_running = True
        self.status.set(f'Registrando "{nome}" da NF-e {numero}...')
        self._spawn(self.manifest_worker, self.obj_atual, cnpj, cert, password, chave, tp_evento, just, numero)

    def _manifestar_varias(self, selection, tp_evento, cnpj, cert, password, empresa) -> None:
        """One event for every selected note, after one confirmation that names the company and the count."""
        notas = []
        for iid in selection:
            values = self._row_values(iid)
            key = alnum(values[-1])
            if e_chave(key):
                notas.append((key, values[4], values[2]))
        if not notas:
            messagebox.showwarning(TITLE_MANIFESTACAO, "Não foi possível identificar a chave destas NF-e.")
            return
        nome = MANIFESTACOES[tp_evento][1]
        just = ""
        if tp_evento == "210240":
            just = self.ask_justificativa("", "", f"Justificativa para as {len(notas)} NF-e selecionadas (a mesma "
                                                  "para todas)")
            if just is None:
                return
        listed = "\n".join(f"NF-e {numero} de {fornecedor}" for _key, numero, fornecedor in notas[:NOTAS_NA_PERGUNTA])
        if len(notas) > NOTAS_NA_PERGUNTA:
            listed += f"\n... e mais {len(notas) - NOTAS_NA_PERGUNTA} NF-e"
        question = f'Registrar "{nome}" para {len(notas)} NF-e da empresa {empresa}?\n\n{listed}'
        if just:
            question += f"\n\nJustificativa: {just}"
        question += ("\n\nOs eventos são assinados com o certificado A1 e enviados à SEFAZ. Eles não podem ser "
                     "desfeitos.")
        if not messagebox.askyesno(TITLE_MANIFESTACAO, question):
            return
        self.manifest_running = True
        self.status.set(f'Registrando "{nome}" de {len(notas)} NF-e...')
        self._spawn(self.manifest_many_worker, self.obj_atual, cnpj, cert, password, notas, tp_evento, just)

    def manifest_many_worker(self, emp, cnpj, cert, password, notas, tp_evento, just) -> None:
        """Several notes' event in batches of up to 20; posts `manifest_many_done` with every answer and the
        failure that stopped the rest, if any."""
        results: dict[str, tuple[str, str]] = {}
        failure = ""
        keys = [key for key, _n, _f in notas]
        for batch in lotes(keys):
            try:
                results.update(registrar_eventos_lote(emp.loja, cnpj, cert, password, batch, tp_evento, just))
            except Exception as exc:  # noqa: BLE001 - the notes not sent are told
                failure = error_text(exc)
                break
        self._post(self.manifest_many_done, emp, notas, tp_evento, results, failure)

    def manifest_many_done(self, emp, notas, tp_evento, results, failure) -> None:
        """Records the registered events in their company and tells, in one box, what the service did."""
        self.manifest_running = False
        nome = MANIFESTACOES[tp_evento][1]
        registered, refused = 0, []
        for key, numero, _fornecedor in notas:
            answer = results.get(key)
            if answer is None:
                continue
            if answer[0] in EVENTO_ACEITO:
                self._save_manifestacao(emp, key, tp_evento, answer[0], answer[1], save=False)
                registered += 1
            else:
                refused.append(f"NF-e {numero}: {answer[0]}: {answer[1]}")
        saved = None
        if registered:
            try:
                emp.loja.save_eventos(emp.eventos)
            except Exception as exc:  # noqa: BLE001
                saved = exc
        self._refresh_if_shown(emp)
        text = f'A SEFAZ registrou o evento "{nome}" para {registered} de {len(notas)} NF-e.'
        if refused:
            text += "\n\nRecusadas:\n" + "\n".join(refused[:NOTAS_NA_PERGUNTA])
            if len(refused) > NOTAS_NA_PERGUNTA:
                text += f"\n... e mais {len(refused) - NOTAS_NA_PERGUNTA}"
        if failure:
            text += f"\n\n{len(notas) - len(results)} NF-e não foram enviadas: {failure}"
        self.status.set(f'Evento "{nome}" registrado para {registered} de {len(notas)} NF-e.')
        (messagebox.showwarning if refused or failure else messagebox.showinfo)(TITLE_MANIFESTACAO, text)
        if saved is not None:
            messagebox.showerror("Erro", f"Não foi possível gravar os eventos da NF-e:\n{error_text(saved)}")

    def manifest_worker(self, emp, cnpj, cert, password, chave, tp_evento, just, numero) -> None:
        """Event worker: sends the event for the company whose note it is and posts `manifest_done` or
        `manifest_fail`."""
        try:
            cstat, motivo = enviar_evento_destinatario(emp.loja, cnpj, cert, password, chave, tp_evento, just)
        except Exception as exc:  # noqa: BLE001
            self._post(self.manifest_fail, error_text(exc), tp_evento, numero)
            return
        self._post(self.manifest_done, emp, chave, tp_evento, cstat, motivo, numero)

    def _save_manifestacao(
        self, emp, chave: str, tp_evento: str, cstat: str, motivo: str, save: bool = True
    ) -> Exception | None:
        """Remembers in a company's object the last manifestation registered for a note and (unless told not to)
        saves its events."""
        emp.registrar_manifestacao(chave, tp_evento, cstat, motivo, self.now())
        if not save:
            return None
        try:
            emp.loja.save_eventos(emp.eventos)
        except Exception as exc:  # noqa: BLE001
            return exc
        return None

    def _refresh_if_shown(self, emp) -> None:
        """The list shows a company's changed rows when it is the one shown."""
        if self.is_shown(emp):
            self.refresh_rows()

    def manifest_done(self, emp, chave, tp_evento, cstat, motivo, numero) -> None:
        """Shows the service's answer and the event on the note's row."""
        self.manifest_running = False
        nome = MANIFESTACOES[tp_evento][1]
        failure = self._save_manifestacao(emp, chave, tp_evento, cstat, motivo)
        self._refresh_if_shown(emp)
        self.status.set(f'Evento "{nome}" registrado: NF-e {numero}')
        if cstat == "573":
            message = f'O evento "{nome}" já estava registrado na SEFAZ para a NF-e {numero}.\n\n{cstat}: {motivo}'
        else:
            message = f'A SEFAZ registrou o evento "{nome}" para a NF-e {numero}.\n\n{cstat}: {motivo}'
        messagebox.showinfo(TITLE_MANIFESTACAO, message)
        if failure is not None:
            messagebox.showerror("Erro", f"Não foi possível gravar os eventos da NF-e:\n{error_text(failure)}")

    def manifest_fail(self, message, tp_evento, numero) -> None:
        """Shows why the event was not registered."""
        self.manifest_running = False
        self.status.set(f'Falha ao registrar "{MANIFESTACOES[tp_evento][1]}" da NF-e {numero}')
        messagebox.showerror(TITLE_MANIFESTACAO, message)

    def save_ciencia_auto(self) -> None:
        """Saves the automatic-acknowledgment box as the shown company's, in its entry of config.json (the rest of
        the file as it stands). With no company shown yet the box is kept for the one being added."""
        value = bool(self.ciencia_auto.get())
        company = self.empresa_de(self.empresa_atual)
        if company is None:
            return
        company[CIENCIA] = value
        self.objeto(company["cnpj"]).ciencia_automatica = value
        cfg = store.load_config()
        if not isinstance(cfg, dict):
            cfg = {}
        companies = lista_empresas(cfg)
        for entry in companies:
            if entry["cnpj"] == company["cnpj"]:
                entry[CIENCIA] = value
        if not any(entry["cnpj"] == company["cnpj"] for entry in companies):
            companies.append(dict(company))
        try:
            store.save_config(com_empresas(cfg, companies))
        except Exception as exc:  # noqa: BLE001
            messagebox.showerror("Erro", f"Não foi possível gravar a configuração:\n{error_text(exc)}")

    def marcar_ciencia_auto(self, records) -> None:
        """Queues the acknowledgment of new summary-only notes while the option is on (memory only)."""
        if self.obj_atual.ciencia_automatica:
            self.queue_ciencia(records)

    def ciencia_pendente(self) -> list[str]:
        """The shown company's keys whose automatic acknowledgment is due now (see `pendentes_de_ciencia`)."""
        return self.pendentes_de_ciencia(self.now())

    def start_ciencia_auto(self, emp) -> None:
        """Sends a company's queued acknowledgments on a worker, in batches of up to 20, in its name; while another
        company's are being sent, its turn comes when they end (`_next_ciencia`)."""
        if not emp.ciencia_automatica or not emp.cnpj:
            return
        if self.ciencia_running:
            if all(other is not emp for other in self.ciencia_fila):
                self.ciencia_fila.append(emp)
            return
        if emp.loja.regras.ciencia_bloqueada() is not None:
            return
        keys = emp.pendentes_de_ciencia(self.now())
        if not keys:
            return
        if self.is_shown(emp) and emp.cnpj == alnum(self.cnpj.get()):
            cert, password = self.cert.get().strip(), self.password.get()
        else:
            password, problem = credenciais(emp)
            cert = emp.cert
            if problem:
                return
        self.ciencia_running = True
        self._spawn(self.ciencia_worker, emp, cert, password, keys)

    def ciencia_worker(self, emp, cert, password, keys) -> None:
        """Acknowledgment worker: one batch after the other; posts each batch's answers, then the end."""
        for batch in lotes(keys):
            try:
                results = registrar_ciencia_lote(emp.loja, emp.cnpj, cert, password, batch)
            except Exception as exc:  # noqa: BLE001
                self._post(self.ciencia_fail, emp, error_text(exc), getattr(exc, "cstat", ""), batch)
                return
            self._post(self.ciencia_batch_done, emp, results)
        self._post(self.ciencia_end)

    def ciencia_batch_done(self, emp, results: dict) -> None:
        """Records one batch's answers in its company: registered notes show it; a refused one is not sent again."""
        registered = 0
        for key, (cstat, motivo) in results.items():
            entry = emp._eventos_entry(key)
            if cstat in EVENTO_ACEITO:
                self._save_manifestacao(emp, key, "210210", cstat, motivo, save=False)
                registered += 1
            else:
                entry["ciencia_auto"] = {"cStat": cstat, "xMotivo": motivo}
        with contextlib.suppress(Exception):
            emp.loja.save_eventos(emp.eventos)
        self._refresh_if_shown(emp)
        self._soltar(emp)
        self.status.set(f"Ciência da Operação registrada automaticamente para {registered} NF-e.")

    def ciencia_end(self) -> None:
        """Frees the acknowledgment worker; the next company waiting for it takes it."""
        self.ciencia_running = False
        self._next_ciencia()

    def _next_ciencia(self) -> None:
        """Starts the acknowledgments of the next company that waited for the worker (its notes read again when a
        company not shown let go of them meanwhile)."""
        while self.ciencia_fila and not self.ciencia_running:
            emp = self.ciencia_fila.pop(0)
            if self.empresa_de(emp.cnpj) is None:  # removed meanwhile
                continue
            emp.carregar()
            self.start_ciencia_auto(emp)
            if not self.ciencia_running:
                self._soltar(emp)

    def ciencia_fail(self, emp, message: str, cstat: str = "", batch=()) -> None:
        """A failed batch: quiet; the notes stay queued, an hour after a block. A batch the service refused as a
        whole is tried again a few times, each wait twice the last, then left and shown on its notes. The next company
        waiting for the worker takes it."""
        self.ciencia_running = False
        self.root.after_idle(self._next_ciencia)
        for key in batch:  # a new record object makes its row show what became of its acknowledgment
            record = emp.historico.get(key)
            if isinstance(record, dict):
                emp.historico[key] = dict(record)
        if cstat == "656":
            emp.loja.regras.bloquear_ciencia()
            self._save_esperas()  # a restart inside the hour does not send the batch again
            self._refresh_if_shown(emp)  # its notes' rows say so
            self.status.set(f"Ciência automática não registrada: {message} Nova tentativa na próxima verificação.")
            return
        left, wait = emp.ciencia_recusada(batch, cstat, message, self.now())
        with contextlib.suppress(Exception):
            emp.loja.save_eventos(emp.eventos)
        self._refresh_if_shown(emp)  # refused: its notes' rows say so, and when it is tried again
        if left:
            self.status.set(f"Ciência automática não registrada para {left} NF-e depois de {CIENCIA_TENTATIVAS} "
                            f"tentativas: {message} Registre-a pelo menu da nota, se for o caso.")
        elif wait > settings.AUTO_INTERVAL_SECONDS:
            self.status.set(f"Ciência automática não registrada: {message} Nova tentativa em {wait // 60} minutos.")
        else:
            self.status.set(f"Ciência automática não registrada: {message} Nova tentativa na próxima verificação.")
