"""DANFE rendering and its formatters, checked through the text and fonts of the written PDF, pdftotext and
a barcode reader on a 300 dpi rendering."""
import os
import pathlib
import re
import subprocess

import pypdf
import pytest
from conftest import principal
from lxml import etree

from corvidel import danfe, formats

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "nfe"
NORMAL = FIXTURES / "nfe_normal.xml"
BIG = FIXTURES / "nfe_300_itens.xml"
NO_PROT = FIXTURES / "nfe_sem_protocolo.xml"
ESCAPE = FIXTURES / "nfe_escape.xml"
TRANSPORTE = FIXTURES / "nfe_transporte.xml"
NOTA_2026 = FIXTURES / "nfe_2026_alfanumerica.xml"
NFELIB = FIXTURES.parent / "nfelib"
# the official package of 2026 (the tax reform's groups, CNPJs with letters), beside the repository
SCHEMAS_2026 = FIXTURES.parent.parent / "schemas" / "2026" / "nfe-4.00-PL_010f"  # copied byte for byte
PRODUCT_HEADER = ("CÓDIGO DESCRIÇÃO DO PRODUTO / SERVIÇO NCM/SH CST CFOP UN QTD. V. UNIT. V. TOTAL BC ICMS V. ICMS "
                  "V. IPI ALÍQ. ICMS ALÍQ. IPI")


def key_of(xml_path) -> str:
    inf = next(etree.parse(str(xml_path)).getroot().iter("{*}infNFe"))
    return inf.get("Id")[3:]


def read_pdf(path):
    """Per page: the extracted text, and the runs of text with their font name and size."""
    pages = []
    for page in pypdf.PdfReader(path).pages:
        runs = []

        def visit(txt, _cm, _tm, font, size, runs=runs):
            if txt.strip():
                runs.append((txt.strip(), (font or {}).get("/BaseFont", "").lstrip("/"), size))

        pages.append((page.extract_text(visitor_text=visit), runs))
    return pages


def flat(text: str) -> str:
    return " ".join(text.split())


def font_of(runs, txt):
    found = [(font, size) for run, font, size in runs if run == txt]
    assert found, f"{txt!r} not printed as one run"
    return found[0]


@pytest.mark.parametrize("value, expected", [
    ("1234.5", "1.234,50"),
    (1234.5, "1.234,50"),
    ("1234567.891", "1.234.567,89"),
    ("0.005", "0,01"),
    ("12,5", "12,50"),
    ("1.234,56", "1.234,56"),
    ("", "0,00"),
    (None, "0,00"),
    ("0", "0,00"),
    ("-1234.5", "-1.234,50"),
    ("  7.1 ", "7,10"),
    ("1000000", "1.000.000,00"),
    ("abc", "abc"),
    ("nan", "nan"),
    ("1_000", "1_000"),
])
def test_money_br(value, expected):
    assert formats.money_br(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("12345678000195", "12.345.678/0001-95"),
    ("12.345.678/0001-95", "12.345.678/0001-95"),
    ("12345678901", "123.456.789-01"),
    ("123.456.789-01", "123.456.789-01"),
    ("1234567800019", "1234567800019"),
    ("12 345", "12345"),
    ("", ""),
    (None, ""),
    ("sem documento", ""),
])
def test_format_cnpj_cpf(value, expected):
    assert formats.format_cnpj_cpf(value) == expected


@pytest.mark.parametrize("value, casas, expected", [
    ("1234.5678", 4, "1.234,5678"),
    ("100", 4, "100,0000"),
    ("100.0000", 4, "100,0000"),
    ("8.13", 4, "8,1300"),
    ("1234567.891", 3, "1.234.567,891"),
    ("1301.2", 3, "1.301,200"),
    ("0.0012345678", 10, "0,0012345678"),
    ("999999.99995", 4, "999.999,9999"),  # the double just below ...95 rounds down
    ("0.00005", 4, "0,0001"),
    ("-1234.5", 1, "-1.234,5"),
    (1234.5, 2, "1.234,50"),
    ("12,5", 3, "12,500"),
    ("1.234,56", 4, "1.234,56"),  # not a number once the comma is a point: unchanged
    ("", 4, "0,0000"),
    (None, 3, "0,000"),
    ("abc", 4, "abc"),
    ("inf", 4, "inf"),
])
def test_numero_br(value, casas, expected):
    assert formats.number_br(value, casas) == expected


@pytest.mark.parametrize("value, expected", [
    ("40.2900000000", 4),
    ("5", 4),
    ("", 4),
    ("12.3456789", 7),
    ("0.0012345678", 10),
    ("0.123456789012", 10),  # more than the schema's ten: ten
    ("7,125", 4),
])
def test_unit_value_decimals(value, expected):
    assert formats.decimal_places(value, 4, 10) == expected


def test_ordinary_note_prints_every_caption_with_its_value(data_dir):
    pdf = danfe.generate_danfe_pdf(principal(), str(NORMAL))
    key = key_of(NORMAL)
    assert pdf == os.path.join(str(data_dir / "danfe_pdf"), f"DANFE_{key}.pdf")
    pages = read_pdf(pdf)
    assert len(pages) == 1
    text, runs = pages[0]
    t = flat(text)
    expected_in_order = [
        # the canhoto, above a dashed cut line
        "RECEBEMOS DE METALURGICA PANTANAL LTDA OS PRODUTOS E/OU SERVIÇOS CONSTANTES DA NOTA FISCAL ELETRÔNICA "
        "INDICADA AO LADO. EMISSÃO: 10/05/2024 VALOR TOTAL: R$ 7.217,59 DESTINATÁRIO: COMERCIAL SERRA DE "
        "MARACAJU LTDA - RUA DOM AQUINO, 455, JARDIM DOS ESTADOS, CAMPO GRANDE-MS",
        "NF-e Nº 000.001.234 SÉRIE 1",
        "DATA DE RECEBIMENTO IDENTIFICAÇÃO E ASSINATURA DO RECEBEDOR",
        "METALURGICA PANTANAL LTDA",
        "AVENIDA AFONSO PENA, 1500, CENTRO",
        "CAMPO GRANDE - MS CEP 79002-070",
        "Fone: (67) 3321-4455",
        "CNPJ/CPF: 12.345.678/0001-95",
        "IE: 283456789",
        "DANFE Documento Auxiliar da Nota Fiscal Eletrônica 0 - ENTRADA 1 - SAÍDA 1 Nº 000.001.234 SÉRIE 1",
        "CHAVE DE ACESSO " + " ".join(key[i:i + 4] for i in range(0, 44, 4)),
        "Consulta de autenticidade no portal nacional da NF-e www.nfe.fazenda.gov.br/portal "
        "ou no site da Sefaz Autorizadora",
        "PROTOCOLO DE AUTORIZAÇÃO DE USO 150240001234567 10/05/2024 14:31",
        "NATUREZA DA OPERAÇÃO VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS",
        "INSCRIÇÃO ESTADUAL 283456789",
        "INSCRIÇÃO ESTADUAL DO SUBST. TRIBUTÁRIO CNPJ/CPF 12.345.678/0001-95",
        "DESTINATÁRIO / REMETENTE",
        "NOME / RAZÃO SOCIAL COMERCIAL SERRA DE MARACAJU LTDA",
        "CNPJ/CPF 11.222.333/0001-81",
        "DATA DE EMISSÃO 10/05/2024",
        "ENDEREÇO RUA DOM AQUINO, 455, SALA 3",
        "BAIRRO / DISTRITO JARDIM DOS ESTADOS CEP 79020-210 DATA SAÍDA/ENTRADA 11/05/2024",
        "MUNICÍPIO CAMPO GRANDE FONE/FAX (67) 9988-7766 UF MS INSCRIÇÃO ESTADUAL 284001122",
        "HORA SAÍDA/ENTRADA 08:05:00 CÁLCULO DO IMPOSTO",
        # the layout's fields that ICMSTot carries, zero or not; PIS and COFINS from their totals
        ("BASE ICMS 4.083,37 VALOR ICMS 694,18 BASE ICMS ST 1.530,40 VALOR ICMS ST 275,47 VALOR FCP 0,00 "
         "VALOR FCP ST 0,00 V. IMP. IMPORTAÇÃO 0,00 VALOR PIS 114,54 VALOR COFINS 527,60 VALOR PRODUTOS 6.942,12 "
         "VALOR FRETE 0,00 VALOR SEGURO 0,00 DESCONTO 0,00 OUTRAS DESPESAS 0,00 VALOR IPI 0,00 "
         "VALOR TOTAL NF 7.217,59"),
        "TRANSPORTADOR / VOLUMES TRANSPORTADOS FRETE POR CONTA 0 - Por conta do Remetente (CIF)",
        "DADOS DOS PRODUTOS / SERVIÇOS " + PRODUCT_HEADER,
        "P00001 ARRUELA LISA 8MM LOTE 1 73182200 000 5102 CX 8,1300 40,2900 327,56 327,56 55,69 0,00 17,00",
        "P00002 PORCA SEXTAVADA M8 LOTE 2 73181600 000 5102 KG 15,2600 77,5800 1.183,87 1.183,87 201,26 0,00 17,00",
        # ICMS-exempt item (CST 40): its ICMS group has no base, which is 0,00 (never the PIS group's vBC)
        "P00007 PARAFUSO SEXTAVADO M8X30 ZINCADO LOTE 7 73181500 040 5102 KG 10,9100 262,0300 2.858,75 0,00 0,00 0,00",
        "DADOS ADICIONAIS INFORMAÇÕES COMPLEMENTARES "
        "Pedido 4471. Documento emitido por ME ou EPP optante pelo Simples Nacional. RESERVADO AO FISCO",
        "FOLHA 1/1",
    ]
    pos = 0
    for piece in expected_in_order:
        found = t.find(piece, pos)
        assert found >= 0, f"{piece!r} missing or out of order in:\n{t}"
        pos = found + len(piece)
    assert "0 - ENTRADA   1 - SAÍDA" in text  # two non-breaking spaces and a blank
    for absent in ("FATURA", "DUPLICATAS", "CÓDIGO ANTT", "PLACA DO VEÍCULO", "QUANTIDADE", "PESO BRUTO",
                   "SEM VALOR FISCAL", "CONTINGÊNCIA", "TOTAL DO IBS", "cClassTrib", "IBS UF", "VALOR APROXIMADO"):
        assert absent not in t

    # fonts: captions bold, values regular, the key at 9 pt, section titles in the small style
    assert font_of(runs, "DANFE") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "NATUREZA DA OPERAÇÃO") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS") == ("Helvetica", 7.2)
    assert font_of(runs, "DESTINATÁRIO / REMETENTE") == ("Helvetica-Bold", 6.3)
    assert font_of(runs, "7.217,59") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "4.083,37") == ("Helvetica", 7.2)
    assert font_of(runs, "CÓDIGO") == ("Helvetica-Bold", 5.6)  # the product table's column titles
    assert font_of(runs, "P00001") == ("Helvetica", 6.3)
    assert font_of(runs, "8,1300") == ("Helvetica", 6.3)
    assert font_of(runs, "1") == ("Helvetica-Bold", 9.0)  # tpNF in its box
    key_runs = [size for run, _font, size in runs if re.fullmatch(r"[\d ]+", run) and run.startswith(key[:4])]
    assert key_runs == [9.0]


def test_markup_characters_in_values_print_literally(data_dir):
    pages = read_pdf(danfe.generate_danfe_pdf(principal(), str(ESCAPE)))
    text, runs = pages[0]
    assert font_of(runs, "IRMAOS SOUZA & FILHOS <MATRIZ> LTDA") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "A&B <COMERCIO> DE FERRAGENS LTDA") == ("Helvetica", 7.2)
    assert font_of(runs, "NOME / RAZÃO SOCIAL") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "RUA B&C <FUNDOS>, 12") == ("Helvetica", 7.2)
    assert "CABO PP 3X2,5MM <PRETO> & CINZA" in flat(text)
    # a ";" of the complementary text ends its line
    assert font_of(runs, "Cliente A&B <VIP>;") == ("Helvetica", 6.3)
    assert font_of(runs, "entregar apos as 14h & antes das 18h. <b>nao negrito</b>") == ("Helvetica", 6.3)
    assert "&amp;" not in text and "&lt;" not in text


def test_note_without_protocol_or_additional_information(data_dir):
    (text, _runs), = read_pdf(danfe.generate_danfe_pdf(principal(), str(NO_PROT)))
    t = flat(text)
    assert "PROTOCOLO DE AUTORIZAÇÃO DE USO NATUREZA DA OPERAÇÃO" in t  # no protocol number nor date
    # the additional data are there, empty
    assert "DADOS ADICIONAIS INFORMAÇÕES COMPLEMENTARES RESERVADO AO FISCO" in t
    assert "ENDEREÇO RUA 14 DE JULHO, S/N BAIRRO" in t  # absent xCpl left out of the street line
    assert "SEM VALOR FISCAL" in t


def test_long_product_table_repeats_its_header_on_every_page(data_dir):
    pages = read_pdf(danfe.generate_danfe_pdf(principal(), str(BIG)))
    assert len(pages) >= 3
    key = key_of(BIG)
    codes = []
    for n, (text, _runs) in enumerate(pages):
        t = flat(text)
        assert t.count(PRODUCT_HEADER) == 1, f"page {n + 1}"
        # every page opens with the header block: issuer, number and series, the key, the protocol
        assert t.startswith("RECEBEMOS DE" if n == 0 else "METALURGICA PANTANAL LTDA"), f"page {n + 1}"
        assert "Nº 000.001.300 SÉRIE 1" in t and " ".join(key[i:i + 4] for i in range(0, 44, 4)) in t
        if n > 0:  # then the product table goes on, nothing else from the first page
            assert "PROTOCOLO DE AUTORIZAÇÃO DE USO 150240001234567 10/05/2024 14:31 " + PRODUCT_HEADER in t
            assert "DESTINATÁRIO" not in t and "CÁLCULO DO IMPOSTO" not in t and "RECEBEMOS" not in t
        codes += re.findall(r"\bP(\d{5})\b", t)
    assert codes == [f"{i:05d}" for i in range(1, 301)]
    last = flat(pages[-1][0])
    assert last.index("P00300") < last.index("DADOS ADICIONAIS INFORMAÇÕES COMPLEMENTARES Entrega em tres lotes")
    assert "DADOS ADICIONAIS" not in "".join(flat(t) for t, _ in pages[:-1])


def pdf_page_text(pdf, page: int) -> str:
    """One page's text as pdftotext reads it."""
    out = subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), "-layout", str(pdf), "-"],
                         capture_output=True, text=True, check=True)
    return out.stdout


def barcodes_on(pdf, page: int, tmp_path) -> list[str]:
    """What zbarimg reads on a 300 dpi rendering of one page's top third, where the header is ("SYMBOLOGY:data")."""
    stem = tmp_path / f"pagina{page}"
    subprocess.run(["pdftoppm", "-r", "300", "-gray", "-png", "-singlefile", "-f", str(page), "-l", str(page),
                    "-x", "0", "-y", "0", "-W", "2480", "-H", "1170", str(pdf), str(stem)], check=True)
    out = subprocess.run(["zbarimg", "-q", f"{stem}.png"], capture_output=True, text=True)
    return out.stdout.split()


def test_access_key_barcode_is_code128_set_c_and_reads_back(data_dir, tmp_path):
    key = key_of(NORMAL)
    barcode = danfe._barras_chave(key, 190, 28)
    assert barcode.wrap(500, 500) == pytest.approx((190, 28))  # as wide as asked, margins included
    assert barcode.encoded[0] == 105  # START C: the digits go two to a symbol, all in set C
    assert len(barcode.encoded) == 1 + 22 + 1 + 1
    assert barcodes_on(danfe.generate_danfe_pdf(principal(), str(NORMAL)), 1, tmp_path) == [f"CODE-128:{key}"]


def test_every_page_carries_the_header_with_its_sheet_number(data_dir, tmp_path):
    from fixtures.nfe import make_fixtures

    xml = tmp_path / "nota.xml"
    xml.write_bytes(make_fixtures.fixtures(255)["nfe_300_itens.xml"])
    pdf = danfe.generate_danfe_pdf(principal(), str(xml))
    total = len(pypdf.PdfReader(pdf).pages)
    assert total >= 7
    for n in range(1, total + 1):
        page = pdf_page_text(pdf, n)
        assert re.findall(r"FOLHA \d+/\d+", page) == [f"FOLHA {n}/{total}"]
        assert "Nº 000.001.300" in page and "SÉRIE 1" in page and "CHAVE DE ACESSO" in page
        assert ("RECEBEMOS DE" in page) == (n == 1)
    assert barcodes_on(pdf, 2, tmp_path) == [f"CODE-128:{key_of(xml)}"]


def _without(*paths):
    """Takes the named elements (paths below infNFe) out of the fixture with transport and invoice."""
    def edit(inf):
        for path in paths:
            for el in inf.findall(path):
                el.getparent().remove(el)
    return edit


FULL_TRANSPORT = [
    "FATURA / DUPLICATAS NÚMERO 1300/1 VALOR ORIGINAL 3.040,00 DESCONTO 40,00 VALOR LÍQUIDO 3.000,00",
    "Nº 001 VENC. 10/06/2024 VALOR 1.000,00 Nº 002 VENC. 10/07/2024 VALOR 1.000,00 "
    "Nº 003 VENC. 10/08/2024 VALOR 1.000,00",
    "CÁLCULO DO IMPOSTO",
    "VALOR PRODUTOS 330,03",
    "VALOR FRETE 150,00 VALOR SEGURO 12,30 DESCONTO 40,00 OUTRAS DESPESAS 5,50 VALOR IPI 88,10",
    "TRANSPORTADOR / VOLUMES TRANSPORTADOS RAZÃO SOCIAL TRANSPORTES RAPIDO PANTANEIRO LTDA "
    "FRETE POR CONTA 1 - Por conta do Destinatário (FOB) CÓDIGO ANTT 12345678 PLACA DO VEÍCULO ABC1D23 "
    "UF MS CNPJ/CPF 33.444.555/0001-72",
    "ENDEREÇO RODOVIA BR-163, KM 470 MUNICÍPIO CAMPO GRANDE UF MS INSCRIÇÃO ESTADUAL 283112233",
    "QUANTIDADE 12 ESPÉCIE CAIXA MARCA PANTANAL NUMERAÇÃO 1/12 PESO BRUTO 1.301,200 PESO LÍQUIDO 1.234,567",
    "DADOS DOS PRODUTOS / SERVIÇOS",
    "2.000,0000 0,0012345678 2,47",  # a unit value of ten decimals keeps them
]


@pytest.mark.parametrize("edit, present, absent", [
    (None, FULL_TRANSPORT, []),
    (_without("{*}transp/{*}transporta", "{*}transp/{*}veicTransp"),
     ["TRANSPORTADOR / VOLUMES TRANSPORTADOS FRETE POR CONTA 1 - Por conta do Destinatário (FOB) QUANTIDADE 12"],
     ["RAZÃO SOCIAL TRANSPORTES", "PLACA DO VEÍCULO", "RODOVIA"]),
    (_without("{*}transp/{*}vol"), [FULL_TRANSPORT[5]], ["QUANTIDADE", "PESO BRUTO"]),
    (_without("{*}transp"), [], ["TRANSPORTADOR", "FRETE POR CONTA"]),
    (_without("{*}cobr/{*}fat"), ["FATURA / DUPLICATAS Nº 001 VENC. 10/06/2024"], ["VALOR ORIGINAL", "1300/1"]),
    (_without("{*}cobr"), [], ["FATURA", "DUPLICATAS", "VENC."]),
    (_without("{*}total/{*}ICMSTot/{*}vSeg", "{*}total/{*}ICMSTot/{*}vOutro"),
     ["VALOR FRETE 150,00 DESCONTO 40,00 VALOR IPI 88,10 VALOR TOTAL NF"], ["VALOR SEGURO", "OUTRAS DESPESAS"]),
])
def test_transport_invoice_and_other_totals_when_the_note_has_them(data_dir, tmp_path, edit, present, absent):
    tree = etree.parse(str(TRANSPORTE))
    if edit:
        edit(next(tree.getroot().iter("{*}infNFe")))
    xml = tmp_path / "nota.xml"
    tree.write(str(xml))
    (text, runs), = read_pdf(danfe.generate_danfe_pdf(principal(), str(xml)))
    t = flat(text)
    pos = 0
    for piece in present:
        found = t.find(piece, pos)
        assert found >= 0, f"{piece!r} missing or out of order in:\n{t}"
        pos = found + len(piece)
    for piece in absent:
        assert piece not in t
    assert "1 - SAÍDA 1 Nº 000.005.555 SÉRIE 3" in t


def test_item_taller_than_a_page_goes_on_over_the_next_pages(data_dir, tmp_path):
    tree = etree.parse(str(NORMAL))
    words = [f"PALAVRA{i:04d}" for i in range(800)]  # about three pages in its column
    items = list(tree.getroot().iter("{*}prod"))
    items[1].find("{*}xProd").text = " ".join(words)
    items[2].find("{*}cProd").text = "W" * 380  # one word taller than a row may be, in its narrow column
    items[3].find("{*}xProd").text = "FIM " * 5000  # beyond what a description may print: cut
    xml = tmp_path / "nota.xml"
    tree.write(str(xml))
    pages = read_pdf(danfe.generate_danfe_pdf(principal(), str(xml)))
    assert len(pages) > 3
    t = " ".join(flat(text) for text, _runs in pages)
    pos = t.index("P00002")
    for word in words:  # every word, in order, none cut
        pos = t.index(word, pos) + len(word)
    assert t.index("CHAPA DE ACO 1020 2MM", pos) < t.index("P00007", pos) < t.index("DADOS ADICIONAIS", pos)
    assert t.count("W") == 380
    assert "FIM FIM…" in t and t.count("FIM") < 5000
    assert all(re.search(rf"FOLHA \d+/{len(pages)}", text) for text, _runs in pages)


def test_sparse_legacy_document_falls_back_element_by_element(data_dir, tmp_path):
    key = "35100212345678000195550010000000421000000424"
    xml = tmp_path / "antiga.xml"
    xml.write_text(
        '<NFe><infNFe Id="NFe' + key + '"><ide><nNF>42</nNF><dEmi>2010-02-01</dEmi></ide>'
        "<emit><CPF>12345678901</CPF><xNome>JOSE DA SILVA</xNome></emit>"
        "<det><prod><cProd>A1</cProd><xProd>SERVICO</xProd><vProd>10</vProd></prod>"
        "<imposto><ICMS><ICMS40><CST>40</CST></ICMS40></ICMS></imposto></det>"
        "<infAdic><infCpl>   </infCpl></infAdic></infNFe></NFe>", encoding="utf-8")
    (text, _runs), = read_pdf(danfe.generate_danfe_pdf(principal(), str(xml)))
    t = flat(text)
    assert "CNPJ/CPF: 123.456.789-01" in t
    assert "DATA DE EMISSÃO 01/02/2010" in t
    assert "BASE ICMS 0,00 VALOR ICMS 0,00" in t
    # no orig, no quantity, no unit value, no vBC in the item's ICMS, no IPI
    assert "A1 SERVICO 40 0,0000 10,00 0,00 0,00 0,00" in t
    assert "INFORMAÇÕES COMPLEMENTARES RESERVADO AO FISCO" in t
    # no ICMSTot, no transp, no cobr: none of their blocks
    for absent in ("VALOR FRETE", "VALOR IPI", "TRANSPORTADOR", "FRETE POR CONTA", "FATURA"):
        assert absent not in t


@pytest.mark.parametrize("content, message", [
    (None, "O arquivo XML desta NF-e não foi encontrado."),
    (b"<resNFe xmlns='http://www.portalfiscal.inf.br/nfe'><chNFe>1</chNFe></resNFe>",
     "Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e."),
    (b"<NFe><infNFe Id='NFe123'/></NFe>", "Não foi possível identificar a chave de acesso no XML completo."),
    (b"<NFe><infNFe Id='NFe" + b"1" * 45 + b"'/></NFe>",
     "Não foi possível identificar a chave de acesso no XML completo."),
    # letters where a key has none (the issuer's CNPJ is positions 7 to 20)
    (b"<NFe><infNFe Id='NFeAB" + b"1" * 42 + b"'/></NFe>",
     "Não foi possível identificar a chave de acesso no XML completo."),
    (b"<NFe><infNFe>", None),  # not well-formed: the parser's own message
])
def test_renderer_refuses_what_it_cannot_print(data_dir, tmp_path, content, message):
    xml = tmp_path / "nota.xml"
    if content is not None:
        xml.write_bytes(content)
    with pytest.raises(Exception) as err:
        danfe.generate_danfe_pdf(principal(), str(xml))
    if message is None:
        assert isinstance(err.value, etree.XMLSyntaxError) and str(err.value)
    else:
        assert str(err.value) == message
    assert os.listdir(data_dir / "danfe_pdf") == []


def test_external_entities_are_not_expanded(data_dir, tmp_path):
    secret = tmp_path / "segredo.txt"
    secret.write_text("CONTEUDO-SECRETO", encoding="utf-8")
    xml = tmp_path / "xxe.xml"
    xml.write_text(
        f'<!DOCTYPE NFe [<!ENTITY x SYSTEM "{secret.as_uri()}">]>'
        '<NFe><infNFe Id="NFe35100212345678000195550010000000421000000424">'
        "<emit><xNome>&x;</xNome></emit></infNFe></NFe>", encoding="utf-8")
    (text, _runs), = read_pdf(danfe.generate_danfe_pdf(principal(), str(xml)))
    assert "CONTEUDO-SECRETO" not in text


def test_rendering_again_replaces_the_file(data_dir):
    key = key_of(NORMAL)
    target = data_dir / "danfe_pdf" / f"DANFE_{key}.pdf"
    target.write_bytes(b"old rendering")
    assert danfe.generate_danfe_pdf(principal(), str(NORMAL)) == str(target)
    assert target.read_bytes().startswith(b"%PDF-")
    assert sorted(os.listdir(data_dir / "danfe_pdf")) == [target.name]


def test_pdf_that_cannot_be_written_fails_with_the_system_error(data_dir):
    blocked = data_dir / "danfe_pdf" / f"DANFE_{key_of(NORMAL)}.pdf"
    blocked.mkdir()  # stands in for a file that another program holds
    with pytest.raises(OSError):
        danfe.generate_danfe_pdf(principal(), str(NORMAL))
    assert os.listdir(data_dir / "danfe_pdf") == [blocked.name]


@pytest.mark.parametrize(
    "name, schema",
    [
        ("nfe_normal.xml", "procNFe_v4.00.xsd"),
        ("nfe_300_itens.xml", "procNFe_v4.00.xsd"),
        ("nfe_escape.xml", "procNFe_v4.00.xsd"),
        ("nfe_sem_protocolo.xml", "nfe_v4.00.xsd"),
        ("nfe_transporte.xml", "procNFe_v4.00.xsd"),
        ("nfe_2026_alfanumerica.xml", "2026/procNFe_v4.00.xsd"),
    ],
)
def test_fixtures_are_valid_nfe_documents(name, schema):
    folder = FIXTURES.parent.parent / "schemas" / "nfe-4.00"
    if schema.startswith("2026/"):
        folder = SCHEMAS_2026
        schema = schema.removeprefix("2026/")
    xsd = etree.XMLSchema(etree.parse(str(folder / schema)))
    assert xsd.validate(etree.parse(str(FIXTURES / name))), xsd.error_log.last_error


def test_note_of_2026_with_letters_in_its_key_and_every_block(data_dir, tmp_path):
    key = key_of(NOTA_2026)
    assert re.fullmatch(r"[0-9]{6}[0-9A-Z]{12}[0-9]{26}", key) and not key.isdigit()
    pdf = danfe.generate_danfe_pdf(principal(), str(NOTA_2026))
    assert pdf.endswith(f"DANFE_{key}.pdf")
    (text, runs), = read_pdf(pdf)
    t = flat(text)
    expected_in_order = [
        "NF-e Nº 000.002.026 SÉRIE 1",
        "CNPJ/CPF: 12.ABC.345/01DE-35",
        "CHAVE DE ACESSO 5026 0812 ABC3 4501 DE35 5500 1000 0020 2612 0262 026",
        "PROTOCOLO DE AUTORIZAÇÃO DE USO 150240001234567 10/08/2026 14:31",
        "INSCRIÇÃO ESTADUAL 283456789 INSCRIÇÃO ESTADUAL DO SUBST. TRIBUTÁRIO 283999888 CNPJ/CPF 12.ABC.345/01DE-35",
        "CEP 79010-000 DATA SAÍDA/ENTRADA 11/08/2026",
        "HORA SAÍDA/ENTRADA 08:05:30",
        "VALOR COFINS 346,66 VALOR APROXIMADO DOS TRIBUTOS 321,09 VALOR PRODUTOS 4.561,31",
        "VALOR IPI 68,75 VALOR TOTAL NF 4.836,78",
        # the tax reform's totals beside the tax calculation
        "TOTAL DO IBS / CBS / IS REGIME TRIBUTÁRIO 3 - Regime Normal BASE DE CÁLCULO IBS/CBS 4.561,31 "
        "VALOR IBS UF 4,57 VALOR IBS MUNICIPAL 0,00 VALOR TOTAL IBS 4,57 VALOR CBS 41,06 VALOR IS 3,28 "
        "VALOR TOTAL NF-e COM IBS/CBS/IS 4.836,78",
        # per item: the reform's lines under the description, only those the XML has
        "P00001 ARRUELA LISA 8MM LOTE 1 CST IBS/CBS 000 cClassTrib 000001 BC IBS/CBS 327,56 | IBS UF 0,10% 0,33 | "
        "IBS Mun 0,00% 0,00 | CBS 0,90% 2,95 IS cClassTrib 000001 1,00% 3,28 73182200 000 5102 CX",
        # infAdProd under the description, its ";" ending a line; a unit value of ten decimals; IPI and its rate
        "P00002 PORCA SEXTAVADA M8 LOTE 2 Garantia de 12 meses; lote 2026-08 CST IBS/CBS 000",
        "73181600 000 5102 KG 3,0000 458,3333333333 1.375,00 1.375,00 233,75 68,75 17,00 5,00",
        "P00007 PARAFUSO SEXTAVADO M8X30 ZINCADO LOTE 7 CST IBS/CBS 000 cClassTrib 000001 BC IBS/CBS 2.858,75",
        "DADOS ADICIONAIS INFORMAÇÕES COMPLEMENTARES Inf. fisco: Regime especial 123/2026 "
        "Pedido 8812; Entrega no deposito 2; Boleto em 30 dias RESERVADO AO FISCO",
    ]
    pos = 0
    for piece in expected_in_order:
        found = t.find(piece, pos)
        assert found >= 0, f"{piece!r} missing or out of order in:\n{t}"
        pos = found + len(piece)
    assert "SEM VALOR FISCAL" not in t
    # the unit value of ten decimals on one line, in smaller type than its neighbours
    font, size = font_of(runs, "458,3333333333")
    assert font == "Helvetica" and 4 <= size < font_of(runs, "3,0000")[1]
    lines = [line.strip() for line in pdf_page_text(pdf, 1).splitlines()]
    assert any(line.endswith("Pedido 8812;") for line in lines)
    assert any(line.startswith("Entrega no deposito 2;") for line in lines)

    # the barcode: set C for the digit pairs, set B where the key has letters; zbar reads the key back
    barcode = danfe._barras_chave(key, 190, 28)
    assert barcode.wrap(500, 500) == pytest.approx((190, 28))
    assert barcode.encoded[0] == 105 and 100 in barcode.encoded and barcode.encoded.count(99) >= 1
    assert barcodes_on(pdf, 1, tmp_path) == [f"CODE-128:{key}"]


def _editar(path, tmp_path, edit) -> pathlib.Path:
    tree = etree.parse(str(path))
    edit(tree.getroot())
    xml = tmp_path / "nota.xml"
    tree.write(str(xml))
    return xml


def _icms(grupo: str, **campos):
    """An edit that gives every item of the note this ICMS group, and the issuer the CRT of `campos`."""
    def edit(root):
        ns = "{http://www.portalfiscal.inf.br/nfe}"
        crt = campos.pop("CRT", None)
        if crt:
            next(root.iter(ns + "CRT")).text = crt
        for icms in root.iter(ns + "ICMS"):
            icms.clear()
            if grupo:
                group = etree.SubElement(icms, ns + grupo)
                for tag, value in campos.items():
                    etree.SubElement(group, ns + tag).text = value
            else:
                icms.getparent().remove(icms)
    return edit


@pytest.mark.parametrize("edit, header, cst", [
    (_icms("ICMS00", orig="0", CST="00", vBC="10.00", pICMS="18.00", vICMS="1.80"), "CST", "000 "),
    (_icms("ICMS60", orig="2", CST="60"), "CST", "260 "),
    (_icms("ICMSSN102", CRT="1", orig="0", CSOSN="102"), "CSOSN", "0102 "),
    (_icms("ICMSSN500", CRT="4", orig="1", CSOSN="500"), "CSOSN", "1500 "),
    (_icms("ICMSSN900", CRT="2", orig="0", CSOSN="900"), "CST", "0900 "),  # excess of the Simples' sublimit
    (_icms(""), "CST", ""),  # an item without ICMS (a service): the cell is empty
])
def test_item_cst_or_csosn_column(data_dir, tmp_path, edit, header, cst):
    (text, _runs), = read_pdf(danfe.generate_danfe_pdf(principal(), str(_editar(NO_PROT, tmp_path, edit))))
    t = flat(text)
    assert f"NCM/SH {header} CFOP UN" in t
    assert f" 73181600 {cst}5102 KG " in t


@pytest.mark.parametrize("edit, marks, absent", [
    (None, [], ["SEM VALOR FISCAL", "CONTINGÊNCIA"]),
    (lambda r: next(r.iter("{*}tpAmb")).set("x", "") or setattr(next(r.iter("{*}tpAmb")), "text", "2"),
     ["SEM VALOR FISCAL", "NF-e EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO"], []),
    (lambda r: r.find("{*}protNFe").getparent().remove(r.find("{*}protNFe")),
     ["SEM VALOR FISCAL", "SEM PROTOCOLO DE AUTORIZAÇÃO DE USO"], []),
    (lambda r: setattr(next(r.iter("{*}tpEmis")), "text", "4"),
     ["DANFE IMPRESSO EM CONTINGÊNCIA - EPEC REGULARMENTE RECEBIDA PELA RECEITA FEDERAL DO BRASIL"],
     ["SEM VALOR FISCAL"]),
    (lambda r: setattr(next(r.iter("{*}tpEmis")), "text", "5"),
     ["DANFE EM CONTINGÊNCIA (FS-DA), IMPRESSO EM DECORRÊNCIA DE PROBLEMAS TÉCNICOS"], []),
    (lambda r: setattr(next(r.iter("{*}tpEmis")), "text", "6"), ["EMITIDA EM CONTINGÊNCIA (SVC-AN)"], []),
])
def test_marks_of_a_document_without_fiscal_value_or_in_contingency(data_dir, tmp_path, edit, marks, absent):
    xml = _editar(NORMAL, tmp_path, edit) if edit else NORMAL
    (text, _runs), = read_pdf(danfe.generate_danfe_pdf(principal(), str(xml)))
    t = flat(text)
    for mark in marks:
        assert mark in t
    for mark in absent:
        assert mark not in t


def test_complementary_text_keeps_its_lines_and_goes_on_over_the_next_page(data_dir, tmp_path):
    words = [f"OBS{i:04d}" for i in range(900)]

    def edit(root):
        next(root.iter("{*}infCpl")).text = "Linha um\nLinha dois\r\nLinha tres " + " ".join(words)

    pdf = danfe.generate_danfe_pdf(principal(), str(_editar(NORMAL, tmp_path, edit)))
    pages = read_pdf(pdf)
    assert len(pages) >= 2
    lines = [line.strip() for line in pdf_page_text(pdf, 1).splitlines()]
    assert {"Linha um", "Linha dois"} <= set(lines)
    t = " ".join(flat(text) for text, _runs in pages)
    pos = t.index("P00007")  # the items come first, whole; the text follows them
    pos = t.index("INFORMAÇÕES COMPLEMENTARES", pos)
    for word in words:
        pos = t.index(word, pos) + len(word)
    assert words[-1] in flat(pages[-1][0]) and words[-1] not in flat(pages[0][0])


def _samples_of_nfelib():
    """The NF-e samples inside the nfelib source distribution, fetched once by pip; skips when it cannot."""
    import shutil
    import sys
    import tarfile
    import tempfile

    cache = pathlib.Path(tempfile.gettempdir()) / "corvidel-nfelib-samples"
    found = sorted(cache.glob("nfelib-*/nfelib/nfe/samples/v4_0/**/*.xml"))
    if not found:
        download = cache / "sdist"
        shutil.rmtree(download, ignore_errors=True)
        try:
            subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary", ":all:", "-q",
                            "-d", str(download), "nfelib"], check=True, capture_output=True, timeout=120)
        except (subprocess.SubprocessError, OSError):
            pytest.skip("the nfelib source distribution could not be fetched (offline?)")
        for archive in download.glob("nfelib-*.tar.gz"):
            with tarfile.open(archive) as tar:
                members = [m for m in tar.getmembers() if "/nfe/samples/" in m.name and m.isfile()]
                tar.extractall(cache, members=members, filter="data")
        found = sorted(cache.glob("nfelib-*/nfelib/nfe/samples/v4_0/**/*.xml"))
    return [p for p in found if b"infNFe" in p.read_bytes()]


def _render_and_read_back(xml, tmp_path):
    inf = next(etree.parse(str(xml)).getroot().iter("{*}infNFe"))
    key = inf.get("Id").removeprefix("NFe")  # one sample's Id lacks the prefix
    pdf = danfe.generate_danfe_pdf(principal(), str(xml))
    t = " ".join(flat(text) for text, _runs in read_pdf(pdf))
    assert "CHAVE DE ACESSO" in t and "RECEBEMOS DE" in t and "INFORMAÇÕES COMPLEMENTARES" in t
    assert barcodes_on(pdf, 1, tmp_path) == [f"CODE-128:{key}"], xml.name
    return t


@pytest.mark.parametrize("name", sorted(p.name for p in NFELIB.glob("*.xml")))
def test_published_samples_render_with_a_readable_barcode(data_dir, tmp_path, name):
    t = _render_and_read_back(NFELIB / name, tmp_path)
    # the reform's block only for the document that carries its groups
    assert ("TOTAL DO IBS / CBS / IS" in t) == (name == "nfe_reforma_tributaria.xml")
    if name == "nfe_reforma_tributaria.xml":
        assert "cClassTrib 000001" in t and "VALOR CBS 87,29" in t


def test_every_sample_of_the_nfelib_distribution_renders(data_dir, tmp_path):
    samples = _samples_of_nfelib()
    assert len(samples) >= 15
    for xml in samples:
        _render_and_read_back(xml, tmp_path)
