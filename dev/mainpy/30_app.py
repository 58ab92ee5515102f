# ---- the window ----
import bisect
import contextlib
import datetime
import itertools
import os
import sys  # noqa: F811 - each section imports what it uses
import threading
import tkinter as tk
from tkinter import filedialog, messagebox, ttk  # noqa: F811

AUTO_INTERVAL_SECONDS = 600
SAFE_WAIT_SECONDS = 3600
TICK_MS = 1000
# measured costs of the list widget, in microseconds: one step of its walk to an insertion index
# (7 ns with 10 000 rows, 30 ns with 50 000, as the rows fall out of the cache), and deleting a row
# and adding it again at the end
INDEX_WALK_COST = 0.03
INSERT_TAIL_COST = 7.0

COLUMNS = ("nsu", "emissao", "fornecedor", "cnpj", "numero", "serie", "valor", "situacao", "lancamento", "chave")
VISIBLE_COLUMNS = (
    # column, heading, width, minimum width, anchor, stretches
    ("emissao", "DATA", 145, 120, "center", False),
    ("numero", "Nº NF", 105, 85, "center", False),
    ("fornecedor", "FORNECEDOR", 520, 260, "w", True),
    ("valor", "VALOR", 130, 100, "e", False),
    ("lancamento", "STATUS", 150, 130, "center", False),
)
UF_CHOICES = (
    "AC",
    "AL",
    "AP",
    "AM",
    "BA",
    "CE",
    "DF",
    "ES",
    "GO",
    "MA",
    "MT",
    "MS",
    "MG",
    "PA",
    "PB",
    "PR",
    "PE",
    "PI",
    "RJ",
    "RN",
    "RS",
    "RO",
    "RR",
    "SC",
    "SP",
    "SE",
    "TO",
)
TRAY_TOOLTIP = "CORVIDEL • ativo em segundo plano"
TEXT_POSTED = "LANÇADA"
TEXT_PENDING = "PENDENTE"


def _txt(value) -> str:
    """Text form of a stored value; an absent (None) value is the empty text."""
    return "" if value is None else str(value)


def _dig(value) -> str:
    """`digits` of a stored value, with a fast path for texts that are digits already."""
    s = _txt(value)
    if s.isdigit() and s.isascii():
        return s
    return digits(s)


def _nsu_number(record: dict) -> int:
    """Sort number of a history record: the integer of its NSU digits, 0 without any."""
    nsu = record.get("nsu")
    if type(nsu) is str and nsu.isdigit() and nsu.isascii():
        return int(nsu)
    d = _dig(nsu)
    return int(d) if d else 0


def _listed_key(record) -> str:
    """The 44 key digits of a listed record, or the empty text when the record is not listed."""
    key = _dig(record.get("chave"))
    if len(key) != 44 or not _dig(record.get("numero")):
        return ""
    return key


def _keep_increasing(seq: list[int]) -> list[bool]:
    """Marks a longest strictly increasing subsequence of distinct integers."""
    if all(a < b for a, b in itertools.pairwise(seq)):
        return [True] * len(seq)
    tails: list[int] = []
    tail_at: list[int] = []
    prev = [-1] * len(seq)
    for i, v in enumerate(seq):
        j = bisect.bisect_left(tails, v)
        if j == len(tails):
            tails.append(v)
            tail_at.append(i)
        else:
            tails[j] = v
            tail_at[j] = i
        prev[i] = tail_at[j - 1] if j else -1
    keep = [False] * len(seq)
    i = tail_at[-1] if tail_at else -1
    while i >= 0:
        keep[i] = True
        i = prev[i]
    return keep


def _cred_get(account: str):
    """Reads the saved certificate password of an account from the system credential store."""
    import keyring

    return keyring.get_password(KEYRING_SERVICE, account)


def _cred_set(account: str, secret: str) -> None:
    """Writes the certificate password of an account into the system credential store."""
    import keyring

    keyring.set_password(KEYRING_SERVICE, account, secret)


def _load_pystray():
    """Imports the tray library (it can fail at import time where there is no tray)."""
    import pystray

    return pystray


def _tray_image():
    """The 64×64 tray icon: a blue rounded square with "NF" on a dark ground."""
    from PIL import Image, ImageDraw

    image = Image.new("RGB", (64, 64), "#0f1a32")
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle((5, 5, 59, 59), radius=14, fill="#315efb")
    draw.text((16, 20), "NF", fill="white")
    return image


def _error_text(exc: BaseException) -> str:
    """The message of a failure as shown to the user."""
    if isinstance(exc, KeyError) and exc.args:
        return _txt(exc.args[0])
    return str(exc) or type(exc).__name__


class App(DanfeView):
    """The main window: note list, filters, monitoring cycle and tray icon."""

    def __init__(self, root: tk.Tk, background_mode: bool | None = None):
        """Builds the window on the given Tk root."""
        self.root = root
        root.title("CORVIDEL")
        root.geometry("1280x760")
        root.minsize(1040, 640)
        root.configure(bg="#06111f")

        cfg = load_config()
        if not isinstance(cfg, dict):
            cfg = {}
        self.cnpj = tk.StringVar(root, value=_txt(cfg.get("cnpj", "")))
        self.cert = tk.StringVar(root, value=_txt(cfg.get("cert", "")))
        self.password = tk.StringVar(root, value="")
        self.ult_nsu = tk.StringVar(root, value=_txt(cfg.get("ult_nsu", "0")))
        self.uf = tk.StringVar(root, value=_txt(cfg.get("uf", "MS")))
        self.status = tk.StringVar(root, value="Sistema pronto")
        self.save_password = tk.BooleanVar(root, value=True)
        if background_mode is None:
            background_mode = "--background" in sys.argv[1:]
        self.background_mode = bool(background_mode)
        self.tray_icon = None
        self.auto_status = tk.StringVar(root, value="Monitoramento automático: parado")
        self.monitoring = False
        self.query_running = False
        self.danfe_running = False
        self.row_files: dict[str, str] = {}
        self.lancamentos = load_lancamentos()
        self.historico = load_historico()
        self.next_query_at: datetime.datetime | None = None
        self.timer_job = None
        self.filter_date = tk.StringVar(root, value="")
        self.filter_supplier = tk.StringVar(root, value="")
        self.filter_nf = tk.StringVar(root, value="")
        self.total_text = tk.StringVar(root, value="0")
        self.pending_text = tk.StringVar(root, value="0")
        self.launched_text = tk.StringVar(root, value="0")
        self.filtered_text = tk.StringVar(root, value="0")
        # what the list holds, in order, and per row: history key, ten values, tag, record, posted
        self._order: list[str] = []
        self._rowinfo: dict[str, tuple] = {}

        self._setup_styles()
        self._build_widgets()
        self.tree.tag_configure("lancada", background="#0f3329", foreground="#c7f7dd")
        self.tree.tag_configure("nao_lancada", background="#321c27", foreground="#ffd7db")

        self.restore_historico()
        self.update_dashboard_stats()

        if not digits(self.cnpj.get()) or not self.cert.get().strip():
            self._show_config_panel()
        root.protocol("WM_DELETE_WINDOW", self.hide_window)
        self.start_tray()

        account = digits(self.cnpj.get()) or "default"
        try:
            saved = _cred_get(account)
        except Exception:  # noqa: BLE001 - an unreadable credential store leaves the field for the user
            saved = None
        if saved:
            self.password.set(saved)

        if self.background_mode and self.can_autostart():
            root.after(800, self.auto_begin)
            root.after(1200, self.hide_window)

    # -- construction ---------------------------------------------------------------------------

    def _setup_styles(self) -> None:
        """Selects the "clam" theme and configures the named styles."""
        style = ttk.Style(self.root)
        with contextlib.suppress(tk.TclError):
            style.theme_use("clam")
        bold9 = ("Segoe UI", 9, "bold")
        for name, bg in (("App.TFrame", "#06111f"), ("Panel.TFrame", "#0b1c2f"), ("Card.TFrame", "#0d2239")):
            style.configure(name, background=bg)
        style.configure("Title.TLabel", background="#06111f", foreground="#f5f9ff", font=("Segoe UI", 22, "bold"))
        style.configure("Sub.TLabel", background="#06111f", foreground="#95abc2", font=("Segoe UI", 10))
        style.configure("Panel.TLabel", background="#0b1c2f", foreground="#e8f2ff")
        style.configure("Muted.TLabel", background="#0b1c2f", foreground="#89a1ba")
        style.configure("CardNum.TLabel", background="#0d2239", foreground="#ffffff", font=("Segoe UI", 22, "bold"))
        style.configure("CardCap.TLabel", background="#0d2239", foreground="#8fa8c0", font=bold9)
        for name, bg, fg, font, pad, active in (
            ("Primary.TButton", "#20c875", "#062414", bold9, (16, 9), "#39dd8d"),
            ("Blue.TButton", "#1769e8", "white", bold9, (14, 8), "#2d7bf0"),
            ("Ghost.TButton", "#102a45", "#dcecff", None, (12, 8), "#173a5c"),
        ):
            options = {"background": bg, "foreground": fg, "padding": pad, "borderwidth": 0}
            if font:
                options["font"] = font
            style.configure(name, **options)
            style.map(name, background=[("active", active)])
        style.configure(
            "Dark.TEntry",
            fieldbackground="#0d2239",
            foreground="#f2f7fd",
            padding=8,
            insertcolor="white",
            bordercolor="#234766",
            lightcolor="#234766",
            darkcolor="#234766",
        )
        style.configure(
            "Dark.TCombobox", fieldbackground="#0d2239", foreground="#f2f7fd", padding=7, arrowcolor="#8fb6d8"
        )
        # the read-only box would otherwise take the theme's light read-only field colours
        style.map(
            "Dark.TCombobox",
            fieldbackground=[("readonly", "#0d2239")],
            foreground=[("readonly", "#f2f7fd")],
            selectbackground=[("readonly", "#0d2239")],
            selectforeground=[("readonly", "#f2f7fd")],
        )
        style.configure(
            "Treeview",
            background="#0a1c2f",
            fieldbackground="#0a1c2f",
            foreground="#eaf3fb",
            font=("Segoe UI", 10),
            rowheight=42,
            borderwidth=0,
        )
        style.map("Treeview", background=[("selected", "#164e78")], foreground=[("selected", "#ffffff")])
        style.configure(
            "Treeview.Heading", background="#102b47", foreground="#9fc4e7", font=bold9, padding=(8, 9), relief="flat"
        )
        style.map("Treeview.Heading", background=[("active", "#153b60")])

    def _build_widgets(self) -> None:
        """Lays out header, cards, configuration panel, filters, actions, list and footer."""
        outer = ttk.Frame(self.root, style="App.TFrame", padding=(22, 18))
        outer.pack(fill="both", expand=True)

        header = ttk.Frame(outer, style="App.TFrame")
        header.pack(fill="x", pady=(0, 16))
        titles = ttk.Frame(header, style="App.TFrame")
        titles.pack(side="left")
        ttk.Label(titles, text="CORVIDEL", style="Title.TLabel").pack(anchor="w")
        ttk.Label(titles, text="Suas notas fiscais organizadas, claras e sempre à mão.", style="Sub.TLabel").pack(
            anchor="w", pady=(2, 0)
        )
        self.btn = ttk.Button(
            header, text="INICIAR MONITORAMENTO", style="Primary.TButton", command=self.toggle_monitoring
        )
        self.btn.pack(side="right")
        ttk.Button(header, text="⚙  CONFIGURAÇÃO", style="Ghost.TButton", command=self.toggle_config_panel).pack(
            side="right", padx=(0, 8)
        )

        cards = ttk.Frame(outer, style="App.TFrame")
        cards.pack(fill="x", pady=(0, 14))
        captions = (
            ("TOTAL DE NOTAS", self.total_text),
            ("PENDENTES", self.pending_text),
            ("LANÇADAS", self.launched_text),
            ("EXIBIDAS", self.filtered_text),
        )
        for col, (caption, var) in enumerate(captions):
            cards.columnconfigure(col, weight=1, uniform="cards")
            card = ttk.Frame(cards, style="Card.TFrame", padding=(18, 13))
            card.grid(row=0, column=col, sticky="ew", padx=(0 if col == 0 else 6, 0 if col == 3 else 6))
            ttk.Label(card, text=caption, style="CardCap.TLabel").pack(anchor="w")
            ttk.Label(card, textvariable=var, style="CardNum.TLabel").pack(anchor="w", pady=(2, 0))

        bold11 = ("Segoe UI", 11, "bold")
        cfgf = self.config_frame = ttk.Frame(outer, style="Panel.TFrame", padding=(16, 13))
        cfgf.columnconfigure(1, weight=1)
        ttk.Label(cfgf, text="Configuração da empresa", style="Panel.TLabel", font=bold11).grid(
            row=0, column=0, columnspan=4, sticky="w", pady=(0, 8)
        )
        for col, caption in ((0, "CNPJ"), (1, "Certificado A1"), (3, "Senha"), (4, "UF")):
            ttk.Label(cfgf, text=caption, style="Muted.TLabel").grid(row=1, column=col, sticky="w")
        ttk.Entry(cfgf, textvariable=self.cnpj, style="Dark.TEntry", width=22).grid(
            row=2, column=0, sticky="ew", padx=(0, 10)
        )
        ttk.Entry(cfgf, textvariable=self.cert, style="Dark.TEntry").grid(row=2, column=1, sticky="ew", padx=(0, 8))
        ttk.Button(cfgf, text="Selecionar", style="Ghost.TButton", command=self.choose_cert).grid(
            row=2, column=2, sticky="ew", padx=(0, 10)
        )
        ttk.Entry(cfgf, textvariable=self.password, style="Dark.TEntry", width=16, show="*").grid(
            row=2, column=3, sticky="ew", padx=(0, 10)
        )
        self.uf_combo = ttk.Combobox(
            cfgf, textvariable=self.uf, values=UF_CHOICES, state="readonly", width=6, style="Dark.TCombobox"
        )
        self.uf_combo.grid(row=2, column=4, sticky="w")
        ttk.Checkbutton(cfgf, text="Salvar senha neste computador", variable=self.save_password).grid(
            row=3, column=0, columnspan=2, sticky="w", pady=(8, 0)
        )
        ttk.Label(cfgf, text="Último NSU:", style="Muted.TLabel").grid(row=3, column=3, sticky="e", pady=(8, 0))
        ttk.Label(cfgf, textvariable=self.ult_nsu, style="Panel.TLabel").grid(row=3, column=4, sticky="w", pady=(8, 0))

        ff = self.filters_frame = ttk.Frame(outer, style="Panel.TFrame", padding=(16, 13))
        ff.pack(fill="x", pady=(0, 12))
        for col, weight in ((1, 1), (3, 2), (5, 1)):
            ff.columnconfigure(col, weight=weight)
        ttk.Label(ff, text="Pesquisar notas", style="Panel.TLabel", font=bold11).grid(
            row=0, column=0, columnspan=7, sticky="w", pady=(0, 8)
        )
        self.filter_entries = []
        for col, caption, var, gap in (
            (0, "Data", self.filter_date, 12),
            (2, "Fornecedor", self.filter_supplier, 12),
            (4, "Nº NF", self.filter_nf, 10),
        ):
            ttk.Label(ff, text=caption, style="Muted.TLabel").grid(row=1, column=col, sticky="w", padx=(0, 6))
            entry = ttk.Entry(ff, textvariable=var, style="Dark.TEntry")
            entry.grid(row=1, column=col + 1, sticky="ew", padx=(0, gap))
            entry.bind("<KeyRelease>", self.apply_filters)
            self.filter_entries.append(entry)
        ttk.Button(ff, text="LIMPAR", style="Ghost.TButton", command=self.clear_filters).grid(
            row=1, column=6, sticky="e"
        )

        actions = ttk.Frame(outer, style="App.TFrame")
        actions.pack(fill="x", pady=(0, 9))
        ttk.Button(
            actions, text="ATUALIZAR NOTAS", style="Blue.TButton", command=lambda: self.start_query(manual=True)
        ).pack(side="left", padx=(0, 8))
        ttk.Button(actions, text="VISUALIZAR DANFE", style="Ghost.TButton", command=self.view_selected_danfe).pack(
            side="left", padx=(0, 8)
        )
        ttk.Button(actions, text="COPIAR CHAVE", style="Ghost.TButton", command=self.copy_selected_key).pack(
            side="left", padx=(0, 8)
        )
        self.btn_lancamento = tk.Button(
            actions,
            text="MARCAR COMO LANÇADA",
            bg="#d84f5b",
            fg="white",
            activebackground="#ef6671",
            activeforeground="white",
            font=("Segoe UI", 9, "bold"),
            relief="flat",
            bd=0,
            padx=14,
            pady=7,
            cursor="hand2",
            command=self.toggle_lancamento,
        )
        self.btn_lancamento.pack(side="left", padx=(0, 8))
        ttk.Button(actions, text="MAIS ▾", style="Ghost.TButton", command=self.show_more_menu).pack(side="left")
        ttk.Label(actions, textvariable=self.auto_status, style="Sub.TLabel").pack(side="right")

        footer = ttk.Frame(outer, style="App.TFrame")
        footer.pack(side="bottom", fill="x", pady=(8, 0))
        ttk.Label(footer, textvariable=self.status, style="Sub.TLabel").pack(side="left")

        table = ttk.Frame(outer, style="Panel.TFrame", padding=2)
        table.pack(fill="both", expand=True)
        self.tree = ttk.Treeview(
            table,
            columns=COLUMNS,
            displaycolumns=tuple(c[0] for c in VISIBLE_COLUMNS),
            show="headings",
            selectmode="browse",
        )
        for col in COLUMNS:
            self.tree.column(col, width=0, minwidth=0, stretch=False)
        for col, heading, width, minwidth, anchor, stretch in VISIBLE_COLUMNS:
            self.tree.heading(col, text=heading)
            self.tree.column(col, width=width, minwidth=minwidth, anchor=anchor, stretch=stretch)
        scroll = ttk.Scrollbar(table, orient="vertical", command=self.tree.yview)
        self.tree.configure(yscrollcommand=scroll.set)
        scroll.pack(side="right", fill="y")
        self.tree.pack(side="left", fill="both", expand=True)
        self.tree.bind("<Double-1>", self.view_selected_danfe)
        self.tree.bind("<Control-c>", self.copy_selected_key)
        self.tree.bind("<Control-C>", self.copy_selected_key)
        self.tree.bind("<Button-3>", self.show_tree_menu)
        self.tree.bind("<<TreeviewSelect>>", self.update_lancamento_button)

        self.tree_menu = tk.Menu(self.root, tearoff=0)
        self.tree_menu.add_command(label="Visualizar DANFE PDF", command=self.view_selected_danfe)
        self.tree_menu.add_command(label="Copiar chave NF-e", command=self.copy_selected_key)
        self.tree_menu.add_separator()
        self.tree_menu.add_command(label="Alternar lançada / pendente", command=self.toggle_lancamento)
        self.more_menu = tk.Menu(self.root, tearoff=0)
        self.more_menu.add_command(label="Abrir pasta de XML", command=self.open_xml_dir)
        self.more_menu.add_command(label="Abrir pasta de DANFEs", command=self.open_pdf_dir)
        self.more_menu.add_separator()
        self.more_menu.add_command(label="Reiniciar histórico (NSU 0)", command=self.reset_nsu)

    def _show_config_panel(self) -> None:
        """Places the configuration panel directly above the filter bar."""
        self.config_frame.pack(fill="x", pady=(0, 12), before=self.filters_frame)

    def toggle_config_panel(self) -> None:
        """Shows the configuration panel when hidden, hides it when shown."""
        if self.config_frame.winfo_manager():
            self.config_frame.pack_forget()
        else:
            self._show_config_panel()

    def show_more_menu(self) -> None:
        """Pops the "MAIS" menu up at the mouse pointer."""
        x, y = self.root.winfo_pointerxy()
        try:
            self.more_menu.tk_popup(x, y)
        finally:
            with contextlib.suppress(tk.TclError):
                self.more_menu.grab_release()

    # -- the note list --------------------------------------------------------------------------

    def _row_for(self, key: str, record: dict) -> tuple[tuple, str]:
        """The ten values and the tag of a list row for a record with the given key digits."""
        posted = bool(self.lancamentos.get(key))
        values = (
            _txt(record.get("nsu")),
            _txt(record.get("emissao")),
            _txt(record.get("fornecedor")),
            _txt(record.get("cnpj")),
            _txt(record.get("numero")),
            _txt(record.get("serie")),
            _txt(record.get("valor")),
            _txt(record.get("situacao")) or "Autorizada",
            TEXT_POSTED if posted else TEXT_PENDING,
            key,
        )
        return values, ("lancada" if posted else "nao_lancada")

    def _row_values(self, iid: str) -> tuple:
        """The ten values of a list row as texts."""
        info = self._rowinfo.get(iid)
        if info is not None:
            return info[1]
        tree = self.tree
        return tuple(str(v) for v in tree.tk.splitlist(tree.tk.call(tree, "item", iid, "-values")))

    def _historico_items(self) -> list[tuple[str, dict]]:
        """History keys and records (maps only), sorted by NSU number, largest first, stably."""
        items = [(k, r) for k, r in self.historico.items() if isinstance(r, dict)]
        items.sort(key=lambda kr: _nsu_number(kr[1]), reverse=True)
        return items

    def _historico_rows(self) -> list[dict]:
        """The history records in list order."""
        return [r for _, r in self._historico_items()]

    def _filter_texts(self) -> tuple[str, str, str]:
        """The three filter texts in the form the filter test compares."""
        return (
            self.filter_date.get().strip().lower(),
            self.filter_supplier.get().strip().lower(),
            digits(self.filter_nf.get()),
        )

    @staticmethod
    def _passes(record: dict, date: str, supplier: str, number: str) -> bool:
        """Filter test against prepared filter texts."""
        if date and date not in _txt(record.get("emissao")).lower():
            return False
        if supplier and supplier not in _txt(record.get("fornecedor")).lower():
            return False
        return not number or number in _dig(record.get("numero"))

    def _matches_filters(self, record: dict) -> bool:
        """Whether a history record passes the three filters."""
        return self._passes(record, *self._filter_texts())

    def _sync_rows(self, target: list[tuple[str, str, dict]]) -> None:
        """Makes the list show exactly the target rows (history key, key digits, record), in order.

        Rows that stay keep their place; only rows that left are deleted and only rows that entered
        are inserted. The list widget walks from its first row to reach an insertion index, so rows
        entering deep inside the list may cost more than re-adding a tail of rows at the end: the
        split point below is chosen to keep that cost low.
        """
        tree = self.tree
        info = self._rowinfo
        if len(self._order) == len(target) and all(
            info[iid][0] == t[0] for iid, t in zip(self._order, target)
        ):  # the same rows: only their values may have changed
            self._refresh_rows(target)
            return
        position = {hkey: i for i, (hkey, _, _) in enumerate(target)}
        seen: set[str] = set()
        cand_iids: list[str] = []
        cand_pos: list[int] = []
        drop: list[str] = []
        for iid in self._order:
            hkey = info[iid][0]
            i = position.get(hkey)
            if i is None or hkey in seen:
                drop.append(iid)
            else:
                seen.add(hkey)
                cand_iids.append(iid)
                cand_pos.append(i)
        kept: dict[int, str] = {}
        for iid, i, keep in zip(cand_iids, cand_pos, _keep_increasing(cand_pos)):
            if keep:
                kept[i] = iid
            else:
                drop.append(iid)
        # split: rows from index `split` on are (re)added at the end; kept rows there are dropped
        split, best = len(target), None
        mid_cost, kept_after, first_kept = 0.0, len(kept), None
        for i in range(len(target) if 0 < len(kept) < len(target) else 0):
            if i in kept:
                cost = mid_cost + INSERT_TAIL_COST * kept_after
                if best is None or cost < best:
                    best, split = cost, i
                kept_after -= 1
                if first_kept is None:
                    first_kept = i
            elif first_kept is not None:
                mid_cost += INDEX_WALK_COST * i
        if best is not None and mid_cost < best:
            split = len(target)
        for i in [i for i in kept if i >= split]:
            drop.append(kept.pop(i))
        if tree.selection():
            tree.selection_set(())
        if drop:
            tree.delete(*drop)
            for iid in drop:
                del info[iid]
        order: list[str] = [""] * len(target)
        posted_map = self.lancamentos
        head = min(kept) if kept else split
        for i in range(head - 1, -1, -1):
            order[i] = self._insert_row(0, *target[i])
        for i in range(head, len(target)):
            iid = kept.get(i)
            if iid is None:
                order[i] = self._insert_row(i if i < split else "end", *target[i])
                continue
            order[i] = iid
            hkey, key, record = target[i]
            old = info[iid]
            posted = bool(posted_map.get(key))
            if old[3] is record and old[4] == posted:
                continue
            values, tag = self._row_for(key, record)
            if old[1] != values or old[2] != tag:
                tree.tk.call(tree._w, "item", iid, "-values", values, "-tags", tag)
            info[iid] = (hkey, values, tag, record, posted)
        self._order = order
        self.row_files.clear()
        files = [t[2].get("arquivo") for t in target]
        self.row_files.update(zip(order, [f if type(f) is str else _txt(f) for f in files]))

    def _refresh_rows(self, target: list[tuple[str, str, dict]]) -> None:
        """Updates the rows of an unchanged row set whose record or posted flag changed."""
        tree = self.tree
        info = self._rowinfo
        posted_map = self.lancamentos
        if tree.selection():
            tree.selection_set(())
        for iid, (hkey, key, record) in zip(self._order, target):
            old = info[iid]
            posted = bool(posted_map.get(key))
            if old[3] is record and old[4] == posted:
                continue
            values, tag = self._row_for(key, record)
            if old[1] != values or old[2] != tag:
                tree.tk.call(tree._w, "item", iid, "-values", values, "-tags", tag)
            info[iid] = (hkey, values, tag, record, posted)
        files = [t[2].get("arquivo") for t in target]
        self.row_files.clear()
        self.row_files.update(zip(self._order, [f if type(f) is str else _txt(f) for f in files]))

    def _insert_row(self, index, hkey: str, key: str, record: dict) -> str:
        """Inserts one list row for a record and remembers what it shows."""
        values, tag = self._row_for(key, record)
        tree = self.tree
        # the widget's own call: the ttk wrapper's option formatting costs more than the insert
        iid = str(tree.tk.call(tree._w, "insert", "", index, "-values", values, "-tags", tag))
        self._rowinfo[iid] = (hkey, values, tag, record, tag == "lancada")
        return iid

    def restore_historico(self) -> None:
        """Fills the list with every listed record of the history."""
        target = []
        for hkey, record in self._historico_items():
            key = _listed_key(record)
            if key:
                target.append((hkey, key, record))
        self._sync_rows(target)
        if target:
            self.status.set(f"Histórico carregado: {len(target)} NF-e. Aguardando novas notas.")

    def apply_filters(self, event=None) -> None:
        """Rebuilds the list from the history under the three filters."""
        date, supplier, number = self._filter_texts()
        target = []
        listed_keys = set()
        # the listing rule and the filter test, inlined: this loop runs over the whole history per keystroke
        for hkey, record in self._historico_items():
            key = record.get("chave")
            if not (type(key) is str and key.isdigit() and key.isascii()):
                key = _dig(key)
            if len(key) != 44:
                continue
            numero = record.get("numero")
            if not (type(numero) is str and numero.isdigit() and numero.isascii()):
                numero = _dig(numero)
            if not numero:
                continue
            listed_keys.add(key)
            if date and date not in _txt(record.get("emissao")).lower():
                continue
            if supplier and supplier not in _txt(record.get("fornecedor")).lower():
                continue
            if number and number not in numero:
                continue
            target.append((hkey, key, record))
        self._sync_rows(target)
        self.filtered_text.set(str(len(target)))
        self._write_counters(listed_keys)
        self.status.set(f"Exibindo {len(target)} nota(s) conforme os filtros.")

    def clear_filters(self) -> None:
        """Empties the three filters and rebuilds the list."""
        self.filter_date.set("")
        self.filter_supplier.set("")
        self.filter_nf.set("")
        self.apply_filters()

    def _write_counters(self, listed_keys: set) -> None:
        """Writes TOTAL, LANÇADAS and PENDENTES from the distinct listed keys."""
        total = len(listed_keys)
        launched = sum(1 for k in listed_keys if self.lancamentos.get(k))
        self.total_text.set(str(total))
        self.launched_text.set(str(launched))
        self.pending_text.set(str(max(total - launched, 0)))

    def update_dashboard_stats(self, update_filtered: bool = True) -> None:
        """Recounts the summary cards over the history (and EXIBIDAS over the list)."""
        keys = set()
        for record in self.historico.values():
            if isinstance(record, dict):
                key = _listed_key(record)
                if key:
                    keys.add(key)
        self._write_counters(keys)
        if update_filtered:
            self.filtered_text.set(str(len(self._order)))

    def persist_row(self, record: dict) -> None:
        """Stores a copy of a returned note record in the history under its key digits."""
        key = digits(_txt(record.get("chave")))
        if len(key) != 44:
            return
        copy = dict(record)
        arquivo = copy.get("arquivo")
        copy["arquivo"] = "" if arquivo in (None, "") else str(arquivo)
        self.historico[key] = copy

    def get_selected_key(self) -> str:
        """The 44 key digits of the selected row, or the empty text."""
        selection = self.tree.selection()
        if not selection:
            return ""
        values = self._row_values(selection[0])
        if not values:
            return ""
        key = digits(_txt(values[-1]))
        return key if len(key) == 44 else ""

    def update_lancamento_button(self, event=None) -> None:
        """Gives the posted-flag button the look of the selected note's flag."""
        key = self.get_selected_key()
        if key and self.lancamentos.get(key):
            self.btn_lancamento.configure(text="JÁ LANÇADA", bg="#18a864", activebackground="#22c477")
        else:
            self.btn_lancamento.configure(text="MARCAR COMO LANÇADA", bg="#d84f5b", activebackground="#ef6671")

    def toggle_lancamento(self) -> None:
        """Toggles the selected note between posted and pending and saves the posted map."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo("Status de lançamento", "Selecione uma NF-e na lista.")
            return
        key = self.get_selected_key()
        if not key:
            messagebox.showwarning("Status de lançamento", "Não foi possível identificar a chave desta NF-e.")
            return
        iid = selection[0]
        had_flag = key in self.lancamentos
        old_flag = self.lancamentos.get(key)
        new_flag = not bool(old_flag)
        self.lancamentos[key] = new_flag
        try:
            save_lancamentos(self.lancamentos)
        except Exception as exc:  # noqa: BLE001
            # what is in memory stays what is on disk
            if had_flag:
                self.lancamentos[key] = old_flag
            else:
                del self.lancamentos[key]
            messagebox.showerror("Status de lançamento", f"Não foi possível gravar o status da NF-e:\n{exc}")
            return
        values = self._row_values(iid)
        failure = None
        if key not in self.historico:
            self.historico[key] = {
                "nsu": values[0],
                "emissao": values[1],
                "fornecedor": values[2],
                "cnpj": values[3],
                "numero": values[4],
                "serie": values[5],
                "valor": values[6],
                "situacao": values[7],
                "chave": key,
                "arquivo": self.row_files.get(iid, ""),
                "autorizada": True,
            }
            try:
                save_historico(self.historico)
            except Exception as exc:  # noqa: BLE001
                del self.historico[key]
                failure = exc
        status_text = TEXT_POSTED if new_flag else TEXT_PENDING
        tag = "lancada" if new_flag else "nao_lancada"
        values = values[:8] + (status_text,) + values[9:]
        self.tree.item(iid, values=values, tags=(tag,))
        old = self._rowinfo[iid]
        self._rowinfo[iid] = (old[0], values, tag, old[3], new_flag)
        self.update_lancamento_button()
        self.update_dashboard_stats()
        self.status.set(f"NF-e {values[4]} marcada como {status_text}")
        if failure is not None:
            messagebox.showerror("Status de lançamento", f"Não foi possível gravar o histórico de notas:\n{failure}")

    def copy_selected_key(self, event=None):
        """Puts the selected note's 44 key digits on the clipboard."""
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
        self.tree.selection_set(iid)
        self.tree.focus(iid)
        self.tree.focus_set()
        try:
            self.tree_menu.tk_popup(event.x_root, event.y_root)
        finally:
            with contextlib.suppress(tk.TclError):
                self.tree_menu.grab_release()

    def reset_nsu(self) -> None:
        """After confirmation, sets the stored NSU back to 0."""
        if not messagebox.askyesno(
            "Reiniciar NSU",
            "Deseja reiniciar o NSU para zero? Isso não aumenta o período histórico liberado pela SEFAZ.",
        ):
            return
        self.ult_nsu.set("0")
        cfg = load_config()
        if not isinstance(cfg, dict):
            cfg = {}
        cfg["ult_nsu"] = "0"
        save_config(cfg)

    def open_xml_dir(self, *args) -> None:
        """Opens the xml folder in the file browser."""
        with contextlib.suppress(Exception):
            open_with_system(XML_DIR)

    def open_pdf_dir(self, *args) -> None:
        """Opens the DANFE folder in the file browser."""
        with contextlib.suppress(Exception):
            open_with_system(PDF_DIR)

    def choose_cert(self) -> None:
        """Lets the user pick the A1 certificate file."""
        path = filedialog.askopenfilename(filetypes=[("Certificado A1", "*.pfx *.p12"), ("Todos", "*.*")])
        if path:
            self.cert.set(path)

    # -- the monitoring cycle -------------------------------------------------------------------

    def now(self) -> datetime.datetime:
        """The local wall-clock time."""
        return datetime.datetime.now()

    def _post(self, func, *args) -> None:
        """Schedules a call on the event loop (from any thread)."""
        try:
            self.root.after(0, func, *args)
        except (RuntimeError, tk.TclError):
            pass  # the window is gone: the process is ending

    def _spawn(self, target, *args) -> None:
        """Runs a function on a new daemon thread."""
        threading.Thread(target=target, args=args, daemon=True).start()

    def validate(self) -> tuple[str, str, str]:
        """Checks the configuration; returns CNPJ digits, certificate path and UF."""
        cnpj = digits(self.cnpj.get())
        if len(cnpj) != 14:
            raise ValueError("Informe um CNPJ com 14 dígitos.")
        cert = self.cert.get().strip()
        if not cert or not os.path.isfile(cert):
            raise ValueError("Selecione o certificado A1 (.pfx ou .p12).")
        if not self.password.get():
            raise ValueError("Informe a senha do certificado.")
        return cnpj, cert, self.uf.get()

    def toggle_monitoring(self) -> None:
        """Starts automatic monitoring, or stops it while it runs."""
        if self.monitoring:
            self.stop_monitoring()
            return
        try:
            cnpj, cert, uf = self.validate()
        except ValueError as exc:
            messagebox.showerror("Dados inválidos", str(exc))
            return
        try:
            if self.save_password.get():
                _cred_set(cnpj, self.password.get())
        except Exception as exc:  # noqa: BLE001
            messagebox.showerror("Erro", f"Não foi possível salvar a senha no cofre de senhas do sistema:\n{exc}")
            return
        try:
            save_config({"cnpj": cnpj, "cert": cert, "ult_nsu": self.ult_nsu.get(), "uf": uf, "autostart": True})
        except Exception as exc:  # noqa: BLE001
            messagebox.showerror("Erro", f"Não foi possível gravar a configuração:\n{exc}")
            return
        self.monitoring = True
        self.btn.configure(text="PARAR MONITORAMENTO")
        self.auto_status.set("Monitoramento automático: ativo")
        self.next_query_at = self.now()
        self.schedule_tick()

    def stop_monitoring(self) -> None:
        """Stops automatic monitoring; a running query goes on."""
        self.monitoring = False
        self.btn.configure(text="SALVAR E INICIAR")
        self.auto_status.set("Monitoramento automático: parado")
        self.next_query_at = None
        if self.timer_job is not None:
            with contextlib.suppress(tk.TclError):
                self.root.after_cancel(self.timer_job)
            self.timer_job = None

    def schedule_tick(self) -> None:
        """Runs the countdown and arms the next one-second tick while monitoring."""
        if not self.monitoring:
            return
        self.update_countdown()
        if self.monitoring:
            self.timer_job = self.root.after(TICK_MS, self.schedule_tick)

    def update_countdown(self) -> None:
        """Shows the time left, or starts the automatic query once it is due."""
        if not self.monitoring or self.next_query_at is None:
            return
        remaining = int((self.next_query_at - self.now()).total_seconds())
        if remaining <= 0:
            if not self.query_running:
                self.start_query(manual=False)
            return
        minutes, seconds = divmod(remaining, 60)
        self.auto_status.set(f"Monitoramento automático: próxima verificação em {minutes:02d}:{seconds:02d}")

    def start_query(self, manual: bool = False) -> None:
        """Starts a distribution query on the query worker."""
        if self.query_running:
            if manual:
                messagebox.showinfo("Consulta em andamento", "Aguarde a consulta atual terminar.")
            return
        try:
            cnpj, cert, uf = self.validate()
        except ValueError as exc:
            if self.monitoring:
                self.stop_monitoring()
            messagebox.showerror("Dados inválidos", str(exc))
            return
        self.query_running = True
        self.status.set("Consultando a SEFAZ...")
        if self.monitoring:
            self.auto_status.set("Monitoramento automático: consultando agora...")
        self._spawn(self.worker, cnpj, cert, uf, self.password.get(), self.ult_nsu.get(), manual)

    def worker(self, cnpj: str, cert: str, uf: str, password: str, ult_nsu: str, manual: bool) -> None:
        """Query worker: runs `consultar` and posts `finish` or `fail`."""
        try:
            if uf not in UF_CODES:
                raise ValueError(f"UF não reconhecida: {uf}")
            records, new_ult, max_nsu, cstat = consultar(
                cnpj, cert, password, ult_nsu, UF_CODES[uf], progress=lambda t: self._post(self.status.set, t)
            )
        except Exception as exc:  # noqa: BLE001
            self._post(self.fail, _error_text(exc), manual)
            return
        self._post(self.finish, records, new_ult, max_nsu, cnpj, cert, uf, cstat, manual)

    def _wait_text(self, seconds: int) -> str:
        """The wait as the status texts name it."""
        return "1 hora" if seconds == SAFE_WAIT_SECONDS else "10 minutos"

    def finish(self, records, new_ult, max_nsu, cnpj, cert, uf, cstat, manual) -> None:
        """Merges a query's notes into the list and the history and stores the NSU."""
        write_error = None
        try:
            listed = {_dig(self._row_values(iid)[-1]) for iid in self._order}
            added = 0
            for record in records:
                key = _dig(record.get("chave"))
                if key in listed:
                    continue
                iid = self._insert_row(0, key, key, record)
                self._order.insert(0, iid)
                self.row_files[iid] = _txt(record.get("arquivo"))
                self.persist_row(record)
                listed.add(key)
                added += 1
            for record in records:
                self.persist_row(record)
            try:
                save_historico(self.historico)
            except Exception as exc:  # noqa: BLE001
                write_error = exc
            filters = (self.filter_date.get(), self.filter_supplier.get(), self.filter_nf.get())
            if any(f.strip() for f in filters):
                self.apply_filters()
            else:
                self.update_dashboard_stats()
            if write_error is None:
                # the NSU moves on only once the notes it covers are on disk
                self.ult_nsu.set(new_ult)
                try:
                    save_config({"cnpj": cnpj, "cert": cert, "ult_nsu": new_ult, "uf": uf, "autostart": True})
                except Exception as exc:  # noqa: BLE001
                    write_error = exc
        finally:
            self.query_running = False
        self.status.set(f"Concluído: {added} NF-e nova(s) com número. NSU {new_ult}/{max_nsu}")
        if added and self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.notify(f"{added} nova(s) NF-e encontrada(s). Abra o Monitor para conferir.", "CORVIDEL")
        wait = SAFE_WAIT_SECONDS if cstat == "137" else AUTO_INTERVAL_SECONDS
        if self.monitoring:
            self.next_query_at = self.now() + datetime.timedelta(seconds=wait)
            self.auto_status.set(f"Monitoramento automático: próxima verificação em {self._wait_text(wait)}")
        if write_error is not None:
            self.status.set("Falha ao gravar os dados da consulta")
            messagebox.showerror("Erro", f"Não foi possível gravar os dados da consulta:\n{_error_text(write_error)}")
        if manual:
            messagebox.showinfo(
                "Consulta concluída", f"Foram adicionadas {added} NF-e nova(s) com número.\nÚltimo NSU: {new_ult}"
            )

    def fail(self, message: str, manual: bool) -> None:
        """Handles a failed query: waits longer after a block, tells the user when asked."""
        self.query_running = False
        self.status.set("Falha na consulta")
        blocked = "consumo indevido" in message.lower() or "656" in message
        if self.monitoring:
            wait = SAFE_WAIT_SECONDS if blocked else AUTO_INTERVAL_SECONDS
            self.next_query_at = self.now() + datetime.timedelta(seconds=wait)
            self.auto_status.set(f"Falha: nova tentativa automática em {self._wait_text(wait)}")
        if manual or not self.monitoring:
            messagebox.showerror("Erro", message)

    def can_autostart(self) -> bool:
        """Whether a background start may begin monitoring by itself."""
        cfg = load_config()
        if not isinstance(cfg, dict) or cfg.get("autostart") is not True:
            return False
        cnpj = digits(_txt(cfg.get("cnpj")))
        if len(cnpj) != 14:
            return False
        cert = cfg.get("cert")
        if not isinstance(cert, str) or not os.path.isfile(cert):
            return False
        try:
            return bool(_cred_get(cnpj))
        except Exception:  # noqa: BLE001
            return False

    def auto_begin(self) -> None:
        """Starts monitoring as the start button would, unless it is on already."""
        if not self.monitoring:
            self.toggle_monitoring()

    # -- tray icon and background operation -----------------------------------------------------

    def start_tray(self) -> None:
        """Puts the icon in the tray; a system without a usable tray leaves `tray_icon` unset."""
        try:
            pystray = _load_pystray()
            menu = pystray.Menu(
                pystray.MenuItem("Abrir CORVIDEL", self.show_window, default=True),
                pystray.Menu.SEPARATOR,
                pystray.MenuItem("Abrir DANFEs", self.open_pdf_dir),
                pystray.MenuItem("Abrir XMLs", self.open_xml_dir),
                pystray.Menu.SEPARATOR,
                pystray.MenuItem("Encerrar monitor", self.quit_app),
            )
            icon = pystray.Icon("Corvidel", _tray_image(), TRAY_TOOLTIP, menu)
        except Exception:  # noqa: BLE001
            icon = None
        self.tray_icon = icon
        if icon is not None:
            self._spawn(self._run_tray, icon)
        if self.background_mode:
            self.root.after(2500, self._start_notification)

    @staticmethod
    def _run_tray(icon) -> None:
        """The tray thread: runs the icon's loop."""
        with contextlib.suppress(Exception):
            icon.run()

    def _start_notification(self) -> None:
        """Announces a background start."""
        if self.tray_icon is None:
            return
        with contextlib.suppress(Exception):
            self.tray_icon.notify("Monitoramento iniciado. O sistema ficará trabalhando em segundo plano.", "CORVIDEL")

    def hide_window(self) -> None:
        """Withdraws the window; monitoring and the tray go on."""
        self.root.withdraw()

    def show_window(self, *args) -> None:
        """Shows the window again and raises it (posted from the tray thread)."""
        self._post(self.root.deiconify)
        self._post(self.root.lift)

    def quit_app(self, *args) -> None:
        """Removes the tray icon and ends the application."""
        if self.tray_icon is not None:
            with contextlib.suppress(Exception):
                self.tray_icon.stop()
        self._post(self.root.destroy)
