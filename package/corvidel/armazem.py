"""The seam of a company's store: what the window, the commands and the core ask of the place where a
company's history, events and posted flags are kept, and the folders of its documents.

One implementation today, the files of the data folder (`store.ArquivosEmpresa`); another store is a new
module with a class of this interface. Uses nothing of the package."""

import abc


class Armazem(abc.ABC):
    """A company's store. The documents (xml, request logs, DANFEs) are files in its folders whatever keeps
    the rest; the history, the events and the posted flags are maps kept as a whole."""

    root: str  # the company's folder
    cnpj: str = ""  # the company's CNPJ (set by its object)
    xml_dir: str  # the documents received, and their key index
    log_dir: str  # the request and response logs
    pdf_dir: str  # the DANFEs made
    quarantine_dir: str  # documents that arrived damaged, kept as received
    compartilhado = False  # other desks share it: the NSU and the waits are written only in the company's turn

    @abc.abstractmethod
    def load_historico(self) -> dict:
        """The history (key -> record), without the records that cannot be shown (kept back, written again)."""

    @abc.abstractmethod
    def save_historico(self, data: dict, ticket: int | None = None) -> None:
        """Replaces the history; `ticket` (see `store.state_ticket`): a state taken earlier never replaces a newer one."""

    @abc.abstractmethod
    def load_eventos(self) -> dict:
        """The notes' events (key -> entry)."""

    @abc.abstractmethod
    def save_eventos(self, data: dict, ticket: int | None = None) -> None:
        """Replaces the events (`ticket`: as `save_historico`)."""

    @abc.abstractmethod
    def load_lancamentos(self) -> dict:
        """The posted flags (key -> bool)."""

    @abc.abstractmethod
    def save_lancamentos(self, data: dict) -> None:
        """Replaces the posted flags."""

    @abc.abstractmethod
    def skipped_records(self) -> int:
        """How many history records the last load left out because they cannot be shown."""

    @abc.abstractmethod
    def historico_danificado(self) -> bool:
        """Whether the history was found damaged when it was loaded in this run (to be made again)."""

    @abc.abstractmethod
    def historico_refeito(self) -> None:
        """The history found damaged was made again and saved: later loads in this run need not rebuild it."""

    @abc.abstractmethod
    def load_nsu(self, cfg: dict) -> tuple[str, list[str]]:
        """(the last NSU, the NSUs passed over by a 656 left to fetch one by one): ("0", []) for a company never
        queried. `cfg`: the configuration map as read, where a store may keep them."""

    @abc.abstractmethod
    def save_nsu(self, cfg: dict, ult_nsu: str, pendentes: list[str]) -> None:
        """Stores the last NSU and the NSUs left to fetch: in `cfg` (the configuration map the caller saves next,
        with the service's waits, in one write) when that is where this store keeps them."""

    def consulta_enviada(self, when) -> None:
        """A query by NSU of the company is about to go out (`when`: the local time): a store that other desks
        share keeps the mark where they see it at once, whatever becomes of this query. The files keep theirs in
        the data folder (`store.note_consulta_enviada`): nothing more here."""

    def documentos_que_faltam(self):
        """The company's documents this store holds beyond its xml folder, (name, the bytes as received), for the
        folder to take in: none for the files, whose folder is the one place of its documents."""
        return iter(())

    def descarregar(self) -> None:
        """The company's notes were let go (every change handed to the store): the store lets go of what it keeps of
        them in memory too. The files keep nothing: nothing to do there."""

    def contagem(self) -> dict | None:
        """The company's counters (as `alertas.contar` makes them from its notes) when the store can count them
        without reading the notes; None: count them from the notes."""
        return None

    @abc.abstractmethod
    def load_estado(self) -> dict:
        """The company's standing as the office sees it (last query and its outcome, alerts told, what was seen
        last): a map of plain JSON values, {} when never saved or unreadable."""

    @abc.abstractmethod
    def save_estado(self, data: dict) -> None:
        """Replaces the company's standing (raises OSError)."""

    @abc.abstractmethod
    def write_log(self, name: str, data: bytes) -> None:
        """Keeps a request or response log; never fails (a failure is told in the technical log)."""

    @abc.abstractmethod
    def prune_logs(self, now: float | None = None) -> int:
        """Removes the logs past the retention and size settings; how many."""

    @abc.abstractmethod
    def dados_para_exportar(self) -> tuple[dict, dict, dict]:
        """(history, posted flags, events) as saved, for an export; StoreError when one cannot be trusted."""

    @abc.abstractmethod
    def preparar(self) -> None:
        """Creates the company's folders (raises OSError)."""
