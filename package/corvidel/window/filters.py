"""The list's search bar, its filters and its order. Uses formats and window.common."""

import datetime
import operator
import re
from tkinter import ttk

from ..formats import EMISSAO, sem_acentos, valor_decimal
from ..helpers import alnum, digits, e_chave, plain_text
from .common import TEXT_PENDING, TEXT_POSTED, VISIBLE_COLUMNS, listed_key, nsu_number
from .nota_eventos import TEXT_CANCELLED, TEXT_DENIED

# the situation filter's choices, and what each one keeps (see `NotasFilter._passes`)
SITUACOES = ("Todas", "Pendente", "Lançada", "Cancelada", "Só resumo")
_SITUACAO_CODIGO = {"Todas": "", "Pendente": "pendente", "Lançada": "lancada", "Cancelada": "cancelada",
                    "Só resumo": "resumo"}
SEM_FILTROS = ("", "", "", "", "", "")  # emission from, until, situation, supplier, number, key or CNPJ
_DATA_FILTRO = re.compile(r"\s*(\d{1,2})/(\d{1,2})/(\d{4})\s*")


def data_do_filtro(text: str) -> str:
    """A date typed in the filter (dd/mm/aaaa) as the emission's sort text compares it (aaaammdd); "" while it
    is not a whole date."""
    m = _DATA_FILTRO.fullmatch(text or "")
    if not m:
        return ""
    day, month, year = (int(g) for g in m.groups())
    try:
        day_ = datetime.date(year, month, day)
    except ValueError:  # no such day
        return ""
    return f"{day_.year:04d}{day_.month:02d}{day_.day:02d}"


def ordem_emissao(text: str) -> str:
    """The emission (its text as listed, lower-cased) as one text that compares as the moment: year, month, day,
    hour, minute after a "1"; "0" for a text that is no date (last, newest first)."""
    if len(text) == 16 and text[2] == text[5] == "/" and text[13] == ":":
        return "1" + text[6:10] + text[3:5] + text[:2] + text[11:13] + text[14:]
    m = EMISSAO.match(text)
    return "1{2:0>4}{1:0>2}{0:0>2}{3:0>2}{4:0>2}".format(*(g or "" for g in m.groups())) if m else "0"


def _same_width_digits(texts: list) -> bool:
    """Whether every member is a text of ASCII digits, all of one length."""
    if not texts or set(map(type, texts)) != {str} or len(set(map(len, texts))) != 1:
        return False
    joined = "".join(texts)
    return joined.isdigit() and joined.isascii()


class NotasFilter:
    """The search bar: filters and order of the list."""

    def _build_filter_bar(self, outer) -> None:
        """The bar "Pesquisar notas": emission from and until, situation, supplier, number, key or CNPJ, and
        "LIMPAR"."""
        ff = self.filters_frame = ttk.Frame(outer, style="Panel.TFrame", padding=(16, 13))
        ff.pack(fill="x", pady=(0, 12))
        for col, weight in ((1, 1), (3, 1), (5, 1), (7, 3), (9, 1), (11, 3)):
            ff.columnconfigure(col, weight=weight)
        ttk.Label(ff, text="Pesquisar notas", style="Panel.TLabel", font=("Segoe UI", 11, "bold")).grid(
            row=0, column=0, columnspan=13, sticky="w", pady=(0, 8)
        )
        self.filter_entries = []
        for col, caption, var, gap in (
            (0, "Situação", self.filter_situacao, 12),
            (2, "Emissão de", self.filter_de, 6),  # dd/mm/aaaa
            (4, "até", self.filter_ate, 12),
            (6, "Fornecedor", self.filter_supplier, 12),
            (8, "Nº NF", self.filter_nf, 12),
            (10, "Chave / CNPJ", self.filter_chave, 10),
        ):
            ttk.Label(ff, text=caption, style="Muted.TLabel").grid(row=1, column=col, sticky="w", padx=(0, 6))
            if var is self.filter_situacao:
                entry = self.filter_situacao_box = ttk.Combobox(
                    ff, textvariable=var, values=SITUACOES, state="readonly", style="Dark.TCombobox", width=9)
                entry.bind("<<ComboboxSelected>>", self.apply_filters)
            else:
                entry = ttk.Entry(ff, textvariable=var, style="Dark.TEntry", width=10 if col in (2, 4) else 6)
                entry.bind("<KeyRelease>", self.apply_filters)
                self.filter_entries.append(entry)
            entry.grid(row=1, column=col + 1, sticky="ew", padx=(0, gap))
        ttk.Button(ff, text="LIMPAR", style="Ghost.TButton", command=self.clear_filters).grid(
            row=1, column=12, sticky="e"
        )

    def _historico_items(self) -> list[tuple[str, dict]]:
        """History keys and records (maps only), sorted by NSU number, largest first, stably.

        Kept between calls while the history holds the very same record objects (a changed note is
        always stored as a new record), so a keystroke does not sort the whole history again.
        """
        values = self.historico.values()
        cached = self._items_cache
        if cached is not None and len(cached[0]) == len(values) and all(map(operator.is_, cached[0], values)):
            return cached[1]
        items = [(k, r) for k, r in self.historico.items() if isinstance(r, dict)]
        nsus = [r.get("nsu") for _k, r in items]
        if _same_width_digits(nsus):  # as the service gives them: their texts compare as their numbers
            items = [items[i] for i in sorted(range(len(items)), key=nsus.__getitem__, reverse=True)]
        else:
            items.sort(key=lambda kr: nsu_number(kr[1]), reverse=True)
        self._items_cache = (list(values), items)
        # the rows made for records that were replaced show the new record at their next rebuild
        iid_of, info = self._iid_of, self._rowinfo
        self._stale.update(
            hkey for hkey, record in (items if iid_of else ()) if (iid := iid_of.get(hkey)) and info[iid][3] is not record
        )
        return items

    def _historico_rows(self) -> list[dict]:
        """The history records in list order."""
        return [r for _, r in self._historico_items()]

    def filtros_ativos(self) -> bool:
        """Whether any filter narrows the list."""
        return any(self._filter_texts())

    def _filter_texts(self) -> tuple[str, str, str, str, str, str]:
        """The filters in the form the filter test compares (see `SEM_FILTROS`)."""
        return (
            data_do_filtro(self.filter_de.get()),
            data_do_filtro(self.filter_ate.get()),
            _SITUACAO_CODIGO.get(self.filter_situacao.get(), ""),
            sem_acentos(self.filter_supplier.get().strip()),
            digits(self.filter_nf.get()),
            alnum(self.filter_chave.get()),
        )

    def _prepared(self, hkey: str, record: dict) -> tuple:
        """What the filters compare of a record, worked out once per record object.

        (record, key or "" when not listed, number digits, emission lower-cased, supplier without
        accents and case, issuer CNPJ/CPF letters and digits, sort values by column)
        """
        prep = self._prep.get(hkey)
        if prep is not None and prep[0] is record:
            return prep
        numero = digits(record.get("numero"))
        key = alnum(record.get("chave")) if numero else ""
        prep = self._prep[hkey] = (
            record,
            key if e_chave(key) else "",
            numero,
            plain_text(record.get("emissao")).lower(),
            sem_acentos(plain_text(record.get("fornecedor"))),
            alnum(record.get("cnpj")),
            {},
        )
        return prep

    def _passes(self, prep: tuple, de: str, ate: str, situacao: str, supplier: str, number: str,
                key_or_cnpj: str) -> bool:
        """Filter test of a prepared record against prepared filters (see `_filter_texts`)."""
        if not (
            (not supplier or supplier in prep[4])
            and (not number or number in prep[2])
            and (not key_or_cnpj or key_or_cnpj in prep[1] or key_or_cnpj in prep[5])
        ):
            return False
        if de or ate:
            day = self._sort_value(prep, "emissao")[1:9]  # "" for an emission that is no date
            if not day or (de and day < de) or (ate and day > ate):
                return False
        if situacao:
            record = prep[0]
            state = record.get("situacao")
            if situacao == "cancelada":
                return state == "Cancelada"
            if situacao == "resumo":
                return plain_text(record.get("schema")).startswith("resNFe")
            posted = bool(self.lancamentos.get(prep[1]))
            if state in ("Cancelada", "Denegada"):  # neither pending nor to be posted, as the cards count them
                return False
            return posted if situacao == "lancada" else not posted
        return True

    def filtrar_situacao(self, situacao: str) -> None:
        """A summary card clicked: the list shows that situation (TOTAL: every note)."""
        self.filter_situacao.set(situacao)
        self.apply_filters()

    def _seta(self, column: str) -> str:
        """The arrow a heading shows while the list is ordered by its column."""
        if column != self.sort_column:
            return ""
        return " ▼" if self.sort_reverse else " ▲"

    def _matches_filters(self, record: dict) -> bool:
        """Whether a history record passes the filters."""
        prep = (record, listed_key(record), digits(record.get("numero")), plain_text(record.get("emissao")).lower(),
                sem_acentos(plain_text(record.get("fornecedor"))), alnum(record.get("cnpj")), {})
        return self._passes(prep, *self._filter_texts())

    def _sort_value(self, prep: tuple, column: str):
        """The value a column sorts by: dates by day and time, numbers and money by amount, texts without accents."""
        if column == "lancamento":  # the STATUS text, which follows the posted flag: never kept
            posted = bool(self.lancamentos.get(prep[1]))
            if prep[0].get("situacao") == "Cancelada":
                return f"{TEXT_CANCELLED} ({TEXT_POSTED})" if posted else TEXT_CANCELLED
            if prep[0].get("situacao") == "Denegada":
                return f"{TEXT_DENIED} ({TEXT_POSTED})" if posted else TEXT_DENIED
            return TEXT_POSTED if posted else TEXT_PENDING
        cache = prep[6]
        value = cache.get(column)
        if value is None:
            record = prep[0]
            if column == "emissao":
                value = ordem_emissao(prep[3])
            elif column == "numero":
                value = int(prep[2]) if prep[2] else -1
            elif column == "valor":
                number = valor_decimal(record.get("valor"))
                value = float("-inf") if number is None else float(number)
            elif column == "situacao":
                value = sem_acentos(self.situacao_texto(prep[1], record))
            else:
                value = sem_acentos(plain_text(record.get(column)))
            cache[column] = value
        return value

    def _ordered_items(self, items: list[tuple[str, dict]]) -> list[tuple[str, dict]]:
        """The history items in the chosen order: the NSU order, or sorted by a column (kept while nothing changed)."""
        column, reverse = self.sort_column, self.sort_reverse
        if column is None:
            return items
        cached = self._sorted_cache
        if column != "lancamento" and cached is not None and cached[:2] == (items, column):
            keyed = cached[2]
        else:
            prepared, sort_value, prep_of = self._prepared, self._sort_value, self._prep
            keyed = []
            for i, (hkey, record) in enumerate(items):
                prep = prep_of.get(hkey)
                if prep is None or prep[0] is not record:
                    prep = prepared(hkey, record)
                if prep[1]:
                    value = prep[6].get(column)
                    keyed.append((sort_value(prep, column) if value is None else value, i))
            self._sorted_cache = (items, column, keyed)
        return [items[i] for _, i in sorted(keyed, key=operator.itemgetter(0), reverse=reverse)]

    def apply_filters(self, event=None) -> None:
        """Rebuilds the list from the history under the filters, in the chosen order."""
        target, listed_keys, listed_hkeys = self._list_target(filtered=True)
        self._sync_rows(target, listed_hkeys)
        self.filtered_text.set(str(len(target)))
        items = self._items_cache[1] if self._items_cache is not None else None
        if listed_keys is not None and items is not self._counted_items:
            # else the counters were taken over this very history (a posted flag recounts them itself)
            self._write_counters(listed_keys)
            self._counted_items = items
        self.status.set(f"Exibindo {len(target)} nota(s) conforme os filtros.")

    def sort_by(self, column: str) -> None:
        """Orders the list by a column; the same column again reverses the order. The heading shows an arrow."""
        self._complete_fill()
        if self.sort_column == column:
            self.sort_reverse = not self.sort_reverse
        else:
            self.sort_column, self.sort_reverse = column, False
        for col, heading, *_ in VISIBLE_COLUMNS:
            self.tree.heading(col, text=heading + self._seta(col))
        items = self._historico_items()
        last = self._last_target
        if last is None or last[1] is not items or last[0] != self._filter_texts():
            self.refresh_rows()
            return
        # the same rows as shown, up to date: only their order changes (selection and paths stay)
        shown = {t[0] for t in last[3]}
        prep_of, iid_of = self._prep, self._iid_of
        target = [(h, prep_of[h][1], r) for h, r in self._ordered_items(items) if h in shown]
        self._last_target = (last[0], items, (self.sort_column, self.sort_reverse), target)
        order = [iid_of[h] for h, _, _ in target]
        self.tree.tk.call(self.tree._w, "children", "", order)
        self._order = order
        selection = self.tree.selection()
        if selection:
            self.tree.see(selection[0])

    def clear_filters(self) -> None:
        """Empties the filters and rebuilds the list."""
        self.filter_de.set("")
        self.filter_ate.set("")
        self.filter_situacao.set(SITUACOES[0])
        self.filter_supplier.set("")
        self.filter_nf.set("")
        self.filter_chave.set("")
        self.apply_filters()
