"""A task's results applied to the company it worked for, shown or not (`_aplicar`), and the cycle's queries of
the companies not shown, one after another on the query worker, each result posted back to its own object.

Uses the core modules (banco_pg, certificado, consulta_banco, consulta_empresa, empresas, helpers, notas_empresa,
store) and window.common."""

import contextlib

from .. import certificado, store
from ..banco_pg import BancoError
from ..consulta_banco import OUTRA_ESTACAO
from ..consulta_empresa import consultar_empresa, credenciais
from ..empresa import Empresa
from ..empresas import rotulo
from ..helpers import alnum, plain_text
from ..notas_empresa import NotasEmpresa
from .common import failure_kind


class ResultadosEmpresas:
    """Results applied to their company's object, and the queries of every company but the one shown."""

    def query_other_companies(self, outras=()) -> bool:
        """After the shown company's automatic query: every other company in turn, on the query worker (`outras`: the
        companies another desk was querying so far in the cycle, named by its last line)."""
        others = [self.objeto(c["cnpj"]) for c in self.empresas if c["cnpj"] != alnum(self.cnpj.get())]
        if not others or self.query_running:
            return False
        self.query_running = True
        self._falhas_do_ciclo: list[str] = []
        self._outras_do_ciclo: list[str] = list(outras)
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
                if not self.conectada():  # on the office's database the desk that has its certificate queries it
                    self._post(self._other_failed, emp, problem)
                continue
            tarefa = emp.para_tarefa()  # the company's query in its turn, on this thread's own store
            lidas, devidas = None, False
            try:
                if known is None:  # not in memory: its store is read here, and the copy handed to its object
                    lidas = NotasEmpresa(tarefa.loja)
                    lidas.load_notas()
                    # a history found damaged is made again from every document of the xml folder
                    known = -1 if tarefa.loja.historico_danificado() else lidas._known_nsu()
                    devidas = emp.ciencia_automatica and bool(lidas.pendentes_de_ciencia(self.now()))
                result = consultar_empresa(tarefa, password, clock=self.now, known_nsu=known, aplicar=False,
                                           desde=desde)
            except BancoError as exc:  # nothing more is asked until it is back
                self._post(self._banco_caiu, str(exc))
                break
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
        if result.outra_estacao:
            self._outras_do_ciclo.append(self.nome_empresa(cnpj))
            return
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
            emp.loja.consulta_guardada()  # the wait its query may have started is in config.json now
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
        if self.banco_fora:
            return
        failed = self._falhas_do_ciclo
        text = f"Consulta das empresas concluída às {now:%H:%M}"
        if failed:  # each failure was shown as it came; the line ends on what needs a look
            text += f"; falha em {len(failed)}: {', '.join(failed)}"
        if self._outras_do_ciclo:
            text += f"; {OUTRA_ESTACAO}: {', '.join(self._outras_do_ciclo)}"
        self.status.set(text + ".")
