"""A company's store as the files of its folder (`ArquivosEmpresa`, the `Armazem` of a single desk): historico_notas.json,
eventos_nfe.json, notas_lancadas.json and its folders; its consumption of the services kept by this process
(`consumo.CONSUMO`, saved in config.json) and its turn, with the marks of a query in the data folder
(nsu_recebido.json) that a run which ends in the middle leaves for the next.

Uses settings, armazem, consumo, helpers and store."""

import contextlib
import datetime
import json
import os
import re
import threading

from . import settings, store
from .armazem import Armazem, Vez
from .consumo import RegrasLocais
from .helpers import NSU_TEXT, log_tecnico
from .store import json_text, read_whole, reason_of, write_atomic


class ArquivosEmpresa(Armazem):
    """A company's store as the files of its folder: historico_notas.json, eventos_nfe.json,
    notas_lancadas.json, and the folders xml, logs, danfe_pdf and xml_danificados."""

    def __init__(self, root: str, cnpj: str = ""):
        self.root = root
        self.cnpj = cnpj
        names = settings.COMPANY_FILES
        self.historico_file = os.path.join(root, names["HISTORICO_FILE"])
        self.eventos_file = os.path.join(root, names["EVENTOS_FILE"])
        self.lancamentos_file = os.path.join(root, names["LANCAMENTOS_FILE"])
        self.estado_file = os.path.join(root, names["ESTADO_FILE"])
        self.xml_dir = os.path.join(root, names["XML_DIR"])
        self.log_dir = os.path.join(root, names["LOG_DIR"])
        self.pdf_dir = os.path.join(root, names["PDF_DIR"])
        self.quarantine_dir = os.path.join(root, names["QUARANTINE_DIR"])

    def __repr__(self) -> str:
        return f"ArquivosEmpresa({self.root!r})"

    @property
    def regras(self) -> "RegrasArquivos":
        return RegrasArquivos(self.cnpj)

    @contextlib.contextmanager
    def vez(self, esperar: float = 0):
        # one desk: its single-instance guard and the window's one query at a time are the turn
        yield VezArquivos(self)

    def consulta_guardada(self) -> None:
        forget_consulta_enviada(self.cnpj)

    def nunca_usada(self) -> bool:
        return not os.path.isdir(self.root)

    def reiniciar_nsu(self, cfg: dict) -> None:
        super().reiniciar_nsu(cfg)
        forget_nsu_recebido(self.cnpj)  # a query from 0 that a run once stored pages of is not continued past them

    def __eq__(self, other) -> bool:  # two objects over one folder are one store (the writer keeps one state each)
        return isinstance(other, ArquivosEmpresa) and other.root == self.root

    def __hash__(self) -> int:
        return hash(self.root)

    def load_historico(self) -> dict:
        return store._load_historico(self.historico_file)

    def save_historico(self, data: dict, ticket: int | None = None) -> None:
        store._save_historico(self.historico_file, data, ticket)

    def load_eventos(self) -> dict:
        return store._load_json_object(self.eventos_file)

    def save_eventos(self, data: dict, ticket: int | None = None) -> None:
        store._save_state(self.eventos_file, data, ticket)

    def load_lancamentos(self) -> dict:
        return store._load_json_object(self.lancamentos_file)

    def save_lancamentos(self, data: dict) -> None:
        store._save_json(self.lancamentos_file, data)

    def load_nsu(self, cfg: dict) -> tuple[str, list[str]]:
        return store.nsu_da_config(cfg, self.cnpj)

    def save_nsu(self, cfg: dict, ult_nsu: str, pendentes: list[str]) -> None:
        store.nsu_na_config(cfg, self.cnpj, ult_nsu, pendentes)

    def load_estado(self) -> dict:
        return _read_json_help(self.estado_file)

    def save_estado(self, data: dict) -> None:
        write_atomic(self.estado_file, json_text(data).encode("utf-8"))

    def skipped_records(self) -> int:
        return len(store._held_back.get(self.historico_file, ()))

    def historico_danificado(self) -> bool:
        return store.damaged_on_load(self.historico_file)

    def historico_refeito(self) -> None:
        store.rebuilt(self.historico_file)

    def write_log(self, name: str, data: bytes) -> None:
        store.write_log(self.log_dir, name, data, self.quarantine_dir)

    def prune_logs(self, now: float | None = None) -> int:
        return store.prune_logs(self.log_dir, self.quarantine_dir, now)

    def dados_para_exportar(self) -> tuple[dict, dict, dict]:
        return store.load_strict(self.historico_file), store.load_strict(self.lancamentos_file), store.load_strict(self.eventos_file)

    def preparar(self) -> None:
        store.checar_pasta(self.root)  # a company's folder made a link to another place is never followed
        for folder in (self.xml_dir, self.log_dir, self.pdf_dir):
            os.makedirs(folder, exist_ok=True)


# pages received and stored by a query still running, per CNPJ: {"de": NSU asked first, "ate": NSU reached}.
# A run ended between storing a page's documents and storing its NSU (a power cut, a kill) leaves the NSU
# of config.json behind what the service delivered; asking it again would earn a 656
NSU_RECEBIDO_NAME = "nsu_recebido.json"


def _read_json_help(path: str) -> dict:
    """A file that is only a help (`nsu_recebido.json`, a company's standing): its map; {} when missing or unreadable
    (it is written again as work goes on)."""
    try:
        data = json.loads(read_whole(path))
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


_NSU_RECEBIDO_LOCK = threading.Lock()  # one file for every company: a query's worker and the event loop both change it


def _update_nsu_recebido(cnpj: str, change) -> None:
    """Changes the CNPJ's entry of the file (`change(entry)` edits a dict in place); a failure is only logged.
    One change at a time: a company's mark dropped on the event loop is never brought back by another company's
    mark written meanwhile by a query's worker from what it read before."""
    with _NSU_RECEBIDO_LOCK:
        _change_nsu_recebido(cnpj, change)


def _change_nsu_recebido(cnpj: str, change) -> None:
    path = os.path.join(settings.DATA_DIR, NSU_RECEBIDO_NAME)
    try:
        data = _read_json_help(path)
        entry = data.get(cnpj)
        entry = dict(entry) if isinstance(entry, dict) else {}
        change(entry)
        if entry:
            data[cnpj] = entry
        elif data.pop(cnpj, None) is None:
            return
        write_atomic(path, json_text(data).encode("utf-8"))
    except OSError as exc:
        log_tecnico("NSU recebido não gravado", reason_of(exc))


def note_nsu_recebido(cnpj: str, de: str, ate: str, max_nsu: str = "") -> None:
    """Records that a query from NSU `de` has stored every page up to `ate`, the last maxNSU the service gave
    being `max_nsu` (a failure is only logged)."""
    _update_nsu_recebido(cnpj, lambda entry: entry.update(de=de, ate=ate, max=max_nsu))


# a query by NSU sent whose answer may end the stream, and whose outcome (the service's hour) is not stored yet
ENVIADA = "enviada"


def note_consulta_enviada(cnpj: str, when) -> None:
    """Records, before it is sent, that a query by NSU of the CNPJ goes out at local time `when`."""
    _update_nsu_recebido(cnpj, lambda entry: entry.update({ENVIADA: when.isoformat()}))


def forget_consulta_enviada(cnpj: str) -> None:
    """The answer of the CNPJ's query and the wait it imposed are stored in config.json: the mark goes."""
    _update_nsu_recebido(cnpj, lambda entry: entry.pop(ENVIADA, None))


def consultas_enviadas() -> dict:
    """CNPJ -> the local time (naive datetime) of a query a run sent and never saw stored."""
    found = {}
    for cnpj, entry in _read_json_help(os.path.join(settings.DATA_DIR, NSU_RECEBIDO_NAME)).items():
        try:
            found[cnpj] = datetime.datetime.fromisoformat(entry[ENVIADA]).replace(tzinfo=None)
        except (TypeError, KeyError, ValueError):
            continue
    return found


def forget_nsu_recebido(cnpj: str) -> None:
    """Drops what a query of the company noted (the NSU was set back by the person: the next query asks from it)."""
    _update_nsu_recebido(cnpj, dict.clear)


def nsu_recebido(cnpj: str, ult_nsu: str) -> tuple[int, int | None] | None:
    """What the file says a query from `ult_nsu` stored past it: (the NSU reached, the last maxNSU the service
    gave or None), or None when it says nothing about a query from there. Only a help: `recovery.nsu_recebido`
    checks it against the documents stored before it is followed."""
    try:
        entry = _read_json_help(os.path.join(settings.DATA_DIR, NSU_RECEBIDO_NAME)).get(cnpj)
        de, ate, mx = entry["de"], entry["ate"], entry.get("max", "")
        if NSU_TEXT.fullmatch(de) and NSU_TEXT.fullmatch(ate) and int(de) == int(ult_nsu or "0") < int(ate):
            return int(ate), int(mx) if isinstance(mx, str) and NSU_TEXT.fullmatch(mx) else None
    except (OSError, TypeError, KeyError, ValueError, AttributeError):
        pass
    return None


# the name a distributed document is kept under: its NSU, "_", its schema
DOC_NAME = re.compile(r"([0-9]{1,15})_(.+)\.xml")


def nsus_na_pasta(loja, first: int, last: int, folder: str | None = None) -> set[int]:
    """The NSUs from `first` to `last` whose documents are in the company's xml folder (or in `folder`)."""
    try:
        names = os.listdir(loja.xml_dir if folder is None else folder)
    except OSError:
        return set()
    found = set()
    for name in names:
        m = DOC_NAME.fullmatch(name)
        if m is not None and first <= int(m.group(1)) <= last:
            found.add(int(m.group(1)))
    return found


def seguir_nsu_recebido(loja, cnpj: str, ult_nsu: str) -> str:
    """The NSU to continue from: `ult_nsu`, or further when a query from it stored pages whose NSU a run that
    ended never stored.

    The file that says so is a help anyone can edit: it is followed only up to the last document of those
    pages found in the xml folder (or kept aside as damaged), and never past the last maxNSU the service gave;
    what does not fit is ignored with a line in the technical log.
    """
    said = nsu_recebido(cnpj, ult_nsu)
    if said is None:
        return ult_nsu
    ate, max_nsu = said
    start = int(ult_nsu or "0")
    if max_nsu is not None and ate > max_nsu:
        log_tecnico("NSU recebido ignorado", f"{cnpj}: NSU {ate} além do maxNSU {max_nsu} informado pela SEFAZ")
        return ult_nsu
    stored = nsus_na_pasta(loja, start + 1, ate) | nsus_na_pasta(loja, start + 1, ate, loja.quarantine_dir)
    if not stored:
        log_tecnico("NSU recebido ignorado", f"{cnpj}: nenhum documento entre os NSUs {start + 1} e {ate} na pasta xml")
        return ult_nsu
    if max(stored) < ate:
        log_tecnico("NSU recebido limitado", f"{cnpj}: NSU {ate} indicado, documentos guardados até {max(stored)}")
    return f"{max(stored):015d}"


class RegrasArquivos(RegrasLocais):
    """A company's consumption on a desk of its own: this process's counters; the mark of a query by NSU sent is
    kept in the data folder too (nsu_recebido.json), so that a run that ends before its answer is stored waits."""

    def enviando(self) -> datetime.datetime:
        sent = super().enviando()
        note_consulta_enviada(self.cnpj, sent)
        return sent


class VezArquivos(Vez):
    """The turn of a company of a desk on its own: always this desk's; the marks go to the data folder."""

    def __init__(self, loja: ArquivosEmpresa):
        self.loja = loja
        self.regras = loja.regras

    def nsu(self, ult_nsu: str, pendentes: list[str]) -> tuple[str, list[str]]:
        # past pages a run that ended stored but never counted
        return seguir_nsu_recebido(self.loja, self.loja.cnpj, ult_nsu), list(pendentes)

    def antes_do_pedido(self, por_nsu: bool = False) -> None:
        if por_nsu:
            self.regras.enviando()

    def pagina(self, registros, eventos, de, ult_nsu, max_nsu, fim, nomes, ciencia) -> None:
        if int(ult_nsu or "0") > int(de or "0"):  # should the run end before the caller stores the NSU
            note_nsu_recebido(self.loja.cnpj, str(int(de or "0")), ult_nsu, max_nsu)
        # the wait the end of the stream starts is kept once the query is over (`fim`), with its NSU in config.json

    def respondida(self) -> None:
        self.regras.respondida()

    def fim(self, ult_nsu: str, pendentes: list[str], espera: str = "") -> None:
        if espera:
            self.regras.aguardar(espera)
