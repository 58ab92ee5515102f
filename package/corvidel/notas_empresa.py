"""One company's notes as the monitor keeps them: the history, the posted flags and the events, with the
merge of what a query brings (new notes, events, cancellations) and the queue of automatic acknowledgments.

The window shows one company's `NotasEmpresa`; the commands and the cycle over the other companies use one
without a window. Uses settings, helpers and records (the store is handed in)."""

import datetime

from . import settings
from .helpers import alnum, as_list, chave_de, digits, plain_text
from .records import cancelamento_do_emitente

CIENCIA_TENTATIVAS = 5  # sends of an acknowledgment the service refused as a whole, before it is left


def nsu_number(record: dict) -> int:
    """Sort number of a history record: the integer of its NSU digits, 0 without any."""
    nsu = record.get("nsu")
    if type(nsu) is str and nsu.isdigit() and nsu.isascii():
        return int(nsu)
    d = digits(nsu)
    return int(d) if d else 0


class NotasEmpresa:
    """A company's history (key -> record), posted flags and events, in memory, and the store they come from."""

    historico: dict
    eventos: dict
    lancamentos: dict
    carregada = False  # the three maps were read from the store

    def __init__(self, loja):
        self.loja = loja

    def load_notas(self) -> None:
        """Reads the company's history, posted flags and events from its store."""
        self.lancamentos = self.loja.load_lancamentos()
        self.historico = self.loja.load_historico()
        self.eventos = self.loja.load_eventos()
        self.carregada = True

    def carregar(self) -> None:
        """Reads the maps from the store unless they are in memory already (memory is the truth after that)."""
        if not self.carregada:
            self.load_notas()

    def descarregar(self) -> None:
        """Lets go of the maps (every change was handed to the store): read again when next needed."""
        for name in ("historico", "eventos", "lancamentos"):
            self.__dict__.pop(name, None)
        self.carregada = False
        self.loja.descarregar()

    def __getattr__(self, name: str):
        if name in ("historico", "eventos", "lancamentos") and "loja" in self.__dict__:
            self.load_notas()  # read when first needed
            return self.__dict__[name]
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def save_notas(self) -> None:
        """Writes the history and the events; errors reach the caller."""
        self.loja.save_historico(self.historico)
        self.loja.save_eventos(self.eventos)

    def merge_notas(self, records, eventos, ciencia_auto: bool = False) -> tuple[list[dict], list[str], set[str]]:
        """Merges a query's notes and events (memory only): (new notes, posted notes just found cancelled,
        keys whose events changed). Known notes take the record that came last."""
        new_records = []
        for record in records:
            key = chave_de(record.get("chave"))
            if key and key not in self.historico:
                new_records.append(record)
            self.persist_row(record)
        changed, canceladas = self.record_eventos(eventos, [r.get("chave") for r in records])
        if ciencia_auto:
            self.queue_ciencia(new_records)
        return new_records, canceladas, changed

    def queue_ciencia(self, records) -> None:
        """Queues the acknowledgment of new summary-only notes that are authorised and not cancelled (memory only)."""
        for record in records:
            key = chave_de(record.get("chave"))
            if (not key or not plain_text(record.get("schema")).startswith("resNFe") or record.get("autorizada") is False
                    or self.nota_cancelada(key)):
                continue
            entry = self._eventos_entry(key)
            if "manifestacao" not in entry and "ciencia_auto" not in entry:
                entry["ciencia_auto"] = "pendente"

    def _eventos_entry(self, key: str) -> dict:
        """The events file's entry of a key, made when missing or unusable."""
        entry = self.eventos.get(key)
        if not isinstance(entry, dict):
            entry = self.eventos[key] = {}
        return entry

    def eventos_da_nota(self, key: str, tipo: str) -> list[dict]:
        """The stored events of one kind ("cancelamento", "cce", ...) of a note, in arrival order.

        Only events of this very note count; a cancellation counts only when its issuer registered it
        (events kept before authors were recorded count as they did).
        """
        entry = self.eventos.get(key)
        if not isinstance(entry, dict):
            return []
        found = []
        for e in as_list(entry.get("eventos")):
            if not isinstance(e, dict) or e.get("tipo") != tipo:
                continue
            if alnum(plain_text(e.get("chave"))) not in (key, ""):
                continue
            if tipo == "cancelamento" and "autor" in e and e.get("origem") != "resumo" and not cancelamento_do_emitente(
                    key, plain_text(e.get("autor")), plain_text(e.get("cOrgao"))):
                continue
            found.append(e)
        return found

    def nota_cancelada(self, key: str) -> bool:
        """Whether a note is known to be cancelled (its record, or an event not yet applied)."""
        record = self.historico.get(key)
        if isinstance(record, dict) and plain_text(record.get("situacao")) == "Cancelada":
            return True
        return bool(self.eventos_da_nota(key, "cancelamento"))

    def record_eventos(self, eventos, chaves_novas=()) -> tuple[set[str], list[str]]:
        """Keeps a query's event documents and applies the known events to the notes concerned.

        Returns the keys whose row changed and the posted notes just found cancelled. Memory only:
        the caller saves the history and the events file.
        """
        changed: set[str] = set()
        for ev in eventos:
            key = chave_de(plain_text(ev.get("chave")))
            if not key:
                continue
            entry = self._eventos_entry(key)
            known = entry["eventos"] = as_list(entry.get("eventos"))
            ident = (ev.get("tipo"), ev.get("tpEvento"), ev.get("nSeqEvento"))
            same = next(
                (e for e in known if isinstance(e, dict) and (e.get("tipo"), e.get("tpEvento"), e.get("nSeqEvento")) == ident),
                None,
            )
            if same is None:
                known.append(dict(ev))
                changed.add(key)
            else:  # the same event again (its summary, then the full event): keep what each one adds
                for name, value in ev.items():
                    if value and not same.get(name):
                        same[name] = value
            if ev.get("tipo") == "manifestacao" and not isinstance(entry.get("manifestacao"), dict):
                entry["manifestacao"] = {
                    "tpEvento": ev.get("tpEvento"),
                    "cStat": "135",
                    "xMotivo": "",
                    "protocolo": plain_text(ev.get("protocolo")),
                    "data": plain_text(ev.get("dhEvento")),
                }
                changed.add(key)
        avisos = []
        for key in changed | {alnum(plain_text(c)) for c in chaves_novas}:
            if self.apply_eventos(key):
                avisos.append(key)
            record = self.historico.get(key)
            if key in changed and isinstance(record, dict) and self.historico.get(key) is record:
                self.historico[key] = dict(record)  # a new record object makes its row show the events
        return changed, avisos

    def apply_eventos(self, key: str) -> bool:
        """Marks a listed note cancelled when a cancellation is known; True when the person must be warned."""
        record = self.historico.get(key)
        cancellations = self.eventos_da_nota(key, "cancelamento")
        if not isinstance(record, dict) or not cancellations:
            return False
        if plain_text(record.get("situacao")) != "Cancelada" or record.get("autorizada") is not False:
            marked = dict(record)  # same keys in the same order, a new object
            marked["situacao"] = "Cancelada"
            marked["autorizada"] = False
            self.historico[key] = marked
        entry = self._eventos_entry(key)
        if self.lancamentos.get(key) and not entry.get("aviso_lancada"):
            entry["aviso_lancada"] = True
            return True
        return False

    def persist_row(self, record: dict) -> None:
        """Stores a copy of a returned note record in the history under its key."""
        key = chave_de(plain_text(record.get("chave")))
        if not key:
            return
        if record.get("autorizada") is False and isinstance(self.historico.get(key), dict):
            return  # a known note's later summary (cancelled, denied): its events tell that, its record stays
        copy = dict(record)
        arquivo = copy.get("arquivo")
        copy["arquivo"] = "" if arquivo in (None, "") else str(arquivo)
        self.historico[key] = copy

    def _known_nsu(self) -> int:
        """The highest NSU the history and the events file know: documents above it are still to be merged."""
        known = 0
        for record in self.historico.values():
            if isinstance(record, dict):
                known = max(known, nsu_number(record))
        for entry in self.eventos.values():
            for ev in as_list(entry.get("eventos")) if isinstance(entry, dict) else ():
                if isinstance(ev, dict):
                    known = max(known, nsu_number(ev))
        return known

    def pendentes_de_ciencia(self, now: datetime.datetime) -> list[str]:
        """The keys whose automatic acknowledgment is still to be sent (and whose next attempt is due), in the
        order they were queued."""
        stamp = now.isoformat()
        return [
            k for k, e in self.eventos.items()
            if isinstance(e, dict) and e.get("ciencia_auto") == "pendente" and plain_text(e.get("ciencia_proxima")) <= stamp
        ]

    def registrar_manifestacao(self, chave: str, tp_evento: str, cstat: str, motivo: str, now: datetime.datetime):
        """Remembers the last manifestation registered for a note (memory only)."""
        entry = self._eventos_entry(chave)
        entry.pop("ciencia_auto", None)
        entry["manifestacao"] = {
            "tpEvento": tp_evento,
            "cStat": cstat,
            "xMotivo": motivo,
            "data": now.strftime("%d/%m/%Y %H:%M"),
        }
        record = self.historico.get(chave)
        if isinstance(record, dict):
            self.historico[chave] = dict(record)  # a new record object makes its row show the event

    def ciencia_recusada(self, batch, cstat: str, message: str, now: datetime.datetime) -> tuple[int, int]:
        """A batch the service refused as a whole: each note is tried again later, each wait twice the last, and
        left (shown on the note) after `CIENCIA_TENTATIVAS` sends. Returns (notes left, the longest wait)."""
        left, wait = 0, settings.AUTO_INTERVAL_SECONDS
        for key in batch:
            entry = self._eventos_entry(key)
            tries = int(digits(plain_text(entry.get("ciencia_falhas"))) or "0") + 1
            if tries >= CIENCIA_TENTATIVAS:
                entry["ciencia_auto"] = {"cStat": cstat, "xMotivo": message}
                entry.pop("ciencia_falhas", None)
                entry.pop("ciencia_proxima", None)
                left += 1
                continue
            wait = settings.AUTO_INTERVAL_SECONDS * 2 ** (tries - 1)
            entry["ciencia_falhas"] = tries
            entry["ciencia_proxima"] = (now + datetime.timedelta(seconds=wait)).isoformat()
        return left, wait
