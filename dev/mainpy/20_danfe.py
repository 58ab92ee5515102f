# ---- DANFE ----
import io
import math
import os
import re
import subprocess
import sys
import threading
from tkinter import TclError, messagebox
from xml.sax.saxutils import escape as _xml_escape

_DECIMAL_TEXT = re.compile(r"\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*")


def money_br(value) -> str:
    """Money for display: 1234.5 -> "1.234,50"; an unreadable text comes back unchanged."""
    raw = "0" if value is None or value == "" else str(value)
    candidate = raw.replace(",", ".")
    if not _DECIMAL_TEXT.fullmatch(candidate):
        return raw
    number = float(candidate)
    if not math.isfinite(number):
        return raw
    grouped = f"{number:,.2f}"
    return grouped.replace(",", "\0").replace(".", ",").replace("\0", ".")


def format_cnpj_cpf(value) -> str:
    """CNPJ (14 digits) or CPF (11 digits) punctuated for display; other digit counts bare."""
    d = digits(value)
    if len(d) == 14:
        return f"{d[:2]}.{d[2:5]}.{d[5:8]}/{d[8:12]}-{d[12:]}"
    if len(d) == 11:
        return f"{d[:3]}.{d[3:6]}.{d[6:9]}-{d[9:]}"
    return d


def open_with_system(path: str) -> None:
    """Opens a file with the system's default handler (raises OSError when that is impossible)."""
    if sys.platform == "win32":
        os.startfile(path)  # type: ignore[attr-defined]
    elif sys.platform == "darwin":
        subprocess.Popen(["open", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        subprocess.Popen(["xdg-open", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _lit(value) -> str:
    """A value as literal paragraph text: &, < and > print as themselves."""
    return _xml_escape(value or "")


def _child_or_self(node, name: str):
    """The child of node with this local name, or node itself when there is none."""
    found = node.find("{*}" + name)
    return node if found is None else found


def _danfe_styles():
    """The four paragraph styles of the DANFE."""
    from reportlab.lib.enums import TA_CENTER, TA_LEFT, TA_RIGHT
    from reportlab.lib.styles import ParagraphStyle, getSampleStyleSheet

    base = getSampleStyleSheet()["Normal"]
    normal = ParagraphStyle("DanfeNormal", parent=base, fontName="Helvetica", fontSize=7.2, leading=9,
                            alignment=TA_LEFT)
    small = ParagraphStyle("DanfeSmall", parent=normal, fontName="Helvetica", fontSize=6.3, leading=7.4,
                           alignment=TA_LEFT)
    center = ParagraphStyle("DanfeCenter", parent=normal, fontName="Helvetica", fontSize=7.2, leading=9,
                            alignment=TA_CENTER)
    right = ParagraphStyle("DanfeRight", parent=normal, fontName="Helvetica", fontSize=7.2, leading=9,
                           alignment=TA_RIGHT)
    return normal, small, center, right


def generate_danfe_pdf(xml_path: str) -> str:
    """Renders the full NF-e in the XML file as a simplified DANFE PDF in PDF_DIR and returns its path."""
    if not xml_path or not os.path.isfile(xml_path):
        raise FiscalError("O arquivo XML desta NF-e não foi encontrado.")
    with open(xml_path, "rb") as fh:
        data = fh.read()
    root = parse_xml(data)

    inf = first_element(root, "infNFe")
    if inf is None:
        raise FiscalError("Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e.")
    chave = digits(inf.get("Id"))
    if len(chave) != 44:
        raise FiscalError("Não foi possível identificar a chave de acesso no XML completo.")

    from reportlab.lib import colors
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.units import mm
    from reportlab.platypus import Paragraph as _Paragraph
    from reportlab.platypus import SimpleDocTemplate, Spacer, Table, TableStyle

    class Paragraph(_Paragraph):
        """A paragraph that breaks its lines once per width: a long table measures each cell several times."""

        _laid_out = None

        def wrap(self, avail_width, avail_height):
            if self._laid_out is None or self._laid_out[0] != avail_width:
                self._laid_out = (avail_width, _Paragraph.wrap(self, avail_width, avail_height))
            return self._laid_out[1]

    ide = _child_or_self(inf, "ide")
    emit = _child_or_self(inf, "emit")
    dest = _child_or_self(inf, "dest")
    total = first_element(inf, "ICMSTot")
    if total is None:
        total = inf
    prot = first_element(root, "protNFe")
    end_emit = _child_or_self(emit, "enderEmit")
    end_dest = _child_or_self(dest, "enderDest")

    numero, serie, nat_op = text(ide, "nNF"), text(ide, "serie"), text(ide, "natOp")
    emissao = format_date(text(ide, "dhEmi") or text(ide, "dEmi"))
    saida = format_date(text(ide, "dhSaiEnt") or text(ide, "dSaiEnt"))
    n_prot = text(prot, "nProt") if prot is not None else ""
    d_prot = format_date(text(prot, "dhRecbto")) if prot is not None else ""
    emit_nome, emit_ie = text(emit, "xNome"), text(emit, "IE")
    emit_doc = format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF"))
    emit_rua = ", ".join(v for v in (text(end_emit, "xLgr"), text(end_emit, "nro"), text(end_emit, "xBairro")) if v)
    emit_cidade = " - ".join(v for v in (text(end_emit, "xMun"), text(end_emit, "UF")) if v)
    dest_nome, dest_ie = text(dest, "xNome"), text(dest, "IE")
    dest_doc = format_cnpj_cpf(text(dest, "CNPJ") or text(dest, "CPF"))
    dest_rua = ", ".join(v for v in (text(end_dest, "xLgr"), text(end_dest, "nro"), text(end_dest, "xCpl")) if v)
    inf_cpl = text(inf, "infCpl")

    normal, small, center, right = _danfe_styles()
    nbsp2 = "&nbsp;&nbsp;"

    def captioned(caption: str, value_markup: str, style) -> Paragraph:
        return Paragraph(f"<b>{caption}</b><br/>{value_markup}", style)

    def boxed(rows, widths, box, grid, pad, valign="TOP"):
        table = Table(rows, colWidths=[w * mm for w in widths])
        cmds = [("BOX", (0, 0), (-1, -1), box, colors.black)]
        if grid:
            cmds.append(("INNERGRID", (0, 0), (-1, -1), grid, colors.black))
        if valign:
            cmds.append(("VALIGN", (0, 0), (-1, -1), valign))
        for side in ("LEFTPADDING", "RIGHTPADDING", "TOPPADDING", "BOTTOMPADDING"):
            cmds.append((side, (0, 0), (-1, -1), pad))
        table.setStyle(TableStyle(cmds))
        return table

    story = []
    # header: issuer, DANFE box, access key
    key_groups = " ".join(chave[i:i + 4] for i in range(0, 44, 4))
    cell1 = Paragraph("<br/>".join([
        f"<b>{_lit(emit_nome)}</b>",
        _lit(emit_rua),
        f"{_lit(emit_cidade)} CEP {_lit(text(end_emit, 'CEP'))}",
        f"CNPJ/CPF: {_lit(emit_doc)}",
        f"IE: {_lit(emit_ie)}",
    ]), normal)
    cell2 = Paragraph("<br/>".join([
        "<b>DANFE</b>",
        "Documento Auxiliar da",
        "Nota Fiscal Eletrônica",
        "",
        f"<b>0 - ENTRADA{nbsp2} 1 - SAÍDA</b>",
        "",
        f"<b>Nº {_lit(numero)}</b>",
        f"SÉRIE {_lit(serie)}",
    ]), center)
    cell3 = Paragraph("<br/>".join([
        "<b>CHAVE DE ACESSO</b>",
        f'<font size="9">{key_groups}</font>',
        "",
        "Consulta de autenticidade no portal nacional da NF-e",
        "",
        "<b>PROTOCOLO DE AUTORIZAÇÃO</b>",
        f"{_lit(n_prot)} {_lit(d_prot)}",
    ]), center)
    story.append(boxed([[cell1, cell2, cell3]], (82, 42, 70), 0.8, 0.5, 4, valign="MIDDLE"))
    story.append(Spacer(1, 2 * mm))

    story.append(boxed([[
        captioned("NATUREZA DA OPERAÇÃO", _lit(nat_op), normal),
        captioned("INSCRIÇÃO ESTADUAL", _lit(emit_ie), normal),
        captioned("CNPJ/CPF", _lit(emit_doc), normal),
    ]], (100, 47, 47), 0.6, 0.4, 3))

    story.append(Spacer(1, 2 * mm))
    story.append(Paragraph("<b>DESTINATÁRIO / REMETENTE</b>", small))
    bairro_cep = f"{_lit(text(end_dest, 'xBairro'))} {nbsp2} <b>CEP</b> {_lit(text(end_dest, 'CEP'))}"
    fone_uf_ie = (f"{_lit(text(end_dest, 'fone'))} {nbsp2} <b>UF</b> {_lit(text(end_dest, 'UF'))}"
                  f" {nbsp2} <b>IE</b> {_lit(dest_ie)}")
    story.append(boxed([
        [captioned("NOME / RAZÃO SOCIAL", _lit(dest_nome), normal),
         captioned("CNPJ/CPF", _lit(dest_doc), normal),
         captioned("DATA DE EMISSÃO", _lit(emissao), normal)],
        [captioned("ENDEREÇO", _lit(dest_rua), normal),
         captioned("BAIRRO / DISTRITO", bairro_cep, normal),
         captioned("DATA SAÍDA/ENTRADA", _lit(saida), normal)],
        [captioned("MUNICÍPIO", _lit(text(end_dest, "xMun")), normal),
         captioned("FONE/FAX", fone_uf_ie, normal),
         captioned("HORA SAÍDA/ENTRADA", "", normal)],
    ], (88, 71, 35), 0.6, 0.4, 3))

    story.append(Spacer(1, 2 * mm))
    story.append(Paragraph("<b>CÁLCULO DO IMPOSTO</b>", small))
    taxes = [("BASE ICMS", "vBC"), ("VALOR ICMS", "vICMS"), ("BASE ICMS ST", "vBCST"), ("VALOR ICMS ST", "vST"),
             ("VALOR PRODUTOS", "vProd")]
    tax_cells = [captioned(cap, _lit(money_br(text(total, tag))), right) for cap, tag in taxes]
    tax_cells.append(captioned("VALOR TOTAL NF", f"<b>{_lit(money_br(text(total, 'vNF')))}</b>", right))
    story.append(boxed([tax_cells], (32.3,) * 6, 0.6, 0.4, 3, valign=None))

    story.append(Spacer(1, 2 * mm))
    story.append(Paragraph("<b>DADOS DOS PRODUTOS / SERVIÇOS</b>", small))
    headers = ("CÓDIGO", "DESCRIÇÃO", "NCM", "CFOP", "UN", "QTD.", "V. UNIT.", "V. TOTAL", "BC ICMS", "V. ICMS")
    rows = [[Paragraph(f"<b>{h}</b>", center) for h in headers]]
    for det in inf.iterchildren("{*}det"):
        prod = _child_or_self(det, "prod")
        imposto = _child_or_self(det, "imposto")
        rows.append([
            Paragraph(_lit(text(prod, "cProd")), small),
            Paragraph(_lit(text(prod, "xProd")), small),
            Paragraph(_lit(text(prod, "NCM")), small),
            Paragraph(_lit(text(prod, "CFOP")), small),
            Paragraph(_lit(text(prod, "uCom")), small),
            Paragraph(_lit(text(prod, "qCom")), right),
            Paragraph(_lit(money_br(text(prod, "vUnCom"))), right),
            Paragraph(_lit(money_br(text(prod, "vProd"))), right),
            Paragraph(_lit(money_br(text(imposto, "vBC"))), right),
            Paragraph(_lit(money_br(text(imposto, "vICMS"))), right),
        ])
    products = Table(rows, colWidths=[w * mm for w in (16, 52, 14, 12, 9, 16, 18, 18, 18, 18)], repeatRows=1)
    products.setStyle(TableStyle([
        ("BOX", (0, 0), (-1, -1), 0.6, colors.black),
        ("INNERGRID", (0, 0), (-1, -1), 0.25, colors.grey),
        ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#E8E8E8")),
        ("VALIGN", (0, 0), (-1, -1), "TOP"),
        ("LEFTPADDING", (0, 0), (-1, -1), 2),
        ("RIGHTPADDING", (0, 0), (-1, -1), 2),
        ("TOPPADDING", (0, 0), (-1, -1), 2),
        ("BOTTOMPADDING", (0, 0), (-1, -1), 2),
    ]))
    story.append(products)
    story.append(Spacer(1, 2 * mm))

    if inf_cpl:
        story.append(boxed([[captioned("DADOS ADICIONAIS", _lit(inf_cpl), small)]], (194,), 0.6, 0, 4,
                           valign=None))

    buffer = io.BytesIO()
    doc = SimpleDocTemplate(buffer, pagesize=A4, leftMargin=8 * mm, rightMargin=8 * mm, topMargin=8 * mm,
                            bottomMargin=8 * mm, title=f"DANFE {chave}", author=emit_nome, creator="CORVIDEL")
    doc.build(story)

    pdf_path = os.path.join(PDF_DIR, f"DANFE_{chave}.pdf")
    tmp_path = pdf_path + ".tmp"
    try:
        with open(tmp_path, "wb") as fh:
            fh.write(buffer.getvalue())
        os.replace(tmp_path, pdf_path)
    except OSError:
        if os.path.exists(tmp_path):
            os.remove(tmp_path)
        raise
    return pdf_path


class DanfeView:
    """The window's DANFE action: checks, the document worker and its two continuations."""

    def view_selected_danfe(self, event=None):
        """Renders and opens the selected note's DANFE on a worker thread."""
        selection = self.tree.selection()
        if not selection:
            messagebox.showinfo("Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")
            return "break"
        if self.danfe_running:
            messagebox.showinfo("Visualizar DANFE", "Aguarde o processamento do DANFE atual.")
            return "break"
        try:
            cnpj, cert, uf = self.validate()
        except Exception as exc:
            messagebox.showerror("Dados inválidos", str(exc))
            return "break"
        chave = self.get_selected_key()
        if not chave:
            messagebox.showwarning("Visualizar DANFE", "Não foi possível identificar a chave desta NF-e.")
            return "break"
        self.danfe_running = True
        self.status.set("Preparando o DANFE...")
        password = self.password.get()
        cuf_autor = UF_CODES.get(uf)
        if cuf_autor is None:
            self.root.after(0, self.danfe_fail,
                            f"UF inválida na configuração: \"{uf}\". Selecione a UF da empresa e tente novamente.")
            return "break"
        threading.Thread(target=self.danfe_worker, args=(selection[0], cnpj, cert, password, chave, cuf_autor),
                         daemon=True).start()
        return "break"

    def danfe_worker(self, item_id, cnpj, cert, password, chave, cuf_autor):
        """Document worker: full XML, then the PDF; posts exactly one continuation."""
        def progress(message):
            self._danfe_post(self.status.set, message)

        try:
            xml_path = obter_xml_completo(cnpj, cert, password, chave, cuf_autor, progress=progress)
            pdf_path = generate_danfe_pdf(xml_path)
        except Exception as exc:
            self._danfe_post(self.danfe_fail, str(exc) or type(exc).__name__)
            return
        self._danfe_post(self.danfe_success, item_id, str(xml_path), pdf_path)

    def _danfe_post(self, func, *args):
        """Schedules a call on the event loop from the worker thread."""
        try:
            self.root.after(0, func, *args)
        except (RuntimeError, TclError):
            pass  # the event loop has ended: the application is quitting

    def danfe_success(self, item_id, xml_path, pdf_path):
        """Records the row's full XML and opens the PDF with the system viewer."""
        self.danfe_running = False
        self.row_files[item_id] = xml_path
        try:
            open_with_system(pdf_path)
        except Exception as exc:
            messagebox.showerror(
                "DANFE gerado",
                f"O PDF foi gerado, mas não pôde ser aberto automaticamente:\n{exc}\n\nArquivo: {pdf_path}")
            self.status.set("DANFE gerado")
            return
        self.status.set(f"DANFE aberto: {os.path.basename(pdf_path)}")

    def danfe_fail(self, error):
        """Reports a failed DANFE and frees the action for a new request."""
        self.danfe_running = False
        messagebox.showerror("Não foi possível gerar o DANFE", str(error))
        self.status.set("Falha ao gerar DANFE")
