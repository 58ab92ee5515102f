"""The documents of 2026: CNPJs and access keys with letters from the check to the CSV, the tax reform's
totals, and notes that arrive already denied or cancelled."""
import csv
import io
import zipfile

import pytest
from conftest import principal
from lxml import etree

from corvidel import comandos, empresas, eventos, formats, helpers, records, store
from corvidel.notas_empresa import NotasEmpresa
from pki import make_pki
from sefaz_sim import (
    SUPPLIER_CNPJ,
    SUPPLIER_CNPJ_ALFA,
    SefazSim,
    chave_nfe,
    cnpj_com_dv,
    denied_res_nfe,
    proc_nfe,
    res_nfe,
    schema,
)

NFE = "http://www.portalfiscal.inf.br/nfe"
EMPRESA_ALFA = cnpj_com_dv("7Z9XY4KQ0001")  # the company itself has letters in its CNPJ
KEY_NUM = chave_nfe(numero=4321, serie=2)
KEY_ALFA = chave_nfe(numero=4321, serie=2, cnpj=SUPPLIER_CNPJ_ALFA)


@pytest.mark.parametrize("typed, valid, stored, shown", [
    ("12345678000195", True, "12345678000195", "12.345.678/0001-95"),
    ("12.345.678/0001-95", True, "12345678000195", "12.345.678/0001-95"),
    ("12.ABC.345/01DE-35", True, "12ABC34501DE35", "12.ABC.345/01DE-35"),  # the published example
    ("12.abc.345/01de-35", True, "12ABC34501DE35", "12.ABC.345/01DE-35"),  # lower case is taken upper-cased
    (" 12 abc 345 01de 35 ", True, "12ABC34501DE35", "12.ABC.345/01DE-35"),
    ("12ABC34501DE36", False, "12ABC34501DE36", "12.ABC.345/01DE-36"),  # wrong check digit
    ("12ABC34501DE3A", False, "12ABC34501DE3A", "12345013"),  # a letter where a check digit goes: no CNPJ
    ("12ABÇ34501DE35", False, "12AB34501DE35", "123450135"),  # outside the alphabet: stripped, 13 left
    ("AAAAAAAAAAAA00", False, "AAAAAAAAAAAA00", "AA.AAA.AAA/AAAA-00"),
    ("12.345.678/0001-00", False, "12345678000100", "12.345.678/0001-00"),
])
def test_cnpj_forms(typed, valid, stored, shown):
    assert empresas.cnpj_valido(typed) is valid
    assert (empresas.erro_cnpj(typed) == "") is valid
    assert helpers.alnum(typed) == stored
    assert formats.format_cnpj_cpf(typed) == shown


def test_check_digits_count_each_character_as_its_code_minus_48():
    assert helpers.dv_modulo11("12ABC34501DE") == "3" and helpers.dv_modulo11("12ABC34501DE3") == "5"
    assert helpers.dv_modulo11(KEY_ALFA[:43]) == KEY_ALFA[43]
    assert helpers.dv_modulo11(KEY_NUM[:43]) == KEY_NUM[43]
    assert cnpj_com_dv("123456780001") == "12345678000195"  # numeric CNPJs keep their digits


@pytest.mark.parametrize("typed, key", [
    (KEY_NUM, KEY_NUM),
    (KEY_ALFA, KEY_ALFA),
    (KEY_ALFA.lower(), KEY_ALFA),
    (formats.group_chave(KEY_ALFA), KEY_ALFA),  # as the DANFE prints it
    ("A" + KEY_NUM[1:], ""),  # letters only in the issuer's CNPJ (positions 7 to 20)
    (KEY_ALFA[:30] + "X" + KEY_ALFA[31:], ""),
    (KEY_ALFA[:43], ""),
    (KEY_ALFA + "1", ""),
    (KEY_ALFA[:10] + "é" + KEY_ALFA[10:], KEY_ALFA),  # what is outside the alphabet never reaches a name
    (f"NFe{KEY_ALFA}", ""),
    (None, ""),
])
def test_access_keys(typed, key):
    assert helpers.chave_de(typed) == key
    if key:
        assert (formats.numero_da_chave(typed), formats.serie_da_chave(typed)) == ("4321", "2")
        assert helpers.chave_do_id(f"NFe{key}") == key
    else:
        assert formats.numero_da_chave(typed) == ""


def test_a_cancellation_is_the_issuers_when_its_author_is_the_cnpj_the_key_names():
    assert records.cancelamento_do_emitente(KEY_ALFA, SUPPLIER_CNPJ_ALFA, "50")
    assert not records.cancelamento_do_emitente(KEY_ALFA, SUPPLIER_CNPJ, "50")
    assert records.cancelamento_do_emitente(KEY_NUM, SUPPLIER_CNPJ, "50")


@pytest.fixture
def alfa(data_dir, keyring_file, monkeypatch, tmp_path):
    """The stand-in for a company whose own CNPJ has letters, with its certificate."""
    pki = make_pki(tmp_path / "pki", cnpj=EMPRESA_ALFA)
    with SefazSim(pki=pki) as sim:
        sim.apply(monkeypatch)
        assert sim.cnpj == EMPRESA_ALFA
        yield sim


def _add(sim, typed_cnpj):
    return comandos.run(["--adicionar-empresa", "--cnpj", typed_cnpj, "--certificado", sim.pfx, "--uf", "MS"],
                        stdin=io.StringIO(sim.password + "\n"))


def test_a_supplier_with_letters_from_the_query_to_the_spreadsheet(alfa, data_dir, capsys):
    sim = alfa
    assert _add(sim, "7z.9xy.4kq/0001-" + EMPRESA_ALFA[12:]) == 0  # typed in lower case, punctuated
    assert store.load_config()["empresas"][0]["cnpj"] == EMPRESA_ALFA
    assert store.cred_get(EMPRESA_ALFA) == sim.password

    resumo = sim.add_note(1, cnpj=SUPPLIER_CNPJ_ALFA, nome="FORNECEDOR ALFA LTDA", valor="100.00")
    completa = chave_nfe(numero=2, cnpj=SUPPLIER_CNPJ_ALFA, aamm="2608")
    sim.add_doc(proc_nfe(completa, dh_emi="2026-08-10T10:00:00-03:00", valor="200.00", dest_cnpj=EMPRESA_ALFA,
                         reforma={"vIBS": "0.20", "vCBS": "1.80", "vIS": "2.00"}), "procNFe_v4.00.xsd")
    cancelada = sim.add_note(3, cnpj=SUPPLIER_CNPJ_ALFA, valor="300.00")
    sim.cancel(cancelada, doc="procEventoNFe")  # by the issuer the key names, with letters
    denegada = chave_nfe(numero=4, cnpj=SUPPLIER_CNPJ_ALFA)
    sim.add_doc(denied_res_nfe(denegada, cnpj=SUPPLIER_CNPJ_ALFA), "resNFe_v1.01.xsd")
    numerica = sim.add_note(5)  # a numeric supplier beside them, unchanged

    capsys.readouterr()
    assert comandos.run(["--consultar"]) == 0
    assert capsys.readouterr().out.startswith("7Z.9XY.4KQ/0001-")
    for request in (r for r in sim.requests if r.op == "nsu"):
        schema("dfe/distDFeInt_v1.01.xsd").assertValid(etree.fromstring(request.body).find(f".//{{{NFE}}}distDFeInt"))

    hist = principal().load_historico()
    assert {k: hist[k]["situacao"] for k in hist} == {
        resumo: "Autorizada", completa: "Autorizada", cancelada: "Cancelada", denegada: "Denegada",
        numerica: "Autorizada"}
    assert (hist[completa]["valor_ibs"], hist[completa]["valor_cbs"], hist[completa]["valor_is"]) == (
        "0.20", "1.80", "2.00")
    assert "valor_ibs" not in hist[resumo]  # a summary has no such totals
    assert hist[resumo]["cnpj"] == SUPPLIER_CNPJ_ALFA

    out = data_dir.parent / "export"
    assert comandos.run(["--exportar", "01/01/2024", "31/12/2026", str(out)]) == 0
    (name,) = [p.name for p in out.iterdir()]
    assert name.startswith("CORVIDEL_") and name.endswith(f"_{EMPRESA_ALFA}_2024-01-01_2026-12-31.zip")
    with zipfile.ZipFile(out / name) as z:
        assert f"{completa}.xml" in z.namelist() and f"{resumo}-resumo.xml" in z.namelist()
        assert f"{cancelada}-evento-110111-1.xml" in z.namelist()
        table = list(csv.reader(io.StringIO(z.read("notas.csv").decode("utf-8-sig")), delimiter=";"))
    assert table[0][-4:] == ["IBS", "CBS", "XML completo", "IS"]  # the column that comes and goes stays the last
    by_key = {row[6].replace(" ", ""): row for row in table[1:]}
    assert by_key[completa][4] == "12.ABC.345/01DE-35" and by_key[completa][-4:] == ["0,20", "1,80", "Sim", "2,00"]
    assert by_key[completa][6] == formats.group_chave(completa)
    assert by_key[resumo][-4:] == ["", "", "Não", ""]
    assert (by_key[cancelada][7], by_key[denegada][7], by_key[numerica][7]) == ("Cancelada", "Denegada", "Autorizada")
    assert by_key[numerica][4] == "11.222.333/0001-81"


def test_notes_that_arrive_denied_or_cancelled_are_listed_but_never_acknowledged():
    notas = NotasEmpresa(principal())
    notas.historico, notas.eventos, notas.lancamentos = {}, {}, {}
    rows = []
    for numero, c_sit in ((1, "1"), (2, "2"), (3, "3")):
        key = chave_nfe(numero=numero, cnpj=SUPPLIER_CNPJ_ALFA)
        doc = etree.fromstring(res_nfe(key, cnpj=SUPPLIER_CNPJ_ALFA, c_sit=c_sit))
        row = records.extract_row(f"{numero:015d}", "resNFe_v1.01.xsd", doc)
        assert records.chave_listavel(row) == key
        rows.append(row)
    new, _cancelled, _changed = notas.merge_notas(rows, [], ciencia_auto=True)
    assert [r["situacao"] for r in new] == ["Autorizada", "Denegada", "Cancelada"]
    assert [k for k, e in notas.eventos.items() if e.get("ciencia_auto") == "pendente"] == [rows[0]["chave"]]
    # a known note's later summary saying it was cancelled never replaces its record: the events tell that
    later = dict(rows[0], situacao="Cancelada", autorizada=False, nsu="000000000000009")
    notas.merge_notas([later], [])
    assert notas.historico[rows[0]["chave"]]["nsu"] == "000000000000001"


@pytest.mark.parametrize("tp, just", [("210210", ""), ("210200", ""), ("210220", ""), ("210240", "Mercadoria nao pedida")])
def test_the_manifestations_for_a_key_with_letters_from_a_company_with_letters(alfa, tmp_path, tp, just):
    sim = alfa
    sim.set_key(KEY_ALFA, res_nfe(KEY_ALFA, cnpj=SUPPLIER_CNPJ_ALFA), proc_nfe(KEY_ALFA, dest_cnpj=EMPRESA_ALFA))
    batch = eventos.build_eventos_destinatario_xml(EMPRESA_ALFA, [(KEY_ALFA.lower(), tp, just)], sim.pfx, sim.password)
    root = etree.fromstring(batch)
    schema("evento-manifesta/envConfRecebto_v1.00.xsd").assertValid(root)
    inf = root.find(f"{{{NFE}}}evento/{{{NFE}}}infEvento")
    assert inf.get("Id") == f"ID{tp}{KEY_ALFA}01"
    assert (inf.findtext(f"{{{NFE}}}CNPJ"), inf.findtext(f"{{{NFE}}}chNFe")) == (EMPRESA_ALFA, KEY_ALFA)
    # the stand-in checks the schema, the event's own schema and the signature (xmlsec1) before it registers
    cstat, _motivo = eventos.enviar_evento_destinatario(principal(), EMPRESA_ALFA, sim.pfx, sim.password, KEY_ALFA, tp, just)
    assert cstat == "135"
    assert eventos.evento_file_name(KEY_ALFA.lower(), tp) == f"evento_{tp}_{KEY_ALFA}_01_procEventoNFe.xml"


def test_the_window_with_a_company_and_a_supplier_that_have_letters(make_app, env, monkeypatch):
    from app_fixtures import counters, full_config, history, record, rows
    from corvidel import certificado

    alfa = record(1, 101, fornecedor="FORNECEDOR ALFA LTDA", cnpj=SUPPLIER_CNPJ_ALFA, key=KEY_ALFA)
    numerica = record(2, 102, fornecedor="COMERCIO NUMERICO", key=KEY_NUM)
    negada = record(3, 103, fornecedor="NEGADA SA", cnpj=SUPPLIER_CNPJ_ALFA, key=chave_nfe(numero=103, cnpj=SUPPLIER_CNPJ_ALFA),
                    situacao="Denegada", autorizada=False)
    app = make_app(config=full_config(env), historico=history(alfa, numerica, negada), password="segredo")
    assert sorted(values[-1] for values, _tags in rows(app)) == sorted([KEY_ALFA, KEY_NUM, negada["chave"]])
    assert [values[8] for values, _tags in rows(app) if values[-1] == negada["chave"]] == ["DENEGADA"]
    assert counters(app)[0] == "3" and app.pending_text.get() == "2"  # a denied note is never pending
    assert app.totais_text.get() == "3 NF-e exibida(s) · Valor total: R$ 300,00 (sem as 1 denegada(s))"
    for typed, expected in (("12.abc.345", {KEY_ALFA, negada["chave"]}), (KEY_ALFA[6:30].lower(), {KEY_ALFA}),
                            ("11.222.333", {KEY_NUM})):
        app.filter_chave.set(typed)
        app.apply_filters()
        assert {values[-1] for values, _tags in rows(app)} == expected, (typed, app._filter_texts())
    app.filter_chave.set("")
    app.apply_filters()

    # a company whose CNPJ has letters, typed in lower case in the panel
    env.a1 = certificado.CertificadoA1(None, None, [], "EMPRESA ALFA LTDA", EMPRESA_ALFA, env.a1.fim)
    app.new_company()
    app.cnpj.set(EMPRESA_ALFA.lower())
    app.cert.set(env.cert)
    app.password.set("segredo")
    app.toggle_monitoring()
    assert app.monitoring and app.empresa_atual == EMPRESA_ALFA, env.boxes.shown
    assert app.empresa_text.get() == f"EMPRESA ALFA LTDA · {formats.format_cnpj_cpf(EMPRESA_ALFA)}"
    assert (env.data_dir / "empresas" / EMPRESA_ALFA / "xml").is_dir()
    assert store.cred_get(EMPRESA_ALFA) == "segredo"
    app.stop_monitoring()


def test_a_status_code_of_four_digits_is_read_whole(alfa):
    from corvidel import distribuicao
    from sefaz_sim import Cstat

    alfa.queue("nsu", Cstat("1004", "Rejeicao: codigo novo da reforma"))
    with pytest.raises(helpers.FiscalError) as err:
        distribuicao.consultar(principal(), alfa.cnpj, alfa.pfx, alfa.password, "0", "50")
    assert (err.value.cstat, str(err.value)) == ("1004", "SEFAZ retornou 1004: Rejeicao: codigo novo da reforma")
