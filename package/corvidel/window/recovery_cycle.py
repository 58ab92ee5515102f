"""Notes the monitor recovers around its queries: documents of the xml folder a run received but never stored in
the history, and NSUs a 656 passed over, fetched one by one.

Uses the core modules (recovery, distribuicao, consumo, store) and window.common."""

from .. import consumo, distribuicao, recovery, settings, store
from ..helpers import FiscalError, digits, log_tecnico


class RecoveryCycle:
    """What the monitoring cycle recovers: the xml folder's unknown documents, the NSUs left to fetch."""

    def _recover(self, cnpj, cert, password, cuf, known_nsu, pending, eventos, avisos):
        """Before a query: the documents of the xml folder the history does not know yet (written by a run that
        ended before it stored them), then a few NSUs a 656 passed over, fetched one by one.

        Returns (records, NSUs fetched); a block met here fails like the query would."""
        records: list[dict] = []
        if known_nsu is not None:
            try:
                records, found = recovery.notas_da_pasta(known_nsu)
                eventos.extend(found)
            except Exception as exc:  # noqa: BLE001 - the folder is read again before the next query
                log_tecnico("documentos da pasta xml", repr(exc))
        done = []
        for nsu in pending[: settings.CONS_NSU_POR_CICLO]:
            if (consumo.CONSUMO.espera(cnpj) is not None
                    or consumo.CONSUMO.chave_disponiveis(cnpj) <= settings.CONSULTAS_CHAVE_POR_HORA // 2):
                break
            try:
                records.extend(distribuicao.consultar_nsu(cnpj, cert, password, nsu, cuf, eventos, avisos))
            except FiscalError as exc:
                if exc.cstat == "656":
                    raise
                log_tecnico(f"consulta do NSU {nsu}", str(exc))
                break
            done.append(nsu)
        return records, done

    def catch_up_from_xml_folder(self) -> None:
        """At start: merges the documents of the xml folder that the history does not know (a run that ended
        between receiving them and storing the history), read on a worker."""
        self._spawn(self._catch_up_worker, self._known_nsu())

    def _catch_up_worker(self, known_nsu: int) -> None:
        try:
            records, eventos = recovery.notas_da_pasta(known_nsu)
        except Exception as exc:  # noqa: BLE001 - the next query reads the folder again
            log_tecnico("documentos da pasta xml", repr(exc))
            return
        if records or eventos:
            self._post(self._caught_up, records, eventos)

    def _caught_up(self, records, eventos) -> None:
        if self.query_running:  # the query reads the folder itself before it asks
            return
        added, history_error, canceladas = self._merge(records, eventos)
        self.notify_canceladas(canceladas)
        if added:
            self.status.set(f"{added} NF-e recuperada(s) dos documentos já recebidos (pasta xml).")
        if history_error is not None:
            self._tell_write_problem(history_error, manual=False)

    def _track_recovery(self, cnpj: str, old_ult: str, feitos, falha) -> None:
        """Keeps the list of NSUs to fetch one by one: those fetched leave it; those a 656 made the monitor pass
        over, whose documents never reached the xml folder, join it."""
        pending = [n for n in self.nsu_a_recuperar.get(cnpj, []) if n not in set(feitos)]
        named = falha.nsu_da_sefaz if falha is not None else ""
        start = int(digits(old_ult) or "0")
        if named and named.isdigit() and 0 < int(named) - start <= store.MAX_A_RECUPERAR:
            have = recovery.nsus_na_pasta(start + 1, int(named))
            known = set(pending)
            pending += [f"{n:015d}" for n in range(start + 1, int(named) + 1)
                        if n not in have and f"{n:015d}" not in known]
        elif named:
            log_tecnico("NSUs não recuperados", f"a SEFAZ indicou o NSU {named} a partir de {old_ult}: intervalo "
                        "grande demais para buscar um a um")
        self.nsu_a_recuperar[cnpj] = pending[: store.MAX_A_RECUPERAR]
