"""The DANFE PDF (reportlab, imported when a DANFE is drawn) and writing it beside a file held open.

The blocks of the document (header, canhoto, parties, taxes, the tax reform, transport, invoice, items, additional
data) drawn with the page's kit (danfe_pagina). Uses helpers, safexml, formats, store, xml_folder and danfe_pagina."""

import datetime
import io
import itertools
import os
import re

from .danfe_pagina import (
    _MAX_CAMPO,
    _MAX_CAMPO_CABECALHO,
    _MAX_TEXTO,
    _MENOR_FONTE,
    _barras_chave,
    _carimbo,
    _carimbo_cancelada,
    _child_or_self,
    _danfe_kit,
    _danfe_tabela,
    _data_br,
    _legenda,
    _lit,
    _partir_linha,
    _text_of,
    _titulo,
    _valor,
)
from .formats import decimal_places, format_cnpj_cpf, format_date, group_chave, money_br, number_br
from .helpers import FiscalError, chave_do_id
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
PORTAL = "www.nfe.fazenda.gov.br/portal"
# tpEmis -> the mark of a DANFE printed in contingency (1, normal issue, has none)
CONTINGENCIA = {
    "2": "DANFE EM CONTINGÊNCIA (FS-IA), IMPRESSO EM DECORRÊNCIA DE PROBLEMAS TÉCNICOS",
    "3": "EMITIDA EM CONTINGÊNCIA (SCAN)",
    "4": "DANFE IMPRESSO EM CONTINGÊNCIA - EPEC REGULARMENTE RECEBIDA PELA RECEITA FEDERAL DO BRASIL",
    "5": "DANFE EM CONTINGÊNCIA (FS-DA), IMPRESSO EM DECORRÊNCIA DE PROBLEMAS TÉCNICOS",
    "6": "EMITIDA EM CONTINGÊNCIA (SVC-AN)",
    "7": "EMITIDA EM CONTINGÊNCIA (SVC-RS)",
    "9": "EMITIDA EM CONTINGÊNCIA (OFF-LINE)",
}
# CRT -> the issuer's tax regime
REGIME = {
    "1": "Simples Nacional",
    "2": "Simples Nacional - excesso de sublimite",
    "3": "Regime Normal",
    "4": "Simples Nacional - MEI",
}
# the tax table, in the layout's order: (caption, element of ICMSTot, always printed); the others print when
# the XML carries them. VALOR TOTAL NF closes it, in bold.
CAMPOS_IMPOSTO = (
    ("BASE ICMS", "vBC", True),
    ("VALOR ICMS", "vICMS", True),
    ("BASE ICMS ST", "vBCST", True),
    ("VALOR ICMS ST", "vST", True),
    ("VALOR FCP", "vFCP", False),
    ("VALOR FCP ST", "vFCPST", False),
    ("V. IMP. IMPORTAÇÃO", "vII", False),
    ("V. ICMS UF REMET.", "vICMSUFRemet", False),
    ("V. ICMS UF DEST.", "vICMSUFDest", False),
    ("V. FCP UF DEST.", "vFCPUFDest", False),
    ("VALOR PIS", "vPIS", False),
    ("VALOR COFINS", "vCOFINS", False),
    ("VALOR APROXIMADO DOS TRIBUTOS", "vTotTrib", False),
    ("VALOR PRODUTOS", "vProd", True),
    ("VALOR FRETE", "vFrete", False),
    ("VALOR SEGURO", "vSeg", False),
    ("DESCONTO", "vDesc", False),
    ("OUTRAS DESPESAS", "vOutro", False),
    ("VALOR IPI", "vIPI", False),
)


def numero_nf(value: str) -> str:
    """The note's number as the DANFE prints it: nine digits in groups of three ("000.001.234")."""
    d = value.strip()
    if not d.isdigit() or len(d) > 9:
        return d
    d = d.zfill(9)
    return f"{d[:3]}.{d[3:6]}.{d[6:]}"


def _cep(value: str) -> str:
    """A CEP as 79002-070; anything else as written."""
    d = value.strip()
    return f"{d[:5]}-{d[5:]}" if len(d) == 8 and d.isdigit() else d


def _fone(value: str) -> str:
    """A phone number with its area code in parentheses: (67) 3321-4455; anything else as written."""
    d = value.strip()
    if not d.isdigit() or len(d) not in (10, 11):
        return d
    return f"({d[:2]}) {d[2:-4]}-{d[-4:]}"


def _hora(value: str) -> str:
    """The clock time (HH:MM:SS) of an ISO date-time, or of a time as written; "" when it has none."""
    found = re.search(r"(\d\d:\d\d(?::\d\d)?)", value or "")
    return found.group(1) if found else ""


def _texto_livre(value: str) -> str:
    """Complementary text as paragraph markup: its line breaks kept, a ";" (the usual separator) ends a line."""
    value = value if len(value) <= _MAX_TEXTO else value[: _MAX_TEXTO - 1].rstrip() + "…"
    lines = re.split(r"\r?\n|\r|(?<=;)", value)  # the ";" stays at the end of its line
    return "<br/>".join(_lit(line.strip(), None) for line in lines if line.strip())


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
    fone = text(end_emit, "fone")
    nbsp2 = "&nbsp;&nbsp;"

    def lit(value):
        return _lit(value, _MAX_CAMPO_CABECALHO)

    lines = [
        f"<b>{lit(text(emit, 'xNome'))}</b>",
        lit(emit_rua),
        f"{lit(emit_cidade)} CEP {lit(_cep(text(end_emit, 'CEP')))}",
    ]
    if fone:
        lines.append(f"Fone: {lit(_fone(fone))}")
    lines += [f"CNPJ/CPF: {lit(emit_doc)}", f"IE: {lit(text(emit, 'IE'))}"]
    cell1 = k.Paragraph("<br/>".join(lines), k.normal)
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
        k.Paragraph(f"<b>Nº {lit(numero_nf(text(ide, 'nNF')))}</b><br/>SÉRIE {lit(text(ide, 'serie'))}", k.center),
        k.Folha(),
    ]
    protocolo = [
        "<b>PROTOCOLO DE AUTORIZAÇÃO DE USO</b>",
        f"{lit(n_prot)} {lit(d_prot)}",
    ]
    contingencia = CONTINGENCIA.get(text(ide, "tpEmis"))
    if contingencia:
        protocolo.append(f"<b>{contingencia}</b>")
    cell3 = [
        _barras_chave(chave, 70 * mm - 8, 10 * mm),
        Spacer(1, 3),
        k.Paragraph(
            "<br/>".join(
                [
                    "<b>CHAVE DE ACESSO</b>",
                    f'<font size="9">{group_chave(chave)}</font>',
                    f"Consulta de autenticidade no portal nacional da NF-e {PORTAL} "
                    "ou no site da Sefaz Autorizadora",
                    *protocolo,
                ]
            ),
            k.center,
        ),
    ]
    return _danfe_tabela([[cell1, cell2, cell3]], (82, 42, 70), 0.8, 0.5, 4, valign="MIDDLE", partir=False)


def _danfe_canhoto(inf):
    """The receipt stub at the top of the first page: who received it, when, and the note's number."""
    k = _danfe_kit()
    ide = _child_or_self(inf, "ide")
    emit = _child_or_self(inf, "emit")
    dest = _child_or_self(inf, "dest")
    end_dest = _child_or_self(dest, "enderDest")
    total = first_element(inf, "ICMSTot")
    cidade = "-".join(v for v in (text(end_dest, "xMun"), text(end_dest, "UF")) if v)
    endereco = ", ".join(v for v in (text(end_dest, "xLgr"), text(end_dest, "nro"), text(end_dest, "xBairro"), cidade) if v)
    destinatario = " - ".join(v for v in (text(dest, "xNome"), endereco) if v)
    cabe = _MAX_CAMPO_CABECALHO
    recebemos = k.Paragraph(
        f"RECEBEMOS DE {_lit(text(emit, 'xNome'), cabe)} OS PRODUTOS E/OU SERVIÇOS CONSTANTES DA NOTA FISCAL "
        f"ELETRÔNICA INDICADA AO LADO. <b>EMISSÃO:</b> {_lit(_data_br(text(ide, 'dhEmi') or text(ide, 'dEmi')))} "
        f"<b>VALOR TOTAL:</b> R$ {_lit(money_br(_text_of(total, 'vNF')))} "
        f"<b>DESTINATÁRIO:</b> {_lit(destinatario, 2 * cabe)}",
        k.small,
    )
    numero = k.Paragraph(
        f'<font size="9"><b>NF-e</b></font><br/><b>Nº {_lit(numero_nf(text(ide, "nNF")), 20)}</b>'
        f"<br/>SÉRIE {_lit(text(ide, 'serie'), 20)}",
        k.center,
    )
    rows = [
        [recebemos, "", numero],
        [_legenda("DATA DE RECEBIMENTO", "<br/>", k.small), _legenda("IDENTIFICAÇÃO E ASSINATURA DO RECEBEDOR", "<br/>", k.small), ""],
    ]
    extra = [("SPAN", (0, 0), (1, 0)), ("SPAN", (2, 0), (2, 1)), ("VALIGN", (2, 0), (2, 1), "MIDDLE")]
    return _danfe_tabela(rows, (40, 118, 36), 0.6, 0.4, 3, extra=extra, partir=False)


def _linha(cells, widths, style=None) -> object:
    """One row of captioned cells (caption, value as plain text) as a table."""
    k = _danfe_kit()
    return _danfe_tabela([[_legenda(c, _lit(v), style or k.normal) for c, v in cells]], widths, 0.6, 0.4, 3)


def _danfe_destinatario(inf) -> list:
    """The recipient block: each field in its own cell, the exit date and time apart."""
    ide = _child_or_self(inf, "ide")
    dest = _child_or_self(inf, "dest")
    end_dest = _child_or_self(dest, "enderDest")
    saida = text(ide, "dhSaiEnt") or text(ide, "dSaiEnt")
    hora = _hora(text(ide, "dhSaiEnt")) or _hora(text(ide, "hSaiEnt"))
    rua = ", ".join(v for v in (text(end_dest, "xLgr"), text(end_dest, "nro"), text(end_dest, "xCpl")) if v)
    doc = format_cnpj_cpf(text(dest, "CNPJ") or text(dest, "CPF")) or text(dest, "idEstrangeiro")
    return [
        *_titulo("DESTINATÁRIO / REMETENTE"),
        _linha(
            [
                ("NOME / RAZÃO SOCIAL", text(dest, "xNome")),
                ("CNPJ/CPF", doc),
                ("DATA DE EMISSÃO", _data_br(text(ide, "dhEmi") or text(ide, "dEmi"))),
            ],
            (108, 54, 32),
        ),
        _linha(
            [
                ("ENDEREÇO", rua),
                ("BAIRRO / DISTRITO", text(end_dest, "xBairro")),
                ("CEP", _cep(text(end_dest, "CEP"))),
                ("DATA SAÍDA/ENTRADA", _data_br(saida)),
            ],
            (88, 54, 20, 32),
        ),
        _linha(
            [
                ("MUNICÍPIO", text(end_dest, "xMun")),
                ("FONE/FAX", _fone(text(end_dest, "fone"))),
                ("UF", text(end_dest, "UF")),
                ("INSCRIÇÃO ESTADUAL", text(dest, "IE")),
                ("HORA SAÍDA/ENTRADA", hora),
            ],
            (68, 34, 10, 50, 32),
        ),
    ]


def _grade(cells: list, por_linha: int) -> list:
    """Captioned cells in rows of at most `por_linha`, each row a table of equal columns over the page width."""
    out = []
    for i in range(0, len(cells), por_linha):
        row = cells[i : i + por_linha]
        out.append(_danfe_tabela([row], (194 / len(row),) * len(row), 0.6, 0.4, 3, valign="BOTTOM", partir=False))
    return out


def _danfe_totais(inf) -> list:
    """The tax table: the layout's fields that the note carries (ICMS, products and the total always)."""
    total = first_element(inf, "ICMSTot")
    source = inf if total is None else total
    cells = [
        _valor(cap, _lit(money_br(text(source, tag))))
        for cap, tag, always in CAMPOS_IMPOSTO
        if always or (total is not None and total.find("{*}" + tag) is not None)
    ]
    cells.append(_valor("VALOR TOTAL NF", f"<b>{_lit(money_br(text(source, 'vNF')))}</b>"))
    return [*_titulo("CÁLCULO DO IMPOSTO"), *_grade(cells, (len(cells) + 1) // 2 if len(cells) > 6 else 6)]


def _danfe_reforma(inf) -> list:
    """The block "TOTAL DO IBS / CBS / IS" of a note that carries the tax reform's totals; none otherwise."""
    total = _child_or_self(inf, "total")
    ibscbs = total.find("{*}IBSCBSTot")
    is_tot = total.find("{*}ISTot")
    if ibscbs is None and is_tot is None:
        return []
    k = _danfe_kit()
    g_ibs = None if ibscbs is None else ibscbs.find("{*}gIBS")
    g_cbs = None if ibscbs is None else ibscbs.find("{*}gCBS")
    fields = [
        ("BASE DE CÁLCULO IBS/CBS", ibscbs, "vBCIBSCBS"),
        ("VALOR IBS UF", g_ibs, "vIBSUF"),
        ("VALOR IBS MUNICIPAL", g_ibs, "vIBSMun"),
        ("VALOR TOTAL IBS", g_ibs, "vIBS"),
        ("VALOR CBS", g_cbs, "vCBS"),
        ("VALOR IS", is_tot, "vIS"),
        ("VALOR TOTAL NF-e COM IBS/CBS/IS", total, "vNFTot"),
    ]
    cells = [
        _valor(cap, _lit(money_br(text(node, tag))))
        for cap, node, tag in fields
        if node is not None and first_element(node, tag) is not None
    ]
    regime = text(_child_or_self(inf, "emit"), "CRT")
    if regime:
        cells.insert(0, _legenda("REGIME TRIBUTÁRIO", _lit(f"{regime} - {REGIME[regime]}" if regime in REGIME else regime), k.normal))
    return [*_titulo("TOTAL DO IBS / CBS / IS"), *_grade(cells, 8)]


def _danfe_transporte(inf) -> list:
    """The carrier and volumes block, when the note has transport data."""
    transp = inf.find("{*}transp")
    if transp is None:
        return []
    modalidade = text(transp, "modFrete")
    frete = f"{modalidade} - {MODALIDADE_FRETE[modalidade]}" if modalidade in MODALIDADE_FRETE else modalidade
    transporta = transp.find("{*}transporta")
    veiculo = transp.find("{*}veicTransp")
    out = _titulo("TRANSPORTADOR / VOLUMES TRANSPORTADOS")

    def line(cells, widths):
        out.append(_linha(cells, widths))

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


def _reforma_do_item(imposto) -> list[str]:
    """The tax reform's lines of an item (CST and cClassTrib, base, rates and values), as markup; [] without them."""
    lines = []
    ibscbs = imposto.find("{*}IBSCBS")
    if ibscbs is not None:
        head = [f"{cap} {_lit(text(ibscbs, tag), 20)}" for cap, tag in (("CST IBS/CBS", "CST"), ("cClassTrib", "cClassTrib")) if text(ibscbs, tag)]
        if head:
            lines.append(" ".join(head))
        grupo = ibscbs.find("{*}gIBSCBS")
        if grupo is not None:
            parts = []
            if text(grupo, "vBC"):
                parts.append(f"BC IBS/CBS {_lit(money_br(text(grupo, 'vBC')))}")
            for cap, sub, rate, value in (
                ("IBS UF", "gIBSUF", "pIBSUF", "vIBSUF"),
                ("IBS Mun", "gIBSMun", "pIBSMun", "vIBSMun"),
                ("CBS", "gCBS", "pCBS", "vCBS"),
            ):
                node = grupo.find("{*}" + sub)
                if node is not None:
                    p = text(node, rate)
                    parts.append(f"{cap} {_lit(number_br(p, decimal_places(p, 2, 4)))}% {_lit(money_br(text(node, value)))}")
            if parts:
                lines.append(" | ".join(parts))
    imposto_seletivo = imposto.find("{*}IS")
    if imposto_seletivo is not None:
        p = text(imposto_seletivo, "pIS")
        lines.append(
            f"IS cClassTrib {_lit(text(imposto_seletivo, 'cClassTribIS'), 20)} "
            f"{_lit(number_br(p, decimal_places(p, 2, 4)))}% {_lit(money_br(text(imposto_seletivo, 'vIS')))}"
        )
    return lines


def _danfe_produtos(inf):
    """The product table, its header row repeated on every page; a tall item goes on in more rows.

    Short values are plain table cells (a value wider than its column is set in smaller type down to
    _MENOR_FONTE); a description, or a value that would not fit even so, is a paragraph that wraps.
    """
    from reportlab.lib import colors
    from reportlab.lib.units import mm
    from reportlab.pdfbase.pdfmetrics import stringWidth
    from reportlab.platypus import Table, TableStyle

    k = _danfe_kit()
    crt = text(_child_or_self(inf, "emit"), "CRT")
    headers = ("CÓDIGO", "DESCRIÇÃO DO PRODUTO / SERVIÇO", "NCM/SH", "CSOSN" if crt in ("1", "4") else "CST",
               "CFOP", "UN", "QTD.", "V. UNIT.", "V. TOTAL", "BC ICMS", "V. ICMS", "V. IPI", "ALÍQ. ICMS", "ALÍQ. IPI")
    widths = (14, 44, 12, 9, 8, 8, 14, 15, 15, 14, 12, 11, 9, 9)
    inner = [w * mm - 4 for w in widths]
    size = k.small.fontSize
    rows = [[k.Paragraph(f"<b>{h}</b>", k.cabecalho_item) for h in headers]]
    cmds = []
    for det in inf.iterchildren("{*}det"):
        prod = _child_or_self(det, "prod")
        imposto = _child_or_self(det, "imposto")
        icms_node = imposto.find("{*}ICMS")
        icms = icms_node[0] if icms_node is not None and len(icms_node) else icms_node
        ipi = imposto.find("{*}IPI")
        quantity, unit = text(prod, "qCom"), text(prod, "vUnCom")
        cst = _text_of(icms, "orig") + (_text_of(icms, "CSOSN") or _text_of(icms, "CST"))
        p_icms, p_ipi = _text_of(icms, "pICMS"), _text_of(ipi, "pIPI")
        values = [
            text(prod, "cProd"),
            None,
            text(prod, "NCM"),
            cst,
            text(prod, "CFOP"),
            text(prod, "uCom"),
            number_br(quantity, 4) if quantity else "",
            number_br(unit, decimal_places(unit, 4, 10)),
            money_br(text(prod, "vProd")),
            money_br(_text_of(icms, "vBC")),
            money_br(_text_of(icms, "vICMS")),
            money_br(_text_of(ipi, "vIPI")),
            number_br(p_icms, decimal_places(p_icms, 2, 4)) if p_icms else "",
            number_br(p_ipi, decimal_places(p_ipi, 2, 4)) if p_ipi else "",
        ]
        descricao = [_lit(text(prod, "xProd"), _MAX_TEXTO)]
        adicional = text(det, "infAdProd")
        if adicional:
            descricao.append(_texto_livre(adicional))
        descricao += _reforma_do_item(imposto)
        row = len(rows)
        cells = []
        longo = False
        for col, value in enumerate(values):
            if value is None:
                cells.append(k.Paragraph("<br/>".join(descricao), k.small))
                longo = longo or sum(map(len, descricao)) > 150
                continue
            value = value if len(value) <= _MAX_CAMPO else value[: _MAX_CAMPO - 1] + "…"
            width = stringWidth(value, "Helvetica", size)
            if width <= inner[col]:
                cells.append(value)
            elif width * _MENOR_FONTE / size <= inner[col]:
                cells.append(value)
                cmds.append(("FONTSIZE", (col, row), (col, row), size * inner[col] / width))
            else:
                cells.append(k.Paragraph(_lit(value), k.small if col < 6 else k.small_right))
                longo = longo or len(value) > 150
        if longo:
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
                ("FONT", (0, 1), (-1, -1), "Helvetica", size, k.small.leading),
                ("ALIGN", (6, 1), (-1, -1), "RIGHT"),
                ("LEFTPADDING", (0, 0), (-1, -1), 2),
                ("RIGHTPADDING", (0, 0), (-1, -1), 2),
                ("TOPPADDING", (0, 0), (-1, -1), 2),
                ("BOTTOMPADDING", (0, 0), (-1, -1), 2),
                *cmds,
            ]
        )
    )
    return [*_titulo("DADOS DOS PRODUTOS / SERVIÇOS"), table]


def _danfe_adicionais(inf) -> list:
    """The additional data, always printed: complementary information (fisco's first) and the fisco's box."""
    k = _danfe_kit()
    ide = _child_or_self(inf, "ide")
    parts = []
    fisco = text(inf, "infAdFisco")
    if fisco:
        parts.append(f"<b>Inf. fisco:</b> {_texto_livre(fisco)}")
    cpl = text(inf, "infCpl")
    if cpl:
        parts.append(_texto_livre(cpl))
    dh_cont, just = text(ide, "dhCont"), text(ide, "xJust")
    if dh_cont or just:
        parts.append(f"<b>Contingência desde</b> {_lit(format_date(dh_cont))}: {_lit(just)}")
    info = k.Paragraph("<br/>".join(["<b>INFORMAÇÕES COMPLEMENTARES</b>", *parts]), k.small)
    # the fisco's box keeps the room of a few lines, so the block stays a block when the note has no text
    fisco_cell = k.Paragraph("<b>RESERVADO AO FISCO</b>" + "<br/>&nbsp;" * 6, k.small)
    table = _danfe_tabela([[info, fisco_cell]], (134, 60), 0.6, 0.4, 4)
    return [*_titulo("DADOS ADICIONAIS"), table]


def generate_danfe_pdf(loja, xml_path: str, cancelada: bool = False) -> str:
    """Renders the full NF-e in the XML file as a DANFE PDF in PDF_DIR and returns its path.

    The receipt stub heads the first page, the header block (with "FOLHA x/y") every page; a cancelled
    note's DANFE carries "NF-e CANCELADA" across every page, one without an authorisation protocol or of
    the test environment "SEM VALOR FISCAL".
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
    chave = chave_do_id(inf.get("Id"))
    if not chave:
        raise FiscalError("Não foi possível identificar a chave de acesso no XML completo.")

    from reportlab.graphics.shapes import Drawing, Line
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.units import mm
    from reportlab.platypus import BaseDocTemplate, Frame, PageTemplate, Spacer

    ide = _child_or_self(inf, "ide")
    emit = _child_or_self(inf, "emit")
    prot = first_element(root, "protNFe")

    # the header is drawn at the top of every page, the receipt stub and its dashed cut line above it on the
    # first; the frame of the content starts 2 mm below the header
    page_w, page_h = A4
    x = (page_w - 194 * mm) / 2
    header = _danfe_cabecalho(root, inf, chave)
    header_h = header.wrap(194 * mm, page_h)[1]
    canhoto = _danfe_canhoto(inf)
    canhoto_h = canhoto.wrap(194 * mm, page_h)[1]
    canhoto_y = page_h - 8 * mm - canhoto_h
    corte_y = canhoto_y - 2.5 * mm
    header_y1 = corte_y - 2.5 * mm - header_h
    header_y = page_h - 8 * mm - 6 - header_h
    corte = Drawing(194 * mm, 1)
    corte.add(Line(0, 0, 194 * mm, 0, strokeDashArray=[3, 2], strokeWidth=0.5))

    def primeira(canvas, _doc):
        canhoto.drawOn(canvas, x, canhoto_y)
        corte.drawOn(canvas, x, corte_y)
        header.drawOn(canvas, x, header_y1)

    def demais(canvas, _doc):
        header.drawOn(canvas, x, header_y)

    carimbos = []
    if cancelada:
        carimbos.append(_carimbo_cancelada)
    if text(ide, "tpAmb") == "2":
        carimbos.append(_carimbo("SEM VALOR FISCAL", "NF-e EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO", -110 if cancelada else 0))
    elif not _text_of(prot, "nProt"):
        carimbos.append(_carimbo("SEM VALOR FISCAL", "SEM PROTOCOLO DE AUTORIZAÇÃO DE USO", -110 if cancelada else 0))

    def carimbar(canvas, doc):
        for carimbo in carimbos:
            carimbo(canvas, doc)

    emit_doc = format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF"))
    story = [
        _linha(
            [
                ("NATUREZA DA OPERAÇÃO", text(ide, "natOp")),
                ("INSCRIÇÃO ESTADUAL", text(emit, "IE")),
                ("INSCRIÇÃO ESTADUAL DO SUBST. TRIBUTÁRIO", text(emit, "IEST")),
                ("CNPJ/CPF", emit_doc),
            ],
            (72, 34, 52, 36),
        )
    ]
    story += _danfe_destinatario(inf)
    story += _danfe_fatura(inf)
    story += _danfe_totais(inf)
    story += _danfe_reforma(inf)
    story += _danfe_transporte(inf)
    story += _danfe_produtos(inf)
    story.append(Spacer(1, 2 * mm))
    story += _danfe_adicionais(inf)

    buffer = io.BytesIO()
    frame1 = Frame(8 * mm, 8 * mm, 194 * mm, header_y1 - 2 * mm + 6 - 8 * mm, id="primeira")
    frame = Frame(8 * mm, 8 * mm, 194 * mm, header_y - 2 * mm + 6 - 8 * mm, id="conteudo")
    templates = [
        PageTemplate("primeira", [frame1], onPage=primeira, onPageEnd=carimbar, autoNextPageTemplate="demais"),
        PageTemplate("demais", [frame], onPage=demais, onPageEnd=carimbar),
    ]
    doc = BaseDocTemplate(
        buffer,
        pagesize=A4,
        leftMargin=8 * mm,
        rightMargin=8 * mm,
        topMargin=8 * mm,
        bottomMargin=8 * mm,
        pageTemplates=templates,
        title=f"DANFE {chave}",
        author=text(emit, "xNome"),
        creator="CORVIDEL",
    )
    doc.build(story, canvasmaker=_danfe_kit().Canvas)

    return write_pdf(os.path.join(loja.pdf_dir, f"DANFE_{chave}.pdf"), buffer.getvalue())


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
