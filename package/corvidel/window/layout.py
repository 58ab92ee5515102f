"""The window's frame: header, cards, configuration panel, list and status line.

Uses settings and window.common."""

import tkinter as tk
from tkinter import ttk

from .common import UF_CHOICES


class WindowLayout:
    """Builds the window's widgets and places the parts."""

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
        self._build_company_selector(header)  # after the buttons: a narrow window shortens the selector first

        self.outer, self.header = outer, header
        cards = self.cards_frame = ttk.Frame(outer, style="App.TFrame")
        cards.pack(fill="x", pady=(0, 14))
        captions = (  # a click on a card shows its notes (the situation filter)
            ("TOTAL DE NOTAS", self.total_text, "Todas"),
            ("PENDENTES", self.pending_text, "Pendente"),
            ("LANÇADAS", self.launched_text, "Lançada"),
            ("CANCELADAS", self.cancelled_text, "Cancelada"),
            ("EXIBIDAS", self.filtered_text, None),
        )
        self.card_frames = {}
        for col, (caption, var, situacao) in enumerate(captions):
            cards.columnconfigure(col, weight=1, uniform="cards")
            card = ttk.Frame(cards, style="Card.TFrame", padding=(18, 13))
            last = col == len(captions) - 1
            card.grid(row=0, column=col, sticky="ew", padx=(0 if col == 0 else 6, 0 if last else 6))
            parts = (card, ttk.Label(card, text=caption, style="CardCap.TLabel"),
                     ttk.Label(card, textvariable=var, style="CardNum.TLabel"))
            parts[1].pack(anchor="w")
            parts[2].pack(anchor="w", pady=(2, 0))
            if situacao is not None:
                self.card_frames[situacao] = card
                for part in parts:
                    part.configure(cursor="hand2")
                    part.bind("<Button-1>", lambda _e, s=situacao: self.filtrar_situacao(s))

        bold11 = ("Segoe UI", 11, "bold")
        # the panel scrolls inside its frame when the window is too short for it and five rows of the list
        self.config_frame = ttk.Frame(outer, style="Panel.TFrame")
        canvas = self.config_canvas = tk.Canvas(
            self.config_frame, bg="#0b1c2f", highlightthickness=0, bd=0, height=1, yscrollincrement=8
        )
        self.config_scroll = ttk.Scrollbar(self.config_frame, orient="vertical", command=canvas.yview)
        canvas.configure(yscrollcommand=self.config_scroll.set)
        canvas.pack(side="left", fill="both", expand=True)
        cfgf = self.config_form = ttk.Frame(canvas, style="Panel.TFrame", padding=(16, 13))
        form_item = canvas.create_window(0, 0, window=cfgf, anchor="nw")
        canvas.bind("<Configure>", lambda e: canvas.itemconfigure(form_item, width=e.width))
        cfgf.bind("<Configure>", lambda e: self._fit_config_panel())
        outer.bind("<Configure>", lambda e: self._fit_config_panel(), add="+")
        for widget in (canvas, cfgf):
            widget.bind("<Enter>", lambda e: self._wheel_scrolls_panel(True))
            widget.bind("<Leave>", lambda e: self._wheel_scrolls_panel(False))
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
            row=3, column=0, sticky="w", pady=(8, 0)
        )
        # both boxes on one row: the panel stays short enough for a 768-pixel screen
        ttk.Checkbutton(
            cfgf,
            text="Registrar Ciência automaticamente para notas novas",
            variable=self.ciencia_auto,
            command=self.save_ciencia_auto,
        ).grid(row=3, column=1, columnspan=2, sticky="w", padx=(8, 0), pady=(8, 0))
        ttk.Label(cfgf, text="Último NSU:", style="Muted.TLabel").grid(row=3, column=3, sticky="e", pady=(8, 0))
        ttk.Label(cfgf, textvariable=self.ult_nsu, style="Panel.TLabel").grid(row=3, column=4, sticky="w", pady=(8, 0))
        ttk.Label(cfgf, textvariable=self.cert_info, style="Muted.TLabel").grid(
            row=4, column=0, columnspan=5, sticky="w", pady=(6, 0)
        )
        # adding and removing companies: links on the title's row, so that the panel grows no taller
        companies = ttk.Frame(cfgf, style="Panel.TFrame")
        companies.grid(row=0, column=1, columnspan=4, sticky="e", pady=(0, 8))
        for text, command in (("+ Nova empresa", self.new_company), ("Remover empresa", self.remove_company)):
            link = tk.Label(companies, text=text, bg="#0b1c2f", fg="#6fb7ff", cursor="hand2",
                            font=("Segoe UI", 9, "underline"))
            link.pack(side="left", padx=(14, 0))
            link.bind("<Button-1>", lambda e, c=command: c())

        self._build_filter_bar(outer)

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

        footer = ttk.Frame(outer, style="App.TFrame")
        footer.pack(side="bottom", fill="x", pady=(8, 0))
        # the countdown lives in the footer: beside the action buttons it would be cut at the minimum width
        countdown = ttk.Label(footer, textvariable=self.auto_status, style="Sub.TLabel")
        countdown.pack(side="right", padx=(12, 0), anchor="n")
        totals = ttk.Label(footer, textvariable=self.totais_text, style="Sub.TLabel")  # the shown notes' count and sum
        totals.pack(side="right", padx=(12, 0), anchor="n")
        status = self.status_label = ttk.Label(footer, textvariable=self.status, style="Sub.TLabel", justify="left")
        status.pack(side="left", fill="x", expand=True)
        # a long text wraps onto a second line instead of being cut at the window's edge
        footer.bind("<Configure>", lambda e: status.configure(
            wraplength=max(e.width - countdown.winfo_reqwidth() - totals.winfo_reqwidth() - 36, 200)), add="+")

        self._build_table(outer)
        self._build_visao_geral(outer)  # shown in place of the notes view (see VisaoGeral)

        self.tree_menu = tk.Menu(self.root, tearoff=0)
        self.tree_menu.add_command(label="Visualizar DANFE PDF", command=self.view_selected_danfe)
        self.tree_menu.add_command(label="Copiar chave NF-e", command=self.copy_selected_key)
        self.tree_menu.add_separator()
        self.tree_menu.add_command(label="Alternar lançada / pendente", command=self.toggle_lancamento)
        self.tree_menu.add_separator()
        self.tree_menu.add_cascade(label="Manifestar NF-e", menu=self.build_manifest_menu(self.tree_menu))
        self.tree_menu.add_command(label="Ver eventos da NF-e", command=self.show_eventos)
        self.more_menu = tk.Menu(self.root, tearoff=0)
        self.more_menu.add_command(label="Abrir pasta de XML", command=self.open_xml_dir)
        self.more_menu.add_command(label="Abrir pasta de DANFEs", command=self.open_pdf_dir)
        self.more_menu.add_separator()
        self.more_menu.add_command(label="Reiniciar histórico (NSU 0)", command=self.reset_nsu)
        self.more_menu.add_separator()
        self.more_menu.add_cascade(label="Manifestar NF-e selecionada", menu=self.build_manifest_menu(self.more_menu))
        self.more_menu.add_separator()
        self.more_menu.add_command(label="Exportar período...", command=self.open_export_dialog)
        self.more_menu.add_separator()
        self.more_menu.add_command(label="Banco de dados do escritório...", command=self.janela_banco)
