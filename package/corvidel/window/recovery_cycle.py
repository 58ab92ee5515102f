"""Notes the monitor recovers around its queries: documents of the xml folder a run received but never stored in
the history, and NSUs a 656 passed over, fetched one by one.

Uses the core modules (recovery, consulta_empresa)."""

from .. import recovery
from ..consulta_empresa import com_danificados, nsus_pendentes, recuperar
from ..helpers import log_tecnico


class RecoveryCycle:
    """What the monitoring cycle recovers: the xml folder's unknown documents, the NSUs left to fetch."""

    def _recover(self, loja, cnpj, cert, password, cuf, known_nsu, pending, eventos, avisos, danificados=None):
        """Before a query: the xml folder's unknown documents, then a few NSUs to fetch (see `recuperar`)."""
        return recuperar(loja, cnpj, cert, password, cuf, known_nsu, pending, eventos, avisos, danificados)

    def catch_up_from_xml_folder(self) -> None:
        """At start: merges the documents of the shown company's xml folder that its history does not know (a run
        that ended between receiving them and storing the history), read on a worker."""
        emp = self.obj_atual
        self._spawn(self._catch_up_worker, emp, emp._known_nsu())

    def _catch_up_worker(self, emp, known_nsu: int) -> None:
        try:
            records, eventos = recovery.notas_da_pasta(emp.loja, known_nsu)
        except Exception as exc:  # noqa: BLE001 - the next query reads the folder again
            log_tecnico("documentos da pasta xml", repr(exc))
            return
        if records or eventos:
            self._post(self._caught_up, emp, records, eventos)

    def _caught_up(self, emp, records, eventos) -> None:
        if self.query_running:  # the query reads the folder itself before it asks
            return
        added, history_error, canceladas = self._aplicar(emp, records, eventos)
        self.notify_canceladas(emp, canceladas)
        if added:
            self.status.set(self._da_empresa(emp.cnpj, f"{added} NF-e recuperada(s) dos documentos já recebidos "
                                                      "(pasta xml)."))
        if history_error is not None:
            self._tell_write_problem(history_error, manual=False)

    def _track_recovery(self, emp, old_ult: str, feitos, falha, danificados=()) -> None:
        """Keeps the company's list of NSUs to fetch one by one (see `nsus_pendentes`), checked against its own
        xml folder, with those whose document the stream delivered damaged (`com_danificados`)."""
        named = falha.nsu_da_sefaz if falha is not None else ""
        emp.a_recuperar = com_danificados(nsus_pendentes(emp.loja, emp.a_recuperar, old_ult, feitos, named),
                                          danificados)
