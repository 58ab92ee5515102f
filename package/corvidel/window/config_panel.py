"""The configuration panel: CNPJ, certificate, UF, password, its checks and the
"MAIS" menu. Uses the core modules and window.common."""

import contextlib
import math
import os
import threading
import tkinter as tk
from tkinter import messagebox, ttk

from .. import certificado, helpers, settings, store
from ..banco_pg import BANCO_ESTACAO, BANCO_URL
from ..certificado import CertificadoA1, vencido
from ..empresas import EMPRESAS_OCULTAS, PASTA_PRINCIPAL, com_empresas, com_topo, erro_cnpj
from ..formats import date_br
from ..helpers import FiscalError, alnum
from ..store import NSU_A_RECUPERAR, NSU_OUTROS_CNPJ
from .common import LIST_HEADING_HEIGHT, LIST_MIN_ROWS, MIN_PANEL_HEIGHT, error_text

RESET_NSU_TEXT = (
    "Deseja reiniciar o NSU para zero? Isso não aumenta o período histórico liberado pela SEFAZ.\n\n"
    "A SEFAZ guarda os documentos só dos últimos 90 dias: notas mais antigas não voltam. Para que a empresa "
    "não seja bloqueada por uma hora por consumo indevido, a consulta a partir do NSU 0 só será feita uma hora "
    "depois da última consulta."
)


class ConfigPanel:
    """The configuration panel and the "MAIS" menu."""

    def _show_config_panel(self) -> None:
        """Places the configuration panel directly above the filter bar; the summary cards make room for it."""
        self.show_notes()  # the panel belongs to the notes view, not to the overview
        self.cards_frame.pack_forget()
        self.config_frame.pack(fill="x", pady=(0, 12), before=self.filters_frame)
        self._fit_config_panel()

    def toggle_config_panel(self) -> None:
        """Shows the configuration panel when hidden, hides it when shown."""
        if self.config_frame.winfo_manager():
            self.config_frame.pack_forget()
            self.cards_frame.pack(fill="x", pady=(0, 14), after=self.header)
        else:
            self._show_config_panel()

    def _fit_config_panel(self) -> None:
        """Gives the panel its whole height when the list keeps five rows beside it, else scrolls it."""
        if not self.config_frame.winfo_manager():
            return
        style = ttk.Style(self.root)
        row = int(style.lookup("Treeview", "rowheight") or 42)
        list_min = LIST_HEADING_HEIGHT + LIST_MIN_ROWS * row
        used = 36 + 12  # the window's padding, the gap below the panel
        for band in self.outer.pack_slaves():
            if band not in (self.config_frame, self.table_frame):
                pady = band.pack_info().get("pady", 0)
                used += band.winfo_reqheight() + (sum(map(int, pady)) if isinstance(pady, tuple) else 2 * int(pady))
        room = max(self.outer.winfo_height() - used - list_min, MIN_PANEL_HEIGHT)
        want = self.config_form.winfo_reqheight()
        height = min(want, room)
        if int(self.config_canvas.cget("height")) != height:
            self.config_canvas.configure(height=height)
        self.config_canvas.configure(scrollregion=(0, 0, 1, want))
        if height < want:
            self.config_scroll.pack(side="right", fill="y", before=self.config_canvas)
        else:
            self.config_scroll.pack_forget()
            self.config_canvas.yview_moveto(0)

    def _wheel_scrolls_panel(self, inside: bool) -> None:
        """While the pointer is over the panel, the mouse wheel scrolls it."""
        canvas = self.config_canvas
        if not inside:
            for sequence in ("<MouseWheel>", "<Button-4>", "<Button-5>"):
                self.root.unbind_all(sequence)
            return
        self.root.bind_all("<MouseWheel>", lambda e: canvas.yview_scroll(-1 if e.delta > 0 else 1, "units"))
        self.root.bind_all("<Button-4>", lambda e: canvas.yview_scroll(-1, "units"))
        self.root.bind_all("<Button-5>", lambda e: canvas.yview_scroll(1, "units"))

    def show_more_menu(self) -> None:
        """Pops the "MAIS" menu up at the mouse pointer."""
        x, y = self.root.winfo_pointerxy()
        try:
            self.more_menu.tk_popup(x, y)
        finally:
            with contextlib.suppress(tk.TclError):
                self.more_menu.grab_release()

    def reset_nsu(self) -> None:
        """After confirmation, sets the stored NSU back to 0."""
        if not messagebox.askyesno("Reiniciar NSU", RESET_NSU_TEXT):
            return
        emp = self.objeto(self.nsu_cnpj) if self.nsu_cnpj else None
        before = emp.ult_nsu if emp is not None else "0"
        try:  # the file as it stands, with this company's NSU at 0
            cfg = store.load_config()
            if not isinstance(cfg, dict):
                cfg = {}
            if emp is not None:  # in the company's turn; asked again from 0 only once the service's hour has passed
                emp.loja.reiniciar_nsu(cfg)
                emp.ult_nsu, emp.a_recuperar = "0", []
            self._put_waits(cfg)
            store.save_config(cfg)
        except Exception as exc:  # noqa: BLE001
            if emp is not None:
                emp.ult_nsu = before
            messagebox.showerror("Erro", f"Não foi possível gravar a configuração:\n{error_text(exc)}")
            return
        self.ult_nsu.set("0")

    def open_xml_dir(self, *args) -> None:
        """Opens the xml folder of the company shown when it is asked."""
        self._open_folder("xml_dir")

    def open_pdf_dir(self, *args) -> None:
        """Opens the DANFE folder of the company shown when it is asked."""
        self._open_folder("pdf_dir")

    def _open_folder(self, which: str) -> None:
        if threading.current_thread() is not threading.main_thread():  # the tray's menu: the event loop tells
            self._post(self._open_folder, which)  # which company is shown
            return
        with contextlib.suppress(Exception):
            helpers.open_with_system(getattr(self.obj_atual.loja, which))

    def choose_cert(self) -> None:
        """Lets the user pick the A1 certificate file."""
        from tkinter import filedialog

        path = filedialog.askopenfilename(filetypes=[("Certificado A1", "*.pfx *.p12"), ("Todos", "*.*")])
        if path:
            self.cert.set(path)

    def open_certificate(self, cert_path: str, password: str) -> CertificadoA1:
        """Opens the A1 file with the password (FiscalError with a message for the user)."""
        return certificado.open_certificado_a1(cert_path, password)

    def _cnpj_changed(self, *args) -> None:
        """A new company in the panel continues from its own stored NSU (0 for one never queried)."""
        new = alnum(self.cnpj.get())
        if len(new) != 14 or new == self.nsu_cnpj:
            return
        self.nsu_cnpj = new
        self.ult_nsu.set(self.objeto(new).ult_nsu)

    def _mostrar_nsu(self, emp) -> None:
        """The panel follows a company's new NSU while it shows that company's."""
        if emp.cnpj == self.nsu_cnpj:
            self.ult_nsu.set(emp.ult_nsu)

    def _config_atual(self) -> dict:
        """config.json as the window stands: the company shown at the top (the one in the panel while none of the
        list is shown), every other one's NSU by its CNPJ."""
        typed = alnum(self.cnpj.get())
        if self.empresa_de(self.empresa_atual) is None or self.empresa_atual == typed:
            return self._config_for(typed, self.cert.get().strip(), self.uf.get())
        emp = self.objeto(self.empresa_atual)
        return self._config_for(emp.cnpj, emp.cert, emp.uf)

    def _config_for(self, cnpj: str, cert: str, uf: str) -> dict:
        """config.json for the company shown ("": none): its members, each company's NSU as its store keeps it,
        the service's waits, the list of companies (each with its automatic acknowledgment)."""
        base = self._cfg_lido  # the NSUs of companies this run never touched stay as they were read
        cfg = {k: base[k] for k in ("cnpj", "ult_nsu", NSU_OUTROS_CNPJ, NSU_A_RECUPERAR) if k in base}
        com_topo(cfg, cnpj, cert, uf)
        cfg["autostart"] = True
        for emp in self.objetos.values():
            emp.guardar_nsu(cfg)
        self._put_waits(cfg)
        if self.pasta_principal or cnpj:
            cfg[PASTA_PRINCIPAL] = self.pasta_principal or cnpj
        for k in (BANCO_URL, BANCO_ESTACAO):  # the office's database this desk is connected to
            if k in base:
                cfg[k] = base[k]
        if self.ocultas:
            cfg[EMPRESAS_OCULTAS] = sorted(self.ocultas)
        return com_empresas(cfg, self.empresas)

    def _schedule_cert_info(self, *args) -> None:
        """Reads the certificate again shortly after the path or the password stops changing."""
        if self._cert_info_job is not None:
            with contextlib.suppress(tk.TclError):
                self.root.after_cancel(self._cert_info_job)
        self._cert_info_job = self.root.after(400, self.update_cert_info)

    def update_cert_info(self) -> None:
        """Shows the certificate's holder and end of validity in the configuration panel."""
        self._cert_info_job = None
        path, password = self.cert.get().strip(), self.password.get()
        self.cert_fim = None
        if not path or not password or not os.path.isfile(path):
            self.cert_info.set("")
            return
        try:
            a1 = self.open_certificate(path, password)
        except FiscalError as exc:
            self.cert_info.set(str(exc))
            return
        self._show_cert(a1)

    def _show_cert(self, a1: CertificadoA1) -> None:
        cnpj = f" • CNPJ {a1.cnpj}" if a1.cnpj else ""
        state = "VENCIDO em" if vencido(a1, self.now().astimezone()) else "válido até"
        self.cert_info.set(f"Certificado: {a1.titular}{cnpj} • {state} {date_br(a1.fim)}")
        self.cert_fim = a1.fim
        panel = alnum(self.cnpj.get())
        company = self.empresa_de(panel)
        if company is not None and company.get("cert") == self.cert.get().strip():  # the panel's is that company's
            self.registrar_certificado(self.objeto(panel), a1.fim)
        self.warn_cert_expiry()

    def warn_cert_expiry(self) -> None:
        """From 30 days before the certificate's end, warns once a day in the status line and the tray."""
        if self.cert_fim is None:
            return
        now = self.now().astimezone()
        if self.cert_warned_on == now.date():
            return
        left = (self.cert_fim - now).total_seconds() / 86400
        if left > settings.AVISO_VALIDADE_DIAS:
            return
        self.cert_warned_on = now.date()
        when = date_br(self.cert_fim)
        if left <= 0:
            message = f"O certificado A1 da empresa venceu em {when}. Renove o certificado e selecione o novo arquivo."
        else:
            days = math.ceil(left)
            message = (f"O certificado A1 da empresa vence em {when} ({days} dia{'s' if days > 1 else ''}). "
                       "Renove-o antes para o monitoramento não parar.")
        message = self._da_empresa(alnum(self.cnpj.get()), message)
        self.status.set(message)
        if self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.notify(message, "CORVIDEL")

    def validate(self) -> tuple[str, str, str]:
        """Checks the configuration; returns the CNPJ, certificate path and UF."""
        cnpj = alnum(self.cnpj.get())
        problem = erro_cnpj(cnpj)
        if problem:
            raise ValueError(problem)
        cert = self.cert.get().strip()
        if not cert or not os.path.isfile(cert):
            raise ValueError("Selecione o certificado A1 (.pfx ou .p12).")
        if not self.password.get():
            raise ValueError("Informe a senha do certificado.")
        return cnpj, cert, self.uf.get()
