"""The DANFE PDF (reportlab, imported when a DANFE is drawn) and writing it beside a file held open.

Uses settings, helpers, safexml, formats, store and xml_folder."""

import datetime
import io
import itertools
import os
import re

from . import settings
from .formats import decimal_places, format_cnpj_cpf, format_date, group_chave, money_br, number_br
from .helpers import FiscalError, digits
from .safexml import first_element, parse_xml, text
from .store import StoreError, write_atomic
from .xml_folder import DocumentoGrande, read_document

# modFrete -> what it means, as the DANFE prints it
MODALIDADE_FRETE = {
    "0": "Por conta do Remetente (CIF)",
    "1": "Por conta do Destinatário (FOB)",
    "2": "Por conta de Terceiros",
    "3": "Transporte Próprio por conta do Remetente",
    "4": "Transporte Próprio por conta do Destinatário",
    "9": "Sem Ocorrência de Transporte",
}
# ICMSTot's other totals, in the order of the second line of the tax table
TOTAIS_EXTRAS = (
    ("VALOR FRETE", "vFrete"),
    ("VALOR SEGURO", "vSeg"),
    ("DESCONTO", "vDesc"),
    ("OUTRAS DESPESAS", "vOutro"),
    ("VALOR IPI", "vIPI"),
)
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

    kit = SimpleNamespace(
        normal=normal, small=small, center=center, right=right, Paragraph=Paragraph, Folha=Folha, Canvas=Canvas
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
    """The access key as a CODE-128 barcode in set C (two digits a symbol), `largura` points wide with its margins."""
    from reportlab.graphics.barcode.code128 import Code128

    # start, 22 symbols, check symbol: 11 modules each; stop: 13; a margin of 5 modules on either side (the
    # cell's padding adds more white)
    bar = largura / (11 * 24 + 13 + 10)
    return Code128(chave, barWidth=bar, barHeight=altura, quiet=1, lquiet=5 * bar, rquiet=5 * bar, humanReadable=0)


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


def _danfe_cabecalho(root, inf, chave: str):
    """The header block printed at the top of every page: issuer, DANFE box, barcode and key, protocol."""
    from reportlab.lib import colors
    from reportlab.lib.units import mm
    from reportlab.platypus import Spacer, Table, TableStyle

    k = _danfe_kit()
    ide = _child_or_self(inf, "ide")
    emit = _child_or_self(inf, "emit")
    end_emit = _child_or_self(emit, "enderEmit")
    prot = first_element(root, "protNFe")
    n_prot = _text_of(prot, "nProt")
    d_prot = format_date(_text_of(prot, "dhRecbto"))
    emit_doc = format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF"))
    emit_rua = ", ".join(v for v in (text(end_emit, "xLgr"), text(end_emit, "nro"), text(end_emit, "xBairro")) if v)
    emit_cidade = " - ".join(v for v in (text(end_emit, "xMun"), text(end_emit, "UF")) if v)
    nbsp2 = "&nbsp;&nbsp;"

    def lit(value):
        return _lit(value, _MAX_CAMPO_CABECALHO)

    cell1 = k.Paragraph(
        "<br/>".join(
            [
                f"<b>{lit(text(emit, 'xNome'))}</b>",
                lit(emit_rua),
                f"{lit(emit_cidade)} CEP {lit(text(end_emit, 'CEP'))}",
                f"CNPJ/CPF: {lit(emit_doc)}",
                f"IE: {lit(text(emit, 'IE'))}",
            ]
        ),
        k.normal,
    )
    # the entry/exit line with the note's digit (tpNF) in its box beside it
    entrada_saida = Table(
        [
            [
                k.Paragraph(f"<b>0 - ENTRADA{nbsp2} 1 - SAÍDA</b>", k.center),
                k.Paragraph(f'<font size="9"><b>{_lit(text(ide, "tpNF"), 2)}</b></font>', k.center),
            ]
        ],
        colWidths=[92, 13],
    )
    entrada_saida.setStyle(
        TableStyle(
            [
                ("BOX", (1, 0), (1, 0), 0.8, colors.black),
                ("VALIGN", (0, 0), (-1, -1), "MIDDLE"),
                ("LEFTPADDING", (0, 0), (-1, -1), 0),
                ("RIGHTPADDING", (0, 0), (-1, -1), 0),
                ("TOPPADDING", (0, 0), (-1, -1), 1.5),
                ("BOTTOMPADDING", (0, 0), (-1, -1), 1.5),
            ]
        )
    )
    cell2 = [
        k.Paragraph("<b>DANFE</b><br/>Documento Auxiliar da<br/>Nota Fiscal Eletrônica", k.center),
        Spacer(1, k.center.leading / 2),
        entrada_saida,
        Spacer(1, k.center.leading / 2),
        k.Paragraph(f"<b>Nº {lit(text(ide, 'nNF'))}</b><br/>SÉRIE {lit(text(ide, 'serie'))}", k.center),
        k.Folha(),
    ]
    key_groups = group_chave(chave)
    cell3 = [
        _barras_chave(chave, 70 * mm - 8, 10 * mm),
        Spacer(1, 3),
        k.Paragraph(
            "<br/>".join(
                [
                    "<b>CHAVE DE ACESSO</b>",
                    f'<font size="9">{key_groups}</font>',
                    "",
                    "Consulta de autenticidade no portal nacional da NF-e",
                    "",
                    "<b>PROTOCOLO DE AUTORIZAÇÃO</b>",
                    f"{lit(n_prot)} {lit(d_prot)}",
                ]
            ),
            k.center,
        ),
    ]
    return _danfe_tabela([[cell1, cell2, cell3]], (82, 42, 70), 0.8, 0.5, 4, valign="MIDDLE", partir=False)


def _danfe_totais(inf) -> list:
    """The tax table: ICMS, products and the note's total; below them the other totals that the note carries."""
    k = _danfe_kit()
    total = first_element(inf, "ICMSTot")
    source = inf if total is None else total
    taxes = [
        ("BASE ICMS", "vBC"),
        ("VALOR ICMS", "vICMS"),
        ("BASE ICMS ST", "vBCST"),
        ("VALOR ICMS ST", "vST"),
        ("VALOR PRODUTOS", "vProd"),
    ]
    rows = [[_legenda(cap, _lit(money_br(text(source, tag))), k.right) for cap, tag in taxes]]
    rows[0].append(_legenda("VALOR TOTAL NF", f"<b>{_lit(money_br(text(source, 'vNF')))}</b>", k.right))
    extra = []
    carried = [] if total is None else [(cap, tag) for cap, tag in TOTAIS_EXTRAS if total.find("{*}" + tag) is not None]
    if carried:
        rows.append([_legenda(cap, _lit(money_br(text(total, tag))), k.right) for cap, tag in carried])
        rows[1] += [""] * (6 - len(carried))
        extra.append(("SPAN", (len(carried), 1), (5, 1)))
    return [*_titulo("CÁLCULO DO IMPOSTO"), _danfe_tabela(rows, (32.3,) * 6, 0.6, 0.4, 3, valign=None, extra=extra, partir=False)]


def _danfe_transporte(inf) -> list:
    """The carrier and volumes block, when the note has transport data."""
    transp = inf.find("{*}transp")
    if transp is None:
        return []
    k = _danfe_kit()
    modalidade = text(transp, "modFrete")
    frete = f"{modalidade} - {MODALIDADE_FRETE[modalidade]}" if modalidade in MODALIDADE_FRETE else modalidade
    transporta = transp.find("{*}transporta")
    veiculo = transp.find("{*}veicTransp")
    out = _titulo("TRANSPORTADOR / VOLUMES TRANSPORTADOS")

    def line(cells, widths):
        out.append(_danfe_tabela([[_legenda(c, _lit(v), k.normal) for c, v in cells]], widths, 0.6, 0.4, 3))

    if transporta is None and veiculo is None:
        line([("FRETE POR CONTA", frete)], (194,))
    else:
        doc = format_cnpj_cpf(_text_of(transporta, "CNPJ") or _text_of(transporta, "CPF"))
        line(
            [
                ("RAZÃO SOCIAL", _text_of(transporta, "xNome")),
                ("FRETE POR CONTA", frete),
                ("CÓDIGO ANTT", _text_of(veiculo, "RNTC")),
                ("PLACA DO VEÍCULO", _text_of(veiculo, "placa")),
                ("UF", _text_of(veiculo, "UF")),
                ("CNPJ/CPF", doc),
            ],
            (62, 40, 22, 22, 10, 38),
        )
    if transporta is not None:
        line(
            [
                ("ENDEREÇO", text(transporta, "xEnder")),
                ("MUNICÍPIO", text(transporta, "xMun")),
                ("UF", text(transporta, "UF")),
                ("INSCRIÇÃO ESTADUAL", text(transporta, "IE")),
            ],
            (84, 52, 10, 48),
        )
    for vol in transp.iterchildren("{*}vol"):
        pesos = [(cap, text(vol, tag)) for cap, tag in (("PESO BRUTO", "pesoB"), ("PESO LÍQUIDO", "pesoL"))]
        line(
            [
                ("QUANTIDADE", text(vol, "qVol")),
                ("ESPÉCIE", text(vol, "esp")),
                ("MARCA", text(vol, "marca")),
                ("NUMERAÇÃO", text(vol, "nVol")),
                *[(cap, number_br(v, 3) if v else "") for cap, v in pesos],
            ],
            (24, 34, 34, 34, 34, 34),
        )
    return out


def _danfe_fatura(inf) -> list:
    """The invoice and its instalments (duplicatas), when the note has them."""
    cobr = inf.find("{*}cobr")
    fat = None if cobr is None else cobr.find("{*}fat")
    dups = [] if cobr is None else list(cobr.iterchildren("{*}dup"))
    if fat is None and not dups:
        return []
    k = _danfe_kit()
    out = _titulo("FATURA / DUPLICATAS")

    def money(node, name):
        value = text(node, name)
        return _lit(money_br(value)) if value else ""

    if fat is not None:
        cells = [
            _legenda("NÚMERO", _lit(text(fat, "nFat")), k.normal),
            _legenda("VALOR ORIGINAL", money(fat, "vOrig"), k.normal),
            _legenda("DESCONTO", money(fat, "vDesc"), k.normal),
            _legenda("VALOR LÍQUIDO", money(fat, "vLiq"), k.normal),
        ]
        out.append(_danfe_tabela([cells], (48.5,) * 4, 0.6, 0.4, 3))
    if dups:
        cells = [
            k.Paragraph(
                f"<b>Nº</b> {_lit(text(dup, 'nDup'))}<br/><b>VENC.</b> {_lit(_data_br(text(dup, 'dVenc')))}"
                f"<br/><b>VALOR</b> {money(dup, 'vDup')}",
                k.normal,
            )
            for dup in dups
        ]
        cells += [""] * (-len(cells) % 6)
        rows = [cells[i : i + 6] for i in range(0, len(cells), 6)]
        out.append(_danfe_tabela(rows, (194 / 6,) * 6, 0.6, 0.4, 3))
    return out


def _danfe_produtos(inf):
    """The product table, its header row repeated on every page; a tall item goes on in more rows."""
    from reportlab.lib import colors
    from reportlab.lib.units import mm
    from reportlab.platypus import Table, TableStyle

    k = _danfe_kit()
    widths = (16, 52, 14, 12, 9, 16, 18, 18, 18, 18)
    inner = [w * mm - 4 for w in widths]
    headers = ("CÓDIGO", "DESCRIÇÃO", "NCM", "CFOP", "UN", "QTD.", "V. UNIT.", "V. TOTAL", "BC ICMS", "V. ICMS")
    rows = [[k.Paragraph(f"<b>{h}</b>", k.center) for h in headers]]
    for det in inf.iterchildren("{*}det"):
        prod = _child_or_self(det, "prod")
        imposto = _child_or_self(det, "imposto")
        quantity, unit = text(prod, "qCom"), text(prod, "vUnCom")
        values = [
            (text(prod, "cProd"), k.small),
            (text(prod, "xProd"), k.small),
            (text(prod, "NCM"), k.small),
            (text(prod, "CFOP"), k.small),
            (text(prod, "uCom"), k.small),
            (number_br(quantity, 4) if quantity else "", k.right),
            (number_br(unit, decimal_places(unit, 4, 10)), k.right),
            (money_br(text(prod, "vProd")), k.right),
            (money_br(text(imposto, "vBC")), k.right),
            (money_br(text(imposto, "vICMS")), k.right),
        ]
        cells = [k.Paragraph(_lit(v, _MAX_TEXTO if n == 1 else _MAX_CAMPO), style) for n, (v, style) in enumerate(values)]
        # a row of short texts cannot outgrow the limit; only long ones are measured
        if any(len(v) > 150 for v, _style in values):
            rows.extend(_partir_linha(cells, inner))
        else:
            rows.append(cells)
    table = Table(rows, colWidths=[w * mm for w in widths], repeatRows=1)
    table.setStyle(
        TableStyle(
            [
                ("BOX", (0, 0), (-1, -1), 0.6, colors.black),
                ("INNERGRID", (0, 0), (-1, -1), 0.25, colors.grey),
                ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#E8E8E8")),
                ("VALIGN", (0, 0), (-1, -1), "TOP"),
                ("LEFTPADDING", (0, 0), (-1, -1), 2),
                ("RIGHTPADDING", (0, 0), (-1, -1), 2),
                ("TOPPADDING", (0, 0), (-1, -1), 2),
                ("BOTTOMPADDING", (0, 0), (-1, -1), 2),
            ]
        )
    )
    return [*_titulo("DADOS DOS PRODUTOS / SERVIÇOS"), table]


def generate_danfe_pdf(xml_path: str, cancelada: bool = False) -> str:
    """Renders the full NF-e in the XML file as a simplified DANFE PDF in PDF_DIR and returns its path.

    The header block (with "FOLHA x/y") heads every page; a cancelled note's DANFE carries "NF-e CANCELADA"
    across every page.
    """
    if not xml_path or not os.path.isfile(xml_path):
        raise FiscalError("O arquivo XML desta NF-e não foi encontrado.")
    try:
        data = read_document(xml_path)  # never read whole when larger than a document can be
    except DocumentoGrande as exc:
        raise FiscalError("O arquivo XML desta NF-e é grande demais para ser uma NF-e; ele não foi aberto.") from exc
    root = parse_xml(data)

    inf = first_element(root, "infNFe")
    if inf is None:
        raise FiscalError("Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e.")
    chave = digits(inf.get("Id"))
    if len(chave) != 44:
        raise FiscalError("Não foi possível identificar a chave de acesso no XML completo.")

    from reportlab.lib.pagesizes import A4
    from reportlab.lib.units import mm
    from reportlab.platypus import BaseDocTemplate, Frame, PageTemplate, Spacer

    k = _danfe_kit()
    ide = _child_or_self(inf, "ide")
    emit = _child_or_self(inf, "emit")
    dest = _child_or_self(inf, "dest")
    end_dest = _child_or_self(dest, "enderDest")

    emissao = format_date(text(ide, "dhEmi") or text(ide, "dEmi"))
    saida = format_date(text(ide, "dhSaiEnt") or text(ide, "dSaiEnt"))
    emit_ie = text(emit, "IE")
    emit_doc = format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF"))
    dest_ie = text(dest, "IE")
    dest_doc = format_cnpj_cpf(text(dest, "CNPJ") or text(dest, "CPF"))
    dest_rua = ", ".join(v for v in (text(end_dest, "xLgr"), text(end_dest, "nro"), text(end_dest, "xCpl")) if v)
    inf_cpl = text(inf, "infCpl")
    normal, small = k.normal, k.small
    nbsp2 = "&nbsp;&nbsp;"

    # the header is drawn at the top of every page; the frame of the content starts 2 mm below it
    page_w, page_h = A4
    header = _danfe_cabecalho(root, inf, chave)
    header_h = header.wrap(194 * mm, page_h)[1]
    header_x, header_y = (page_w - 194 * mm) / 2, page_h - 8 * mm - 6 - header_h
    frame_top = header_y - 2 * mm + 6
    frame = Frame(8 * mm, 8 * mm, 194 * mm, frame_top - 8 * mm, id="conteudo")

    def cabecalho(canvas, _doc):
        header.drawOn(canvas, header_x, header_y)

    story = [
        _danfe_tabela(
            [
                [
                    _legenda("NATUREZA DA OPERAÇÃO", _lit(text(ide, "natOp")), normal),
                    _legenda("INSCRIÇÃO ESTADUAL", _lit(emit_ie), normal),
                    _legenda("CNPJ/CPF", _lit(emit_doc), normal),
                ]
            ],
            (100, 47, 47),
            0.6,
            0.4,
            3,
        )
    ]

    story += _titulo("DESTINATÁRIO / REMETENTE")
    bairro_cep = f"{_lit(text(end_dest, 'xBairro'))} {nbsp2} <b>CEP</b> {_lit(text(end_dest, 'CEP'))}"
    fone_uf_ie = (
        f"{_lit(text(end_dest, 'fone'))} {nbsp2} <b>UF</b> {_lit(text(end_dest, 'UF'))}"
        f" {nbsp2} <b>IE</b> {_lit(dest_ie)}"
    )
    story.append(
        _danfe_tabela(
            [
                [
                    _legenda("NOME / RAZÃO SOCIAL", _lit(text(dest, "xNome")), normal),
                    _legenda("CNPJ/CPF", _lit(dest_doc), normal),
                    _legenda("DATA DE EMISSÃO", _lit(emissao), normal),
                ],
                [
                    _legenda("ENDEREÇO", _lit(dest_rua), normal),
                    _legenda("BAIRRO / DISTRITO", bairro_cep, normal),
                    _legenda("DATA SAÍDA/ENTRADA", _lit(saida), normal),
                ],
                [
                    _legenda("MUNICÍPIO", _lit(text(end_dest, "xMun")), normal),
                    _legenda("FONE/FAX", fone_uf_ie, normal),
                    _legenda("HORA SAÍDA/ENTRADA", "", normal),
                ],
            ],
            (88, 71, 35),
            0.6,
            0.4,
            3,
        )
    )
    story += _danfe_fatura(inf)
    story += _danfe_totais(inf)
    story += _danfe_transporte(inf)
    story += _danfe_produtos(inf)
    story.append(Spacer(1, 2 * mm))

    if inf_cpl:
        cell = _legenda("DADOS ADICIONAIS", _lit(inf_cpl, _MAX_TEXTO), small)
        story.append(_danfe_tabela([[cell]], (194,), 0.6, 0, 4, valign=None))

    buffer = io.BytesIO()
    template = PageTemplate(
        "danfe", [frame], onPage=cabecalho, onPageEnd=_carimbo_cancelada if cancelada else lambda _c, _d: None
    )
    doc = BaseDocTemplate(
        buffer,
        pagesize=A4,
        leftMargin=8 * mm,
        rightMargin=8 * mm,
        topMargin=8 * mm,
        bottomMargin=8 * mm,
        pageTemplates=[template],
        title=f"DANFE {chave}",
        author=text(emit, "xNome"),
        creator="CORVIDEL",
    )
    doc.build(story, canvasmaker=k.Canvas)

    return write_pdf(os.path.join(settings.PDF_DIR, f"DANFE_{chave}.pdf"), buffer.getvalue())


def write_pdf(pdf_path: str, data: bytes) -> str:
    """Writes a PDF in one step; when a viewer holds the old one open, beside it under a new name. The path."""
    try:
        write_atomic(pdf_path, data)
        return pdf_path
    except StoreError as exc:
        if not isinstance(exc.__cause__, PermissionError) or not os.path.exists(pdf_path):
            raise
    stem = os.path.splitext(pdf_path)[0] + datetime.datetime.now().strftime("_%Y%m%d_%H%M%S")
    other = stem + ".pdf"
    for n in itertools.count(2):
        if not os.path.lexists(other):
            break
        other = f"{stem}_{n}.pdf"
    write_atomic(other, data)
    return other
