"""Hostile input and a desktop's faults on the surfaces a person or another program can reach: the commands'
input, the xml folder's files, the recovery files, the company folders, the certificate file and the rows of the
office's database."""
import io
import json
import os

import pytest
from conftest import principal
from pg_server import PAPEL
from pg_server import SENHA as SENHA_BANCO

from corvidel import certificado, comandos, helpers, settings
from sefaz_sim import SefazSim

MATRIZ = "12345678000195"  # the test certificate's own CNPJ


@pytest.fixture
def sim(data_dir, keyring_file, monkeypatch):
    with SefazSim() as s:
        s.apply(monkeypatch)
        yield s


def _add_args(cert, cnpj=MATRIZ):
    return ["--adicionar-empresa", "--cnpj", cnpj, "--certificado", cert, "--uf", "MS"]


def _technical_log() -> str:
    path = os.path.join(principal().log_dir, "corvidel.log")
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


SECRET = "segredo-\u00e7"


@pytest.mark.parametrize("stdin, code, said", [
    # the PKCS#12 reader aborts (a panic past every handler) on a NUL: refused as a wrong password
    (lambda: io.StringIO(f"{SECRET}\0x\n"), 1, "Senha do certificado A1 incorreta"),
    (lambda: io.StringIO(f"\0{SECRET}\n"), 1, "Senha do certificado A1 incorreta"),
    # bytes the console's encoding cannot decode: the decoder's message would quote them
    (lambda: io.TextIOWrapper(io.BytesIO(SECRET.encode("utf-8") + b"\xff\xfe\n"), encoding="utf-8"), 2,
     "não é um texto válido"),
])
def test_a_password_the_reader_cannot_take_is_refused_and_never_shown(sim, capsys, stdin, code, said):
    assert comandos.run(_add_args(sim.pfx), stdin=stdin()) == code
    out = capsys.readouterr()
    assert said in out.err
    shown = out.out + out.err + _technical_log()
    for leak in (SECRET, repr(SECRET.encode("utf-8"))[2:-1], str(list(SECRET.encode("utf-8"))[:6])[1:-1]):
        assert leak not in shown
    assert not os.path.exists(settings.CONFIG_FILE)


def test_the_window_and_the_query_refuse_a_nul_password_like_a_wrong_one(sim):
    for opener in (certificado.open_certificado_a1, certificado.opened_a1):
        with pytest.raises(helpers.FiscalError, match="Senha do certificado A1 incorreta") as err:
            opener(sim.pfx, sim.password + "\0")
        assert err.value.__cause__ is None and err.value.__suppress_context__  # no traceback shows the reader's error


# -- the xml folder: a file far larger than any document is never read whole

def _oversize_folder(data_dir):
    """Two documents and, between them, a sparse 3 GiB file named as a full NF-e of the first one's key."""
    from sefaz_sim import chave_nfe, proc_nfe, res_nfe

    xml = data_dir / "xml"
    a, b = chave_nfe(numero=1), chave_nfe(numero=2)
    (xml / "000000000000001_resNFe_v1.01.xml").write_bytes(res_nfe(a))
    big = xml / "000000000000002_procNFe_v4.00.xml"
    with open(big, "wb") as f:
        f.truncate(3 * 1024**3)
        f.seek(0)
        f.write(proc_nfe(a)[:-20])  # it even starts as the note's full document
    (xml / "000000000000003_procNFe_v4.00.xml").write_bytes(proc_nfe(b))
    return a, b, str(big)


def _bounded_reads(monkeypatch):
    """Fails any read asking for more than a document's size (plus a chunk)."""
    real = os.read

    def read(fd, n):
        assert n <= settings.MAX_DOC_BYTES + 65537, f"read of {n} bytes"
        return real(fd, n)

    monkeypatch.setattr(os, "read", read)


def _rebuild(a, b, big):
    from corvidel import recovery

    records, _ = recovery.notas_da_pasta(principal())
    return {r["chave"] for r in records}, {a, b}


def _catch_up(a, b, big):
    from corvidel import recovery

    records, _ = recovery.notas_da_pasta(principal(), 1)
    return {r["chave"] for r in records}, {b}


def _index(a, b, big):
    from corvidel import xml_folder

    found = (xml_folder.find_full_xml(principal(), a), xml_folder.find_full_xml(principal(), b) is not None, xml_folder.find_full_xmls(principal(), [a, b]))
    return found, (None, True, {b: xml_folder.find_full_xml(principal(), b)})


def _scan(a, b, big):
    from corvidel import xml_folder

    return (xml_folder.find_full_xml_scan(principal(), a), xml_folder.find_full_xml_scan(principal(), b) is not None), (None, True)


def _danfe(a, b, big):
    from corvidel import danfe

    with pytest.raises(helpers.FiscalError) as err:
        danfe.generate_danfe_pdf(principal(), big)
    return "grande demais" in str(err.value), True


def _export(a, b, big):
    import datetime
    import zipfile

    from corvidel import export

    principal().save_historico({a: {"chave": a, "numero": "1", "emissao": "02/05/2026 10:00", "nsu": "2",
                              "schema": "procNFe_v4.00.xsd", "arquivo": big}})
    avisos = []
    dest = os.path.join(os.path.dirname(settings.DATA_DIR), "maio.zip")
    assert export.export_periodo(principal(), dest, datetime.date(2026, 5, 1), datetime.date(2026, 5, 31), avisos=avisos) == 1
    with zipfile.ZipFile(dest) as z:
        names = z.namelist()
    return (names, any("grande demais" in a for a in avisos)), (["notas.csv"], True)


@pytest.mark.parametrize("path", [_rebuild, _catch_up, _index, _scan, _danfe, _export])
def test_an_oversize_file_in_the_xml_folder_is_skipped_never_read_whole(data_dir, monkeypatch, path):
    a, b, big = _oversize_folder(data_dir)
    _bounded_reads(monkeypatch)
    got, expected = path(a, b, big)
    assert got == expected
    if path not in (_danfe, _export):
        assert "grande demais" in _technical_log()  # reported, with the file's name


# -- the recovery files: nsu_recebido.json is a help, never a way to move the NSU past what was delivered

def _doc(folder, nsu):
    from sefaz_sim import chave_nfe, res_nfe

    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"{nsu:015d}_resNFe_v1.01.xsd.xml"), "wb") as f:
        f.write(res_nfe(chave_nfe(numero=nsu)))


@pytest.mark.parametrize("entry, stored, damaged, start", [
    ({"de": "0", "ate": "999999999999999"}, [], [], "0"),  # nothing delivered past 0 is in the folder
    ({"de": "0", "ate": "999999999999999"}, [1, 2, 3], [], "000000000000003"),  # only as far as the documents
    ({"de": "0", "ate": "999999999999999", "max": "5"}, [1, 2, 3], [], "0"),  # past the service's maxNSU
    ({"de": "0", "ate": "3", "max": "5"}, [1, 2, 3], [], "000000000000003"),  # a run killed after two pages
    ({"de": "0", "ate": "3", "max": "3"}, [1, 2], [3], "000000000000003"),  # its last document arrived damaged
    ({"de": "2", "ate": "3"}, [1, 2, 3], [], "0"),  # a query from another NSU
    ({"de": 0, "ate": ["3"]}, [1, 2, 3], [], "0"),
    ("3", [1, 2, 3], [], "0"),
])
def test_the_received_nsu_file_is_followed_only_as_far_as_the_documents_stored(data_dir, entry, stored, damaged,
                                                                             start):
    import json

    from corvidel import recovery

    (data_dir / "nsu_recebido.json").write_text(json.dumps({MATRIZ: entry}), encoding="utf-8")
    for n in stored:
        _doc(principal().xml_dir, n)
    for n in damaged:
        _doc(principal().quarantine_dir, n)
    assert recovery.nsu_recebido(principal(), MATRIZ, "0") == start
    if start == "0" and isinstance(entry, dict) and entry.get("de") == "0":
        assert "NSU recebido ignorado" in _technical_log()


def test_a_forged_received_nsu_never_skips_the_notes_the_service_holds(sim, capsys):
    import json

    from sefaz_sim import chave_nfe, res_nfe

    keys = [chave_nfe(numero=n) for n in range(1, 6)]
    for key in keys:
        sim.add_doc(res_nfe(key), "resNFe_v1.01.xsd")
    assert comandos.run(_add_args(sim.pfx), stdin=io.StringIO(sim.password + "\n")) == 0
    with open(os.path.join(settings.DATA_DIR, "nsu_recebido.json"), "w", encoding="utf-8") as f:
        json.dump({MATRIZ: {"de": "0", "ate": "999999999999999"}}, f)
    assert comandos.run(["--consultar"]) == 0
    assert "5 NF-e nova(s), NSU 000000000000005;" in capsys.readouterr().out  # then the Ciência registered
    assert sorted(principal().load_historico()) == sorted(keys)


# -- the company folders: the one its CNPJ names, never a link, whatever config.json says

FILIAL = "12345678000276"  # a branch: same root, same certificate
OUTRA = "99887766000105"


def _office(sim, tmp_path):
    """Two companies added by the command: the certificate's own (the data folder) and its branch."""
    from sefaz_sim import chave_nfe, res_nfe

    for cnpj in (MATRIZ, FILIAL):
        assert comandos.run(_add_args(sim.pfx, cnpj), stdin=io.StringIO(sim.password + "\n")) == 0
    mine = chave_nfe(numero=1)
    branch = chave_nfe(numero=2)
    sim.add_doc(res_nfe(mine), "resNFe_v1.01.xsd", cnpj=MATRIZ)
    sim.add_doc(res_nfe(branch), "resNFe_v1.01.xsd", cnpj=FILIAL)
    return mine, branch


def _link_branch_to_data_folder(data_dir, tmp_path):
    folder = data_dir / "empresas" / FILIAL
    for sub in sorted(folder.rglob("*"), reverse=True):
        sub.rmdir() if sub.is_dir() else sub.unlink()
    folder.rmdir()
    folder.symlink_to(data_dir, target_is_directory=True)


def _link_companies_folder(data_dir, tmp_path):
    elsewhere = tmp_path / "outro_lugar"
    (data_dir / "empresas").rename(elsewhere)
    (data_dir / "empresas").symlink_to(elsewhere, target_is_directory=True)


def _main_folder_edited(data_dir, tmp_path):
    import json

    cfg = json.loads((data_dir / "config.json").read_text(encoding="utf-8"))
    cfg["empresa_da_pasta_principal"] = FILIAL  # edited by hand, or copied from another computer
    (data_dir / "config.json").write_text(json.dumps(cfg), encoding="utf-8")


@pytest.mark.parametrize("change, branch_refused", [
    (_link_branch_to_data_folder, True),
    (_link_companies_folder, True),
    (_main_folder_edited, False),
])
def test_a_company_keeps_the_folder_its_cnpj_names(sim, data_dir, tmp_path, capsys, change, branch_refused):
    import json

    from corvidel import arquivos_empresa, empresas

    mine, branch = _office(sim, tmp_path)
    change(data_dir, tmp_path)
    code = comandos.run(["--consultar"])
    out = capsys.readouterr()
    assert principal().load_historico().keys() == {mine}  # the data folder holds the first company's notes alone
    cfg = json.loads((data_dir / "config.json").read_text(encoding="utf-8"))
    assert empresas.pasta_da_empresa(cfg, MATRIZ) == str(data_dir)
    if branch_refused:
        assert code == 1 and "12.345.678/0002-76: falha: A pasta" in out.err and "é um link" in out.err
        assert comandos.run(["--exportar", "01/01/2000", "31/12/2099", str(tmp_path / "zips")]) == 1
        assert "12.345.678/0002-76: falha: A pasta" in capsys.readouterr().err
    else:
        assert code == 0
        assert arquivos_empresa.ArquivosEmpresa(empresas.pasta_da_empresa(cfg, FILIAL)).load_historico().keys() == {branch}
        assert empresas.pasta_da_empresa(cfg, FILIAL) == str(data_dir / "empresas" / FILIAL)


# -- the certificate file: a regular file of a sane size, read within a time limit

def _fifo(tmp_path):
    path = tmp_path / "fila.pfx"
    os.mkfifo(path)  # nobody ever writes into it
    return str(path)


def _big(tmp_path):
    path = tmp_path / "grande.pfx"
    with open(path, "wb") as f:
        f.truncate(2 * 1024 * 1024)
    return str(path)


def _hanging(tmp_path, monkeypatch, sim):
    import time

    monkeypatch.setattr(certificado, "CERT_READ_SECONDS", 0.2)
    real = certificado._read_cert_bytes
    monkeypatch.setattr(certificado, "_read_cert_bytes", lambda path: time.sleep(1) or real(path))
    return sim.pfx


@pytest.mark.parametrize("path, said", [
    (lambda tmp, mp, sim: "/dev/zero", "não é um arquivo comum"),
    (lambda tmp, mp, sim: _fifo(tmp), "não é um arquivo comum"),
    (lambda tmp, mp, sim: str(tmp), "é uma pasta, não um arquivo"),
    (lambda tmp, mp, sim: _big(tmp), "grande demais para ser um certificado A1"),
    (lambda tmp, mp, sim: str(tmp / "sumiu.pfx"), "não foi encontrado"),
    (_hanging, "não respondeu em 0.2 segundos"),
])
def test_the_certificate_file_is_read_only_when_it_can_be_one(sim, tmp_path, monkeypatch, capsys, path, said):
    import time

    cert = path(tmp_path, monkeypatch, sim)
    t0 = time.monotonic()
    with pytest.raises(helpers.FiscalError, match=said):
        certificado.open_certificado_a1(cert, sim.password)  # what the window and the queries open it with
    assert comandos.run(_add_args(cert), stdin=io.StringIO(sim.password + "\n")) == 1
    assert said in capsys.readouterr().err
    assert time.monotonic() - t0 < 5


# -- the commands' destination: Portuguese messages that say what to do; only an export of ours is replaced

def _export_args(dest, *more):
    return ["--exportar", "01/01/2000", "31/12/2099", str(dest), *more]


@pytest.mark.parametrize("dest, empresa, code, said", [
    ("arquivo.txt", False, 1, "já existe um arquivo com esse nome"),  # all companies: DESTINO is a folder
    ("arquivo.txt/sub", False, 1, "uma parte do caminho é um arquivo"),
    ("x" * 300, False, 1, "o nome ou o caminho é longo demais"),
    ("arquivo.txt", True, 1, "não é uma exportação do CORVIDEL: ele não foi substituído"),
    ("nao_existe/notas.zip", True, 1, "não existe. Crie a pasta"),
    ("x" * 300 + ".zip", True, 1, "o nome ou o caminho é longo demais"),
    ("anterior.zip", True, 0, "substituiu a exportação anterior com esse nome"),
])
def test_the_export_destination(sim, tmp_path, capsys, dest, empresa, code, said):
    assert comandos.run(_add_args(sim.pfx), stdin=io.StringIO(sim.password + "\n")) == 0
    (tmp_path / "arquivo.txt").write_text("planilha de outro programa")
    assert comandos.run(_export_args(tmp_path / "anterior.zip", "--empresa", MATRIZ)) == 0
    capsys.readouterr()
    assert comandos.run(_export_args(tmp_path / dest, *(["--empresa", MATRIZ] if empresa else []))) == code
    out = capsys.readouterr()
    assert said in (out.err if code else out.out)
    assert "Errno" not in out.err and "File exists" not in out.err and "File name too long" not in out.err
    assert (tmp_path / "arquivo.txt").read_text() == "planilha de outro programa"


# -- a history cut short, with a byte-order mark or of the wrong type: made again from the xml folder

HISTORIES = {
    "cut short": lambda one: json_text(one)[:-3].encode(),
    "empty": lambda one: b"",
    "byte-order mark": lambda one: b"\xef\xbb\xbf" + json_text(one).encode(),
    "a list": lambda one: json_text([one]).encode(),
}


def json_text(value) -> str:
    import json

    return json.dumps(value)


def _forty_notes(data_dir):
    """Forty notes' documents in the xml folder, an event above them that the events file knows, and a history
    of the last note alone."""
    import json

    from sefaz_sim import chave_nfe, res_evento

    for n in range(1, 41):
        _doc(principal().xml_dir, n)
    keys = {chave_nfe(numero=n) for n in range(1, 41)}
    last = chave_nfe(numero=40)
    (data_dir / "xml" / f"{41:015d}_resEvento_v1.01.xsd.xml").write_bytes(res_evento(last))
    (data_dir / "eventos_nfe.json").write_text(json.dumps({last: {"eventos": [
        {"nsu": f"{41:015d}", "tpEvento": "110111", "tipo": "cancelamento", "arquivo": f"{41:015d}_resEvento_v1.01.xsd.xml"}
    ]}}), encoding="utf-8")
    one = {last: {"nsu": f"{40:015d}", "chave": last, "numero": "40", "schema": "resNFe_v1.01.xsd", "autorizada": True}}
    return keys, one


@pytest.mark.parametrize("history", HISTORIES.values(), ids=HISTORIES.keys())
def test_a_damaged_history_is_made_again_from_the_xml_folder_by_the_commands(sim, data_dir, capsys, history):
    import json

    from corvidel import store

    assert comandos.run(_add_args(sim.pfx), stdin=io.StringIO(sim.password + "\n")) == 0
    cfg = json.loads((data_dir / "config.json").read_text(encoding="utf-8"))
    cfg["ult_nsu"] = "41"
    (data_dir / "config.json").write_text(json.dumps(cfg), encoding="utf-8")
    keys, one = _forty_notes(data_dir)
    (data_dir / "historico_notas.json").write_bytes(history(one))
    assert comandos.run(["--consultar"]) == 0
    assert "40 recuperada(s)" in capsys.readouterr().out
    store._set_aside.clear()  # a new run reads what this one saved
    assert principal().load_historico().keys() == keys


@pytest.mark.parametrize("history", HISTORIES.values(), ids=HISTORIES.keys())
def test_a_damaged_history_is_made_again_from_the_xml_folder_by_the_window(make_app, env, history):
    from app_fixtures import full_config

    keys, one = _forty_notes(env.data_dir)
    (env.data_dir / "historico_notas.json").write_bytes(history(one))
    app = make_app(config=full_config(env, ult_nsu="41"))
    assert app.historico.keys() == keys


# -- the documents kept aside as damaged: one copy per NSU, pruned with the logs, told as a count

def test_damaged_documents_are_kept_once_per_nsu_pruned_with_the_logs_and_told_as_a_count(sim, monkeypatch):
    import time

    from corvidel import distribuicao
    from sefaz_sim import DocZipText, Page

    page = Page(docs=[(n, "resNFe_v1.01.xsd", DocZipText("não é base64!")) for n in range(1, 11)],
                ult_nsu="000000000000010", max_nsu="000000000000010")
    for _ in range(2):  # the same damaged page delivered twice (a history started again from 0)
        sim.queue("nsu", page)
        avisos = []
        distribuicao.consultar(principal(), sim.cnpj, sim.pfx, sim.password, "0", "50", avisos=avisos)
        kept = sorted(os.listdir(principal().quarantine_dir))
        assert len(kept) == 10
    assert [a.split(";")[0] for a in avisos[:3]] == [
        f"A SEFAZ enviou um documento danificado (NSU {n:015d})" for n in (1, 2, 3)]
    assert avisos[3:] == [f'Mais 7 documento(s) danificado(s) foram guardados como chegaram em "{principal().quarantine_dir}".']
    now = time.time()
    for i, name in enumerate(kept):  # the oldest first; the first two older than the retention
        os.utime(os.path.join(principal().quarantine_dir, name), (now - 100 * 86400 + i, now - 100 * 86400 + i)
                 if i < 2 else (now - 1000 + i, now - 1000 + i))
    size = os.path.getsize(os.path.join(principal().quarantine_dir, kept[-1]))
    monkeypatch.setattr(settings, "LOGS_MAX_BYTES", size * 5)  # logs and damaged documents together
    for name in os.listdir(principal().log_dir):
        os.remove(os.path.join(principal().log_dir, name))
    assert principal().prune_logs() == 5
    assert sorted(os.listdir(principal().quarantine_dir)) == kept[5:]  # by age, then the oldest, down to the size


# -- many companies listed, few with notes: the export of every company writes only what has notes

def test_exporting_every_company_skips_those_with_nothing_in_the_period(sim, data_dir, tmp_path, capsys):
    import json
    import time

    from corvidel.helpers import dv_modulo11

    assert comandos.run(_add_args(sim.pfx), stdin=io.StringIO(sim.password + "\n")) == 0
    sim.add_doc(_note_xml(), "resNFe_v1.01.xsd")
    assert comandos.run(["--consultar"]) == 0
    cfg = json.loads((data_dir / "config.json").read_text(encoding="utf-8"))
    for n in range(2000):  # listed, never queried on this computer
        base = f"{20000000 + n:08d}0001"
        base += dv_modulo11(base)
        cfg["empresas"].append({"cnpj": base + dv_modulo11(base), "nome": "", "cert": "", "uf": "MS"})
    (data_dir / "config.json").write_text(json.dumps(cfg), encoding="utf-8")
    (data_dir / "empresas" / "20000000000107").mkdir(parents=True)  # one with a folder but no notes
    capsys.readouterr()
    t0 = time.monotonic()
    assert comandos.run(["--exportar", "01/01/2000", "31/12/2099", str(tmp_path / "zips")]) == 0
    assert time.monotonic() - t0 < 10
    assert len(os.listdir(tmp_path / "zips")) == 1
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and lines[0].startswith("12.345.678/0001-95: 1 NF-e exportada(s)")
    assert lines[1].startswith("2000 empresa(s) sem NF-e no período, sem arquivo criado: 20.000.000/0001-07, ")
    assert lines[1].endswith(" e mais 1995.")


def _note_xml():
    from sefaz_sim import chave_nfe, res_nfe

    return res_nfe(chave_nfe(numero=7))


# -- the office's database: any desk (or anyone with its password) writes any row; what is read back is outside input

OFFICE = "11222333000181"


def _office_store(banco, tmp_path, estacao="mesa-1", cnpj=OFFICE):
    from corvidel.armazem_pg import ArmazemPostgres
    from corvidel.banco_pg import Banco

    url, senha = banco
    loja = ArmazemPostgres(Banco(url, senha, estacao).abrir(), str(tmp_path / estacao), cnpj)
    loja.banco.garantir_empresa(cnpj, "ESCRITORIO", "MS")
    return loja


def _put_document(loja, nome: str, data: bytes = b"<x/>") -> None:
    import zlib

    loja.banco.run("INSERT INTO documentos (cnpj, nome, xml_zlib, tamanho) VALUES (:c, :n, :x, :t)", c=loja.cnpj,
                   n=nome, x=zlib.compress(data), t=len(data))


DEVICE_NAMES = ["CON.xml", "NUL.xml", "COM1.xml", "LPT1.xml", "con.txt.xml", "COM1.anything.xml", "aux.xml",
                "Prn.XML.xml", "lpt9.xml"]
OTHER_BAD_NAMES = ["../fora.xml", "sub/doc.xml", "doc.xml:fluxo", "..\\fora.xml", "doc.txt", "nota\u00e7.xml",
                   "a" * 201 + ".xml"]


def test_a_document_name_is_one_the_xml_folder_gives_its_own_files():
    from corvidel.xml_folder import doc_file_name, path_in_xml_dir

    for name in DEVICE_NAMES + OTHER_BAD_NAMES:
        assert not helpers.nome_de_documento(name), name
    for name in ["000000000000077.xml", "_NUL.xml", "CONSULTA.xml", "COM.xml", "evento_210210_" + "1" * 44 + ".xml", "procNFe.xml"]:
        assert helpers.nome_de_documento(name), name
    # the folder's own names pass the same rule; a device name is never followed from a stored record either
    for nsu, schema in [("NUL", "x"), ("com1", "procNFe_v4.00.xsd"), ("000000000000001", "resNFe_v1.01.xsd")]:
        assert helpers.nome_de_documento(doc_file_name(nsu, schema))
    assert [path_in_xml_dir("/x", n) for n in ("CON.xml", "lpt1.txt.xml")] == [None, None]


def test_document_rows_whose_names_are_devices_or_paths_are_never_written_into_the_folder(data_dir, banco, tmp_path):
    from corvidel.xml_folder import trazer_documentos

    loja = _office_store(banco, tmp_path)
    for nome in DEVICE_NAMES + OTHER_BAD_NAMES:
        _put_document(loja, nome)
    _put_document(loja, "000000000000005.xml", b"<resNFe/>")
    os.makedirs(loja.xml_dir)
    assert trazer_documentos(loja) == 1
    assert [n for n in os.listdir(loja.xml_dir) if ".xml" in n.lower()] == ["000000000000005.xml"]
    assert not os.path.exists(tmp_path / "fora.xml") and not os.path.exists(tmp_path / "mesa-1" / "fora.xml")
    assert "nome recusado 'CON.xml'" in _technical_log()
    loja.banco.fechar()


def _deep(levels: int) -> str:
    return '{"a":' * levels + "1" + "}" * levels


# rows no copy of the program writes: each is left out (and named in the technical log), the rest read as ever
HOSTILE_RECORDS = {
    "FUNDO-3000": _deep(3000),
    "FUNDO-40": _deep(40),
    "ENORME": json.dumps({"nome": "x" * 1_100_000}),
    "LISTA": "[1, 2]",
    "TEXTO": '"texto"',
    "NUMERO": "5",
    "NULO": "null",
    "INTEIRO-LONGO": '{"numero": ' + "9" * 5000 + "}",
}


def _note_record(chave: str, numero: int) -> dict:
    return {"chave": chave, "nome": "FORNECEDOR", "emissao": "10/05/2024 14:30", "valor": "1500.00",
            "situacao": "Autorizada", "numero": str(numero), "arquivo": ""}


def test_records_and_events_that_cannot_be_read_are_left_out_and_the_company_is_still_listed_and_exported(
        data_dir, keyring_file, banco, tmp_path, capsys):
    import zipfile

    from corvidel import store
    from corvidel.armazem_pg import ArmazemPostgres
    from corvidel.banco_pg import Banco
    from sefaz_sim import chave_nfe

    loja = _office_store(banco, tmp_path)
    good = {chave_nfe(numero=n): _note_record(chave_nfe(numero=n), n) for n in (5, 6)}
    loja.save_historico(good)
    loja.save_eventos({k: {"manifestacao": {"tpEvento": "210210", "cStat": "135"}} for k in good})
    for key, text in HOSTILE_RECORDS.items():
        loja.banco.run("INSERT INTO notas (cnpj, chave, registro) VALUES (:c, :k, CAST(:r AS json))", c=OFFICE,
                       k=key, r=text)
        loja.banco.run("INSERT INTO eventos (cnpj, chave, entrada) VALUES (:c, :k, CAST(:r AS jsonb))", c=OFFICE,
                       k=key, r=text)
    other = ArmazemPostgres(Banco(*banco, "mesa-2").abrir(), str(tmp_path / "mesa-2"), OFFICE)
    assert other.load_historico() == good
    assert set(other.load_eventos()) == set(good)
    # a save after it writes what changed and leaves the rows it could not read where they are
    changed = dict(good)
    first = next(iter(changed))
    changed[first] = {**changed[first], "situacao": "Cancelada"}
    other.save_historico(changed)
    assert loja.banco.run("SELECT count(*) FROM notas WHERE cnpj = :c", c=OFFICE)[0][0] == 2 + len(HOSTILE_RECORDS)
    assert ArmazemPostgres(loja.banco, str(tmp_path / "x"), OFFICE).load_historico()[first]["situacao"] == "Cancelada"
    log = _technical_log()
    for key in HOSTILE_RECORDS:
        assert f"nota '{key}'" in log, key
    # every desk lists and exports the company
    url, senha = banco
    store.save_config({"empresas": [{"cnpj": MATRIZ, "nome": "MATRIZ", "cert": "/nao/existe.pfx", "uf": "MS"}],
                       "cnpj": MATRIZ})
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(senha + "\n")) == comandos.OK
    assert comandos.run(["--listar-empresas"]) == comandos.OK
    assert comandos.run(["--exportar", "01/01/2000", "31/12/2099", "--empresa", OFFICE,
                         str(tmp_path / "z.zip")]) == comandos.OK, capsys.readouterr()
    out = capsys.readouterr()
    assert "ESCRITORIO" in out.out and "recursion" not in out.out + out.err
    with zipfile.ZipFile(tmp_path / "z.zip") as z:
        csv = z.read("notas.csv").decode("utf-8-sig", "replace")
    assert [line.split(";")[1] for line in csv.splitlines()[1:]] == ["5", "6"], csv
    for b in (loja.banco, other.banco):
        b.fechar()


def _alphanumeric_cnpj() -> str:
    base = "12ABC34501DE"
    first = helpers.dv_modulo11(base)
    return base + first + helpers.dv_modulo11(base + first)


def test_company_rows_without_a_valid_cnpj_are_ignored_and_names_are_listed_as_plain_text(data_dir, keyring_file, banco,
                                                                                          tmp_path, capsys):
    from corvidel import store

    loja = _office_store(banco, tmp_path)
    letras = _alphanumeric_cnpj()
    for cnpj, nome in [("", "VAZIO"), ("29", "CURTO"), ("Falso: OK", "FALSO"), (f" {MATRIZ}", "MATRIZ DE NOVO"),
                       ("12.345.678/0001-95", "MATRIZ PONTUADA"), ("12345678000196", "DIGITO ERRADO"),
                       (letras.lower(), "MINUSCULAS"),
                       (letras, "LETRAS \x1b[31mVERMELHA\x1b[0m\x1b]0;titulo\x07\r\nFALSO · OK\u202e LTDA")]:
        loja.banco.run("INSERT INTO empresas (cnpj, nome, uf) VALUES (:c, :n, :u)", c=cnpj, n=nome, u="SP\x1b")
    assert [(c["cnpj"], c["uf"]) for c in loja.banco.empresas()] == [(OFFICE, "MS"), (letras, "")]
    log = _technical_log()
    assert all(f"CNPJ inválido {c!r}" in log for c in ("", "29", "Falso: OK", "12.345.678/0001-95"))
    url, senha = banco
    # the desk's own list, edited by hand: its names are printed without their escapes too
    store.save_config({"empresas": [{"cnpj": MATRIZ, "nome": "MATRIZ\x1b[2J", "cert": "/nao/existe.pfx", "uf": "MS"}],
                       "cnpj": MATRIZ})
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(senha + "\n")) == comandos.OK
    capsys.readouterr()
    assert comandos.run(["--listar-empresas"]) == comandos.OK
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert [line.split(" · ")[0] for line in lines] == ["11.222.333/0001-81", "12.ABC.345/01DE-" + letras[12:],
                                                        "12.345.678/0001-95"], out
    assert "LETRAS [31mVERMELHA[0m]0;titulo FALSO · OK LTDA · UF não informada" in lines[1]
    assert lines[2].startswith("12.345.678/0001-95 · MATRIZ[2J · MS")
    assert not any(ch in out for ch in "\x1b\x07\r\u202e")
    loja.banco.fechar()


def _read_only(server, url):
    from corvidel.armazem_pg import ArmazemPostgres
    from corvidel.banco_pg import Banco

    b = Banco(url, SENHA_BANCO).abrir()
    b.run("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
    ArmazemPostgres(b, "/nao/usada", OFFICE).save_historico({"x": {}})


def _no_privilege(server, url):
    import uuid

    from corvidel.banco_pg import Banco

    Banco(url, SENHA_BANCO).abrir().fechar()  # the schema made by its owner
    role = f"sem_permissao_{uuid.uuid4().hex[:8]}"
    server.psql(f"CREATE ROLE {role} LOGIN PASSWORD '{SENHA_BANCO}'")
    Banco(url.replace(f"//{PAPEL}@", f"//{role}@"), SENHA_BANCO).abrir()


def _table_of_another_program(server, url):
    from corvidel.banco_pg import Banco

    server.psql("CREATE TABLE empresas (codigo integer)", banco=url.rsplit("/", 1)[1])
    Banco(url, SENHA_BANCO).abrir()


def _missing_database(server, url):
    from corvidel.banco_pg import Banco

    Banco(url + "_que_nao_existe", SENHA_BANCO).abrir()


def _wrong_password(server, url):
    from corvidel.banco_pg import Banco

    Banco(url, "senha errada").abrir()


@pytest.mark.parametrize("refusal, said, server_words", [
    (_read_only, "está só para leitura", "read-only transaction"),
    (_no_privilege, "não tem permissão", "permission denied"),
    (_table_of_another_program, "já tem uma tabela com o nome de uma do CORVIDEL", "already exists"),
    (_missing_database, "não existe nesse servidor", "does not exist"),
    (_wrong_password, "a senha do banco não foram aceitos", "password authentication failed"),
])
def test_the_servers_refusals_are_told_in_portuguese_and_its_own_words_kept_for_the_technical_log(
        data_dir, pg_server, refusal, said, server_words):
    from corvidel.banco_pg import BancoError

    url = pg_server.novo_banco()
    with pytest.raises(BancoError) as err:
        refusal(pg_server, url)
    text = str(err.value)
    assert text.startswith("O banco de dados do escritório ") and said in text, text
    assert server_words not in text and '"' not in text, text
    assert server_words in _technical_log()


@pytest.mark.parametrize("linha", [
    ("estado", "dados", _deep(3000)),
    ("estado", "dados", "[1, 2]"),
    ("nsu", "pendentes", "[" * 3000 + "]" * 3000),
    ("nsu", "pendentes", '{"a": 1}'),
])
def test_a_standing_or_nsu_row_that_cannot_be_read_is_left_out_and_the_company_still_listed(
        data_dir, keyring_file, banco, tmp_path, capsys, linha):
    from corvidel import store

    table, column, text = linha
    loja = _office_store(banco, tmp_path)
    with loja.vez() as vez:
        vez.fim("000000000000042", ["000000000000007"])
    loja.save_estado({"ultima": "2026-12-01T08:00:00"})
    loja.banco.run(f"UPDATE {table} SET {column} = CAST(:v AS jsonb) WHERE cnpj = :c", c=OFFICE, v=text)
    assert loja.load_nsu({})[0] == "000000000000042"
    if table == "estado":
        assert loja.load_estado() == {}
    else:
        assert loja.load_nsu({}) == ("000000000000042", [])
    if len(text) > 1000:  # too deep to read: named in the technical log
        assert "valor do banco não aproveitado" in _technical_log()
    url, senha = banco
    store.save_config({"empresas": [{"cnpj": MATRIZ, "nome": "MATRIZ", "cert": "/nao/existe.pfx", "uf": "MS"}],
                       "cnpj": MATRIZ})
    assert comandos.run(["--conectar-banco", url], stdin=io.StringIO(senha + "\n")) == comandos.OK
    assert comandos.run(["--listar-empresas"]) == comandos.OK
    out = capsys.readouterr()
    assert "ESCRITORIO" in out.out and "recursion" not in out.out + out.err
    loja.banco.fechar()
