"""DANFE rendering and its two formatters, checked through the text and fonts of the written PDF."""
import os
import pathlib
import re

import pypdf
import pytest
from lxml import etree

import main

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "nfe"
NORMAL = FIXTURES / "nfe_normal.xml"
BIG = FIXTURES / "nfe_300_itens.xml"
NO_PROT = FIXTURES / "nfe_sem_protocolo.xml"
ESCAPE = FIXTURES / "nfe_escape.xml"
PRODUCT_HEADER = "CÓDIGO DESCRIÇÃO NCM CFOP UN QTD. V. UNIT. V. TOTAL BC ICMS V. ICMS"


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
    assert main.money_br(value) == expected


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
    assert main.format_cnpj_cpf(value) == expected


def test_ordinary_note_prints_every_caption_with_its_value(data_dir):
    pdf = main.generate_danfe_pdf(str(NORMAL))
    key = key_of(NORMAL)
    assert pdf == os.path.join(str(data_dir / "danfe_pdf"), f"DANFE_{key}.pdf")
    pages = read_pdf(pdf)
    assert len(pages) == 1
    text, runs = pages[0]
    t = flat(text)
    expected_in_order = [
        "METALURGICA PANTANAL LTDA",
        "AVENIDA AFONSO PENA, 1500, CENTRO",
        "CAMPO GRANDE - MS CEP 79002070",
        "CNPJ/CPF: 12.345.678/0001-95",
        "IE: 283456789",
        "DANFE Documento Auxiliar da Nota Fiscal Eletrônica 0 - ENTRADA 1 - SAÍDA Nº 1234 SÉRIE 1",
        "CHAVE DE ACESSO " + " ".join(key[i:i + 4] for i in range(0, 44, 4)),
        "Consulta de autenticidade no portal nacional da NF-e",
        "PROTOCOLO DE AUTORIZAÇÃO 150240001234567 10/05/2024 14:31",
        "NATUREZA DA OPERAÇÃO VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS",
        "INSCRIÇÃO ESTADUAL 283456789",
        "CNPJ/CPF 12.345.678/0001-95",
        "DESTINATÁRIO / REMETENTE",
        "NOME / RAZÃO SOCIAL COMERCIAL SERRA DE MARACAJU LTDA",
        "CNPJ/CPF 11.222.333/0001-81",
        "DATA DE EMISSÃO 10/05/2024 14:30",
        "ENDEREÇO RUA DOM AQUINO, 455, SALA 3",
        "BAIRRO / DISTRITO JARDIM DOS ESTADOS CEP 79020210",
        "DATA SAÍDA/ENTRADA 11/05/2024 08:05",
        "MUNICÍPIO CAMPO GRANDE",
        "FONE/FAX 6799887766 UF MS IE 284001122",
        "HORA SAÍDA/ENTRADA CÁLCULO DO IMPOSTO",
        ("BASE ICMS 4.083,37 VALOR ICMS 694,18 BASE ICMS ST 1.530,40 VALOR ICMS ST 275,47 "
         "VALOR PRODUTOS 6.942,12 VALOR TOTAL NF 7.217,59"),
        "DADOS DOS PRODUTOS / SERVIÇOS " + PRODUCT_HEADER,
        "P00001 ARRUELA LISA 8MM LOTE 1 73182200 5102 CX 8.1300 40,29 327,56 327,56 55,69",
        "P00002 PORCA SEXTAVADA M8 LOTE 2 73181600 5102 KG 15.2600 77,58 1.183,87 1.183,87 201,26",
        # ICMS-exempt item: BC ICMS falls back to the next vBC of its taxes (PIS), V. ICMS to 0,00
        "P00007 PARAFUSO SEXTAVADO M8X30 ZINCADO LOTE 7 73181500 5102 KG 10.9100 262,03 2.858,75 2.858,75 0,00",
        "DADOS ADICIONAIS Pedido 4471. Documento emitido por ME ou EPP optante pelo Simples Nacional.",
    ]
    pos = 0
    for piece in expected_in_order:
        found = t.find(piece, pos)
        assert found >= 0, f"{piece!r} missing or out of order in:\n{t}"
        pos = found + len(piece)
    assert "0 - ENTRADA   1 - SAÍDA" in text  # two non-breaking spaces and a blank

    # fonts: captions bold, values regular, the key at 9 pt, section titles in the small style
    assert font_of(runs, "DANFE") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "NATUREZA DA OPERAÇÃO") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS") == ("Helvetica", 7.2)
    assert font_of(runs, "DESTINATÁRIO / REMETENTE") == ("Helvetica-Bold", 6.3)
    assert font_of(runs, "7.217,59") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "4.083,37") == ("Helvetica", 7.2)
    assert font_of(runs, "CÓDIGO") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "P00001") == ("Helvetica", 6.3)
    assert font_of(runs, "8.1300") == ("Helvetica", 7.2)
    key_runs = [size for run, _font, size in runs if re.fullmatch(r"[\d ]+", run) and run.startswith(key[:4])]
    assert key_runs == [9.0]


def test_markup_characters_in_values_print_literally(data_dir):
    pages = read_pdf(main.generate_danfe_pdf(str(ESCAPE)))
    text, runs = pages[0]
    assert font_of(runs, "IRMAOS SOUZA & FILHOS <MATRIZ> LTDA") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "A&B <COMERCIO> DE FERRAGENS LTDA") == ("Helvetica", 7.2)
    assert font_of(runs, "NOME / RAZÃO SOCIAL") == ("Helvetica-Bold", 7.2)
    assert font_of(runs, "RUA B&C <FUNDOS>, 12") == ("Helvetica", 7.2)
    assert "CABO PP 3X2,5MM <PRETO> & CINZA" in flat(text)
    cpl = "Cliente A&B <VIP>; entregar apos as 14h & antes das 18h. <b>nao negrito</b>"
    assert font_of(runs, cpl) == ("Helvetica", 6.3)
    assert "&amp;" not in text and "&lt;" not in text


def test_note_without_protocol_or_additional_information(data_dir):
    (text, _runs), = read_pdf(main.generate_danfe_pdf(str(NO_PROT)))
    lines = text.splitlines()
    i = lines.index("PROTOCOLO DE AUTORIZAÇÃO")
    assert lines[i + 1].strip() in ("", "NATUREZA DA OPERAÇÃO")
    assert "NATUREZA DA OPERAÇÃO" in lines[i + 1:i + 3]
    assert "DADOS ADICIONAIS" not in text
    assert "ENDEREÇO RUA 14 DE JULHO, S/N BAIRRO" in flat(text)  # absent xCpl left out of the street line


def test_long_product_table_repeats_its_header_on_every_page(data_dir):
    pages = read_pdf(main.generate_danfe_pdf(str(BIG)))
    assert len(pages) >= 3
    codes = []
    for n, (text, _runs) in enumerate(pages):
        t = flat(text)
        assert t.count(PRODUCT_HEADER) == 1, f"page {n + 1}"
        if n > 0:  # continuation pages start with the header, nothing else from the first page
            assert t.startswith(PRODUCT_HEADER)
        codes += re.findall(r"\bP(\d{5})\b", t)
    assert codes == [f"{i:05d}" for i in range(1, 301)]
    last = flat(pages[-1][0])
    assert last.index("P00300") < last.index("DADOS ADICIONAIS Entrega em tres lotes conforme pedido 9981.")
    assert "DADOS ADICIONAIS" not in "".join(flat(t) for t, _ in pages[:-1])


def test_sparse_legacy_document_falls_back_element_by_element(data_dir, tmp_path):
    key = "35100212345678000195550010000000421000000424"
    xml = tmp_path / "antiga.xml"
    xml.write_text(
        '<NFe><infNFe Id="NFe' + key + '"><ide><nNF>42</nNF><dEmi>2010-02-01</dEmi></ide>'
        "<emit><CPF>12345678901</CPF><xNome>JOSE DA SILVA</xNome></emit>"
        "<det><prod><cProd>A1</cProd><xProd>SERVICO</xProd><vProd>10</vProd></prod>"
        "<imposto><ICMS><ICMS40><CST>40</CST></ICMS40></ICMS></imposto></det>"
        "<infAdic><infCpl>   </infCpl></infAdic></infNFe></NFe>", encoding="utf-8")
    (text, _runs), = read_pdf(main.generate_danfe_pdf(str(xml)))
    t = flat(text)
    assert "CNPJ/CPF: 123.456.789-01" in t
    assert "DATA DE EMISSÃO 01/02/2010 00:00" in t
    assert "BASE ICMS 0,00 VALOR ICMS 0,00" in t
    assert "A1 SERVICO 0,00 10,00 0,00 0,00" in t  # no vBC anywhere in the item's taxes
    assert "DADOS ADICIONAIS" not in t


@pytest.mark.parametrize("content, message", [
    (None, "O arquivo XML desta NF-e não foi encontrado."),
    (b"<resNFe xmlns='http://www.portalfiscal.inf.br/nfe'><chNFe>1</chNFe></resNFe>",
     "Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e."),
    (b"<NFe><infNFe Id='NFe123'/></NFe>", "Não foi possível identificar a chave de acesso no XML completo."),
    (b"<NFe><infNFe Id='NFe" + b"1" * 45 + b"'/></NFe>",
     "Não foi possível identificar a chave de acesso no XML completo."),
    (b"<NFe><infNFe>", None),  # not well-formed: the parser's own message
])
def test_renderer_refuses_what_it_cannot_print(data_dir, tmp_path, content, message):
    xml = tmp_path / "nota.xml"
    if content is not None:
        xml.write_bytes(content)
    with pytest.raises(Exception) as err:
        main.generate_danfe_pdf(str(xml))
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
    (text, _runs), = read_pdf(main.generate_danfe_pdf(str(xml)))
    assert "CONTEUDO-SECRETO" not in text


def test_rendering_again_replaces_the_file(data_dir):
    key = key_of(NORMAL)
    target = data_dir / "danfe_pdf" / f"DANFE_{key}.pdf"
    target.write_bytes(b"old rendering")
    assert main.generate_danfe_pdf(str(NORMAL)) == str(target)
    assert target.read_bytes().startswith(b"%PDF-")
    assert sorted(os.listdir(data_dir / "danfe_pdf")) == [target.name]


def test_pdf_that_cannot_be_written_fails_with_the_system_error(data_dir):
    blocked = data_dir / "danfe_pdf" / f"DANFE_{key_of(NORMAL)}.pdf"
    blocked.mkdir()  # stands in for a file that another program holds
    with pytest.raises(OSError):
        main.generate_danfe_pdf(str(NORMAL))
    assert os.listdir(data_dir / "danfe_pdf") == [blocked.name]


@pytest.mark.parametrize(
    "name, schema",
    [
        ("nfe_normal.xml", "procNFe_v4.00.xsd"),
        ("nfe_300_itens.xml", "procNFe_v4.00.xsd"),
        ("nfe_escape.xml", "procNFe_v4.00.xsd"),
        ("nfe_sem_protocolo.xml", "nfe_v4.00.xsd"),
    ],
)
def test_fixtures_are_valid_nfe_documents(name, schema):
    xsd = etree.XMLSchema(etree.parse(str(FIXTURES.parent.parent / "schemas" / "nfe-4.00" / schema)))
    assert xsd.validate(etree.parse(str(FIXTURES / name))), xsd.error_log.last_error
