"""The history and events files written off the event loop: one write at a time, the newest state wins.

Uses store and window.common."""

import threading

from .. import store
from .common import WORKERS


class StateWriter:
    """Writes the history and the events files on a background thread.

    The state in memory is the truth: `save` takes a copy of it on the event loop (cheap next to turning it
    into text and forcing it to disk, which the thread does) and hands it over; a save asked while one is
    being written replaces any that waits, so only the newest state is written next. `done(error)` is
    called on the thread with the write's failure or None, for the newest state handed over only. Each
    company's files are written as the company's own: the newest state of one never replaces another's."""

    background = True  # tests write at once, on the caller's thread

    def __init__(self):
        self._lock = threading.Lock()
        self._waiting: dict = {}  # a company's store -> the newest state waiting for it
        self._busy = False
        self._writing = None  # the store being written now
        self._idle = threading.Event()
        self._idle.set()

    def save(self, loja, historico: dict, eventos: dict, done) -> None:
        """Hands over a copy of a company's two maps to be written into its store `loja`; `done(error)` follows
        the write."""
        import pickle  # at the first save, not at the start

        ticket = store.state_ticket()
        copy = pickle.loads(pickle.dumps((historico, eventos), pickle.HIGHEST_PROTOCOL))
        with self._lock:
            self._waiting.pop(loja, None)
            self._waiting[loja] = (ticket, *copy, done)
            if self._busy:
                return
            self._busy = True
            self._idle.clear()
        if self.background:
            WORKERS.submit(self._run)
        else:
            self._run()

    def _run(self) -> None:
        while True:
            with self._lock:
                if not self._waiting:
                    self._busy = False
                    self._idle.set()
                    return
                loja = next(iter(self._waiting))
                ticket, historico, eventos, done = self._waiting.pop(loja)
                self._writing = loja
            error = None
            try:
                loja.save_historico(historico, ticket)
                loja.save_eventos(eventos, ticket)
            except Exception as exc:  # noqa: BLE001 - told through `done`
                error = exc
            with self._lock:
                newest = loja not in self._waiting
                self._writing = None
            if newest:
                done(error)

    def pending(self, loja) -> bool:
        """Whether a state of this store is waiting or being written."""
        with self._lock:
            return loja in self._waiting or (self._busy and self._writing == loja)

    def wait(self, timeout: float) -> bool:
        """Waits until nothing is left to write (at the window's end); whether that happened in time."""
        return self._idle.wait(timeout)
