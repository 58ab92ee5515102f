"""The note list: its rows, counters, posted flags and the row's menu.

Uses the core modules, window.common and window.filters."""

import contextlib
import tkinter as tk
from tkinter import messagebox, ttk

from .. import settings
from ..constants import MANIFESTACOES
from ..formats import money_br, serie_da_chave, soma_valores
from ..helpers import chave_de, plain_text
from .common import COLUMNS, TEXT_PENDING, TEXT_POSTED, VISIBLE_COLUMNS, listed_key
from .filters import SEM_FILTROS, SITUACOES, NotasFilter, ordem_emissao
from .lancamentos import Lancamentos
from .nota_eventos import TEXT_CANCELLED, TEXT_DENIED


class NotasList(NotasFilter, Lancamentos):
    """The list of notes with the filter bar and the sort by heading; the summary cards' counts and the totals under
    the list; the posted flag."""

    def _init_list(self, root) -> None:
        """The filter texts, the order and what the list remembers of its rows."""
        self.filter_de = tk.StringVar(root, value="")  # emission from, dd/mm/aaaa
        self.filter_ate = tk.StringVar(root, value="")  # emission until, dd/mm/aaaa
        self.filter_situacao = tk.StringVar(root, value=SITUACOES[0])
        self.filter_supplier = tk.StringVar(root, value="")
        self.filter_nf = tk.StringVar(root, value="")
        self.filter_chave = tk.StringVar(root, value="")
        # newest emission first (None: the NSU order, newest first)
        self.sort_column: str | None = "emissao"
        self.sort_reverse = True
        # what the list holds, in order, and per row: history key, ten values, tag, record, posted
        self._order: list[str] = []
        self._rowinfo: dict[str, tuple] = {}
        self._iid_of: dict[str, str] = {}  # history key -> its row, shown or detached
        self._stale: set[str] = set()  # history keys whose row must be brought up to date when shown again
        self._prep: dict[str, tuple] = {}  # history key -> what the filters and the sort compare
        self._keys_at_start: tuple | None = None  # (history items, their listed keys) of the start's fill
        self._items_cache: tuple[list, list] | None = None
        self._sorted_cache: tuple | None = None  # (history items, column, [(sort value, index)]) of the last sort
        self._last_target: tuple | None = None  # (filter texts, history items, order, rows) of the last rebuild
        self._counted_items: list | None = None  # the history items the summary cards were last counted over
        self._fill: list[tuple[str, str, dict]] = []  # rows still to add at the end after the start
        self._fill_job = None

    def _build_table(self, outer) -> None:
        """The list of notes with its scroll bar, headings that sort, row colours and bindings."""
        table = self.table_frame = ttk.Frame(outer, style="Panel.TFrame", padding=2)
        table.pack(fill="both", expand=True)
        self.tree = ttk.Treeview(
            table,
            columns=COLUMNS,
            displaycolumns=tuple(c[0] for c in VISIBLE_COLUMNS),
            show="headings",
            selectmode="extended",  # several notes at once (shift, ctrl): posted or pending in one step
        )
        for col in COLUMNS:
            self.tree.column(col, width=0, minwidth=0, stretch=False)
        for col, heading, width, minwidth, anchor, stretch in VISIBLE_COLUMNS:
            self.tree.heading(col, text=heading + self._seta(col), command=lambda c=col: self.sort_by(c))
            self.tree.column(col, width=self.px(width), minwidth=self.px(minwidth), anchor=anchor, stretch=stretch)
        self.tree.bind("<Configure>", self._fit_columns, add="+")
        scroll = ttk.Scrollbar(table, orient="vertical", command=self.tree.yview)
        self.tree.configure(yscrollcommand=scroll.set)
        scroll.pack(side="right", fill="y")
        self.tree.pack(side="left", fill="both", expand=True)
        self.tree.bind("<Double-1>", self._on_double_click)
        self.tree.bind("<Control-c>", self.copy_selected_key)
        self.tree.bind("<Control-C>", self.copy_selected_key)
        self.tree.bind("<Button-3>", self.show_tree_menu)
        self.tree.bind("<<TreeviewSelect>>", self.update_lancamento_button)
        self.tree.tag_configure("lancada", background="#0f3329", foreground="#c7f7dd")
        self.tree.tag_configure("nao_lancada", background="#321c27", foreground="#ffd7db")
        self.tree.tag_configure("cancelada", background="#2a2a35", foreground="#f0b35a")

    def _row_for(self, key: str, record: dict) -> tuple[tuple, str]:
        """The ten values and the tag of a list row for a record with the given key."""
        posted = bool(self.lancamentos.get(key))
        status = TEXT_POSTED if posted else TEXT_PENDING
        tag = "lancada" if posted else "nao_lancada"
        situacao = plain_text(record.get("situacao"))
        if situacao == "Cancelada":
            status, tag = (f"{TEXT_CANCELLED} ({TEXT_POSTED})" if posted else TEXT_CANCELLED), "cancelada"
        elif situacao == "Denegada":
            status, tag = (f"{TEXT_DENIED} ({TEXT_POSTED})" if posted else TEXT_DENIED), "cancelada"
        valor = plain_text(record.get("valor"))
        values = (
            plain_text(record.get("nsu")),
            plain_text(record.get("emissao")),
            plain_text(record.get("fornecedor")),
            plain_text(record.get("cnpj")),
            plain_text(record.get("numero")),
            plain_text(record.get("serie")) or serie_da_chave(key),
            money_br(valor) if valor.strip() else valor,
            self.situacao_texto(key, record),
            status,
            key,
        )
        return values, tag

    def _row_values(self, iid: str) -> tuple:
        """The ten values of a list row as texts."""
        info = self._rowinfo.get(iid)
        if info is not None:
            return info[1]
        tree = self.tree
        return tuple(str(v) for v in tree.tk.splitlist(tree.tk.call(tree, "item", iid, "-values")))

    def _list_target(self, filtered: bool):
        """The rows the list must show, in order (history key, key digits, record), with every listed key and
        history key (None when the rows were found among the last ones shown)."""
        filters = self._filter_texts() if filtered else SEM_FILTROS
        items = self._historico_items()
        order = (self.sort_column, self.sort_reverse)
        passes, prep_of = self._passes, self._prep
        last = self._last_target
        if (
            last is not None
            and last[1] is items
            and last[2] == order
            and self.sort_column != "lancamento"
            and filters[2] not in ("pendente", "lancada")  # these follow the posted flags
            and all(old in new for old, new in zip(last[0], filters))
        ):  # a filter that only grew (typing on): its rows are among the last ones, in the same order
            target = [t for t in last[3] if passes(prep_of[t[0]], *filters)]
            self._last_target = (filters, items, order, target)
            return target, None, None
        target = []
        listed_keys: set[str] = set()
        listed_hkeys: set[str] = set()
        prepared = self._prepared
        any_filter = any(filters)
        for hkey, record in self._ordered_items(items):
            prep = prep_of.get(hkey)
            if prep is None or prep[0] is not record:
                prep = prepared(hkey, record)
            key = prep[1]
            if not key:
                continue
            listed_keys.add(key)
            listed_hkeys.add(hkey)
            if any_filter and not passes(prep, *filters):
                continue
            target.append((hkey, key, record))
        self._last_target = (filters, items, order, target)
        return target, listed_keys, listed_hkeys

    def _sync_rows(self, target: list[tuple[str, str, dict]], listed_hkeys: set[str] | None = None) -> None:
        """Makes the list show exactly the target rows (history key, key digits, record), in order.

        Each listed note keeps one row of the widget, made the first time it is shown; rows that a
        filter leaves out are only detached, and the order is set in one call. So a keystroke or a sort
        touches no row but the ones whose values changed. Rows of history keys no longer listed are deleted.
        """
        if self._fill_job is not None:  # this rebuild makes every row it shows: the start's rows are no longer owed
            self.root.after_cancel(self._fill_job)
            self._fill_job = None
        self._fill = []
        tree = self.tree
        iid_of = self._iid_of
        info = self._rowinfo
        # rows are kept up to date as the history changes (and by the posted flag's toggle): only the
        # rows never shown before need making
        get, insert = iid_of.get, self._insert_row
        order = [get(hkey) or insert("end", hkey, key, record) for hkey, key, record in target]
        stale = self._stale
        if stale:
            for hkey, key, record in target:
                if hkey in stale:
                    stale.discard(hkey)
                    self._update_row(iid_of[hkey], hkey, key, record)
        if tree.selection():
            tree.selection_set(())
        tree.tk.call(tree._w, "children", "", order)
        self._order = order
        if listed_hkeys is not None and len(iid_of) > len(listed_hkeys):
            gone = [h for h in iid_of if h not in listed_hkeys]
            tree.delete(*[iid_of[h] for h in gone])
            for h in gone:
                del info[iid_of.pop(h)]
                self._prep.pop(h, None)
                self._stale.discard(h)
        self._set_row_files(target)

    def _update_row(self, iid: str, hkey: str, key: str, record: dict) -> None:
        """Brings one row up to date with its record and posted flag, touching the widget only on change."""
        old = self._rowinfo[iid]
        posted = bool(self.lancamentos.get(key))
        if old[3] is record and old[4] == posted:
            return
        values, tag = self._row_for(key, record)
        if old[1] != values or old[2] != tag:
            self.tree.tk.call(self.tree._w, "item", iid, "-values", values, "-tags", tag)
        self._rowinfo[iid] = (hkey, values, tag, record, posted)

    def _set_row_files(self, target: list[tuple[str, str, dict]]) -> None:
        """row_files for the rows now listed, in list order."""
        self.row_files.clear()
        files = [t[2].get("arquivo") for t in target]
        self.row_files.update(zip(self._order, [f if type(f) is str else plain_text(f) for f in files]))

    def _insert_row(self, index, hkey: str, key: str, record: dict) -> str:
        """Shows the row of a record at an index, making it when the note has none yet."""
        tree = self.tree
        iid = self._iid_of.get(hkey)
        if iid is not None:
            self._update_row(iid, hkey, key, record)
            tree.move(iid, "", index)
            return iid
        values, tag = self._row_for(key, record)
        # the widget's own call: the ttk wrapper's option formatting costs more than the insert
        iid = str(tree.tk.call(tree._w, "insert", "", index, "-values", values, "-tags", tag))
        self._rowinfo[iid] = (hkey, values, tag, record, bool(self.lancamentos.get(key)))
        self._iid_of[hkey] = iid
        return iid

    def restore_historico(self) -> None:
        """Fills the list with every listed record of the history.

        The first rows are made at once; the rest follow at the end in small steps once the window is
        on the screen (anything that needs the whole list first finishes them).
        """
        target, hkeys, keys = [], set(), set()
        items = self._historico_items()
        for hkey, record in items:  # no filter and the NSU order: the listing rule alone, once per record
            key = listed_key(record)
            if key:
                target.append((hkey, key, record))
                hkeys.add(hkey)
                keys.add(key)
        self._keys_at_start = (items, keys)  # the counters that follow count these
        if self.sort_column == "emissao":  # the usual order, newest emission first: the same as a sort by its heading
            target.sort(key=lambda t: ordem_emissao(plain_text(t[2].get("emissao")).lower()),
                        reverse=self.sort_reverse)
        self._sync_rows(target[:settings.FIRST_ROWS], hkeys)
        self._fill = target[settings.FIRST_ROWS:]
        if self._fill:
            self._fill_job = self.root.after(settings.FILL_DELAY_MS, self._fill_rows)
        if target:
            self.status.set(f"Histórico carregado: {len(target)} NF-e. Aguardando novas notas.")

    def _fill_rows(self) -> None:
        """Adds the next rows of the start at the end of the list."""
        self._fill_job = None
        if self.root.state() not in ("withdrawn", "iconic") and not self.root.winfo_ismapped():
            # the window is on its way to the screen (a slow start): its first rows are drawn before the rest
            self._fill_job = self.root.after(settings.FILL_DELAY_MS, self._fill_rows)
            return
        chunk, self._fill = self._fill[:settings.FILL_STEP], self._fill[settings.FILL_STEP:]
        self._add_rows_at_end(chunk)
        for hkey, _key, record in chunk:  # what the first keystroke will compare, while nobody waits
            self._prepared(hkey, record)
        if self._fill:
            self._fill_job = self.root.after(1, self._fill_rows)

    def _complete_fill(self) -> None:
        """Adds every row the start still owes the list, now."""
        if self._fill_job is not None:
            self.root.after_cancel(self._fill_job)
            self._fill_job = None
        rest, self._fill = self._fill, []
        self._add_rows_at_end(rest)

    def _add_rows_at_end(self, rows: list[tuple[str, str, dict]]) -> None:
        for hkey, key, record in rows:
            iid = self._insert_row("end", hkey, key, record)
            self._order.append(iid)
            arquivo = record.get("arquivo")
            self.row_files[iid] = arquivo if type(arquivo) is str else plain_text(arquivo)

    def refresh_rows(self) -> None:
        """Re-shows the list after records or their events changed; keeps the status line and the selected note."""
        key = self.get_selected_key()
        status = self.status.get()
        self.apply_filters()
        self.status.set(status)
        if key:
            for iid in self._order:
                if self._rowinfo[iid][1][9] == key:
                    self.tree.selection_set(iid)
                    self.tree.see(iid)
                    break

    def _situacao_width(self) -> int:
        """The width the longest situation text takes in the list's font (measured once)."""
        if getattr(self, "_situacao_px", None) is None:
            import tkinter.font as tkfont

            font = tkfont.Font(root=self.root, font=ttk.Style(self.root).lookup("Treeview", "font") or "TkDefaultFont")
            longest = (f"{s} · CC-e (99) · {m[1]}" for s in ("Autorizada", "Não autorizada") for m in MANIFESTACOES.values())
            self._situacao_px = max(font.measure(t) for t in longest) + 20
        return self._situacao_px

    def _fit_columns(self, event=None) -> None:
        """Shares the list's width between the supplier and the situation, so that no column is cut off:
        the situation gets what its longest text needs while the supplier keeps its minimum."""
        width = self.tree.winfo_width()
        fixed = sum(self.px(c[2]) for c in VISIBLE_COLUMNS if c[0] not in ("fornecedor", "situacao"))
        free = width - fixed - 2
        situacao = max(min(self._situacao_width(), free - self.px(260)), self.px(150))
        fornecedor = max(free - situacao, self.px(260))
        if width > 1 and (self.tree.column("fornecedor", "width"), self.tree.column("situacao", "width")) != (
            fornecedor,
            situacao,
        ):
            self.tree.column("situacao", width=situacao)
            self.tree.column("fornecedor", width=fornecedor)

    def _on_double_click(self, event):
        """A double click in the list opens the selected note's DANFE; on a heading it is two clicks that sort."""
        if self.tree.identify_region(event.x, event.y) in ("heading", "separator"):
            return None  # the list's own handling: the heading is pressed again
        return self.view_selected_danfe(event)

    def _write_counters(self, listed_keys: set) -> None:
        """Writes TOTAL, LANÇADAS, PENDENTES and CANCELADAS from the distinct listed keys.

        A cancelled note counts in TOTAL and CANCELADAS only: it is neither pending nor to be posted; a denied
        one counts in TOTAL only.
        """
        total = len(listed_keys)
        get = self.historico.get
        fora = {k: r.get("situacao") for k in listed_keys
                if type(r := get(k)) is dict and r.get("situacao") in ("Cancelada", "Denegada")}
        cancelled = sum(1 for s in fora.values() if s == "Cancelada")
        posted = self.lancamentos.get
        launched = sum(1 for k in listed_keys if posted(k) and k not in fora)
        self.total_text.set(str(total))
        self.launched_text.set(str(launched))
        self.cancelled_text.set(str(cancelled))
        self.pending_text.set(str(max(total - launched - len(fora), 0)))

    def update_dashboard_stats(self, update_filtered: bool = True) -> None:
        """Recounts the summary cards over the history (and EXIBIDAS over the list)."""
        self._counted_items = None
        items, start = self._historico_items(), self._keys_at_start
        self._keys_at_start = None
        if start is not None and start[0] is items:  # the very history the start listed
            keys = start[1]
        else:
            keys = set()
            prep_of = self._prep
            for hkey, record in items:
                prep = prep_of.get(hkey)
                key = prep[1] if prep is not None and prep[0] is record else listed_key(record)
                if key:
                    keys.add(key)
        self._write_counters(keys)
        if update_filtered:
            self.filtered_text.set(str(len(self._order) + len(self._fill)))

    def update_totals(self, *args) -> None:
        """The shown notes' count and sum in R$ under the list (cancelled and denied notes are counted, not summed)."""
        records = [self._rowinfo[iid][3] for iid in self._order if iid in self._rowinfo]
        records += [r for _h, _k, r in self._fill]
        records = [r for r in records if type(r) is dict or isinstance(r, dict)]
        count = len(records)
        situacoes = [r.get("situacao") for r in records]
        cancelled, denied = situacoes.count("Cancelada"), situacoes.count("Denegada")
        if cancelled or denied:
            records = [r for r, s in zip(records, situacoes) if s != "Cancelada" and s != "Denegada"]
        total = soma_valores([r.get("valor") for r in records])
        text = f"{count} NF-e exibida(s) · Valor total: R$ {money_br(total)}"
        left_out = [f"{n} {what}" for n, what in ((cancelled, "cancelada(s)"), (denied, "denegada(s)")) if n]
        if left_out:
            text += f" (sem as {' e as '.join(left_out)})"
        self.totais_text.set(text)

    def get_selected_key(self) -> str:
        """The access key of the selected row, or the empty text."""
        selection = self.tree.selection()
        if not selection:
            return ""
        values = self._row_values(selection[0])
        if not values:
            return ""
        return chave_de(plain_text(values[-1]))

    def copy_selected_key(self, event=None):
        """Puts the selected note's access key on the clipboard."""
        key = self.get_selected_key()
        if not key:
            if event is None:
                messagebox.showinfo("Copiar chave", "Selecione uma NF-e autorizada na lista.")
            return "break"
        self.root.clipboard_clear()
        self.root.clipboard_append(key)
        self.root.update_idletasks()
        self.status.set(f"Chave copiada: {key}")
        return "break"

    def show_tree_menu(self, event) -> None:
        """Selects the row under the pointer and pops the list's menu up there."""
        iid = self.tree.identify_row(event.y)
        if not iid:
            return
        if iid not in self.tree.selection():  # a click inside a selection of several keeps them all
            self.tree.selection_set(iid)
        self.tree.focus(iid)
        self.tree.focus_set()
        try:
            self.tree_menu.tk_popup(event.x_root, event.y_root)
        finally:
            with contextlib.suppress(tk.TclError):
                self.tree_menu.grab_release()
