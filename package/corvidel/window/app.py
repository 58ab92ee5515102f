"""`App`: builds the window from its parts and wires them (history, posted flags, status line).

Uses every part of the window."""

import contextlib
import datetime
import functools
import sys
import tkinter as tk
from tkinter import messagebox

from .. import arquivos_empresa, consumo, recovery, settings, store
from ..empresas import CIENCIA
from ..helpers import alnum, digits, e_cnpj, log_tecnico, plain_text
from ..single_instance import take_monitor_request, take_show_request
from ..store import take_load_notices
from .common import WORKERS, StatusText
from .config_panel import ConfigPanel
from .danfe_view import DanfeView
from .empresas_edicao import EmpresasEdicao
from .empresas_view import EmpresasView
from .escritorio import VIGIA_INICIO_MS, Escritorio
from .estado_empresas import EstadoEmpresas
from .export_dialog import PeriodoExport
from .layout import WindowLayout
from .manifestacao import Manifestacao
from .monitor import MonitorCycle
from .nota_eventos import NotaEventos
from .notas import NotasList
from .resultados_empresas import ResultadosEmpresas
from .state_writer import StateWriter
from .styles import DarkStyle
from .tray import Tray
from .visao_geral import VisaoGeral


def ui_scale(root: tk.Tk) -> float:
    """How much larger than at 96 dpi the window's pixel sizes are drawn: Windows' display scaling (1.5 at
    150 %) in a DPI-aware process; 1 elsewhere, where Tk's own scaling covers the fonts."""
    if sys.platform != "win32":
        return 1.0
    try:
        return max(1.0, root.winfo_fpixels("1i") / 96)
    except tk.TclError:
        return 1.0


class App(DarkStyle, WindowLayout, Escritorio, EmpresasView, EmpresasEdicao, ResultadosEmpresas, VisaoGeral,
          EstadoEmpresas, ConfigPanel, MonitorCycle, Tray, DanfeView, NotaEventos, Manifestacao, NotasList, PeriodoExport):
    """The main window: note list, filters, monitoring cycle and tray icon."""

    ui_scale = 1.0

    def px(self, size: int) -> int:
        """A size in pixels at 96 dpi, at the display's scaling."""
        return round(size * self.ui_scale)

    def __init__(self, root: tk.Tk, background_mode: bool | None = None):
        """Builds the window on the given Tk root."""
        self.root = root
        root.title("CORVIDEL")
        self.ui_scale = ui_scale(root)
        # the whole window on the screen (a laptop's 1366×768 with its taskbar), at any display scaling
        screen_w, screen_h = root.winfo_screenwidth() - 16, root.winfo_screenheight() - 72
        root.geometry(f"{min(self.px(1280), screen_w)}x{min(self.px(760), screen_h)}")
        root.minsize(self.px(1040), self.px(640))
        root.configure(bg="#06111f")

        cfg = store.load_config()
        if not isinstance(cfg, dict):
            cfg = {}
        self._init_empresas(root, cfg)  # one object per company, and the one shown
        self._init_estados()  # each company's standing, read when first needed
        self._init_visao_geral()
        self.cnpj = tk.StringVar(root, value=plain_text(cfg.get("cnpj", "")))
        self.cert = tk.StringVar(root, value=plain_text(cfg.get("cert", "")))
        self.password = tk.StringVar(root, value="")
        self.nsu_cnpj = alnum(plain_text(cfg.get("cnpj", "")))  # the company whose NSU the panel shows
        # the panel's NSU: the company's object keeps it (see `_mostrar_nsu`)
        self.ult_nsu = tk.StringVar(root, value=self.objeto(self.nsu_cnpj).ult_nsu if e_cnpj(self.nsu_cnpj) else "0")
        self.gravacao_falhou = False  # a state file could not be saved: told once, saved again at the next cycle
        self.config_falhou = False  # the last query's save of config.json failed
        self.state_writer = StateWriter()  # the history and events files, written off the event loop
        consumo.carregar_esperas(cfg)  # the service's waits outlive a restart
        consumo.CONSUMO.carregar_enviadas(arquivos_empresa.consultas_enviadas())  # a run ended before storing an answer's wait
        self.cert_info = tk.StringVar(root, value="")
        self.cert_fim: datetime.datetime | None = None
        self.cert_warned_on: datetime.date | None = None
        self._cert_info_job = None
        self.uf = tk.StringVar(root, value=plain_text(cfg.get("uf", "MS")))
        self.status = StatusText(root, value="Sistema pronto")
        self.save_password = tk.BooleanVar(root, value=True)
        # the shown company's automatic acknowledgment (on for a company still to be added)
        shown = self.empresa_de(self.empresa_atual)
        self.ciencia_auto = tk.BooleanVar(root, value=shown[CIENCIA] if shown is not None else True)
        if background_mode is None:
            background_mode = "--background" in sys.argv[1:]
        self.background_mode = bool(background_mode)
        self.tray_icon = None
        self._tray_started = False
        self._after_tray: list = []  # what needs the tray in a window whose tray starts after it is shown
        self.auto_status = tk.StringVar(root, value="Monitoramento automático: parado")
        self.monitoring = False
        self.query_running = False
        self.danfe_running = False
        self.manifest_running = False
        self.ciencia_running = False
        self.ciencia_fila: list = []  # companies whose acknowledgments wait for the worker (see `_next_ciencia`)
        self.falhas_notificadas: set[str] = set()  # automatic failures shown in the tray since the last success
        self.motivo_parado = ""  # why the last start of monitoring was refused
        self.justificativa_dialog = None
        self.row_files: dict[str, str] = {}
        self._carregar(self.obj_atual)
        rebuilt = self._rebuild_historico(self.obj_atual) if self.loja.historico_danificado() else None
        self.next_query_at: datetime.datetime | None = None
        self.timer_job = None
        self._init_list(root)
        self.total_text = tk.StringVar(root, value="0")
        self.pending_text = tk.StringVar(root, value="0")
        self.launched_text = tk.StringVar(root, value="0")
        self.filtered_text = tk.StringVar(root, value="0")
        self.filtered_text.trace_add("write", self.update_totals)  # the list changed: its totals too
        self.cancelled_text = tk.StringVar(root, value="0")

        self._setup_styles()
        self._build_widgets()

        self.restore_historico()
        self.update_dashboard_stats()
        skipped = self.loja.skipped_records()
        if skipped:
            self.status.set(
                f"{self.status.get()} {skipped} registro(s) do histórico ignorado(s) por conter dados "
                "inválidos (mantidos no arquivo)."
            )
        notices = take_load_notices()
        if rebuilt is not None:
            notices.append(
                f"O histórico de notas foi reconstruído a partir dos documentos guardados na pasta xml: {rebuilt} "
                "NF-e recuperada(s). As notas marcadas como lançadas continuam marcadas."
            )
        if notices:
            root.after(0, self._show_load_notices, notices)
        if self.banco_fora:
            self.status.set(self.texto_banco_fora())
        # a desk connected: what the other desks change, seen within seconds (once the window is up: its connection
        # and first look would slow the start; nothing written meanwhile is missed, see `_vigia_desde`)
        if self.conectada():
            root.after(VIGIA_INICIO_MS, self.iniciar_vigia)

        if not digits(self.cnpj.get()) or not self.cert.get().strip():
            self._show_config_panel()
        elif len(self.empresas) > 1:  # an office: every company at a glance first
            self.show_overview()
        else:
            self.company_seen(self.obj_atual)
        root.protocol("WM_DELETE_WINDOW", self.hide_window)
        root.bind("<Destroy>", self._on_destroy, add="+")
        if self.background_mode:
            self.start_tray()
        else:  # the tray library and its display connection cost a visible start ~60 ms: right after the window
            root.bind("<Map>", self._after_first_map, add="+")
            root.after(settings.TRAY_START_MS, self._start_tray_once)  # should the window not be shown

        account = alnum(self.cnpj.get()) or "default"
        autostart = self.can_autostart()
        self.cnpj.trace_add("write", self._cnpj_changed)
        if self.background_mode or autostart:  # the credential store is read now all the same
            self._saved_password(account)
        else:  # its library costs a visible start a tenth of a second: read once the window is on the screen
            self._after_tray.append(functools.partial(self._saved_password, account))
        for var in (self.cert, self.password):
            var.trace_add("write", self._schedule_cert_info)
        if self.cert.get().strip() and self.password.get():
            # once the window is up (opening the A1 loads cryptography) and the tray can carry its warning
            if self.background_mode:
                root.after(0, self.update_cert_info)
            else:
                self._after_tray.append(self.update_cert_info)

        if autostart:  # the logon start and the shortcut alike: monitoring never waits for a click
            root.after(800, self.auto_begin)
            if self.background_mode:
                root.after(1200, self.hide_window)

    def _saved_password(self, account: str) -> None:
        """Puts the password saved for the panel's company in its field, unless the field was filled or another
        company shown meanwhile; read after the window is shown, it then reads the certificate with it."""
        try:
            saved = store.cred_get(account)
        except Exception:  # noqa: BLE001 - an unreadable credential store leaves the field for the user
            saved = None
        if not saved or self.password.get() or (alnum(self.cnpj.get()) or "default") != account:
            return
        self.password.set(saved)
        if self._cert_info_job is not None:  # its trace asked for the certificate shortly: now, the window is up
            self.root.after_cancel(self._cert_info_job)
            if self.cert.get().strip():
                self.update_cert_info()
            else:
                self._cert_info_job = None

    def _rebuild_historico(self, emp) -> int:
        """A history found damaged is made again from the documents in the xml folder; how many notes it holds."""
        records, eventos = recovery.notas_da_pasta(emp.loja)
        for record in records:
            emp.persist_row(record)
        emp.record_eventos(eventos, [r.get("chave") for r in records])
        try:
            emp.save_notas()
            emp.loja.historico_refeito()
        except Exception as exc:  # noqa: BLE001 - the next save tries again
            log_tecnico("histórico reconstruído não gravado", repr(exc))
        return len({alnum(r.get("chave")) for r in records})

    def _on_destroy(self, event) -> None:
        """When the window goes: the last state handed to the writer reaches the disk, and Tcl lets go of
        everything that calls back into the window (its timers and variable traces hold `App` alive for as
        long as the interpreter lives otherwise; the widgets' own commands go with them)."""
        if event.widget is not self.root:
            return
        self.state_writer.wait(settings.STATE_WRITE_WAIT_SECONDS)
        self.parar_vigia()
        with contextlib.suppress(tk.TclError):
            for job in self.root.tk.splitlist(self.root.tk.call("after", "info")):
                with contextlib.suppress(tk.TclError):
                    self.root.after_cancel(job)
        for var in [v for v in vars(self).values() if isinstance(v, tk.Variable)]:
            with contextlib.suppress(tk.TclError):
                for mode, callback in var.trace_info():
                    var.trace_remove(mode, callback)
                self.root.tk.globalunsetvar(str(var))
            # nothing of it is left in Tcl: freed later by a collection on any thread, it never calls into Tcl
            var._tk = None
        if self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.stop()
        self._after_tray.clear()

    def _show_load_notices(self, notices: list[str]) -> None:
        """Tells the user which data files could not be loaded, once the window is on the screen."""
        self.root.update_idletasks()  # the window first, so that the box stands in front of it
        messagebox.showwarning("Arquivos de dados", "\n\n".join(notices))

    def now(self) -> datetime.datetime:
        """The local wall-clock time."""
        return datetime.datetime.now()

    def _post(self, func, *args, **kwargs) -> None:
        """Schedules a call on the event loop (from any thread)."""
        if kwargs:
            func = functools.partial(func, **kwargs)
        try:
            self.root.after(0, func, *args)
        except (RuntimeError, tk.TclError):
            pass  # the window is gone: the process is ending

    def _spawn(self, target, *args) -> None:
        """Runs a function on a background thread (kept for later tasks, see `WorkerThreads`); a task that works
        for a company has its object among the arguments."""
        WORKERS.submit(target, *args)

    def hide_window(self) -> None:
        """Withdraws the window; monitoring and the tray go on."""
        self.root.withdraw()

    def show_window(self, *args) -> None:
        """Shows the window again and raises it (posted from the tray thread)."""
        self._post(self.root.deiconify)
        self._post(self.root.lift)

    def watch_show_requests(self) -> None:
        """Shows the window when another start asked for it; looks again every SHOW_POLL_MS."""
        if take_show_request():
            self.show_window()
            self._post(self.root.focus_force)
        if take_monitor_request():  # a logon start found this copy running: it monitors, if it can
            if not self.monitoring and self.can_autostart():
                self.auto_begin()
            log_tecnico("início com o Windows", "o monitor já estava aberto; monitoramento "
                        + ("ativo" if self.monitoring else f"parado: {self.autostart_problem()}"))
        self.root.after(settings.SHOW_POLL_MS, self.watch_show_requests)

    def quit_app(self, *args) -> None:
        """Removes the tray icon and ends the application."""
        if self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.stop()
        self._post(self.root.destroy)
