"""Adding, editing and removing the window's companies: the configuration panel's company joins the list (or is
updated), "+ Nova empresa" empties the panel for one to be added, and the shown company leaves the list after
asking (its files stay). Talks to the selector through `switch_company` and `_refresh_company_selector`.

Uses the core modules (empresas, store)."""

import contextlib
from tkinter import messagebox

from .. import store
from ..empresas import empresa, preparar_pasta, rotulo


class EmpresasEdicao:
    """The list of companies changed from the window: added, updated, removed."""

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
