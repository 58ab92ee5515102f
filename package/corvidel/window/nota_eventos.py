"""A note's life after it arrives as the window keeps it: cancellations and correction
letters. Uses the core modules and window.common."""

import contextlib
import datetime
import tkinter as tk
from tkinter import messagebox, ttk

from ..constants import MANIFESTACOES
from ..formats import format_cnpj_cpf, money_br
from ..helpers import plain_text
from ..notas_empresa import NotasEmpresa

TEXT_CANCELLED = "CANCELADA"
TOTAIS_REFORMA_NOMES = (("IBS", "valor_ibs"), ("CBS", "valor_cbs"), ("IS", "valor_is"))
TEXT_DENIED = "DENEGADA"  # a note whose use the service denied: never pending, never acknowledged


class NotaEventos(NotasEmpresa):
    """What the distribution stream says about notes after their issue: kept, applied, warned about."""

    def situacao_texto(self, key: str, record: dict) -> str:
        """The row's situation: the record's own, then the CC-e and the last manifestation registered."""
        parts = [plain_text(record.get("situacao")) or "Autorizada"]
        cces = self.eventos_da_nota(key, "cce")
        if cces:
            parts.append("CC-e" if len(cces) == 1 else f"CC-e ({len(cces)})")
        entry = self.eventos.get(key)
        manifest = entry.get("manifestacao") if isinstance(entry, dict) else None
        if isinstance(manifest, dict) and manifest.get("tpEvento") in MANIFESTACOES:
            parts.append(MANIFESTACOES[manifest["tpEvento"]][1])
        elif isinstance(entry, dict) and isinstance(entry.get("ciencia_auto"), dict):
            parts.append("Ciência não registrada")  # the service refused the automatic acknowledgment
        elif isinstance(entry, dict) and entry.get("ciencia_auto") == "pendente":
            waiting = self._ciencia_em_espera(entry)
            if waiting:
                parts.append(waiting)
        return " · ".join(parts)

    def _ciencia_em_espera(self, entry: dict) -> str:
        """A queued automatic acknowledgment that the service blocked or refused, as the note's row tells it (with
        the time of the next attempt); "" for one simply waiting for its turn."""
        emp = getattr(self, "obj_atual", None)
        blocked = emp.loja.regras.ciencia_bloqueada() if emp is not None and emp.cnpj else None
        if blocked is not None:
            return f"Ciência bloqueada pela SEFAZ até {blocked:%H:%M}"
        proxima = plain_text(entry.get("ciencia_proxima"))
        if entry.get("ciencia_falhas") and proxima:
            with contextlib.suppress(ValueError):
                return f"Ciência recusada, nova tentativa às {datetime.datetime.fromisoformat(proxima):%H:%M}"
        return ""

    def notify_canceladas(self, emp, keys) -> None:
        """Warns that posted notes of a company were cancelled: an alert of the company (tray, overview), and a box
        when the window is shown."""
        notes = []
        for key in keys:
            record = emp.historico.get(key) if isinstance(emp.historico.get(key), dict) else {}
            protocols = [plain_text(e.get("protocolo")) for e in emp.eventos_da_nota(key, "cancelamento")]
            protocol = next((p for p in reversed(protocols) if p), "não informado")
            notes.append((plain_text(record.get("numero")), plain_text(record.get("fornecedor")), protocol, key))
        if not notes:
            return
        self.registrar_canceladas(emp, keys)  # told in the tray, naming the company, and kept for the overview
        with contextlib.suppress(tk.TclError):
            if self.root.state() == "withdrawn":
                return
        if len(notes) == 1:
            numero, fornecedor, protocol, key = notes[0]
            message = (
                f"A NF-e {numero} de {fornecedor} foi cancelada pelo emitente, mas está marcada como LANÇADA.\n\n"
                f"Protocolo do cancelamento: {protocol}\nChave: {key}\n\n"
                "Confira o lançamento. A marcação de lançada foi mantida."
            )
        else:
            lines = "\n".join(f"NF-e {n} de {f} (protocolo do cancelamento: {p})" for n, f, p, _k in notes)
            message = (
                f"Estas NF-e foram canceladas pelo emitente, mas estão marcadas como LANÇADAS:\n\n{lines}\n\n"
                "Confira os lançamentos. As marcações de lançada foram mantidas."
            )
        if len(self.empresas) > 1 and emp.cnpj:  # which client's books to look at
            message = f"Empresa: {self.nome_empresa(emp.cnpj)}\n\n{message}"
        messagebox.showwarning("NF-e cancelada", message)

    def eventos_texto(self, key: str) -> list[str]:
        """What is known of a note's life, a paragraph each: a denial, the tax reform's totals, cancellation,
        correction letters, manifestations."""
        lines = []
        record = self.historico.get(key)
        record = record if isinstance(record, dict) else {}
        if record.get("situacao") == "Denegada":
            lines.append("Uso denegado pela SEFAZ: esta NF-e não tem valor fiscal e a Ciência da Operação não é "
                         "enviada para ela. Confira com o emitente.")
        totais = [(nome, record.get(membro)) for nome, membro in TOTAIS_REFORMA_NOMES if membro in record]
        if totais:
            lines.append("Reforma tributária: " + " · ".join(
                f"{nome} R$ {money_br(valor) if plain_text(valor).strip() else '0,00'}" for nome, valor in totais) + ".")
        for ev in self.eventos_da_nota(key, "cancelamento"):
            protocol = plain_text(ev.get("protocolo")) or "não informado"
            when = f" em {ev['dhEvento']}" if ev.get("dhEvento") else ""
            lines.append(f"Cancelada pelo emitente{when} (protocolo {protocol}).")
        for ev in self.eventos_da_nota(key, "cce"):
            when = f" de {ev['dhEvento']}" if ev.get("dhEvento") else ""
            lines.append(f"Carta de Correção nº {plain_text(ev.get('nSeqEvento')) or '1'}{when}: {plain_text(ev.get('correcao'))}")
        for ev in self.eventos_da_nota(key, "manifestacao"):  # as the distribution stream tells them
            name = MANIFESTACOES[ev["tpEvento"]][1] if ev.get("tpEvento") in MANIFESTACOES else plain_text(ev.get("descricao"))
            when = f" em {ev['dhEvento']}" if ev.get("dhEvento") else ""
            protocol = f" (protocolo {plain_text(ev.get('protocolo'))})" if ev.get("protocolo") else ""
            lines.append(f"Manifestação do destinatário{when}: {name}{protocol}.")
        entry = self.eventos.get(key)
        manifest = entry.get("manifestacao") if isinstance(entry, dict) else None
        if isinstance(manifest, dict) and manifest.get("tpEvento") in MANIFESTACOES:
            answer = f"{plain_text(manifest.get('cStat'))}: {plain_text(manifest.get('xMotivo'))}".rstrip(": ")
            when = f" em {manifest['data']}" if manifest.get("data") else ""
            lines.append(f"Manifestação registrada{when}: {MANIFESTACOES[manifest['tpEvento']][1]} ({answer}).")
        return lines

    def show_eventos(self) -> None:
        """Lists what is known of the selected note's life in a small window of its own."""
        key = self.get_selected_key()
        if not key:
            messagebox.showinfo("Eventos da NF-e", "Selecione uma NF-e na lista.")
            return
        lines = self.eventos_texto(key) or ["Nenhum evento conhecido para esta NF-e."]
        if getattr(self, "eventos_window", None) is not None:
            with contextlib.suppress(tk.TclError):
                self.eventos_window.destroy()
        top = self.eventos_window = tk.Toplevel(self.root)
        top.title("Eventos da NF-e")
        top.configure(bg="#0b1c2f")
        top.transient(self.root)
        record = self.historico.get(key)
        numero = plain_text(record.get("numero")) if isinstance(record, dict) else ""
        emitente = format_cnpj_cpf(record.get("cnpj")) if isinstance(record, dict) else ""
        header = f"NF-e {numero} · chave {key}" + (f" · emitente {emitente}" if emitente else "")
        tk.Label(top, text=header.strip(), bg="#0b1c2f", fg="#9fb3c8", anchor="w").pack(
            fill="x", padx=16, pady=(14, 6))
        body = self.eventos_body = tk.Text(top, width=72, height=min(4 + 3 * len(lines), 18), wrap="word", bg="#0d2239", fg="#f2f7fd",
                       relief="flat", highlightthickness=0, padx=8, pady=8)
        body.insert("1.0", "\n\n".join(lines))
        body.configure(state="disabled")
        body.pack(fill="both", expand=True, padx=16)
        close = ttk.Button(top, text="Fechar", style="Ghost.TButton", command=top.destroy)
        close.pack(anchor="e", padx=16, pady=(8, 14))
        top.bind("<Escape>", lambda event: top.destroy())
        close.focus_set()
