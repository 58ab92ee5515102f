"""The companies in the window: one `Empresa` per company, the selector at the top (searchable by name or
CNPJ) and switching the views to another company.

The company shown is only which object the views draw: `historico`, `eventos`, `lancamentos` and `loja`
of the window are the shown object's. Every task carries its own object and its result is applied to it
(window.resultados_empresas), shown or not; adding and removing companies is window.empresas_edicao.

Uses the core modules (empresas, empresa, banco_pg, consulta_empresa, formats, store)."""

import contextlib
import tkinter as tk
from tkinter import ttk

from .. import settings, store
from ..banco_pg import BancoError
from ..consulta_empresa import credenciais
from ..empresa import Empresa, armazem
from ..empresas import (
    CIENCIA,
    PASTA_PRINCIPAL,
    empresa_da_pasta_principal,
    lista_empresas,
    pasta_da_empresa,
    rotulo,
)
from ..formats import format_cnpj_cpf, sem_acentos
from ..helpers import alnum, plain_text

TEXTO_VISAO_GERAL = "Visão geral"  # the link to the overview; in it, the link back to the notes
TEXTO_NOTAS = "Ver as notas"


class EmpresasView:
    """The companies' objects, the one shown, the selector and the switch to another company."""

    def _init_empresas(self, root, cfg: dict) -> None:
        """The companies of the config map and the one the window opens on (the last one shown)."""
        self._cfg_lido = cfg  # config.json as read at the start: where each company's object takes its NSU from
        self.empresas = lista_empresas(cfg)
        self._init_banco(cfg)  # a desk connected: every company's store is the office's database
        if self.banco is not None and not self.banco_fora:
            self._empresas_do_banco()  # those other desks brought in are seen here too
        self.pasta_principal = empresa_da_pasta_principal(cfg)
        top = alnum(plain_text(cfg.get("cnpj")))
        self.empresa_atual = top if len(top) == 14 else (self.empresas[0]["cnpj"] if self.empresas else "")
        self.objetos: dict[str, Empresa] = {}  # one per company, made when first needed
        self._falhas_do_ciclo: list[str] = []  # the companies whose query failed in the cycle running
        # before any company is configured the window shows the data folder's files, a company without a CNPJ yet
        self._obj_atual = (self.objeto(self.empresa_atual) if self.empresa_atual
                           else Empresa("", armazem(settings.DATA_DIR)))
        self.empresa_text = tk.StringVar(root, value="")
        self.totais_text = tk.StringVar(root, value="")

    @property
    def obj_atual(self) -> Empresa:
        """The object of the company shown."""
        return self._obj_atual

    # the views draw the shown company's notes
    historico = property(lambda self: self._obj_atual.historico,
                         lambda self, value: setattr(self._obj_atual, "historico", value))
    eventos = property(lambda self: self._obj_atual.eventos,
                       lambda self, value: setattr(self._obj_atual, "eventos", value))
    lancamentos = property(lambda self: self._obj_atual.lancamentos,
                           lambda self, value: setattr(self._obj_atual, "lancamentos", value))
    loja = property(lambda self: self._obj_atual.loja)

    def objeto(self, cnpj: str) -> Empresa:
        """The one object of a company (made at the first call), its name, certificate and UF as the list has them."""
        emp = self.objetos.get(cnpj)
        entry = self.empresa_de(cnpj)
        if emp is None:
            root = self.pasta_empresa(cnpj)
            shown = getattr(self, "_obj_atual", None)
            if shown is not None and not shown.cnpj and shown.loja.root == root:
                emp = shown  # the data folder's files the window showed before its first company: now that company's
                emp.cnpj = emp.loja.cnpj = cnpj
            else:
                emp = Empresa(cnpj, armazem(root, cnpj, self.banco))
            with contextlib.suppress(BancoError):  # the database away: read again in its turn, before a query
                emp.ler_nsu(self._cfg_lido)
            self.objetos[cnpj] = emp
        if entry is not None:
            emp.atualizar(entry)
        return emp

    def _soltar(self, emp: Empresa) -> None:
        """A company no longer shown lets go of its notes once its last state is on disk (read again when a task
        or a switch needs them): the window holds the shown company's notes, not every company's."""
        if emp is not self._obj_atual and emp.carregada and not self.state_writer.pending(emp.loja):
            emp.descarregar()

    def credenciais_do_mostrado(self) -> tuple[str, str, str, str]:
        """(CNPJ, certificate, UF, password) for a task on a note of the company shown: the panel's while it holds
        that company, else the company's own saved ones (ValueError with the problem)."""
        cnpj, cert, uf = self.validate()
        emp = self._obj_atual
        if not emp.cnpj or emp.cnpj == cnpj:
            return cnpj, cert, uf, self.password.get()
        password, problem = credenciais(emp)  # another CNPJ typed in the panel: the note is still this company's
        if problem:
            raise ValueError(problem)
        return emp.cnpj, emp.cert, emp.uf, password

    def is_shown(self, emp: Empresa) -> bool:
        """Whether the views draw this company now."""
        return emp is self._obj_atual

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
        caption = ttk.Frame(box, style="App.TFrame")
        caption.pack(fill="x")
        ttk.Label(caption, text="EMPRESA", style="Sub.TLabel").pack(side="left")
        # the overview one click away, on the caption's row: the header grows no wider
        link = self.btn_visao_geral = tk.Label(caption, text=TEXTO_VISAO_GERAL, bg="#06111f", fg="#6fb7ff",
                                               cursor="hand2", font=("Segoe UI", 9, "underline"))
        link.pack(side="right")
        link.bind("<Button-1>", lambda e: self.toggle_overview())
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
        """The selector's list, by name: the companies whose name or CNPJ holds what was typed, those that need
        attention marked."""
        text, numbers = typed.strip().casefold(), alnum(typed)
        by_name = sorted(self.empresas, key=lambda c: (sem_acentos(plain_text(c.get("nome"))), c["cnpj"]))
        self._company_choices = [
            c for c in by_name
            if not text or text in rotulo(c).casefold() or (numbers and numbers in c["cnpj"])
        ]
        self.company_combo.configure(values=[self.selector_label(c) for c in self._company_choices])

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
        self.empresa_atual = cnpj
        self.recount(self._obj_atual)  # its posted flags may have changed while it was shown
        before, self._obj_atual = self._obj_atual, self.objeto(cnpj)
        self._soltar(before)
        fresh = not self._obj_atual.carregada
        self._carregar(self._obj_atual)  # from then on its object is the truth
        self.cnpj.set(format_cnpj_cpf(cnpj))  # its own NSU comes with it
        self.cert.set(company.get("cert", ""))
        self.ciencia_auto.set(company.get(CIENCIA, True) is not False)  # the box is the shown company's
        if company.get("uf"):
            self.uf.set(company["uf"])
        try:
            saved = store.cred_get(cnpj)
        except Exception:  # noqa: BLE001 - an unreadable credential store leaves the field for the user
            saved = None
        self.password.set(saved or "")
        if fresh and self.loja.historico_danificado():  # made again from the company's xml folder
            rebuilt = self._rebuild_historico(self._obj_atual)
            self.status.set(f"O histórico de notas desta empresa foi reconstruído a partir dos documentos guardados na "
                            f"pasta xml: {rebuilt} NF-e recuperada(s).")
        self._reset_list()
        self.restore_historico()
        if self.sort_column not in (None, "emissao") or self.filtros_ativos():  # the emission's order is the fill's
            self.apply_filters()
        with contextlib.suppress(tk.TclError):  # another company's list starts at its top
            self.tree.yview_moveto(0)
        self.update_dashboard_stats()
        self._show_current_company()
        self.status.set(f"Empresa selecionada: {rotulo(company)}. {len(self._order) + len(self._fill)} NF-e no "
                        "histórico.")
        if self.overview_visible():  # chosen in the selector: its notes are what the person wants to see
            self.show_notes()
        else:
            self.company_seen(self._obj_atual)
        with contextlib.suppress(Exception):  # the window opens on this company next time
            store.save_config(self._config_for(cnpj, company.get("cert", ""), self.uf.get()))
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
        self._order, self._rowinfo, self._iid_of = [], {}, {}
        self._stale, self._prep, self._keys_at_start = set(), {}, None
        self._items_cache = self._sorted_cache = self._last_target = self._counted_items = None
        self._fill, self._fill_job = [], None

