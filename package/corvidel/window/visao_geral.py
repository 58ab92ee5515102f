"""The office overview ("Visão geral"): one row per company with its new notes, notes to post, posted notes
cancelled, last query, certificate end and alerts, shown in place of the notes.

The rows come from each company's standing (window.estado_empresas: `estado_de`, `alertas_de`,
`fim_certificado`): the overview never reads a company's history. A company whose counters were never kept has
them counted once on a worker.

Uses the core modules (alertas, formats, notas_empresa), window.estado_empresas and window.empresas_view."""

import contextlib
import math
import tkinter as tk
from tkinter import font as tkfont
from tkinter import ttk

from .. import alertas, settings
from ..formats import date_br, format_cnpj_cpf, sem_acentos
from ..helpers import log_tecnico, plain_text
from ..notas_empresa import NotasEmpresa
from .empresas_view import TEXTO_NOTAS, TEXTO_VISAO_GERAL
from .estado_empresas import MARCA_ATENCAO

# column, heading, width, minimum width, anchor, stretch
COLUNAS = (
    ("empresa", "EMPRESA / CNPJ", 260, 150, "w", True),  # the name above its CNPJ
    ("novas", "NOVAS", 70, 60, "center", False),
    ("pendentes", "A LANÇAR", 84, 70, "center", False),
    ("canceladas", "CANC. LANÇADAS", 118, 100, "center", False),
    ("consulta", "ÚLTIMA CONSULTA", 136, 120, "w", False),
    ("certificado", "CERTIFICADO", 160, 120, "w", False),
    ("situacao", "SITUAÇÃO", 330, 160, "w", True),
)
CONTAGEM_POLL_MS = 250  # how often the event loop takes the counts a worker made


class VisaoGeral:
    """The overview of every company: its table, its order and the counting of companies never counted."""

    def _init_visao_geral(self) -> None:
        self._ov_sort = ("empresa", False)
        self._ov_rows: dict[str, str] = {}  # CNPJ -> row id
        self._ov_counting: set[str] = set()  # companies whose counters a worker is counting
        self._ov_counted: list[tuple] = []  # (company, its counters) the worker made, taken on the event loop
        self._ov_polling = False
        self._ov_situacao: dict[str, str] = {}  # CNPJ -> the situation's text before it is wrapped
        self._hidden_packs: list[tuple] = []  # the notes view's widgets while the overview is shown
        self.overview_frame = None

    def _build_visao_geral(self, outer) -> None:
        frame = self.overview_frame = ttk.Frame(outer, style="Panel.TFrame", padding=2)
        top = ttk.Frame(frame, style="Panel.TFrame", padding=(14, 10, 14, 8))
        top.pack(fill="x")
        ttk.Label(top, text="Visão geral das empresas", style="Panel.TLabel", font=("Segoe UI", 11, "bold")).pack(
            side="left")
        ttk.Label(top, text="Clique duas vezes em uma empresa para abrir as notas dela.", style="Muted.TLabel").pack(
            side="left", padx=(14, 0))
        tree = self.overview_tree = ttk.Treeview(frame, columns=tuple(c[0] for c in COLUNAS), show="headings",
                                                 selectmode="browse", height=4)  # it grows with the window
        for col, heading, width, minwidth, anchor, stretch in COLUNAS:
            tree.heading(col, text=heading, command=lambda c=col: self.sort_overview(c))
            tree.column(col, width=self.px(width), minwidth=self.px(minwidth), anchor=anchor, stretch=stretch)
        scroll = ttk.Scrollbar(frame, orient="vertical", command=tree.yview)
        tree.configure(yscrollcommand=scroll.set)
        scroll.pack(side="right", fill="y")
        tree.pack(side="left", fill="both", expand=True)
        tree.tag_configure("atencao", background="#3a2a14", foreground="#ffd9a0")
        tree.tag_configure("falha", background="#321c27", foreground="#ffd7db")
        tree.bind("<Double-1>", self._overview_double_click)
        tree.bind("<Return>", self._overview_double_click)
        tree.bind("<<TreeviewSelect>>", self._overview_selected)
        tree.bind("<Configure>", lambda e: self._schedule_fit(), add="+")
        style = ttk.Style(self.root)
        self._ov_fonts = (_Largura(tkfont.Font(self.root, font=style.lookup("Treeview", "font") or "TkDefaultFont")),
                          _Largura(tkfont.Font(self.root, font=style.lookup("Treeview.Heading", "font") or
                                               "TkHeadingFont")))
        self._fit_job = None

    def _schedule_fit(self) -> None:
        if self._fit_job is None:
            self._fit_job = self.root.after_idle(self._fit_overview_columns)

    def _fit_overview_columns(self) -> None:
        """Gives each column what its heading and its longest text need; the name keeps up to a limit and the
        situation takes the rest, its text wrapped onto two lines, so that no text is cut at the window's usual
        sizes (what is too long for two lines ends in "…"; the whole text goes to the status line)."""
        self._fit_job = None
        tree = self.overview_tree
        width = tree.winfo_width()
        if width <= 1:
            return
        body, head = self._ov_fonts
        rows = {cnpj: tree.item(iid, "values") for cnpj, iid in self._ov_rows.items()}
        need = {}
        for i, (col, heading, _w, minwidth, _a, _s) in enumerate(COLUNAS):
            arrow = " ▼" if col == self._ov_sort[0] else ""
            lines = [] if col == "situacao" else [
                line for r in rows.values() if i < len(r) for line in str(r[i]).split("\n")]
            need[col] = max([head.measure(heading + arrow) + self.px(22), self.px(minwidth)]
                            + [body.measure(t) + self.px(14) for t in lines])
        need["empresa"] = min(need["empresa"], self.px(330))
        fixed = sum(v for c, v in need.items() if c not in ("empresa", "situacao"))
        free = width - fixed - 4
        situacao = max(free - need["empresa"], self.px(160))  # the name first; the situation wraps
        empresa = max(free - situacao, self.px(150))
        for col, value in ((c, need[c]) for c in need if c not in ("empresa", "situacao")):
            tree.column(col, width=value)
        tree.column("empresa", width=empresa)
        tree.column("situacao", width=situacao)
        room = situacao - self.px(16)
        for cnpj, iid in self._ov_rows.items():
            text = _wrap(self._ov_situacao.get(cnpj, ""), room, body)
            if tree.set(iid, "situacao") != text:
                tree.set(iid, "situacao", text)

    def overview_visible(self) -> bool:
        return self.overview_frame is not None and bool(self.overview_frame.winfo_manager())

    def show_overview(self) -> None:
        """Shows the overview in place of the notes (cards, panel, filters, actions, list)."""
        if self.overview_visible():
            return
        self.recount(self._obj_atual)  # posted flags changed while its notes were shown
        keep = {str(self.header), str(self.overview_frame)}
        order = self.outer.pack_slaves()  # the packing order: the footer before the list, so it never loses room
        self._hidden_packs = []
        for i, widget in enumerate(order):
            if str(widget) in keep or widget.pack_info().get("side") == "bottom":
                continue
            info = {k: v for k, v in widget.pack_info().items() if k != "in"}
            self._hidden_packs.append((widget, info, order[i + 1:]))
            widget.pack_forget()
        self.overview_frame.pack(fill="both", expand=True)  # last, as the list: the footer keeps its room
        self.btn_visao_geral.configure(text=TEXTO_NOTAS)
        self.fill_overview()

    def show_notes(self) -> None:
        """Back from the overview to the notes of the company shown, each part where it was packed."""
        if not self.overview_visible():
            return
        self.overview_frame.pack_forget()
        for widget, info, followers in reversed(self._hidden_packs):
            after = next((w for w in followers if w.winfo_manager() == "pack"), None)
            if after is not None:
                widget.pack(**info, before=after)
            else:
                widget.pack(**info)
        self._hidden_packs = []
        self.btn_visao_geral.configure(text=TEXTO_VISAO_GERAL)
        self.company_seen(self._obj_atual)

    def toggle_overview(self) -> None:
        if self.overview_visible():
            self.show_notes()
        else:
            self.show_overview()

    def open_company(self, cnpj: str) -> None:
        """Opens a company's notes (a double click in the overview)."""
        if cnpj != self.empresa_atual:
            self.switch_company(cnpj)
        self.show_notes()
        self.company_seen(self._obj_atual)

    def _overview_double_click(self, event=None):
        selection = self.overview_tree.selection()
        if event is not None and getattr(event, "y", None) is not None and event.type == tk.EventType.ButtonPress:
            row = self.overview_tree.identify_row(event.y)
            selection = (row,) if row else ()
        cnpj = next((c for c, iid in self._ov_rows.items() if selection and iid == selection[0]), None)
        if cnpj is not None:
            self.open_company(cnpj)
        return "break"

    def fill_overview(self) -> None:
        """Draws every company's row from its standing, in the chosen order; counts on a worker the companies
        whose counters were never kept."""
        if self.overview_frame is None:
            return
        tree = self.overview_tree
        wanted = [c["cnpj"] for c in self.empresas]
        for cnpj in [c for c in self._ov_rows if c not in wanted]:
            with contextlib.suppress(tk.TclError):
                tree.delete(self._ov_rows.pop(cnpj))
        missing = []
        for cnpj in wanted:
            emp = self.objeto(cnpj)
            self._overview_row(emp)
            if not isinstance(self.estado_de(emp).get(alertas.CONTAGEM), dict) and not emp.carregada:
                missing.append(emp)
        self._sort_rows()
        missing = [e for e in missing if e.cnpj not in self._ov_counting]
        if missing:
            self._ov_counting.update(e.cnpj for e in missing)
            # once the rows are drawn: reading histories on a worker slows the event loop (one interpreter lock)
            self.root.after_idle(self._spawn, self._count_worker, missing)
            self._collect_counts()  # and its poll

    def _count_worker(self, emps) -> None:
        """Reads each company's notes once to count them (a company never counted before); posts each count."""
        for emp in emps:
            try:
                contagem = emp.loja.contagem()  # the office's database counts them itself
                if contagem is None:
                    notas = NotasEmpresa(emp.loja)
                    notas.load_notas()
                    contagem = alertas.contar(notas.historico, notas.lancamentos)
            except Exception as exc:  # noqa: BLE001 - counted again the next time the overview is drawn
                log_tecnico("contagem da empresa", repr(exc))
                contagem = None
            self._ov_counted.append((emp, contagem))
            self._post(self._collect_counts)  # at once; should the window not be in its loop yet, its poll takes them

    def _collect_counts(self) -> None:
        """Takes the counts the worker made (on the event loop); looks again while some are still being made."""
        while self._ov_counted:
            self._counted(*self._ov_counted.pop(0))
        if self._ov_counting and not self._ov_polling:
            self._ov_polling = True
            self.root.after(CONTAGEM_POLL_MS, self._poll_counts)

    def _poll_counts(self) -> None:
        self._ov_polling = False
        self._collect_counts()

    def _counted(self, emp, contagem) -> None:
        self._ov_counting.discard(emp.cnpj)
        if contagem is None or self.empresa_de(emp.cnpj) is None:
            return
        estado = self.estado_de(emp)
        if not isinstance(estado.get(alertas.CONTAGEM), dict):  # a result applied meanwhile counted it already
            estado[alertas.CONTAGEM] = contagem
            self._guardar_estado(emp)
        self._overview_row(emp)

    def _row_texts(self, emp) -> tuple[tuple, str, tuple]:
        """(the row's texts, its tag, its sort keys)."""
        estado = self.estado_de(emp)
        contagem = estado.get(alertas.CONTAGEM) if isinstance(estado.get(alertas.CONTAGEM), dict) else None
        nome = plain_text(emp.nome) or format_cnpj_cpf(emp.cnpj)
        found = self.alertas_de(emp)
        novas = int(estado.get(alertas.NOVAS) or 0)
        pendentes = int(contagem.get("pendentes", 0)) if contagem else None
        canceladas = int(contagem.get("lancadas_canceladas", 0)) if contagem else None
        ultima = alertas.ler_data(estado.get(alertas.ULTIMA_CONSULTA))
        consulta = f"{ultima:%d/%m/%Y %H:%M}" if ultima else "nenhuma"
        fim = self.fim_certificado(emp)
        if fim is None:
            cert = "—"
        else:
            left = alertas.dias_ate(fim, self.now())
            if left <= 0:
                cert = f"VENCIDO em {date_br(fim)}"
            elif left <= settings.AVISO_VALIDADE_DIAS:
                days = math.ceil(left)
                cert = f"{MARCA_ATENCAO}{date_br(fim)} ({days} dia{'s' if days > 1 else ''})"
            else:
                cert = date_br(fim)
        falha = plain_text(estado.get(alertas.FALHA))
        situacao = " · ".join(self._situacao_curta(estado, found)) or (
            "Em dia" if ultima else "Aguardando a primeira consulta")
        tag = "falha" if falha or any(a.ident.startswith("certificado:venceu") for a in found) else (
            "atencao" if found else "")
        texts = (f"{nome}\n{format_cnpj_cpf(emp.cnpj)}", str(novas) if novas else "",
                 "—" if pendentes is None else str(pendentes), "—" if canceladas is None else str(canceladas),
                 consulta, cert, situacao)
        keys = ((sem_acentos(nome), emp.cnpj), novas, pendentes or 0, canceladas or 0,
                ultima.isoformat() if ultima else "", fim.isoformat() if fim else "9999",
                (0 if tag == "falha" else 1 if tag else 2, situacao))
        return texts, tag, keys

    @staticmethod
    def _situacao_curta(estado: dict, found) -> list[str]:
        """The situation cell's short texts (the whole ones go to the status line when the row is selected)."""
        parts = []
        falha = plain_text(estado.get(alertas.FALHA))
        if falha:
            parts.append(f"Falha: {falha.split('. ')[0].rstrip('.')}")
        if any(a.ident.startswith("falhando:") for a in found):
            parts.append("falhando há mais de um dia")
        canceladas = sum(a.ident.startswith("cancelada:") for a in found)
        if canceladas:
            parts.append(f"{canceladas} NF-e lançada(s) cancelada(s)")
        danificados = next((a for a in found if a.ident.startswith("danificado:")), None)
        if danificados is not None:
            parts.append(f"{danificados.ident.rsplit(':', 1)[1]} documento(s) danificado(s)")
        return parts

    def _overview_selected(self, event=None) -> None:
        """A row selected: the company's whole failure and alerts in the status line."""
        selection = self.overview_tree.selection()
        cnpj = next((c for c, iid in self._ov_rows.items() if selection and iid == selection[0]), None)
        if cnpj is None:
            return
        emp = self.objeto(cnpj)
        estado = self.estado_de(emp)
        texts = [f"Última consulta com falha: {plain_text(estado[alertas.FALHA])}"] if estado.get(alertas.FALHA) else []
        texts += [a.texto[:1].upper() + a.texto[1:] for a in self.alertas_de(emp)]
        self.status.set(f"{self.nome_empresa(cnpj)}: {' '.join(texts)}" if texts else
                        f"{self.nome_empresa(cnpj)}: nada pede atenção.")

    def _overview_row(self, emp) -> None:
        """Draws one company's row (when the overview was built)."""
        if self.overview_frame is None or self.empresa_de(emp.cnpj) is None:
            return
        texts, tag, _keys = self._row_texts(emp)
        self._ov_situacao[emp.cnpj] = texts[-1]  # wrapped to the column's width by `_fit_overview_columns`
        iid = self._ov_rows.get(emp.cnpj)
        tags = (tag,) if tag else ()
        if iid is None:
            self._ov_rows[emp.cnpj] = self.overview_tree.insert("", "end", values=texts, tags=tags)
        else:
            self.overview_tree.item(iid, values=texts, tags=tags)
        self._schedule_fit()

    def sort_overview(self, column: str) -> None:
        """Sorts the overview by a column; a second click on it reverses the order."""
        col, reverse = self._ov_sort
        self._ov_sort = (column, not reverse if column == col else column in ("novas", "pendentes", "canceladas"))
        self._sort_rows()

    def _sort_rows(self) -> None:
        col, reverse = self._ov_sort
        index = [c[0] for c in COLUNAS].index(col)
        keyed = [(self._row_texts(self.objeto(cnpj))[2][index], cnpj) for cnpj in self._ov_rows]
        keyed.sort(key=lambda k: k[0], reverse=reverse)
        for position, (_key, cnpj) in enumerate(keyed):
            self.overview_tree.move(self._ov_rows[cnpj], "", position)
        for c, heading, *_rest in COLUNAS:
            arrow = (" ▼" if reverse else " ▲") if c == col else ""
            self.overview_tree.heading(c, text=heading + arrow)
        self._schedule_fit()


class _Largura:
    """A font's text widths from each character's width, measured once: asking Tk for a whole text's width costs
    about a millisecond on some displays, and the overview measures hundreds of texts at each fit."""

    def __init__(self, font):
        self.font = font
        self.chars: dict[str, int] = {}

    def measure(self, text: str) -> int:
        chars = self.chars
        total = 0
        for ch in text:
            width = chars.get(ch)
            if width is None:
                width = chars[ch] = self.font.measure(ch)
            total += width
        return total + len(text) // 25  # room for what the sum of single characters leaves out


def _wrap(text: str, room: int, font, lines: int = 2) -> str:
    """The text broken between words into at most `lines` lines of `room` pixels; the last one ends in "…" when
    the text goes on."""
    out: list[str] = []
    current = ""
    words = text.split(" ")
    for i, word in enumerate(words):
        attempt = f"{current} {word}" if current else word
        if font.measure(attempt) <= room or not current:
            current = attempt
            continue
        out.append(current)
        current = word
        if len(out) == lines - 1:
            rest = " ".join([word] + words[i + 1:])
            if font.measure(rest) <= room:
                return "\n".join(out + [rest])
            while rest and font.measure(rest + "…") > room:
                rest = rest[:-1]
            return "\n".join(out + [rest.rstrip() + "…"])
    return "\n".join(out + [current])
