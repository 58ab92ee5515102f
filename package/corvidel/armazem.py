"""The seam of a company's store: what the window, the commands and the core ask of the place where a
company's history, events and posted flags are kept, and the folders of its documents.

Two implementations: the files of the data folder (`arquivos_empresa.ArquivosEmpresa`) and the office's database
(`armazem_pg.ArmazemPostgres`); another store is a new module with a class of this interface. Besides the maps, a
store keeps the company's consumption of the services (`regras`) and gives its turn (`vez`): the one path of a
query asks both of the store, whatever store it is. Uses helpers."""

import abc
import contextlib

from .helpers import FiscalError


class Vez:
    """A company's turn to send requests to the services, as its store gives it: true while it is this desk's.

    The query path calls, in order: `nsu` (where to start), `antes_do_pedido` before each request, `pagina` after
    each page of documents, `respondida` once the query by NSU is answered, `fim` with what the query leaves. Each
    is a help of one store and a no-op in the other."""

    minha = True

    def __bool__(self) -> bool:
        return self.minha

    def nsu(self, ult_nsu: str, pendentes: list[str]) -> tuple[str, list[str]]:
        """The NSU to continue from and the NSUs left to fetch, given what the company's object holds."""
        return ult_nsu, list(pendentes)

    def antes_do_pedido(self, por_nsu: bool = False) -> None:
        """A request of the turn is about to go out (`por_nsu`: a query by NSU, whose answer may end the stream);
        raises when the turn is no longer this desk's (nothing is to be sent then)."""

    def pagina(self, registros, eventos, de: str, ult_nsu: str, max_nsu: str, fim: bool, nomes, ciencia: bool) -> None:
        """A page of documents arrived and its documents are in the xml folder (`nomes`: their file names): what it
        brought, its NSU, and the wait it starts when it ends the stream (`fim`)."""

    def respondida(self) -> None:
        """The query by NSU was answered or failed: the mark of a request out is no longer needed."""

    def fim(self, ult_nsu: str, pendentes: list[str], espera: str = "") -> None:
        """The query is over: its NSU, the NSUs left to fetch, the wait its failure starts (a kind of
        `consumo.ESPERAS`, or "")."""


class OcupadaError(FiscalError):
    """Another desk has the company's turn now."""

    def __init__(self):
        super().__init__("a empresa está sendo consultada por outra estação agora; tente de novo em alguns minutos.")


class VezPerdida(FiscalError):
    """The company's turn passed to another desk while this one had it (it was frozen or away longer than the
    turn lasts): nothing more is sent or written for the company in this turn."""

    def __init__(self):
        super().__init__("a vez desta empresa passou para outra estação enquanto esta estava parada; nada mais foi "
                         "enviado nem gravado por esta consulta.")


class Armazem(abc.ABC):
    """A company's store. The documents (xml, request logs, DANFEs) are files in its folders whatever keeps
    the rest; the history, the events and the posted flags are maps kept as a whole."""

    root: str  # the company's folder
    cnpj: str = ""  # the company's CNPJ (set by its object)
    xml_dir: str  # the documents received, and their key index
    log_dir: str  # the request and response logs
    pdf_dir: str  # the DANFEs made
    quarantine_dir: str  # documents that arrived damaged, kept as received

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

    regras = None  # the company's consumption of the services (`consumo.Regras`), kept the store's way

    @abc.abstractmethod
    def vez(self, esperar: float = 0) -> contextlib.AbstractContextManager[Vez]:
        """The company's turn to send requests, for a `with` block: a false `Vez` when another desk has it (waited
        for up to `esperar` seconds)."""

    def para_tarefa(self) -> "Armazem":
        """The store a worker thread uses for the company (its own connection, where the store has one)."""
        return self

    def sem_certificado(self) -> str:
        """How the company's listing tells a certificate this desk does not have."""
        return "certificado não encontrado"

    def nunca_usada(self) -> bool:
        """Whether the store holds nothing of the company yet (nothing to export)."""
        return False

    def documentos_gravados(self, nomes) -> None:
        """Documents were written into the xml folder outside a query's pages (an event registered): a store that
        keeps the documents elsewhere too takes them (a failure is only logged: the files are in the folder)."""

    def consulta_guardada(self) -> None:
        """The caller stored what a query left (the configuration saved): a mark kept until then may go."""

    def reiniciar_nsu(self, cfg: dict) -> None:
        """Sets the company's NSU back to 0 in its turn (OcupadaError when another desk has it), with the
        service's hour before it is asked from 0; `cfg`: the configuration map the caller saves next."""
        with self.vez() as vez:
            if not vez:
                raise OcupadaError()
            self.regras.aguardar("137")
            self.save_nsu(cfg, "0", [])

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
