"""The services' consumption rules: waits at the end of the stream (137, or ultNSU reaching maxNSU), after 656 and
after a delivered page that could not be stored, the hourly cap of queries by key, the automatic acknowledgment's
block after the event service's 656.

`Regras` is what a company's store keeps of them (each store its own way); `ConsumoSefaz` keeps them per CNPJ on
this process's clock, for the files of a desk on its own (config.json across starts).

Uses settings and formats."""

import abc
import datetime
import math
import threading
import time

from . import settings
from .formats import a_partir_de
from .helpers import NSU_TEXT, FiscalError

# the kinds of wait: the end of the stream, a block, a delivered page that could not be stored
ESPERAS = ("137", "656", "gravacao")

# config.json's members of a desk on its own files
ESPERA_SEFAZ = "espera_sefaz"  # the service's waits in force, per CNPJ (ConsumoSefaz.exportar)
CONSULTAS_CHAVE = "consultas_chave"  # the last hour's queries by key (and by one NSU), per CNPJ
CIENCIA_BLOQUEADA = "ciencia_bloqueada_ate"  # no automatic acknowledgment before this local time


def texto_da_espera(fim: datetime.datetime, tipo: str, agora: datetime.datetime) -> str:
    """Why no query may be sent before `fim` (the desk's local time) and from when it may."""
    quando = a_partir_de(fim, agora)
    if tipo == "656":
        return (f"A SEFAZ bloqueou temporariamente as consultas deste CNPJ por consumo indevido. "
                f"Próxima consulta permitida {quando}.")
    if tipo == "gravacao":
        return (f"Os documentos que a SEFAZ entregou na última consulta não puderam ser gravados neste computador; "
                f"a SEFAZ só aceita que eles sejam pedidos de novo depois de uma hora. Próxima consulta permitida "
                f"{quando}.")
    return (f"A SEFAZ informou na última consulta que não há documentos novos e só aceita outra consulta "
            f"uma hora depois. Próxima consulta permitida {quando}.")


def erro_limite_chave(fim: datetime.datetime, agora: datetime.datetime) -> FiscalError:
    """The refusal of a query by key past the hourly limit, which frees a place at `fim` (local time)."""
    return FiscalError(
        f"A SEFAZ aceita no máximo {settings.CONSULTAS_CHAVE_POR_HORA} consultas por chave por hora para cada "
        f"CNPJ, e esse limite foi atingido. Tente novamente {a_partir_de(fim, agora)}."
    )


class Regras(abc.ABC):
    """One company's consumption rules as its store keeps them. Every end given is in the desk's local time, for
    the person; what is compared across desks is compared where the store keeps it."""

    @abc.abstractmethod
    def agora(self) -> datetime.datetime:
        """The desk's local time the ends are told in."""

    @abc.abstractmethod
    def espera(self, por_chave: bool = False) -> tuple[datetime.datetime, str] | None:
        """The wait in force, (end, kind: see `ESPERAS`); a query by key heeds only a block."""

    def aviso(self, por_chave: bool = False) -> str:
        """Why no query may be sent now and from when it may, or "" when one may."""
        wait = self.espera(por_chave)
        return "" if wait is None else texto_da_espera(wait[0], wait[1], self.agora())

    @abc.abstractmethod
    def aguardar(self, cstat: str) -> datetime.datetime:
        """Starts the hour's wait of kind `cstat` ("137", "656", "gravacao") from now; its end."""

    @abc.abstractmethod
    def reservar_chave(self) -> None:
        """Counts a query by key (or by one NSU) about to be sent; FiscalError during a block or past the limit."""

    @abc.abstractmethod
    def chave_disponiveis(self) -> int:
        """How many queries by key the hour still allows."""

    def acertar_relogio(self) -> None:
        """Looks at the waits kept on this computer's clock, so that a clock set back or ahead is met at once (called
        every second by the window): nothing to do for waits kept on a clock of elsewhere."""

    @abc.abstractmethod
    def bloquear_ciencia(self) -> datetime.datetime:
        """Starts the hour in which no acknowledgment is sent (the event service blocked it); its end."""

    @abc.abstractmethod
    def ciencia_bloqueada(self) -> datetime.datetime | None:
        """The end of the acknowledgment's block in force, or None."""


class RegrasLocais(Regras):
    """The rules of a company of a desk on its own: its CNPJ's share of this process's `ConsumoSefaz`."""

    def __init__(self, cnpj: str, consumo: "ConsumoSefaz | None" = None):
        self.cnpj = cnpj
        self.consumo = consumo if consumo is not None else CONSUMO

    def agora(self) -> datetime.datetime:
        return self.consumo.clock()

    def espera(self, por_chave: bool = False):
        return self.consumo.espera(self.cnpj, por_chave)

    def aguardar(self, cstat: str) -> datetime.datetime:
        return self.consumo.aguardar(self.cnpj, cstat)

    def reservar_chave(self) -> None:
        self.consumo.reservar_chave(self.cnpj)

    def chave_disponiveis(self) -> int:
        return self.consumo.chave_disponiveis(self.cnpj)

    def acertar_relogio(self) -> None:
        self.consumo.espera(self.cnpj)

    def bloquear_ciencia(self) -> datetime.datetime:
        return self.consumo.bloquear_ciencia(self.cnpj)

    def ciencia_bloqueada(self):
        return self.consumo.ciencia_bloqueada(self.cnpj)

    def enviando(self) -> datetime.datetime:
        """A query by NSU about to go out (its answer may end the stream); the local time recorded."""
        return self.consumo.enviando(self.cnpj)

    def respondida(self) -> None:
        """The query by NSU was answered (or failed): what it imposes is recorded."""
        self.consumo.respondida(self.cnpj)


def fim_da_fila(cstat: str, ult_nsu: str, max_nsu: str) -> bool:
    """Whether a distribution answer ends the stream: a 137, or a 138 whose ultNSU reaches its maxNSU. The service
    then wants an hour's wait before the next query by NSU, whether or not the answer brought documents."""
    if cstat == "137":
        return True
    return (cstat == "138" and NSU_TEXT.fullmatch(ult_nsu or "") is not None
            and NSU_TEXT.fullmatch(max_nsu or "") is not None and int(ult_nsu) >= int(max_nsu))


class ConsumoSefaz:
    """The service's consumption rules as this program keeps them, per CNPJ, on its own clock.

    After cStat 137 the service wants an hour's wait before the next query by NSU, and after a block (656)
    an hour without any query; queries by key are limited per hour. The window records the waits it
    learns from its queries and keeps them in config.json across starts; the query by key heeds the
    blocks and counts itself here, so that no request is sent that the service would answer with 656.
    """

    def __init__(self, clock=None, mono=None):
        self.clock = clock or datetime.datetime.now
        # a wait learnt or loaded by this process runs on the monotonic clock: the computer's clock set back or
        # ahead meanwhile neither lengthens it nor ends it early (a wall clock given alone: no monotonic one)
        self.mono = mono or (time.monotonic if clock is None else None)
        self._lock = threading.Lock()
        self._esperas: dict[str, tuple[datetime.datetime, str]] = {}
        self._mono_ends: dict[str, float] = {}
        self._por_chave: dict[str, list[datetime.datetime]] = {}
        # the automatic acknowledgment's block after the event service's 656: CNPJ -> its end on `_tempo`
        # ("*": a block kept in config.json by a version that did not name the CNPJ, for every company)
        self._ciencia: dict[str, float] = {}
        self._enviadas: dict[str, datetime.datetime] = {}  # queries by NSU sent and not yet answered, per CNPJ

    def enviando(self, cnpj: str) -> datetime.datetime:
        """Records a query by NSU about to be sent (its answer may end the stream); returns the time recorded."""
        now = self.clock()
        with self._lock:
            self._enviadas[cnpj] = now
        return now

    def respondida(self, cnpj: str) -> None:
        """The CNPJ's query by NSU was answered (or failed) and what it imposes is recorded here."""
        with self._lock:
            self._enviadas.pop(cnpj, None)

    def carregar_enviadas(self, marks: dict) -> None:
        """Takes back the queries a run sent and never saw answered (CNPJ -> the local time sent): the answer may
        have ended the stream, so each waits out the hour from its sending (never more than an hour from now)."""
        now = self.clock()
        for cnpj, sent in marks.items():
            if not isinstance(cnpj, str) or not isinstance(sent, datetime.datetime):
                continue
            until = min(sent + datetime.timedelta(seconds=settings.SAFE_WAIT_SECONDS),
                        now + datetime.timedelta(seconds=settings.SAFE_WAIT_SECONDS))
            if until > now:
                self.carregar({cnpj: {"ate": until.isoformat(), "cStat": "137"}})

    def aguardar(self, cnpj: str, cstat: str) -> datetime.datetime:
        """Starts the hour's wait after the end of the stream ("137"), a block ("656") or a delivered page that
        could not be stored ("gravacao"); returns its end."""
        now = self.clock()
        until = now + datetime.timedelta(seconds=settings.SAFE_WAIT_SECONDS)
        with self._lock:
            self._rebase(now)
            old = self._esperas.get(cnpj)
            if old is None or old[0] <= until:
                self._esperas[cnpj] = (until, cstat)
                if self.mono is not None:
                    self._mono_ends[cnpj] = self.mono() + settings.SAFE_WAIT_SECONDS
            return self._esperas[cnpj][0]

    def _rebase(self, now: datetime.datetime) -> None:
        """Sets the wall-clock end of every wait that runs on the monotonic clock to what is left of it (lock held)."""
        if self.mono is None or not self._mono_ends:
            return
        mono = self.mono()
        for cnpj, end in self._mono_ends.items():
            wait = self._esperas.get(cnpj)
            until = now + datetime.timedelta(seconds=end - mono)
            if wait is not None and abs((until - wait[0]).total_seconds()) > 1:  # the clock was moved meanwhile
                self._esperas[cnpj] = (until, wait[1])

    def espera(self, cnpj: str, por_chave: bool = False) -> tuple[datetime.datetime, str] | None:
        """The wait in force for the CNPJ, (end, kind: see `ESPERAS`); a query by key heeds only a block."""
        now = self.clock()
        limit = now + datetime.timedelta(seconds=settings.SAFE_WAIT_SECONDS)
        with self._lock:
            self._rebase(now)
            wait = self._esperas.get(cnpj)
            if wait is not None and wait[0] > limit:  # the clock was set back: never more than its hour from now
                wait = self._esperas[cnpj] = (limit, wait[1])
        if wait is None or wait[0] <= now or (por_chave and wait[1] != "656"):
            return None
        return wait

    def aviso(self, cnpj: str, por_chave: bool = False) -> str:
        """Why no query may be sent now and from when it may, or "" when one may."""
        wait = self.espera(cnpj, por_chave)
        return "" if wait is None else texto_da_espera(wait[0], wait[1], self.clock())

    def reservar_chave(self, cnpj: str) -> None:
        """Counts a query by key about to be sent; refuses it during a block or beyond the hourly limit."""
        aviso = self.aviso(cnpj, por_chave=True)
        if aviso:
            raise FiscalError(aviso)
        now = self.clock()
        with self._lock:
            recent = [t for t in self._por_chave.get(cnpj, []) if now - t < datetime.timedelta(hours=1)]
            if len(recent) >= settings.CONSULTAS_CHAVE_POR_HORA:
                self._por_chave[cnpj] = recent
                raise erro_limite_chave(recent[0] + datetime.timedelta(hours=1), now)
            self._por_chave[cnpj] = [*recent, now]

    def chave_disponiveis(self, cnpj: str) -> int:
        """How many queries by key (or by one NSU) the hour still allows for this CNPJ."""
        now = self.clock()
        with self._lock:
            recent = [t for t in self._por_chave.get(cnpj, []) if now - t < datetime.timedelta(hours=1)]
        return max(settings.CONSULTAS_CHAVE_POR_HORA - len(recent), 0)

    def _tempo(self) -> float:
        """Seconds on this process's clock for the acknowledgment's block: the monotonic one when there is one."""
        return self.mono() if self.mono is not None else self.clock().timestamp()

    def bloquear_ciencia(self, cnpj: str) -> datetime.datetime:
        """Starts the hour in which no acknowledgment is sent for the CNPJ (the event service blocked it); its end."""
        with self._lock:
            self._ciencia[cnpj] = self._tempo() + settings.SAFE_WAIT_SECONDS
        return self.clock() + datetime.timedelta(seconds=settings.SAFE_WAIT_SECONDS)

    def ciencia_bloqueada(self, cnpj: str) -> datetime.datetime | None:
        """The end of the acknowledgment's block in force for the CNPJ, or None."""
        with self._lock:
            end = max(self._ciencia.get(cnpj, 0.0), self._ciencia.get("*", 0.0))
            left = end - self._tempo()
        return self.clock() + datetime.timedelta(seconds=left) if left > 0 else None

    def exportar_ciencia(self) -> str:
        """The acknowledgment's block for config.json: the ISO local time of the latest end in force, or ""."""
        with self._lock:
            left = max(self._ciencia.values(), default=0.0) - self._tempo()
        if left <= 0:
            return ""
        return (self.clock() + datetime.timedelta(seconds=math.ceil(left))).replace(microsecond=0).isoformat()

    def carregar_ciencia(self, value) -> None:
        """Takes back the acknowledgment's block kept in config.json (never more than its hour from now)."""
        try:
            until = datetime.datetime.fromisoformat(value).replace(tzinfo=None)
        except (TypeError, ValueError):
            return
        left = min((until - self.clock()).total_seconds(), settings.SAFE_WAIT_SECONDS)
        if left > 0:
            with self._lock:
                self._ciencia["*"] = max(self._ciencia.get("*", 0.0), self._tempo() + left)

    def exportar(self) -> dict:
        """The waits still in force, for config.json: CNPJ -> {"ate": ISO local time, "cStat": code}.

        The end is written in whole seconds, rounded up: a wait read back never ends before the service's. A query
        sent and not yet answered counts as the hour's wait from its sending, should its answer end the stream.
        """
        now = self.clock()
        second = datetime.timedelta(seconds=1)
        hour = datetime.timedelta(seconds=settings.SAFE_WAIT_SECONDS)
        with self._lock:
            self._rebase(now)
            waits = dict(self._esperas)
            for c, sent in self._enviadas.items():
                if c not in waits or waits[c][0] < sent + hour:
                    waits[c] = (sent + hour, "137")
            return {c: {"ate": (w[0] if not w[0].microsecond else w[0].replace(microsecond=0) + second).isoformat(),
                        "cStat": w[1]}
                    for c, w in sorted(waits.items()) if w[0] > now}

    def exportar_chave(self) -> dict:
        """The queries by key of the last hour, for config.json: CNPJ -> [ISO local times]."""
        now = self.clock()
        with self._lock:
            out = {c: [t.isoformat() for t in ts if now - t < datetime.timedelta(hours=1)]
                   for c, ts in sorted(self._por_chave.items())}
        return {c: ts for c, ts in out.items() if ts}

    def carregar_chave(self, data) -> None:
        """Takes back the hour's queries by key kept in config.json; a time ahead of the clock counts as now."""
        if not isinstance(data, dict):
            return
        now = self.clock()
        for cnpj, times in data.items():
            if not isinstance(cnpj, str) or not isinstance(times, list):
                continue
            kept = []
            for t in times[: settings.CONSULTAS_CHAVE_POR_HORA * 2]:
                try:
                    when = min(datetime.datetime.fromisoformat(t).replace(tzinfo=None), now)
                except (TypeError, ValueError):
                    continue
                if now - when < datetime.timedelta(hours=1):
                    kept.append(when)
            with self._lock:
                if not self._por_chave.get(cnpj):  # what this process counted itself stands
                    self._por_chave[cnpj] = sorted(kept)

    def carregar(self, data) -> None:
        """Takes back the waits kept in config.json; an end more than an hour ahead (a clock set back) is cut."""
        if not isinstance(data, dict):
            return
        now = self.clock()
        limit = now + datetime.timedelta(seconds=settings.SAFE_WAIT_SECONDS)
        for cnpj, wait in data.items():
            try:
                until = min(datetime.datetime.fromisoformat(wait["ate"]).replace(tzinfo=None), limit)
                cstat = wait["cStat"] if wait["cStat"] in ESPERAS else "656"
            except (TypeError, KeyError, ValueError):
                continue
            with self._lock:
                old = self._esperas.get(cnpj)
                if isinstance(cnpj, str) and (old is None or old[0] < until):
                    self._esperas[cnpj] = (until, cstat)
                    if self.mono is not None:
                        self._mono_ends[cnpj] = self.mono() + (until - now).total_seconds()


CONSUMO = ConsumoSefaz()


def carregar_esperas(cfg: dict) -> None:
    """Takes back every wait kept in a config map: the service's waits, the hour's queries by key, the
    acknowledgment's block."""
    CONSUMO.carregar(cfg.get(ESPERA_SEFAZ))
    CONSUMO.carregar_chave(cfg.get(CONSULTAS_CHAVE))
    CONSUMO.carregar_ciencia(cfg.get(CIENCIA_BLOQUEADA))


def guardar_esperas(cfg: dict) -> None:
    """Sets into a config map the service's waits in force, the last hour's queries by key and the
    acknowledgment's block (the members are dropped when there is none)."""
    for name, value in ((ESPERA_SEFAZ, CONSUMO.exportar()), (CONSULTAS_CHAVE, CONSUMO.exportar_chave()),
                        (CIENCIA_BLOQUEADA, CONSUMO.exportar_ciencia())):
        cfg.pop(name, None)
        if value:
            cfg[name] = value
