"""Each company's standing in the window (`alertas`; `Armazem.load_estado`): read once and kept in memory, changed
as each company's results are applied (queries, cancelled notes, certificate ends, counters); its alerts told in
the tray once per event, naming the company, and the selector's marks for the companies that need attention.

The overview draws its rows from here (`estado_de`, `alertas_de`, `fim_certificado`); this part asks the overview
only to redraw a company's row (`_overview_row`) and whether it is shown (`overview_visible`).

Uses the core modules (alertas, certificado, consulta_empresa, empresas, helpers)."""

import contextlib
import datetime
import tkinter as tk

from .. import alertas, certificado
from ..consulta_empresa import credenciais
from ..empresas import rotulo
from ..helpers import alnum, log_tecnico

MARCA_ATENCAO = "⚠ "


class EstadoEmpresas:
    """The standing each company's results leave behind, its alerts and the selector's marks."""

    def _init_estados(self) -> None:
        self.estados: dict[str, dict] = {}  # CNPJ -> its standing, read once
        self._atencao: dict[str, bool] = {}  # CNPJ -> whether the selector marks it

    def estado_de(self, emp) -> dict:
        """A company's standing (read from its store once)."""
        estado = self.estados.get(emp.cnpj)
        if estado is None:
            try:
                estado = emp.loja.load_estado()
            except Exception as exc:  # noqa: BLE001 - an unreadable standing starts again empty
                log_tecnico("estado da empresa", repr(exc))
                estado = {}
            self.estados[emp.cnpj] = estado
        return estado

    def _guardar_estado(self, emp) -> None:
        if self.banco_fora:  # what was read while the office's database was away is not its standing
            return
        with contextlib.suppress(Exception):  # the standing is rebuilt by the next results when it cannot be saved
            emp.loja.save_estado(self.estado_de(emp))

    def fim_certificado(self, emp) -> datetime.datetime | None:
        """The end of a company's certificate as last read from its file (None when never read or the file changed)."""
        return alertas.fim_guardado(self.estado_de(emp), emp.cert)

    def alertas_de(self, emp) -> list:
        return alertas.alertas(self.estado_de(emp), self.now(), self.fim_certificado(emp))

    def registrar_resultado(self, emp, falha: str = "", novas: int = 0) -> None:
        """A query of a company ended (`falha`: its failure, "" when it succeeded): its standing, counters,
        overview row and alerts follow."""
        if not emp.cnpj or self.empresa_de(emp.cnpj) is None:
            return
        estado = self.estado_de(emp)
        alertas.registrar_consulta(estado, self.now(), falha, 0 if self._em_vista(emp) else novas,
                                   a_parte=alertas.nsus_a_parte(emp.loja))
        if emp.carregada:
            alertas.registrar_contagem(estado, emp)
        self._company_changed(emp)

    def registrar_canceladas(self, emp, keys) -> None:
        """Posted notes of a company were found cancelled: kept in its standing and told (naming the company)."""
        if not keys or not emp.cnpj or self.empresa_de(emp.cnpj) is None:
            return
        alertas.registrar_canceladas(self.estado_de(emp), alertas.canceladas_de(emp, keys))
        if emp.carregada:
            alertas.registrar_contagem(self.estado_de(emp), emp)
        self._company_changed(emp)

    def _em_vista(self, emp) -> bool:
        """Whether the person has the company's notes before their eyes now."""
        with contextlib.suppress(tk.TclError):
            return self.is_shown(emp) and not self.overview_visible() and self.root.state() != "withdrawn"
        return False

    def registrar_certificado(self, emp, fim: datetime.datetime) -> None:
        """The certificate of a company was read: its end is kept (its alert follows)."""
        if not emp.cnpj or self.empresa_de(emp.cnpj) is None or emp.cert is None:
            return
        estado = self.estado_de(emp)
        if alertas.fim_guardado(estado, emp.cert) == fim:
            return
        alertas.registrar_certificado(estado, emp.cert, fim)
        self._company_changed(emp)

    def _company_changed(self, emp) -> None:
        """Saves a company's standing, tells its new alerts and redraws its row and the selector's marks."""
        estado = self.estado_de(emp)
        if self.tray_icon is not None:
            # the certificate in the panel has its own daily warning (`warn_cert_expiry`)
            panel = self.cert_fim is not None and emp.cnpj == alnum(self.cnpj.get())
            for alerta in alertas.por_avisar(estado, self.alertas_de(emp)):
                if not (panel and alerta.ident.startswith("certificado:")):  # naming the company among several
                    self.tray_notify(f"{self.nome_empresa(emp.cnpj)}: {alerta.texto}" if len(self.empresas) > 1
                                     else alerta.texto[:1].upper() + alerta.texto[1:])
        self._guardar_estado(emp)
        self._overview_row(emp)
        self._refresh_marks(emp)

    def _refresh_marks(self, emp) -> None:
        """The selector again when whether the company needs attention changed."""
        now = self.precisa_atencao(emp.cnpj)
        if self._atencao.get(emp.cnpj) != now:
            self._atencao[emp.cnpj] = now
            self._refresh_company_selector()

    def company_seen(self, emp) -> None:
        """The company was opened: what arrived since it was last seen no longer counts as new."""
        if not emp.cnpj or self.empresa_de(emp.cnpj) is None:
            return
        estado = self.estado_de(emp)
        if any(estado.get(n) for n in (alertas.NOVAS, alertas.CANCELADAS, alertas.DANIFICADOS)):
            alertas.visto(estado)
            self._guardar_estado(emp)
            self._overview_row(emp)
            self._refresh_marks(emp)

    def recount(self, emp) -> None:
        """Counts again the counters of a company whose notes are in memory (posted flags changed)."""
        if emp.cnpj and emp.carregada and self.empresa_de(emp.cnpj) is not None:
            estado = self.estado_de(emp)
            before = estado.get(alertas.CONTAGEM)
            alertas.registrar_contagem(estado, emp)
            if estado[alertas.CONTAGEM] != before:
                self._guardar_estado(emp)
                self._overview_row(emp)

    def precisa_atencao(self, cnpj: str) -> bool:
        """Whether a company has an alert (the selector marks it)."""
        return bool(self.alertas_de(self.objeto(cnpj))) or bool(self.estado_de(self.objeto(cnpj)).get(alertas.FALHA))

    def selector_label(self, company: dict) -> str:
        """A company in the selector: marked when it needs attention."""
        attention = self._atencao.get(company["cnpj"])
        if attention is None:
            attention = self._atencao[company["cnpj"]] = self.precisa_atencao(company["cnpj"])
        mark = MARCA_ATENCAO if attention else ""
        return mark + rotulo(company)

    def tell_certificate_alerts(self) -> None:
        """Reads the end of the certificate of companies whose end is not kept yet (on a worker, with their
        saved passwords) so that every company's expiry is known and told."""
        todo = [self.objeto(c["cnpj"]) for c in self.empresas]
        panel = alnum(self.cnpj.get())  # the panel's certificate is read and warned about by the panel
        todo = [e for e in todo if e.cnpj != panel and e.cert and self.fim_certificado(e) is None]
        if todo:
            self._spawn(self._cert_worker, todo)

    def _cert_worker(self, emps) -> None:
        for emp in emps:
            password, problem = credenciais(emp)
            if problem:
                continue
            try:
                fim = certificado.opened_a1(emp.cert, password).fim
            except Exception:  # noqa: BLE001 - its query tells what is wrong with it
                continue
            self._post(self.registrar_certificado, emp, fim)
