"""The posted (lançada) flag of the list's notes. Uses the core store and window.common."""

from tkinter import messagebox

from ..helpers import chave_de, plain_text
from .common import TEXT_PENDING, TEXT_POSTED


class Lancamentos:
    """The posted flag of the selected notes: the button and its toggle."""

    def update_lancamento_button(self, event=None) -> None:
        """Gives the posted-flag button the look of the selected note's flag."""
        key = self.get_selected_key()
        if key and self.lancamentos.get(key):
            self.btn_lancamento.configure(text="DESMARCAR LANÇADA", bg="#18a864", activebackground="#22c477")
        else:
            self.btn_lancamento.configure(text="MARCAR COMO LANÇADA", bg="#d84f5b", activebackground="#ef6671")

    def toggle_lancamento(self) -> None:
        """Toggles the selected note between posted and pending and saves the posted map."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo("Status de lançamento", "Selecione uma NF-e na lista.")
            return
        if len(selection) > 1:
            self._toggle_many(selection)
            return
        key = self.get_selected_key()
        if not key:
            messagebox.showwarning("Status de lançamento", "Não foi possível identificar a chave desta NF-e.")
            return
        iid = selection[0]
        had_flag = key in self.lancamentos
        old_flag = self.lancamentos.get(key)
        new_flag = not bool(old_flag)
        self.lancamentos[key] = new_flag
        try:
            self.loja.save_lancamentos(self.lancamentos)
        except Exception as exc:  # noqa: BLE001
            # what is in memory stays what is on disk
            if had_flag:
                self.lancamentos[key] = old_flag
            else:
                del self.lancamentos[key]
            messagebox.showerror("Status de lançamento", f"Não foi possível gravar o status da NF-e:\n{exc}")
            return
        values = self._row_values(iid)
        shown = self._rowinfo[iid][3] if iid in self._rowinfo else None
        failure = None
        if key not in self.historico:
            self.historico[key] = {
                "nsu": values[0],
                "emissao": values[1],
                "fornecedor": values[2],
                "cnpj": values[3],
                "numero": values[4],
                "serie": values[5],
                "valor": plain_text(shown.get("valor")) if isinstance(shown, dict) else values[6],
                "situacao": values[7],
                "chave": key,
                "arquivo": self.row_files.get(iid, ""),
                "autorizada": True,
            }
            try:
                self.loja.save_historico(self.historico)
            except Exception as exc:  # noqa: BLE001
                del self.historico[key]
                failure = exc
        values = self._show_flag(iid, key, new_flag)
        self.update_lancamento_button()
        self.update_dashboard_stats()
        self.status.set(f"NF-e {values[4]} marcada como {TEXT_POSTED if new_flag else TEXT_PENDING}")
        if failure is not None:
            messagebox.showerror("Status de lançamento", f"Não foi possível gravar o histórico de notas:\n{failure}")

    def _show_flag(self, iid: str, key: str, flag: bool) -> tuple:
        """Shows a row's new posted flag; its values."""
        values = self._row_values(iid)
        status_text = TEXT_POSTED if flag else TEXT_PENDING
        tag = "lancada" if flag else "nao_lancada"
        values = values[:8] + (status_text,) + values[9:]
        if isinstance(self._rowinfo[iid][3], dict) and self._rowinfo[iid][3].get("situacao") in ("Cancelada", "Denegada"):
            values, tag = self._row_for(key, self._rowinfo[iid][3])  # a cancelled note keeps its look
        self.tree.item(iid, values=values, tags=(tag,))
        old = self._rowinfo[iid]
        self._rowinfo[iid] = (old[0], values, tag, old[3], flag)
        # the same note listed under another history entry shows its new flag at the next rebuild
        self._stale.update(info[0] for other, info in self._rowinfo.items() if other != iid and info[1][9] == key)
        return values

    def _toggle_many(self, selection) -> None:
        """Several selected notes: all marked posted, or all pending when every one of them was posted; one save."""
        rows = [(iid, key) for iid in selection if iid in self._rowinfo
                and (key := chave_de(plain_text(self._row_values(iid)[-1])))]
        if not rows:
            messagebox.showwarning("Status de lançamento", "Não foi possível identificar as chaves destas NF-e.")
            return
        new_flag = not all(self.lancamentos.get(key) for _iid, key in rows)
        before = {key: self.lancamentos[key] for _iid, key in rows if key in self.lancamentos}
        for _iid, key in rows:
            self.lancamentos[key] = new_flag
        try:
            self.loja.save_lancamentos(self.lancamentos)
        except Exception as exc:  # noqa: BLE001 - what is in memory stays what is on disk
            for _iid, key in rows:
                if key in before:
                    self.lancamentos[key] = before[key]
                else:
                    self.lancamentos.pop(key, None)
            messagebox.showerror("Status de lançamento", f"Não foi possível gravar o status das NF-e:\n{exc}")
            return
        for iid, key in rows:
            self._show_flag(iid, key, new_flag)
        self.update_lancamento_button()
        self.update_dashboard_stats()
        self.status.set(f"{len({k for _i, k in rows})} NF-e marcada(s) como {TEXT_POSTED if new_flag else TEXT_PENDING}")
