"""The companies in the window: the selector at the top (searchable by name or CNPJ), switching the list to
another company, adding, editing and removing companies, and the cycle's queries of the companies not shown.

Uses the core modules (empresas, consulta_empresa, notas_empresa, store) and window.common."""

import contextlib
import tkinter as tk
from tkinter import messagebox, ttk

from .. import settings, store
from ..consulta_empresa import consultar_empresa, credenciais
from ..empresas import (
    PASTA_PRINCIPAL,
    empresa,
    empresa_da_pasta_principal,
    lista_empresas,
    pasta_da_empresa,
    preparar_pasta,
    rotulo,
)
from ..formats import format_cnpj_cpf, money_br, valor_decimal
from ..helpers import alnum, plain_text
from ..notas_empresa import NotasEmpresa
from .common import failure_kind


class EmpresasView:
    """The company selector and everything that acts on the list of companies."""

    def _init_empresas(self, root, cfg: dict) -> None:
        """The companies of the config map and the one the window opens on (the last one shown)."""
        self.empresas = lista_empresas(cfg)
        self.pasta_principal = empresa_da_pasta_principal(cfg)
        top = alnum(plain_text(cfg.get("cnpj")))
        self.empresa_atual = top if len(top) == 14 else (self.empresas[0]["cnpj"] if self.empresas else "")
        settings.select_company_folder(self.pasta_empresa(self.empresa_atual) if self.empresa_atual else "")
        self.empresa_text = tk.StringVar(root, value="")
        self.totais_text = tk.StringVar(root, value="")
        self._amounts: dict[int, tuple] = {}  # id of a listed record -> (the record, its amount as a number)

    def pasta_empresa(self, cnpj: str) -> str:
        """The folder of a company's files (the first company ever configured keeps the data folder)."""
        return pasta_da_empresa({PASTA_PRINCIPAL: self.pasta_principal or cnpj}, cnpj)

    def empresa_de(self, cnpj: str) -> dict | None:
        return next((c for c in self.empresas if c["cnpj"] == cnpj), None)

    def nome_empresa(self, cnpj: str) -> str:
        """How messages name a company: its name, else its punctuated CNPJ."""
        company = self.empresa_de(cnpj)
        return plain_text(company.get("nome")) if company and company.get("nome") else format_cnpj_cpf(cnpj)

    def _da_empresa(self, cnpj: str, text: str) -> str:
        """A message prefixed with the company it is about, once the monitor looks after more than one."""
        return f"{self.nome_empresa(cnpj)}: {text}" if len(self.empresas) > 1 and cnpj else text

    # -- the selector
    def _build_company_selector(self, header) -> None:
        box = self.selector_frame = ttk.Frame(header, style="App.TFrame")
        box.pack(side="left", padx=(28, 12), fill="x", expand=True)
        ttk.Label(box, text="EMPRESA", style="Sub.TLabel").pack(anchor="w")
        combo = self.company_combo = ttk.Combobox(box, textvariable=self.empresa_text, width=44, style="Dark.TCombobox")
        combo.pack(anchor="w", fill="x", pady=(2, 0))
        combo.bind("<<ComboboxSelected>>", self._company_picked)
        combo.bind("<KeyRelease>", self._company_typed)
        combo.bind("<Return>", self._company_entered)
        combo.bind("<FocusOut>", lambda e: self._show_current_company(), add="+")
        self._company_choices: list[dict] = []
        self._fill_company_choices("")
        self._show_current_company()

    def _fill_company_choices(self, typed: str) -> None:
        """The selector's list: the companies whose name or CNPJ holds what was typed."""
        text, numbers = typed.strip().casefold(), alnum(typed)
        self._company_choices = [
            c for c in self.empresas
            if not text or text in rotulo(c).casefold() or (numbers and numbers in c["cnpj"])
        ]
        self.company_combo.configure(values=[rotulo(c) for c in self._company_choices])

    def _show_current_company(self) -> None:
        company = self.empresa_de(self.empresa_atual)
        self.empresa_text.set(rotulo(company) if company else "Nenhuma empresa configurada")

    def _company_typed(self, event=None) -> None:
        if event is not None and event.keysym in ("Return", "Escape", "Up", "Down", "Tab"):
            if event.keysym == "Escape":
                self._show_current_company()
            return
        self._fill_company_choices(self.empresa_text.get())

    def _company_picked(self, event=None) -> None:
        index = self.company_combo.current()
        if 0 <= index < len(self._company_choices):
            self.switch_company(self._company_choices[index]["cnpj"])
        self._fill_company_choices("")
        self._show_current_company()

    def _company_entered(self, event=None) -> str:
        """Enter in the selector takes the first company that matches what was typed."""
        self._fill_company_choices(self.empresa_text.get())
        if self._company_choices:
            self.switch_company(self._company_choices[0]["cnpj"])
        self._fill_company_choices("")
        self._show_current_company()
        return "break"

    def _refresh_company_selector(self) -> None:
        if getattr(self, "company_combo", None) is not None:
            self._fill_company_choices("")
            self._show_current_company()

    # -- switching
    def switch_company(self, cnpj: str) -> bool:
        """Shows another company of the list: its notes, its configuration; nothing of the one before."""
        company = self.empresa_de(cnpj)
        if company is None or cnpj == self.empresa_atual:
            return False
        self.state_writer.wait(settings.STATE_WRITE_WAIT_SECONDS)  # the files read below are the newest
        self.empresa_atual = cnpj
        settings.select_company_folder(self.pasta_empresa(cnpj))
        self.cnpj.set(format_cnpj_cpf(cnpj))  # its own NSU comes with it
        self.cert.set(company.get("cert", ""))
        if company.get("uf"):
            self.uf.set(company["uf"])
        try:
            saved = store.cred_get(cnpj)
        except Exception:  # noqa: BLE001 - an unreadable credential store leaves the field for the user
            saved = None
        self.password.set(saved or "")
        self.load_notas()
        if store.damaged_on_load(settings.HISTORICO_FILE):  # made again from the company's xml folder
            rebuilt = self._rebuild_historico()
            self.status.set(f"O histórico de notas desta empresa foi reconstruído a partir dos documentos guardados na "
                            f"pasta xml: {rebuilt} NF-e recuperada(s).")
        self._reset_list()
        self.restore_historico()
        if self.sort_column is not None or any(
                v.get().strip() for v in (self.filter_date, self.filter_supplier, self.filter_nf, self.filter_chave)):
            self.apply_filters()
        self.update_dashboard_stats()
        self._show_current_company()
        self.status.set(f"Empresa selecionada: {rotulo(company)}. {len(self._order) + len(self._fill)} NF-e no "
                        "histórico.")
        with contextlib.suppress(Exception):  # the window opens on this company next time
            store.save_config(self._config_for(cnpj, company.get("cert", ""), self.uf.get(), self.ult_nsu.get()))
        return True

    def _reset_list(self) -> None:
        """Empties the list and what it remembers of its rows (the filters and the order stay)."""
        if self._fill_job is not None:
            with contextlib.suppress(tk.TclError):
                self.root.after_cancel(self._fill_job)
        rows = list(self._rowinfo)
        if rows:
            self.tree.delete(*rows)
        self.row_files.clear()
        self._amounts.clear()
        self._order, self._rowinfo, self._iid_of = [], {}, {}
        self._stale, self._prep, self._keys_at_start = set(), {}, {}
        self._items_cache = self._sorted_cache = self._last_target = self._counted_items = None
        self._fill, self._fill_job = [], None

    # -- adding, editing, removing
    def remember_company(self, cnpj: str, cert: str, uf: str, nome: str = "") -> None:
        """Adds a company to the list or updates it (from the configuration panel), and shows it."""
        company = self.empresa_de(cnpj)
        if company is None:
            self.empresas.append(empresa(cnpj, nome, cert, uf))
            if not self.pasta_principal:
                self.pasta_principal = cnpj
        else:
            company.update(cert=cert, uf=uf, nome=nome or company.get("nome", ""))
        with contextlib.suppress(OSError):
            preparar_pasta(self.pasta_empresa(cnpj))
        if cnpj != self.empresa_atual:
            typed = self.password.get()  # the panel already holds the new company's fields
            self.empresa_atual = ""
            self.switch_company(cnpj)
            self.password.set(typed)
        self._refresh_company_selector()

    def new_company(self) -> None:
        """Empties the panel's fields for a company to be added; it joins the list when it is saved."""
        if self.monitoring:
            self.stop_monitoring()
        self._show_config_panel()
        self.cnpj.set("")
        self.cert.set("")
        self.password.set("")
        self.cert_info.set("")
        self.status.set("Informe o CNPJ, o certificado A1 e a senha da nova empresa e clique em SALVAR E INICIAR. "
                        "Ela terá notas, XML e DANFEs próprios.")

    def remove_company(self) -> None:
        """Removes the shown company from the list after asking; its files stay where they are."""
        company = self.empresa_de(self.empresa_atual)
        if company is None:
            messagebox.showinfo("Remover empresa", "Nenhuma empresa selecionada.")
            return
        folder = self.pasta_empresa(company["cnpj"])
        if not messagebox.askyesno(
            "Remover empresa",
            f"Remover a empresa {rotulo(company)} do monitor?\n\nEla deixa de ser consultada. As notas, os XML e "
            f'os DANFEs dela continuam guardados em "{folder}" e voltam se a empresa for adicionada de novo.',
        ):
            return
        self.empresas = [c for c in self.empresas if c["cnpj"] != company["cnpj"]]
        rest = self.empresas[0]["cnpj"] if self.empresas else ""
        if rest:
            self.switch_company(rest)
        else:
            if self.monitoring:
                self.stop_monitoring()
            self.empresa_atual = ""
            self.new_company()
        with contextlib.suppress(Exception):
            cfg = store.load_config()
            cfg = cfg if isinstance(cfg, dict) else {}
            cfg = {**cfg, **self._config_for(alnum(self.cnpj.get()), self.cert.get(), self.uf.get(), self.ult_nsu.get())}
            if not rest:
                for name in ("cnpj", "cert", "ult_nsu"):
                    cfg.pop(name, None)
            store.save_config(cfg)
        self._refresh_company_selector()
        self.status.set(f"Empresa {rotulo(company)} removida do monitor. Os arquivos dela foram mantidos.")

    # -- the cycle's other companies
    def query_other_companies(self) -> bool:
        """After the shown company's automatic query: every other company in turn, on the query worker."""
        others = [dict(c) for c in self.empresas if c["cnpj"] != alnum(self.cnpj.get())]
        if not others or self.query_running:
            return False
        cfg = self._config_for(alnum(self.cnpj.get()), self.cert.get().strip(), self.uf.get(), self.ult_nsu.get())
        self.query_running = True
        self._spawn(self._others_worker, others, cfg, bool(self.ciencia_auto.get()))
        return True

    def _others_worker(self, others, cfg, ciencia_auto) -> None:
        for company in others:
            self._post(self.status.set, f"Consultando a SEFAZ: {rotulo(company)}...")
            password, problem = credenciais(company)
            if problem:
                self._post(self._other_failed, company, problem)
                continue
            try:
                result = consultar_empresa(cfg, company, password, ciencia_auto, clock=self.now)
            except Exception as exc:  # noqa: BLE001 - one company never stops the others
                self._post(self._other_failed, company, str(exc))
                continue
            self._post(self._other_done, company, result)
        self._post(self._others_finished)

    def _merge_elsewhere(self, cnpj: str, records, eventos):
        """A query's notes for a company that is no longer shown: merged into its own files. As `_merge`."""
        with settings.company_folder(self.pasta_empresa(cnpj)):
            notas = NotasEmpresa()
            notas.load_notas()
            novas, _canceladas, _changed = notas.merge_notas(records, eventos, bool(self.ciencia_auto.get()))
            if records or eventos:
                try:
                    notas.save_notas()
                except Exception as exc:  # noqa: BLE001 - the documents are in its xml folder: merged again later
                    return len(novas), exc, []
        return len(novas), None, []

    def _other_done(self, company, result) -> None:
        cnpj = company["cnpj"]
        if result.espera_ate is not None:
            return
        if cnpj == self.nsu_cnpj:  # the person switched to this company meanwhile: its list takes the notes too
            self.ult_nsu.set(result.ult_nsu)
            self._merge(result.registros, result.eventos)
        else:
            self.nsu_outras[cnpj] = result.ult_nsu
        self.nsu_a_recuperar[cnpj] = list(result.pendentes)
        with contextlib.suppress(Exception):
            store.save_config(self._config_for(alnum(self.cnpj.get()), self.cert.get().strip(), self.uf.get(),
                                               self.ult_nsu.get()))
            store.forget_consulta_enviada(cnpj)  # the wait its query may have started is in config.json now
        if result.novas:
            self.tray_notify(self._da_empresa(cnpj, f"{len(result.novas)} nova(s) NF-e encontrada(s). Abra o Monitor "
                                                    "para conferir."))
        if result.falha or result.erro_gravacao:
            self._other_failed(company, result.falha or result.erro_gravacao)

    def _other_failed(self, company, message: str) -> None:
        text = self._da_empresa(company["cnpj"], f"falha na consulta automática: {message}")
        self.status.set(text)
        kind = company["cnpj"] + failure_kind(message)
        if kind not in self.falhas_notificadas and self.tray_icon is not None:
            self.falhas_notificadas.add(kind)
            self.tray_notify(text)

    def _others_finished(self) -> None:
        self.query_running = False

    # -- totals under the list
    def update_totals(self, *args) -> None:
        """The shown notes' count and sum in R$ under the list (cancelled and denied notes are counted, not summed)."""
        total = 0
        count = 0
        cancelled = denied = 0
        records = [self._rowinfo[iid][3] for iid in self._order if iid in self._rowinfo]
        records += [r for _h, _k, r in self._fill]
        amounts = self._amounts  # a record's amount read once: the sum follows every filter keystroke
        if len(amounts) > 2 * len(records) + 1000:
            amounts.clear()  # records replaced since: their entries go
        for record in records:
            if not isinstance(record, dict):
                continue
            count += 1
            if record.get("situacao") == "Cancelada":
                cancelled += 1
                continue
            if record.get("situacao") == "Denegada":
                denied += 1
                continue
            known = amounts.get(id(record))
            if known is None or known[0] is not record:
                known = amounts[id(record)] = (record, valor_decimal(record.get("valor")))
            value = known[1]
            if value is not None:
                total += value
        text = f"{count} NF-e exibida(s) · Valor total: R$ {money_br(total)}"
        left_out = [f"{n} {what}" for n, what in ((cancelled, "cancelada(s)"), (denied, "denegada(s)")) if n]
        if left_out:
            text += f" (sem as {' e as '.join(left_out)})"
        self.totais_text.set(text)
