"""The DANFE page's drawing kit: the type and styles (reportlab, imported when a DANFE is drawn), tables that
break across pages, the access key's CODE-128 barcode, the marks printed across a page and the text helpers of
its cells. Uses formats and safexml."""

import re

from .formats import format_date
from .safexml import text

# a value of a fixed cell is cut (with "…") past this many characters, so that no cell outgrows a page; the
# schema allows at most 60 in the names and addresses
_MAX_CAMPO = 400
_MAX_CAMPO_CABECALHO = 120
# an item's description and the additional information go on over as many pages as they need, up to this
# many characters (the schema allows 5 000 in infCpl, 120 in xProd): this bounds the work a damaged file
# can cause
_MAX_TEXTO = 10_000
# the tallest piece of a table row, in points: a taller row (a long item, long additional information) goes
# on in further rows; well under the room that a page keeps below the tallest header (about 600 points)
_ALTURA_LINHA = 260.0
# the smallest type, in points, that a value of the product table is set in to keep it on one line
_MENOR_FONTE = 4.2


def _lit(value, limite: int | None = _MAX_CAMPO) -> str:
    """A value as literal paragraph text (&, < and > print as themselves), cut with "…" past `limite` characters."""
    value = value or ""
    if limite is not None and len(value) > limite:
        value = value[: limite - 1].rstrip() + "…"
    # what xml.sax.saxutils.escape does, without importing it (it pulls in urllib and http at the start)
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _child_or_self(node, name: str):
    """The child of node with this local name, or node itself when there is none."""
    found = node.find("{*}" + name)
    return node if found is None else found


def _text_of(node, name: str) -> str:
    """`text` of a node that may be missing (then the empty text)."""
    return "" if node is None else text(node, name)


def _data_br(value) -> str:
    """An ISO date (or date-time) as "dd/mm/aaaa"; anything else as written."""
    shown = format_date(value)
    return shown[:10] if re.fullmatch(r"\d\d/\d\d/\d{4} \d\d:\d\d", shown) else shown


_danfe_kit_made: list = []


def _danfe_kit():
    """reportlab's pieces for the DANFE, made on first use: the four styles, the flowables and the page canvas."""
    if _danfe_kit_made:
        return _danfe_kit_made[0]
    from types import SimpleNamespace

    from reportlab.lib.enums import TA_CENTER, TA_LEFT, TA_RIGHT
    from reportlab.lib.styles import ParagraphStyle, getSampleStyleSheet
    from reportlab.pdfgen.canvas import Canvas as _Canvas
    from reportlab.platypus import Flowable
    from reportlab.platypus import Paragraph as _Paragraph

    base = getSampleStyleSheet()["Normal"]
    normal = ParagraphStyle(
        "DanfeNormal", parent=base, fontName="Helvetica", fontSize=7.2, leading=9, alignment=TA_LEFT
    )
    small = ParagraphStyle(
        "DanfeSmall", parent=normal, fontName="Helvetica", fontSize=6.3, leading=7.4, alignment=TA_LEFT
    )
    center = ParagraphStyle(
        "DanfeCenter", parent=normal, fontName="Helvetica", fontSize=7.2, leading=9, alignment=TA_CENTER
    )
    right = ParagraphStyle(
        "DanfeRight", parent=normal, fontName="Helvetica", fontSize=7.2, leading=9, alignment=TA_RIGHT
    )

    class Paragraph(_Paragraph):
        """A paragraph that breaks its lines once per width: a long table measures each cell several times."""

        _laid_out = None

        def wrap(self, avail_width, avail_height):
            if self._laid_out is None or self._laid_out[0] != avail_width:
                self._laid_out = (avail_width, _Paragraph.wrap(self, avail_width, avail_height))
            return self._laid_out[1]

    class Folha(Flowable):
        """The place of "FOLHA x/y" in the header: the canvas prints it there once the page count is known."""

        def wrap(self, avail_width, avail_height):
            self.width = avail_width
            return avail_width, center.leading

        def draw(self):
            self.canv._danfe_folha = self.canv.absolutePosition(self.width / 2, center.leading - center.fontSize)

    class Canvas(_Canvas):
        """Holds every page back until the document ends, then prints "FOLHA x/y" on each and writes them."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._danfe_paginas = []
            self._danfe_folha = None

        def showPage(self):
            self._danfe_paginas.append(dict(self.__dict__))
            self._startPage()
            self._danfe_folha = None

        def save(self):
            total = len(self._danfe_paginas)
            for n, page in enumerate(self._danfe_paginas, start=1):
                self.__dict__.update(page)
                if self._danfe_folha is not None:
                    self.setFillColorRGB(0, 0, 0)
                    self.setFont("Helvetica", center.fontSize)
                    self.drawCentredString(*self._danfe_folha, f"FOLHA {n}/{total}")
                _Canvas.showPage(self)
            _Canvas.save(self)

    # the product table's column titles and its values that wrap on the right
    cabecalho_item = ParagraphStyle("DanfeItemTitulo", parent=small, fontSize=5.6, leading=6.6, alignment=TA_CENTER)
    small_right = ParagraphStyle("DanfeSmallRight", parent=small, alignment=TA_RIGHT)
    kit = SimpleNamespace(
        normal=normal, small=small, center=center, right=right, cabecalho_item=cabecalho_item,
        small_right=small_right, Paragraph=Paragraph, Folha=Folha, Canvas=Canvas
    )
    _danfe_kit_made.append(kit)
    return kit


def _carimbo_cancelada(canvas, doc) -> None:
    """Prints "NF-e CANCELADA" across the page, over the DANFE, translucent so the content stays legible."""
    width, height = doc.pagesize
    canvas.saveState()
    canvas.setFillColorRGB(0.82, 0.08, 0.12)
    canvas.setFillAlpha(0.35)
    canvas.setFont("Helvetica-Bold", 66)
    canvas.translate(width / 2, height / 2)
    canvas.rotate(55)
    canvas.drawCentredString(0, -22, "NF-e CANCELADA")
    canvas.restoreState()


def _barras_chave(chave: str, largura: float, altura: float):
    """The access key as a CODE-128 barcode, `largura` points wide with its margins.

    Digits go two to a symbol (set C); where the issuer's CNPJ has letters the code switches to set B for
    them and back. A key of digits only is all set C: start, 22 symbols, check symbol.
    """
    from reportlab.graphics.barcode.code128 import Code128

    bar = Code128(chave, barWidth=1, quiet=0, humanReadable=0)
    bar.validate()
    symbols = len(bar.encode()) - 1  # start, data and switches, check symbol (the last one is the stop)
    # 11 modules a symbol, 13 the stop, a margin of 5 modules on either side (the cell's padding adds more white)
    width = largura / (11 * symbols + 13 + 10)
    return Code128(chave, barWidth=width, barHeight=altura, quiet=1, lquiet=5 * width, rquiet=5 * width, humanReadable=0)


def _danfe_tabela(rows, widths, box, grid, pad, valign="TOP", extra=(), partir=True):
    """A table of the DANFE: widths in millimetres, outer box and inner grid line widths, one padding.

    With `partir`, a row taller than _ALTURA_LINHA goes on in further rows, so that the table can break
    between them.
    """
    from reportlab.lib import colors
    from reportlab.lib.units import mm
    from reportlab.platypus import Table, TableStyle

    if partir:
        inner = [w * mm - 2 * pad for w in widths]
        rows = [piece for row in rows for piece in _partir_linha(row, inner)]
    table = Table(rows, colWidths=[w * mm for w in widths])
    cmds = [("BOX", (0, 0), (-1, -1), box, colors.black)]
    if grid:
        cmds.append(("INNERGRID", (0, 0), (-1, -1), grid, colors.black))
    if valign:
        cmds.append(("VALIGN", (0, 0), (-1, -1), valign))
    for side in ("LEFTPADDING", "RIGHTPADDING", "TOPPADDING", "BOTTOMPADDING"):
        cmds.append((side, (0, 0), (-1, -1), pad))
    table.setStyle(TableStyle(cmds + list(extra)))
    return table


def _legenda(caption: str, value_markup: str, style):
    """A captioned cell: the caption in bold, a line break, the value."""
    return _danfe_kit().Paragraph(f"<b>{caption}</b><br/>{value_markup}", style)


def _valor(caption: str, value_markup: str):
    """A cell of the tax tables: the caption in small bold type (it may take two lines), the value below it."""
    k = _danfe_kit()
    return k.Paragraph(f'<font size="{k.small.fontSize}"><b>{caption}</b></font><br/>{value_markup}', k.right)


def _titulo(caption: str) -> list:
    """A section title with the 2 mm space before it."""
    from reportlab.lib.units import mm
    from reportlab.platypus import Spacer

    return [Spacer(1, 2 * mm), _danfe_kit().Paragraph(f"<b>{caption}</b>", _danfe_kit().small)]


def _partir_linha(cells: list, widths: list[float], altura: float = _ALTURA_LINHA) -> list[list]:
    """One table row whose cells may be taller than `altura`, as rows of at most that height each.

    A cell's paragraph goes on in the next row where the previous one ends; a paragraph that cannot be
    broken there is cut to "…".
    """
    k = _danfe_kit()
    columns = []
    for cell, width in zip(cells, widths):
        pieces = []
        rest = cell
        if not isinstance(rest, k.Paragraph):
            columns.append([rest])
            continue
        while rest.wrap(width, altura)[1] > altura:
            parts = rest.split(width, altura)
            if len(parts) != 2:
                rest = k.Paragraph("…", rest.style)
                break
            pieces.append(parts[0])
            rest = parts[1]
        pieces.append(rest)
        columns.append(pieces)
    return [[col[i] if i < len(col) else "" for col in columns] for i in range(max(map(len, columns)))]


def _carimbo(texto: str, subtitulo: str = "", deslocamento: float = 0):
    """A mark printed across the page, over the DANFE, translucent so the content stays legible."""

    def draw(canvas, doc) -> None:
        width, height = doc.pagesize
        canvas.saveState()
        canvas.setFillColorRGB(0.45, 0.45, 0.45)
        canvas.setFillAlpha(0.35)
        canvas.translate(width / 2, height / 2)
        canvas.rotate(55)
        canvas.setFont("Helvetica-Bold", 60)
        canvas.drawCentredString(0, -22 + deslocamento, texto)
        if subtitulo:
            canvas.setFont("Helvetica-Bold", 20)
            canvas.drawCentredString(0, -52 + deslocamento, subtitulo)
        canvas.restoreState()

    return draw
