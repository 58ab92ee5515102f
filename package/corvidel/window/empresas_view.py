"""The companies in the window: one `Empresa` per company, the selector at the top (searchable by name or
CNPJ), switching the list to another company, adding, editing and removing companies, and the cycle's
queries of the companies not shown.

The company shown is only which object the views draw: `historico`, `eventos`, `lancamentos` and `loja`
of the window are the shown object's. Every task carries its own object and its result is applied to it
(`_aplicar`), shown or not.

Uses the core modules (empresas, empresa, armazem_pg, consulta_empresa, notas_empresa, store) and window.common."""

import contextlib
import tkinter as tk
from tkinter import messagebox, ttk

from .. import certificado, settings, store
from ..armazem_pg import BancoError
from ..consulta_empresa import consultar_empresa, credenciais
from ..empresa import Empresa, armazem
from ..empresas import (
    CIENCIA,
    PASTA_PRINCIPAL,
    empresa,
    empresa_da_pasta_principal,
    lista_empresas,
    pasta_da_empresa,
    preparar_pasta,
    rotulo,
)
from ..formats import format_cnpj_cpf, money_br, sem_acentos, soma_valores
from ..helpers import alnum, plain_text
from ..notas_empresa import NotasEmpresa
from .common import failure_kind

TEXTO_VISAO_GERAL = "Visão geral"  # the link to the overview; in it, the link back to the notes
TEXTO_NOTAS = "Ver as notas"


class EmpresasView:
    """The company selector and everything that acts on the list of companies."""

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

    # -- adding, editing, removing
    def remember_company(self, cnpj: str, cert: str, uf: str, nome: str = "") -> None:
        """Adds a company to the list or updates it (from the configuration panel), and shows it."""
        company = self.empresa_de(cnpj)
        self.ocultas.discard(cnpj)
        if company is None:
            self.empresas.append(empresa(cnpj, nome, cert, uf, bool(self.ciencia_auto.get())))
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
        """Empties the panel's fields for a company to be added; it joins the list when it is saved. The monitoring of
        the companies listed goes on meanwhile."""
        self._show_config_panel()
        self.cnpj.set("")
        self.cert.set("")
        self.password.set("")
        self.cert_info.set("")
        self.ciencia_auto.set(True)  # a company added from now on: its full NF-e reach the office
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
        if self.conectada():  # the database keeps it for the other desks: this desk's list no longer shows it
            self.ocultas.add(company["cnpj"])
        rest = self.empresas[0]["cnpj"] if self.empresas else ""
        if rest:
            self.switch_company(rest)
        else:
            if self.monitoring:
                self.stop_monitoring()
            self.empresa_atual = ""
            self.new_company()
        with contextlib.suppress(Exception):  # its NSU stays stored for the day it is added again
            store.save_config(self._config_for(rest, self.cert.get(), self.uf.get()))
        self._refresh_company_selector()
        self.status.set(f"Empresa {rotulo(company)} removida do monitor. Os arquivos dela foram mantidos.")

    # -- the cycle's other companies
    def query_other_companies(self) -> bool:
        """After the shown company's automatic query: every other company in turn, on the query worker."""
        others = [self.objeto(c["cnpj"]) for c in self.empresas if c["cnpj"] != alnum(self.cnpj.get())]
        if not others or self.query_running:
            return False
        self.query_running = True
        self._falhas_do_ciclo: list[str] = []
        # what each one's history knows is read here, on the event loop, for those in memory
        tasks = [(emp, emp._known_nsu() if emp.carregada else None, (emp.ult_nsu, list(emp.a_recuperar)))
                 for emp in others]
        self._spawn(self._others_worker, tasks)
        return True

    def _others_worker(self, tasks) -> None:
        for emp, known, desde in tasks:
            self._post(self.status.set, f"Consultando a SEFAZ: {rotulo(emp.entrada())}...")
            password, problem = credenciais(emp)
            if problem:
                self._post(self._other_failed, emp, problem)
                continue
            lidas, devidas = None, False
            try:
                if known is None:  # not in memory: its store is read here, and the copy handed to its object
                    lidas = NotasEmpresa(emp.loja)
                    lidas.load_notas()
                    # a history found damaged is made again from every document of the xml folder
                    known = -1 if emp.loja.historico_danificado() else lidas._known_nsu()
                    devidas = emp.ciencia_automatica and bool(lidas.pendentes_de_ciencia(self.now()))
                result = consultar_empresa(emp, password, clock=self.now, known_nsu=known, aplicar=False, desde=desde)
            except Exception as exc:  # noqa: BLE001 - one company never stops the others
                self._post(self._other_failed, emp, str(exc))
                continue
            with contextlib.suppress(Exception):  # opened by its query already: the end of its certificate
                self._post(self.registrar_certificado, emp, certificado.opened_a1(emp.cert, password).fim)
            self._post(self._other_done, emp, result, lidas, devidas)
        self._post(self._others_finished)

    def _aplicar(self, emp: Empresa, records, eventos, manual: bool = False):
        """Applies a task's notes and events to its company's object and saves them off the event loop; the list
        follows when the company is shown. (notes added, None, posted notes just found cancelled)."""
        shown = self.is_shown(emp)
        if shown:
            self._complete_fill()
            listed = {alnum(self._row_values(iid)[-1]) for iid in self._order}
        emp.carregar()
        novas, canceladas, changed = emp.merge_notas(records, eventos, emp.ciencia_automatica)
        if records or eventos or self.gravacao_falhou:  # nothing new: the files stand as they are
            # a failure leaves the documents in the xml folder: the NSU moves on all the same
            self.state_writer.save(emp.loja, emp.historico, emp.eventos,
                                   lambda error: self._post(self._state_saved, error, manual, emp))
        if not shown:
            return len(novas), None, canceladas
        added = 0
        for record in records:
            key = alnum(record.get("chave"))
            if key in listed:
                continue
            iid = self._insert_row(0, key, key, record)
            self._order.insert(0, iid)
            self.row_files[iid] = plain_text(record.get("arquivo"))
            listed.add(key)
            added += 1
        if (
            changed
            or self.sort_column is not None
            or any(self.nota_cancelada(alnum(r.get("chave"))) for r in records)
            or self.filtros_ativos()
        ):
            self.apply_filters()
        else:
            self.update_dashboard_stats()
        return added, None, canceladas

    def _other_done(self, emp: Empresa, result, lidas=None, devidas=False) -> None:
        cnpj = emp.cnpj
        if result.espera_ate is not None:
            return
        novas = bool(result.registros or result.eventos)
        if lidas is not None and not emp.carregada and (novas or devidas):  # the worker's reading becomes its own
            emp.historico, emp.eventos, emp.lancamentos, emp.carregada = (lidas.historico, lidas.eventos,
                                                                         lidas.lancamentos, True)
        added, canceladas = 0, []
        if novas:  # nothing new: its notes are neither read nor written
            added, _error, canceladas = self._aplicar(emp, result.registros, result.eventos)
        emp.ult_nsu, emp.a_recuperar = result.ult_nsu, list(result.pendentes)
        self._mostrar_nsu(emp)
        with contextlib.suppress(Exception):
            store.save_config(self._config_atual())
            store.forget_consulta_enviada(cnpj)  # the wait its query may have started is in config.json now
        self.notify_canceladas(emp, canceladas)
        self.registrar_resultado(emp, result.falha, added)
        if emp.carregada:  # acknowledgments due: its notes are in memory (read above when some were due)
            self.start_ciencia_auto(emp)
        self._soltar(emp)  # once its last state is on disk, a company not shown keeps nothing in memory
        if added:
            self.tray_notify(self._da_empresa(cnpj, f"{added} nova(s) NF-e encontrada(s). Abra o Monitor "
                                                    "para conferir."))
        if result.falha:
            self._other_failed(emp, result.falha)

    def _other_failed(self, emp: Empresa, message: str) -> None:
        self._falhas_do_ciclo.append(self.nome_empresa(emp.cnpj))
        self.registrar_resultado(emp, message)
        text = self._da_empresa(emp.cnpj, f"falha na consulta automática: {message}")
        self.status.set(text)
        kind = emp.cnpj + failure_kind(message)
        if kind not in self.falhas_notificadas and self.tray_icon is not None:
            self.falhas_notificadas.add(kind)
            self.tray_notify(text)

    def _others_finished(self) -> None:
        self.query_running = False
        now = self.now()
        failed = self._falhas_do_ciclo
        if failed:  # each failure was shown as it came; the line ends on what needs a look
            self.status.set(f"Consulta das empresas concluída às {now:%H:%M}; falha em {len(failed)}: "
                            f"{', '.join(failed)}.")
        else:
            self.status.set(f"Consulta das empresas concluída às {now:%H:%M}.")

    # -- totals under the list
    def update_totals(self, *args) -> None:
        """The shown notes' count and sum in R$ under the list (cancelled and denied notes are counted, not summed)."""
        records = [self._rowinfo[iid][3] for iid in self._order if iid in self._rowinfo]
        records += [r for _h, _k, r in self._fill]
        records = [r for r in records if type(r) is dict or isinstance(r, dict)]
        count = len(records)
        situacoes = [r.get("situacao") for r in records]
        cancelled, denied = situacoes.count("Cancelada"), situacoes.count("Denegada")
        if cancelled or denied:
            records = [r for r, s in zip(records, situacoes) if s != "Cancelada" and s != "Denegada"]
        total = soma_valores([r.get("valor") for r in records])
        text = f"{count} NF-e exibida(s) · Valor total: R$ {money_br(total)}"
        left_out = [f"{n} {what}" for n, what in ((cancelled, "cancelada(s)"), (denied, "denegada(s)")) if n]
        if left_out:
            text += f" (sem as {' e as '.join(left_out)})"
        self.totais_text.set(text)
