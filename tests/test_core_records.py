"""Document decoding, the note record and the small shared helpers."""
import base64
import gzip

import pytest
from lxml import etree

from corvidel import formats, helpers, records, safexml
from sefaz_sim import (
    DEFAULT_EMPRESA_CNPJ,
    SUPPLIER_CNPJ,
    chave_nfe,
    proc_nfe,
    res_evento,
    res_nfe,
)

NFE = "http://www.portalfiscal.inf.br/nfe"
KEY = chave_nfe(numero=4321, serie=2)  # number field 000004321


def doc(xml: str):
    return etree.fromstring(xml.encode("utf-8"))


def test_digits_and_text():
    assert helpers.digits("12.345.678/0001-95") == "12345678000195"
    assert helpers.digits(None) == helpers.digits("") == ""
    assert helpers.digits("١٢3") == "3"  # only ASCII digits count
    root = doc(
        f'<a xmlns="{NFE}"><b><x:c xmlns:x="urn:other">  </x:c></b><c>\n  primeiro \n</c><c>segundo</c></a>'
    )
    assert safexml.text(root, "c") == "primeiro"  # a blank element does not count; surrounding space stripped
    assert safexml.text(root, "z") == ""
    assert safexml.text(root, "z", "padrão") == "padrão"
    assert safexml.text(None, "c", "d") == "d"
    assert safexml.text(root, "a") == ""  # the node itself is not below itself


RECORD_KEYS = ["nsu", "schema", "chave", "numero", "serie", "fornecedor", "cnpj", "emissao", "valor",
               "protocolo", "situacao", "autorizada"]


def _res(c_sit="1", extra=""):
    return (f'<resNFe xmlns="{NFE}"><chNFe>{KEY}</chNFe><CNPJ>{SUPPLIER_CNPJ}</CNPJ><xNome>ACME</xNome>'
            f"<dhEmi>2024-05-10T14:30:00-03:00</dhEmi><vNF>99.90</vNF><nProt>135</nProt>"
            f"<cSitNFe>{c_sit}</cSitNFe>{extra}</resNFe>")


@pytest.mark.parametrize("xml, expected", [
    # summary, authorised, no ide: number and series from the key
    (_res("1"), {"chave": KEY, "numero": "4321", "serie": "2", "fornecedor": "ACME", "cnpj": SUPPLIER_CNPJ,
                 "emissao": "10/05/2024 14:30", "valor": "99.90", "protocolo": "135",
                 "situacao": "Autorizada", "autorizada": True}),
    (_res("2"), {"situacao": "Denegada", "autorizada": False}),
    (_res("3"), {"situacao": "Cancelada", "autorizada": False}),
    (_res("4"), {"situacao": "4", "autorizada": False}),
    (_res(""), {"situacao": "Não autorizada", "autorizada": False}),
    # situation 1 wins over a protocol status that is not 100/150
    (_res("1", "<protNFe><infProt><cStat>110</cStat></infProt></protNFe>"),
     {"situacao": "Autorizada", "autorizada": True}),
    # full NF-e, protocol 150: number and series from ide; supplier from emit, not dest or carrier
    (proc_nfe(KEY, numero="77", serie="9", c_stat="150", emit_nome="EMITENTE SA").decode(),
     {"chave": KEY, "numero": "77", "serie": "9", "fornecedor": "EMITENTE SA", "cnpj": SUPPLIER_CNPJ,
      "situacao": "Autorizada", "autorizada": True}),
    # full NF-e without protocol: not authorised
    (proc_nfe(KEY, c_stat="").decode().replace("<cStat></cStat>", ""),
     {"situacao": "Não autorizada", "autorizada": False}),
    # no chNFe: key from infNFe Id with "NFe" removed (not reduced to digits)
    (f'<NFe xmlns="{NFE}"><infNFe Id="NFe{KEY}"><ide><serie>1</serie></ide></infNFe></NFe>',
     {"chave": KEY, "numero": "4321", "serie": "1", "fornecedor": "Fornecedor não informado"}),
    (f'<NFe xmlns="{NFE}"><infNFe Id="xNFe-{KEY}NFe"/></NFe>', {"chave": KEY, "numero": "4321"}),
    # emit with CPF only; emit without xNome takes the document's first xNome
    ((f'<NFe xmlns="{NFE}"><infNFe><dest><xNome>DEST</xNome><CNPJ>{DEFAULT_EMPRESA_CNPJ}</CNPJ></dest>'
     f"<emit><CPF>12345678909</CPF></emit></infNFe></NFe>"),
     {"fornecedor": "DEST", "cnpj": "12345678909", "chave": "", "numero": ""}),
    # emit without CNPJ/CPF: no fall-back to other parties
    (f'<NFe xmlns="{NFE}"><infNFe><emit><xNome>E</xNome></emit><dest><CNPJ>1</CNPJ></dest></infNFe></NFe>',
     {"cnpj": ""}),
    # an event: its key gives a number, but it is not authorised
    (res_evento(KEY).decode(), {"chave": KEY, "numero": "4321", "situacao": "Não autorizada",
                                "autorizada": False, "cnpj": SUPPLIER_CNPJ, "emissao": "",
                                "fornecedor": "Fornecedor não informado"}),
    # dEmi when there is no dhEmi
    (f'<NFe xmlns="{NFE}"><ide><dEmi>2010-01-31</dEmi></ide></NFe>', {"emissao": "31/01/2010 00:00"}),
])
def test_extract_row(xml, expected):
    root = doc(xml) if isinstance(xml, str) else etree.fromstring(xml)
    row = records.extract_row("000000000000012", "resNFe_v1.01.xsd", root)
    assert list(row) == RECORD_KEYS
    assert row["nsu"] == "000000000000012" and row["schema"] == "resNFe_v1.01.xsd"
    assert {k: row[k] for k in expected} == expected


@pytest.mark.parametrize("value, expected", [
    (KEY, "4321"),
    ("35" + "0" * 42, "0"),  # nine zeros give "0"
    (" ".join(KEY[i:i + 4] for i in range(0, 44, 4)), "4321"),  # punctuated but 44 digits
    (KEY[:43], ""),
    (KEY + "1", ""),
    ("", ""),
    (None, ""),
])
def test_numero_da_chave(value, expected):
    assert formats.numero_da_chave(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("2024-05-10T14:30:00-03:00", "10/05/2024 14:30"),  # offset read, not applied
    ("2024-05-10T23:59:59Z", "10/05/2024 23:59"),
    ("2024-05-10T08:05:07.123456+05:30", "10/05/2024 08:05"),
    ("2024-05-10T08:05", "10/05/2024 08:05"),
    ("2024-05-10", "10/05/2024 00:00"),
    ("10/05/2024", "10/05/2024"),  # unreadable: unchanged
    ("ontem", "ontem"),
    ("", ""),
    (None, ""),
])
def test_format_date(value, expected):
    assert formats.format_date(value) == expected


def _doczip(content: bytes, nsu="000000000000007", schema="resNFe_v1.01.xsd", wrap=False):
    text = base64.b64encode(gzip.compress(content)).decode()
    if wrap:  # line breaks and blanks inside the base64 text are skipped
        text = "\n  " + "\n".join(text[i:i + 20] for i in range(0, len(text), 20)) + "\n"
    attrs = (f' NSU="{nsu}"' if nsu is not None else "") + (f' schema="{schema}"' if schema is not None else "")
    return etree.fromstring(f"<docZip{attrs}>{text}</docZip>".encode())


def test_decode_doc_returns_bytes_as_decompressed_and_parsed_root():
    content = res_nfe(KEY, nome="AÇÃO LTDA")
    nsu, schema, data, root = records.decode_doc(_doczip(content, wrap=True))
    assert (nsu, schema, data) == ("000000000000007", "resNFe_v1.01.xsd", content)
    assert records.extract_row(nsu, schema, root)["fornecedor"] == "AÇÃO LTDA"
    latin = '<?xml version="1.0" encoding="ISO-8859-1"?><resNFe><xNome>Jo\xe3o</xNome></resNFe>'.encode("latin-1")
    assert safexml.text(records.decode_doc(_doczip(latin, nsu=None, schema=None))[3], "xNome") == "João"
    assert records.decode_doc(_doczip(latin, nsu=None, schema=None))[:2] == ("", "")


@pytest.mark.parametrize("element", [
    b"<docZip NSU='1' schema='s'>%%%%</docZip>",  # not base64
    b"<docZip NSU='1' schema='s'>" + base64.b64encode(b"plain text, not gzip") + b"</docZip>",
    b"<docZip NSU='1' schema='s'>" + base64.b64encode(gzip.compress(b"<a><b></a>")) + b"</docZip>",
    b"<docZip NSU='1' schema='s'/>",  # empty content
])
def test_decode_doc_fails_on_damaged_content(element):
    with pytest.raises(helpers.FiscalError, match=r"^A SEFAZ enviou um documento danificado \(NSU 1\): ele "):
        records.decode_doc(etree.fromstring(element))


def test_outside_xml_is_parsed_without_entities_or_network(tmp_path):
    secret = tmp_path / "segredo.txt"
    secret.write_text("CONTEUDO-SECRETO")
    hostile = (
        f'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY s SYSTEM "file://{secret}">'
        f'<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>'
        f"<resNFe><xNome>&s;</xNome><xJust>&b;</xJust><chNFe>{KEY}</chNFe></resNFe>"
    ).encode()
    root = records.decode_doc(_doczip(hostile))[3]
    row = records.extract_row("1", "s", root)
    assert "SECRETO" not in etree.tostring(root).decode()
    assert row["fornecedor"] == "Fornecedor não informado"
    assert "aaaaaaaaaa" not in etree.tostring(root).decode()
