"""What the window's parts share: the list's columns and texts, record helpers, failures
of a query and the threads of background tasks. Uses the core modules."""

import queue
import re
import threading
import tkinter as tk
from typing import NamedTuple

from ..helpers import CHAVE_NFE, chave_de, digits, log_tecnico
from ..helpers import error_text as error_text
from ..notas_empresa import nsu_number as nsu_number  # the list sorts by it

COLUMNS = ("nsu", "emissao", "fornecedor", "cnpj", "numero", "serie", "valor", "situacao", "lancamento", "chave")
VISIBLE_COLUMNS = (
    # column, heading, width, minimum width, anchor, stretches
    ("emissao", "DATA", 145, 120, "center", False),
    ("numero", "Nº NF", 105, 85, "center", False),
    ("fornecedor", "FORNECEDOR", 260, 260, "w", True),
    ("valor", "VALOR", 130, 100, "e", False),
    ("situacao", "SITUAÇÃO", 285, 150, "w", False),
    ("lancamento", "STATUS", 175, 130, "center", False),
)
UF_CHOICES = tuple("AC AL AP AM BA CE DF ES GO MA MT MS MG PA PB PR PE PI RJ RN RS RO RR SC SP SE TO".split())
TEXT_POSTED = "LANÇADA"
LIST_MIN_ROWS = 4  # rows the list keeps on the screen beside the configuration panel (a 768-pixel screen)
MIN_PANEL_HEIGHT = 60
LIST_HEADING_HEIGHT = 48  # the headings, the list's borders and its panel's padding
TEXT_PENDING = "PENDENTE"


_chave = CHAVE_NFE.fullmatch

STATUS_MAX_CHARS = 500  # what the status line shows of a text (it wraps); the whole text goes to the technical log


class StatusText(tk.StringVar):
    """The status line's variable: a text longer than the line can hold is cut with "…" (and logged whole)."""

    def set(self, value) -> None:
        text = str(value)
        if len(text) > STATUS_MAX_CHARS:
            log_tecnico("linha de status (cortada)", text)
            text = text[: STATUS_MAX_CHARS - 1].rstrip() + "…"
        super().set(text)


def listed_key(record) -> str:
    """The access key of a listed record, or the empty text when the record is not listed."""
    key, numero = record.get("chave"), record.get("numero")
    if type(key) is str and type(numero) is str and numero.isdigit() and numero.isascii() and _chave(key):
        return key  # the usual record: key and number stored in the form they are compared in
    key = chave_de(key)
    if not key or not digits(record.get("numero")):
        return ""
    return key


class ConsultaFailure(NamedTuple):
    """A query that failed after some of its pages arrived: its message, the answer's cStat, the NSU a 656 named."""

    mensagem: str
    cstat: str
    nsu_da_sefaz: str


def failure_kind(message: str) -> str:
    """What makes two failures the same for the tray: their text without the numbers (times, NSUs) and the
    quoted names (files) they carry."""
    return re.sub(r"[0-9]+", "#", re.sub(r'"[^"]*"', '""', message))


class WorkerThreads:
    """Daemon threads that run the window's background tasks and are kept for the next one.

    A thread that calls into Tcl (every worker posts its result with `root.after`) leaves Tcl's per-thread
    memory behind when it ends, about 16 KiB each time: a thread per query made a window monitoring for a
    year grow by hundreds of MB. Reusing threads keeps that to the few the window ever runs at once."""

    def __init__(self):
        self._lock = threading.Lock()
        self._idle = 0
        self._tasks: queue.SimpleQueue = queue.SimpleQueue()

    def submit(self, target, *args) -> None:
        """Runs `target(*args)` on an idle thread, or on a new one when all are busy."""
        with self._lock:
            start = self._idle == 0
            if not start:
                self._idle -= 1
        self._tasks.put((target, args))
        if start:
            threading.Thread(target=self._run, daemon=True, name="corvidel-worker").start()

    def _run(self) -> None:
        while True:
            target, args = self._tasks.get()
            try:
                target(*args)
            except Exception:  # noqa: BLE001 - as an ended thread would: told, and the thread serves on
                import traceback

                log_tecnico("tarefa em segundo plano", traceback.format_exc())
            target = args = None  # an idle thread holds nothing of the window
            with self._lock:
                self._idle += 1


WORKERS = WorkerThreads()
