"""The monitoring cycle: the countdown, the query worker, merging what arrived and failures.

Uses the core modules and window.common."""

import contextlib
import datetime
import os
import time
import tkinter as tk
from tkinter import messagebox

from .. import consulta_banco, consumo, settings, store
from ..certificado import check_cnpj
from ..consulta_empresa import consultar_empresa
from ..distribuicao import NAO_GRAVADA
from ..empresas import checar_pasta, marcar_pasta_principal
from ..formats import a_partir_de
from ..helpers import FiscalError, alnum, plain_text
from .common import ConsultaFailure, error_text, failure_kind
from .recovery_cycle import RecoveryCycle


class MonitorCycle(RecoveryCycle):
    """The monitoring cycle: countdown, query worker, merge and failures."""

    _next_query_mono: float | None = None  # when the next automatic query is due, on the monotonic clock

    def monotonic(self) -> float:
        """Seconds on a clock that setting the computer's clock never moves."""
        return time.monotonic()

    @property
    def next_query_at(self) -> datetime.datetime | None:
        """When the next automatic query is due, in wall-clock time; the countdown runs on the monotonic clock,
        so a clock set back or ahead meanwhile neither delays nor hastens it."""
        if self._next_query_mono is None:
            return None
        return self.now() + datetime.timedelta(seconds=self._next_query_mono - self.monotonic())

    @next_query_at.setter
    def next_query_at(self, when: datetime.datetime | None) -> None:
        self._next_query_mono = None if when is None else self.monotonic() + (when - self.now()).total_seconds()

    def toggle_monitoring(self) -> None:
        """Starts automatic monitoring, or stops it while it runs."""
        if self.monitoring:
            self.stop_monitoring()
            return
        try:
            cnpj, cert, uf = self.validate()
        except ValueError as exc:
            self.motivo_parado = str(exc)
            messagebox.showerror("Dados inválidos", str(exc))
            return
        try:  # a wrong password or another company's certificate never reaches the credential store
            a1 = self.open_certificate(cert, self.password.get())
            check_cnpj(a1, cnpj)
        except FiscalError as exc:
            self.motivo_parado = str(exc)
            messagebox.showerror("Dados inválidos", str(exc))
            return
        self._show_cert(a1)
        try:
            if self.save_password.get():
                store.cred_set(cnpj, self.password.get())
        except Exception as exc:  # noqa: BLE001
            self.motivo_parado = f"Não foi possível salvar a senha no cofre de senhas do sistema: {exc}"
            messagebox.showerror("Erro", f"Não foi possível salvar a senha no cofre de senhas do sistema:\n{exc}")
            return
        self.remember_company(cnpj, cert, uf, a1.titular)  # a new CNPJ is a new company, with files of its own
        try:
            store.save_config(self._config_for(cnpj, cert, uf))
        except Exception as exc:  # noqa: BLE001
            self.motivo_parado = f"Não foi possível gravar a configuração: {exc}"
            messagebox.showerror("Erro", f"Não foi possível gravar a configuração:\n{exc}")
            return
        self.monitoring = True
        self.motivo_parado = ""
        self.btn.configure(text="PARAR MONITORAMENTO")
        self.auto_status.set("Monitoramento automático: ativo")
        self.next_query_at = self.now()
        wait = self._espera_de(cnpj)
        if wait is not None:  # the first query waits for the service's hour to end
            self.next_query_at = wait[0]
            self.status.set(self._aviso_de(cnpj))
        self.schedule_tick()

    def stop_monitoring(self) -> None:
        """Stops automatic monitoring; a running query goes on."""
        self.monitoring = False
        self.btn.configure(text="SALVAR E INICIAR")
        self.auto_status.set("Monitoramento automático: parado")
        self.next_query_at = None
        if self.timer_job is not None:
            with contextlib.suppress(tk.TclError):
                self.root.after_cancel(self.timer_job)
            self.timer_job = None

    def schedule_tick(self) -> None:
        """Runs the countdown and arms the next one-second tick while monitoring."""
        if not self.monitoring:
            return
        self.warn_cert_expiry()
        self.update_countdown()
        if self.monitoring:
            self.timer_job = self.root.after(settings.TICK_MS, self.schedule_tick)

    def update_countdown(self) -> None:
        """Shows the time left, or starts the automatic query once it is due."""
        if not self.monitoring or self.next_query_at is None:
            return
        remaining = int(self._next_query_mono - self.monotonic())
        if remaining > settings.SAFE_WAIT_SECONDS:  # no wait is longer
            remaining = settings.SAFE_WAIT_SECONDS
            self.next_query_at = self.now() + datetime.timedelta(seconds=remaining)
        # a wait kept on this computer's clock is looked at every tick: a clock set back is met at once and the wait
        # cut to its length from then, so it never outlasts the countdown by more than the clock moved
        shown = alnum(self.cnpj.get())
        if self.empresa_de(shown) is not None:
            self.objeto(shown).loja.regras.acertar_relogio()
        if remaining <= 0:
            if not self.query_running:
                self.start_query(manual=False)
            return
        minutes, seconds = divmod(remaining, 60)
        self.auto_status.set(f"Monitoramento automático: próxima verificação em {minutes:02d}:{seconds:02d}")

    def start_query(self, manual: bool = False) -> None:
        """Starts a distribution query on the query worker."""
        if self.query_running:
            if manual:
                messagebox.showinfo("Consulta em andamento", "Aguarde a consulta atual terminar.")
            return
        if self.banco_fora:  # the office's database away: nothing is asked until it is back
            if self.monitoring:
                self.next_query_at = self.now() + datetime.timedelta(seconds=settings.AUTO_INTERVAL_SECONDS)
            self.status.set(self.texto_banco_fora())
            if manual:
                messagebox.showerror("Banco de dados", self.texto_banco_fora())
            return
        if self.monitoring and not manual and self.empresas and self.empresa_de(alnum(self.cnpj.get())) is None:
            # the panel holds a company being added (or nothing yet): the companies listed go on being queried
            self.next_query_at = self.now() + datetime.timedelta(seconds=settings.AUTO_INTERVAL_SECONDS)
            self.query_other_companies()
            return
        try:
            cnpj, cert, uf = self.validate()
        except ValueError as exc:
            cert = self.cert.get().strip()
            if self.monitoring and not manual and cert and not os.path.isfile(cert):
                # a network drive or a USB key away for a moment: a failure like a timeout, tried again later
                self._consulta_failed(
                    f'O arquivo do certificado A1 não está acessível agora ("{cert}"). Ele pode estar em uma unidade '
                    "de rede ou em um pendrive desconectado; o monitor tentará de novo na próxima verificação.",
                    "certificado inacessível", False, "", alnum(self.cnpj.get()))
                return
            if self.monitoring:
                self.stop_monitoring()
            messagebox.showerror("Dados inválidos", str(exc))
            return
        if self.empresas and self.empresa_de(cnpj) is None:  # typed in the panel, never saved
            if manual:  # (the cycle went on with the companies listed above)
                messagebox.showinfo("Nova empresa", "Clique em SALVAR E INICIAR para adicionar a nova empresa antes "
                                    "de consultar as notas dela.")
            return
        wait = self._espera_de(cnpj)
        if wait is not None:  # the service would answer 656 and block the company for another hour
            aviso = self._aviso_de(cnpj)
            self.status.set(aviso)
            if self.monitoring and (self.next_query_at is None or self.next_query_at < wait[0]):
                self.next_query_at = wait[0]
            if manual:
                messagebox.showinfo("Aguarde para consultar", aviso)
            elif self.monitoring:
                self.query_other_companies()  # the others are not inside this company's wait
            return
        emp = self.objeto(cnpj)  # the company typed in the panel, shown or not
        try:  # a company folder made a link to another place is never written through
            checar_pasta(emp.loja.root)
        except FiscalError as exc:
            self._consulta_failed(str(exc), "pasta da empresa", manual, "", cnpj)
            return
        if emp.loja.root == settings.DATA_DIR:
            marcar_pasta_principal(cnpj)
        emp.carregar()
        self.query_running = True
        self.status.set("Consultando a SEFAZ...")
        if self.monitoring:
            self.auto_status.set("Monitoramento automático: consultando agora...")
        self._spawn(self.worker, emp, cert, uf, self.password.get(), emp.ult_nsu, manual, emp._known_nsu(),
                    list(emp.a_recuperar))

    def _espera_de(self, cnpj: str):
        """The service's wait in force for a company of the list (as its store keeps it), or None."""
        if self.empresa_de(cnpj) is None:
            return None
        with contextlib.suppress(FiscalError):
            return self.objeto(cnpj).loja.regras.espera()
        return None

    def _aviso_de(self, cnpj: str) -> str:
        with contextlib.suppress(FiscalError):
            return self.objeto(cnpj).loja.regras.aviso()
        return ""

    def worker(self, emp, cert: str, uf: str, password: str, ult_nsu: str, manual: bool, known_nsu=None,
               pending=()) -> None:
        """Query worker: the company's query in its turn (`consultar_empresa`, the one query path), on a copy of its
        object for this thread; posts `concluida`."""
        tarefa = emp.para_tarefa()
        tarefa.cert, tarefa.uf = cert, uf
        try:
            result = consultar_empresa(tarefa, password, clock=self.now, known_nsu=known_nsu, aplicar=False,
                                       desde=(ult_nsu, list(pending)),
                                       progress=lambda t: self._post(self.status.set, t))
        except Exception as exc:  # noqa: BLE001 - the office's database away, a store that failed
            self._post(self.fail, error_text(exc), manual, getattr(exc, "cstat", ""), emp.cnpj)
            return
        self._post(self.concluida, emp, result, manual)

    def concluida(self, emp, result, manual: bool) -> None:
        """A query of the company shown ended: its result applied (`finish`), or its failure told (`fail`)."""
        if result.outra_estacao:
            self.query_running = False
            self.status.set(f"{self.nome_empresa(emp.cnpj)}: {consulta_banco.OUTRA_ESTACAO}.")
            if self.monitoring:
                self.next_query_at = self.now() + datetime.timedelta(seconds=settings.AUTO_INTERVAL_SECONDS)
                if not manual:  # the cycle's last line names it too
                    self.query_other_companies(outras=[self.nome_empresa(emp.cnpj)])
            return
        if result.espera_ate is not None:
            self.query_running = False
            aviso = self._aviso_de(emp.cnpj)
            self.status.set(aviso)
            if self.monitoring:
                self.next_query_at = max(result.espera_ate, self.now())
                if not manual:
                    self.query_other_companies()
            elif manual:
                messagebox.showinfo("Aguarde para consultar", aviso)
            return
        if result.falha and not (result.registros or result.eventos or int(result.ult_nsu or "0") > int(emp.ult_nsu or "0")
                                 or result.pendentes != list(emp.a_recuperar)):
            self.fail(result.falha, manual, result.cstat, emp.cnpj)
            return
        falha = ConsultaFailure(result.falha, result.cstat, result.nsu_da_sefaz) if result.falha else None
        self.finish(emp, result.registros, result.ult_nsu, result.max_nsu, result.cstat, manual, result.eventos, falha,
                    recuperadas=result.recuperadas, avisos=result.avisos, pendentes=result.pendentes)

    def _wait_text(self, seconds: int) -> str:
        """The wait as the status texts name it."""
        return "1 hora" if seconds == settings.SAFE_WAIT_SECONDS else "10 minutos"

    def finish(self, emp, records, new_ult, max_nsu, cstat, manual, eventos=(), falha=None,
               recuperadas=0, feitos=(), avisos=(), danificados=(), pendentes=None) -> None:
        """Applies a query's notes and events to its company (`emp`, shown or not) and stores the NSU.

        With `falha` (a `ConsultaFailure`) the query failed after some pages arrived: what they brought is
        kept the same way, and then the failure is reported. `recuperadas` of the records came from the xml
        folder or from NSUs fetched one by one (`feitos`); `avisos` tells what was kept aside, and `danificados` the
        NSUs the stream delivered damaged, asked once more one by one (`pendentes`: the NSUs left to fetch, as the
        query counted them). The service's waits were kept by the company's store in its turn.
        """
        cnpj = emp.cnpj
        write_error = None
        history_error = None
        if pendentes is None:
            self._track_recovery(emp, emp.ult_nsu, feitos, falha, danificados)
        else:
            emp.a_recuperar = list(pendentes)
        fim = falha is None and consumo.fim_da_fila(cstat, new_ult, max_nsu)
        try:
            added, history_error, canceladas = self._aplicar(emp, records, eventos, manual)
            # the NSU moves on once the documents it covers are in the xml folder: a history that could not be
            # saved is saved again at the next cycle, and a new start merges the documents it lacks
            emp.ult_nsu = new_ult
            self._mostrar_nsu(emp)
            try:  # the file as the window stands: the company shown at the top, this one's NSU by its CNPJ
                store.save_config(self._config_atual())
                emp.loja.consulta_guardada()  # the wait it may have started is in config.json now
            except Exception as exc:  # noqa: BLE001
                write_error = exc
        finally:
            self.query_running = False
        self.registrar_resultado(emp, falha.mensagem if falha is not None else "", added)
        self.notify_canceladas(emp, canceladas)
        if write_error is None:
            self.start_ciencia_auto(emp)
        if added:
            self.tray_notify(self._da_empresa(cnpj, f"{added} nova(s) NF-e encontrada(s). Abra o Monitor para conferir."))
        notes = ""
        if recuperadas:
            notes += (f" {recuperadas} NF-e recuperada(s) dos documentos já recebidos (pasta xml ou consulta por NSU).")
        pending = len(emp.a_recuperar)
        if pending:
            notes += f" {pending} NSU(s) ainda a recuperar, um a um, nas próximas consultas."
        for aviso in avisos:
            notes += f" {aviso}"
        if falha is not None:
            kept = ""
            if write_error is None and falha.nsu_da_sefaz and falha.cstat == NAO_GRAVADA:
                kept = (f" O monitor seguirá do NSU {falha.nsu_da_sefaz}; os documentos desse lote que não foram "
                        "gravados serão buscados um a um depois da espera.")
            elif write_error is None and falha.nsu_da_sefaz:
                kept = (f" A SEFAZ indicou o NSU {falha.nsu_da_sefaz} para continuar: ele foi guardado e a próxima "
                        "consulta seguirá dele.")
            elif write_error is None:
                kept = f" O que já tinha chegado foi guardado: {added} NF-e nova(s) com número, NSU {new_ult}."
            self._consulta_failed(falha.mensagem + kept + notes, falha.mensagem, manual, falha.cstat, cnpj)
        else:
            self.falhas_notificadas.clear()
            self.status.set(self._da_empresa(cnpj, f"Concluído: {added} NF-e nova(s) com número. NSU {new_ult}/{max_nsu}{notes}"))
            wait = settings.SAFE_WAIT_SECONDS if fim else settings.AUTO_INTERVAL_SECONDS
            if self.monitoring:
                self.next_query_at = self.now() + datetime.timedelta(seconds=wait)
                self.auto_status.set(f"Monitoramento automático: próxima verificação em {self._wait_text(wait)}")
        self.config_falhou = write_error is not None
        problem = history_error or write_error
        if problem is not None:
            self._tell_write_problem(problem, manual)
        if manual and falha is None:
            messagebox.showinfo(
                "Consulta concluída", f"Foram adicionadas {added} NF-e nova(s) com número.\nÚltimo NSU: {new_ult}"
            )
        if not manual and self.monitoring:
            self.query_other_companies()  # the cycle goes on with every other company, in turn

    def _tell_write_problem(self, error, manual: bool) -> None:
        """A state file that could not be saved: said in the status line, and once in the tray (a box when the
        person pressed the button); the next cycle saves again."""
        text = (f"Não foi possível gravar os dados do monitor: {error_text(error)} As notas recebidas estão "
                "guardadas na pasta xml; o monitor tentará gravar de novo na próxima consulta.")
        self.status.set(text)
        if manual:
            messagebox.showerror("Erro", text)
        elif not self.gravacao_falhou:
            self.tray_notify(text)
        self.gravacao_falhou = True

    def _state_saved(self, error, manual: bool, emp=None) -> None:
        """The end of a background write of a company's history and events files."""
        if emp is not None and error is None:
            self._soltar(emp)
        if error is not None:
            self._tell_write_problem(error, manual)
        elif self.gravacao_falhou and not self.config_falhou:
            self.gravacao_falhou = False
            self.status.set(f"{self.status.get()} Os dados do monitor voltaram a ser gravados normalmente.")

    def fail(self, message: str, manual: bool, cstat: str = "", cnpj: str = "") -> None:
        """Handles a failed query: waits longer after a block (cStat 656), tells the user when asked."""
        self.query_running = False
        if cnpj and self._save_esperas() and self.empresa_de(cnpj) is not None:
            self.objeto(cnpj).loja.consulta_guardada()
        self._consulta_failed(message, message, manual, cstat, cnpj)
        if not manual and self.monitoring:
            self.query_other_companies()  # one company's failure never stops the others

    def _put_waits(self, cfg: dict) -> None:
        """Sets into a config map every wait the service imposed that is still in force: the waits of the
        distribution, the hour's queries by key, the automatic acknowledgment's block."""
        consumo.guardar_esperas(cfg)

    def _save_esperas(self) -> bool:
        """Writes the service's waits into config.json, the rest of the file as it stands; whether it did."""
        with contextlib.suppress(Exception):
            cfg = store.load_config()
            if isinstance(cfg, dict):
                self._put_waits(cfg)
                store.save_config(cfg)
                return True
        return False

    def _consulta_failed(self, message: str, kind: str, manual: bool, cstat: str, cnpj: str) -> None:
        """Reports a failed query: the status line with its time, the next attempt, and a box when one was asked
        for, else a tray notification once per distinct failure (`kind`) until a query succeeds."""
        now = self.now()
        if cnpj and self.empresa_de(cnpj) is not None:
            self.registrar_resultado(self.objeto(cnpj), kind if message.startswith(kind) else message)
        wait = self._espera_de(cnpj) if cstat in ("656", NAO_GRAVADA) and cnpj else None
        if wait is not None:
            message += f" Próxima consulta permitida {a_partir_de(wait[0], now)}."
        self.status.set(self._da_empresa(cnpj, f"Falha na consulta de {now:%d/%m/%Y} às {now:%H:%M}: {message}"))
        if self.monitoring:
            seconds = settings.SAFE_WAIT_SECONDS if cstat in ("656", NAO_GRAVADA) else settings.AUTO_INTERVAL_SECONDS
            self.next_query_at = max(now + datetime.timedelta(seconds=seconds), wait[0] if wait else now)
            self.auto_status.set(f"Falha: nova tentativa automática em {self._wait_text(seconds)}")
        if manual or not self.monitoring:
            messagebox.showerror("Erro", message)
        elif failure_kind(kind) not in self.falhas_notificadas and self.tray_icon is not None:
            self.falhas_notificadas.add(failure_kind(kind))
            self.tray_notify(self._da_empresa(cnpj, f"Falha na consulta automática às {now:%H:%M}: {message}"))

    def autostart_problem(self) -> str:
        """Why a background start may not begin monitoring by itself; "" when it may (the autostart test)."""
        cfg = store.load_config()
        if not isinstance(cfg, dict) or cfg.get("autostart") is not True:
            return "o monitoramento ainda não foi iniciado neste computador."
        cnpj = alnum(plain_text(cfg.get("cnpj")))
        if len(cnpj) != 14:
            return "o CNPJ da empresa não está configurado."
        cert = cfg.get("cert")
        if not isinstance(cert, str) or not os.path.isfile(cert):
            return f"o certificado A1 não foi encontrado ({plain_text(cert)})."
        try:
            saved = store.cred_get(cnpj)
        except Exception:  # noqa: BLE001
            return "o cofre de senhas do sistema não pôde ser lido."
        return "" if saved else "a senha do certificado não está salva neste computador."

    def can_autostart(self) -> bool:
        """Whether a background start may begin monitoring by itself."""
        return not self.autostart_problem()

    def auto_begin(self) -> None:
        """Starts monitoring as the start button would, unless it is on already."""
        if not self.monitoring:
            self.toggle_monitoring()
