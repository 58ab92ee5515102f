"""Many companies in one monitor: check digits, each company's own files, the commands without a window."""
import contextlib
import io
import json
import os
import subprocess
import sys
import zipfile

import pytest
from conftest import principal

from corvidel import arquivos_empresa, comandos, empresas, store
from corvidel.empresa import empresa_da_config
from pki import leaf_pfx
from sefaz_sim import EventAnswer, SefazSim, chave_nfe, res_nfe

MATRIZ = "12345678000195"  # the test certificate's own CNPJ
FILIAL = "12345678000276"  # a branch: same root, same certificate
OUTRA = "99887766000105"  # another company with its own certificate
PACKAGE = os.path.join(os.path.dirname(__file__), "..", "package")


@pytest.mark.parametrize("cnpj, valid", [
    ("12345678000195", True),
    ("12.345.678/0001-95", True),
    ("11.222.333/0001-81", True),
    ("12.345.678/0001-00", False),  # wrong check digits
    ("12345678000196", False),  # the second check digit alone wrong
    ("12345678000185", False),  # the first alone wrong
    ("00000000000000", False),  # all digits the same passes the sums but is no CNPJ
    ("1234567800019", False),
    ("", False),
])
def test_cnpj_check_digits(cnpj, valid):
    assert empresas.cnpj_valido(cnpj) is valid
    assert (empresas.erro_cnpj(cnpj) == "") is valid


@pytest.mark.parametrize("top, cnpj, ult, pendentes, expected", [
    # the company at the top of the file keeps its NSU there, the others theirs by CNPJ
    (MATRIZ, MATRIZ, "000000000000040", ["000000000000007"],
     {"cnpj": MATRIZ, "ult_nsu": "000000000000040", "ult_nsu_outros_cnpj": {OUTRA: "000000000000009"},
      "nsu_a_recuperar": {MATRIZ: ["000000000000007"]}}),
    (MATRIZ, OUTRA, "000000000000041", [],
     {"cnpj": MATRIZ, "ult_nsu": "000000000000030", "ult_nsu_outros_cnpj": {OUTRA: "000000000000041"}}),
    # a company never queried that the file does not name stays out of it
    (MATRIZ, FILIAL, "0", [],
     {"cnpj": MATRIZ, "ult_nsu": "000000000000030", "ult_nsu_outros_cnpj": {OUTRA: "000000000000009"}}),
])
def test_the_files_store_keeps_each_company_nsu_where_config_json_always_had_it(data_dir, top, cnpj, ult, pendentes,
                                                                                  expected):
    cfg = {"cnpj": top, "ult_nsu": "000000000000030", "ult_nsu_outros_cnpj": {OUTRA: "000000000000009"}}
    loja = empresa_da_config(cfg, {"cnpj": cnpj}).loja
    loja.save_nsu(cfg, ult, pendentes)
    assert cfg == expected
    assert loja.load_nsu(cfg) == (ult, pendentes)


def test_moving_the_company_at_the_top_moves_no_nsu_from_one_company_to_another():
    cfg = {"cnpj": MATRIZ, "cert": "a.pfx", "ult_nsu": "000000000000030", "uf": "MS", "autostart": True,
           "ult_nsu_outros_cnpj": {OUTRA: "000000000000009"}}
    before = {c: empresas.ult_nsu_da_empresa(cfg, c) for c in (MATRIZ, OUTRA, FILIAL)}
    for cnpj in (OUTRA, FILIAL, "", MATRIZ):
        empresas.com_topo(cfg, cnpj, "b.pfx", "SP")
        assert {c: empresas.ult_nsu_da_empresa(cfg, c) for c in before} == before, cnpj
        assert cfg.get("cnpj", "") == cnpj
    assert list(cfg)[:4] == ["cnpj", "cert", "ult_nsu", "uf"]  # the file reads as it always did


def test_the_first_company_keeps_the_data_folder_and_the_others_get_their_own(data_dir):
    old = {"cnpj": MATRIZ, "cert": "a.pfx", "uf": "MS", "ult_nsu": "12"}  # a single-company monitor's file
    assert [c["cnpj"] for c in empresas.lista_empresas(old)] == [MATRIZ]
    assert empresas.pasta_da_empresa(old, MATRIZ) == str(data_dir)
    cfg = empresas.com_empresas(old, empresas.lista_empresas(old) + [empresas.empresa(OUTRA, "OUTRA", "b.pfx", "SP")])
    cfg["cnpj"] = OUTRA  # the window moved on to the other company: the first one's files stay where they are
    assert empresas.pasta_da_empresa(cfg, MATRIZ) == str(data_dir)
    assert empresas.pasta_da_empresa(cfg, OUTRA) == str(data_dir / "empresas" / OUTRA)
    outra = empresa_da_config(cfg, empresas.lista_empresas(cfg)[1])
    assert outra.loja.historico_file == str(data_dir / "empresas" / OUTRA / "historico_notas.json")
    assert empresa_da_config(cfg, empresas.lista_empresas(cfg)[0]).loja.historico_file == str(
        data_dir / "historico_notas.json")


@pytest.fixture
def escritorio(data_dir, keyring_file, monkeypatch, tmp_path):
    """The stand-in with three companies' streams: the certificate's CNPJ, its branch and another company."""
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        sim.outra_pfx = leaf_pfx(sim.pki, tmp_path / "outra.pfx", cn=f"OUTRA EMPRESA SA:{OUTRA}")
        yield sim


def add(sim, cnpj, cert, uf="MS", password=None):
    return comandos.run(["--adicionar-empresa", "--cnpj", cnpj, "--certificado", cert, "--uf", uf],
                        stdin=io.StringIO((password or sim.password) + "\n"))


def note(sim, numero, cnpj, valor="100.00"):
    key = chave_nfe(numero=numero)
    sim.add_doc(res_nfe(key, valor=valor), "resNFe_v1.01.xsd", cnpj=cnpj)
    return key


def historico_of(data_dir, cnpj):
    cfg = store.load_config()
    return arquivos_empresa.ArquivosEmpresa(empresas.pasta_da_empresa(cfg, cnpj)).load_historico()


def test_three_companies_are_queried_and_kept_apart(escritorio, data_dir, capsys):
    sim = escritorio
    assert add(sim, MATRIZ, sim.pfx) == 0
    assert add(sim, FILIAL, sim.pfx) == 0  # a branch shares the certificate
    assert add(sim, OUTRA, sim.outra_pfx) == 0
    a = [note(sim, 1, MATRIZ), note(sim, 2, MATRIZ)]
    b = [note(sim, 3, FILIAL)]
    shared = note(sim, 4, MATRIZ)  # one note that concerns two companies of the list
    sim.add_doc(res_nfe(shared), "resNFe_v1.01.xsd", cnpj=OUTRA)
    c = [note(sim, 5, OUTRA)]
    capsys.readouterr()
    assert comandos.run(["--consultar"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines == [  # companies added now acknowledge their new notes: the full NF-e follow in the stream
        "12.345.678/0001-95: 3 NF-e nova(s), NSU 000000000000003; Ciência da Operação registrada para 3 NF-e.",
        "12.345.678/0002-76: 1 NF-e nova(s), NSU 000000000000001; Ciência da Operação registrada para 1 NF-e.",
        "99.887.766/0001-05: 2 NF-e nova(s), NSU 000000000000002; Ciência da Operação registrada para 2 NF-e.",
    ]
    assert set(historico_of(data_dir, MATRIZ)) == {*a, shared}
    assert set(historico_of(data_dir, FILIAL)) == set(b)
    assert set(historico_of(data_dir, OUTRA)) == {shared, *c}
    assert (data_dir / "empresas" / OUTRA / "xml").is_dir()
    # each page reached the company's maxNSU: the end of the stream, and the service's hour, as after a 137;
    # a second run inside it asks nothing and counts as done
    assert comandos.run(["--consultar"]) == 0
    assert all("aguardando a SEFAZ" in line for line in capsys.readouterr().out.splitlines())
    asked = [(r.body.split(b"<CNPJ>")[1][:14].decode()) for r in sim.requests if r.op == "nsu"]
    assert sorted(set(asked)) == sorted({MATRIZ, FILIAL, OUTRA})
    assert not sim.answered_656

    out = data_dir.parent / "exportacao"
    assert comandos.run(["--exportar", "01/01/2000", "31/12/2099", str(out)]) == 0
    names = sorted(os.listdir(out))
    assert len(names) == 3
    for cnpj, keys in ((MATRIZ, {*a, shared}), (FILIAL, set(b)), (OUTRA, {shared, *c})):
        zip_name = next(n for n in names if cnpj in n)
        with zipfile.ZipFile(out / zip_name) as z:
            csv = z.read("notas.csv").decode("utf-8-sig").replace(" ", "")  # keys are grouped by four
        assert {k for k in (*a, *b, *c, shared) if k in csv} == keys


def test_a_company_that_fails_never_stops_the_others(escritorio, data_dir, capsys, tmp_path):
    sim = escritorio
    assert add(sim, MATRIZ, sim.pfx) == 0
    assert add(sim, OUTRA, sim.outra_pfx) == 0
    cfg = store.load_config()
    for company in cfg["empresas"]:
        if company["cnpj"] == MATRIZ:
            company["cert"] = str(tmp_path / "sumiu.pfx")  # the certificate is away
    store.save_config(cfg)
    mine = note(sim, 9, OUTRA)
    capsys.readouterr()
    assert comandos.run(["--consultar"]) == 1
    out = capsys.readouterr()
    assert "12.345.678/0001-95: falha: o certificado A1 não foi encontrado" in out.err
    assert "99.887.766/0001-05: 1 NF-e nova(s)" in out.out
    assert set(historico_of(data_dir, OUTRA)) == {mine}


@pytest.mark.parametrize("args, stdin, code, said", [
    (["--adicionar-empresa", "--cnpj", "12.345.678/0001-00", "--certificado", "x.pfx", "--uf", "MS"], "s\n", 2,
     "dígitos verificadores"),
    (["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", "x.pfx"], "s\n", 2, "--uf"),
    (["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", "x.pfx", "--uf", "XX"], "s\n", 2, "UF"),
    (["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", "CERT", "--uf", "MS"], "", 2, "senha"),
    (["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", "CERT", "--uf", "MS"], "errada\n", 1, "senha"),
    (["--adicionar-empresa", "--cnpj", OUTRA, "--certificado", "CERT", "--uf", "MS"], "PASS\n", 1, "raízes"),
    (["--exportar", "01/13/2026", "31/12/2026", "x"], "", 2, "dd/mm/aaaa"),
    (["--exportar", "01/01/2026", "31/12/2026"], "", 2, "DESTINO"),
    (["--exportar", "01/01/2026", "31/12/2026", "x", "--empresa", OUTRA], "", 2, "não está configurada"),
    (["--consultar", "--exportar"], "", 2, "um comando de cada vez"),
    (["--consultar", "--cnpj", MATRIZ], "", 2, "não aceita argumentos"),
    (["--exportar", "01/01/2026", "31/12/2026", "x", "--cnpj", MATRIZ], "", 2, "Opção desconhecida"),
    (["--consultar"], "", 1, "Nenhuma empresa configurada"),
])
def test_command_lines_that_cannot_run(escritorio, capsys, args, stdin, code, said):
    args = [escritorio.pfx if a == "CERT" else a for a in args]
    stdin = stdin.replace("PASS", escritorio.password)
    assert comandos.run(args, stdin=io.StringIO(stdin)) == code
    assert said in capsys.readouterr().err
    assert store.load_config().get("empresas") is None  # nothing saved


def test_the_password_is_kept_in_the_credential_store_never_in_the_config(escritorio, data_dir):
    assert add(escritorio, MATRIZ, escritorio.pfx) == 0
    assert escritorio.password not in (data_dir / "config.json").read_text(encoding="utf-8")
    assert store.cred_get(MATRIZ) == escritorio.password
    cfg = json.loads((data_dir / "config.json").read_text(encoding="utf-8"))
    assert cfg["empresas"] == [{"cnpj": MATRIZ, "nome": "EMPRESA TESTE LTDA", "cert": escritorio.pfx, "uf": "MS",
                                "ciencia_automatica": True}]
    assert cfg["cnpj"] == MATRIZ and cfg["autostart"] is True
    assert add(escritorio, MATRIZ, escritorio.pfx, uf="SP") == 0  # an existing company is updated
    assert [c["uf"] for c in store.load_config()["empresas"]] == ["SP"]


def test_the_real_program_runs_a_command_without_a_display_and_refuses_to_run_beside_a_copy(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVIDEL_") and k != "DISPLAY"}
    env["LOCALAPPDATA"] = str(tmp_path)
    script = os.path.join(PACKAGE, "main.py")
    done = subprocess.run([sys.executable, script, "--exportar", "01/01/2026", "31/01/2026", str(tmp_path / "z")],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "Nenhuma empresa configurada" in done.stderr
    bad = subprocess.run([sys.executable, script, "--exportar", "ontem"], env=env, capture_output=True, text=True,
                         timeout=60)
    assert bad.returncode == 2 and "Uso:" in bad.stderr
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); from corvidel import single_instance;"
         "g = single_instance.claim_single_instance(True); print('ok', flush=True); sys.stdin.read()", PACKAGE],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ok"
        busy = subprocess.run([sys.executable, script, "--consultar"], env=env, capture_output=True, text=True,
                              timeout=60)
        assert busy.returncode == 3 and "já está aberto" in busy.stderr
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_the_automatic_acknowledgment_is_sent_for_each_company(escritorio, data_dir, capsys):
    sim = escritorio
    assert add(sim, MATRIZ, sim.pfx) == 0
    assert add(sim, FILIAL, sim.pfx) == 0
    cfg = store.load_config()
    cfg["ciencia_automatica"] = True
    store.save_config(cfg)
    key = note(sim, 7, FILIAL)
    sim.set_key(key, res_nfe(key))
    assert comandos.run(["--consultar"]) == 0
    assert len(sim.events) == 1 and key.encode() in sim.events[0]
    assert b"<CNPJ>12345678000276</CNPJ>" in sim.events[0]  # in the branch's own name
    cfg = store.load_config()
    entry = arquivos_empresa.ArquivosEmpresa(empresas.pasta_da_empresa(cfg, FILIAL)).load_eventos()[key]
    assert entry["manifestacao"]["tpEvento"] == "210210" and "ciencia_auto" not in entry
    assert comandos.run(["--consultar"]) == 0
    assert len(sim.events) == 1  # registered once


def test_the_command_heeds_the_acknowledgments_block_of_each_company(escritorio, data_dir):
    sim = escritorio
    assert add(sim, MATRIZ, sim.pfx) == 0
    assert add(sim, OUTRA, sim.outra_pfx) == 0
    cfg = store.load_config()
    cfg["ciencia_automatica"] = True
    store.save_config(cfg)
    keys = {cnpj: note(sim, n, cnpj) for n, cnpj in ((7, MATRIZ), (8, OUTRA))}
    sim.queue("evento", EventAnswer(batch_cstat="656", batch_motivo="Rejeicao: Consumo Indevido", with_ret=False))
    assert comandos.run(["--consultar"]) == 0
    assert len(sim.events) == 2  # the first company's batch met a block; the other company's went through
    assert keys[OUTRA].encode() in sim.events[1]
    assert store.load_config()[store.CIENCIA_BLOQUEADA]  # kept for the next run, as the window keeps it
    assert comandos.run(["--consultar"]) == 0  # a run inside the hour sends nothing for the blocked company
    assert len(sim.events) == 2
    entry = arquivos_empresa.ArquivosEmpresa(data_dir).load_eventos()[keys[MATRIZ]]
    assert entry["ciencia_auto"] == "pendente"  # still queued, for after the hour


def test_every_company_folder_is_cleaned_of_what_a_killed_save_left(data_dir):
    folder = data_dir / "empresas" / OUTRA
    (folder / "danfe_pdf").mkdir(parents=True)
    left = [folder / "historico_notas.4242-0a1b2c3d.tmp", folder / "danfe_pdf" / "DANFE_x.4242-0a1b2c3d.tmp",
            data_dir / "config.4242-0a1b2c3d.tmp"]
    kept = folder / "anotacoes.tmp"  # not a save's own temporary file
    for path in (*left, kept):
        path.write_text("x")
    assert store.remove_stale_temporaries() == 3
    assert not any(p.exists() for p in left) and kept.exists()


def test_the_history_writer_keeps_each_company_state_in_its_own_files(data_dir, monkeypatch):
    from corvidel.window import state_writer

    tasks = []
    monkeypatch.setattr(state_writer.WORKERS, "submit", lambda target, *args: tasks.append((target, args)))
    writer = state_writer.StateWriter()
    other = str(data_dir / "empresas" / OUTRA)
    os.makedirs(other)
    done = []
    writer.save(principal(), {"a": {"chave": "a"}}, {}, done.append)  # the first company's...
    writer.save(arquivos_empresa.ArquivosEmpresa(other), {"b": {"chave": "b"}}, {}, done.append)  # ...and another's, both waiting
    for target, args in tasks:
        target(*args)
    assert json.loads((data_dir / "historico_notas.json").read_text(encoding="utf-8")) == {"a": {"chave": "a"}}
    assert json.loads((data_dir / "empresas" / OUTRA / "historico_notas.json").read_text(encoding="utf-8")) == {
        "b": {"chave": "b"}}
    assert done == [None, None]


def test_the_command_continues_past_pages_a_killed_run_stored(escritorio, data_dir):
    sim = escritorio
    assert add(sim, MATRIZ, sim.pfx) == 0
    for n in (1, 2, 3):
        note(sim, n, MATRIZ)
    for nsu, schema, xml in sim.docs[:2]:  # a run stored two pages' documents, then was killed
        (data_dir / "xml" / f"{nsu:015d}_{schema}.xml").write_bytes(xml)
    arquivos_empresa.note_nsu_recebido(MATRIZ, "0", "000000000000002")
    assert comandos.run(["--consultar"]) == 0
    asked = [r.body.split(b"<ultNSU>")[1][:15].decode() for r in sim.requests if r.op == "nsu"]
    assert asked[0] == "000000000000002"  # never the NSU the service already delivered past (a 656)


@pytest.mark.parametrize("args, code, out, err", [
    (["--help"], 0, "Uso:", ""),
    (["-h"], 0, "Uso:", ""),
    (["/?"], 0, "Uso:", ""),
    (["--consultar", "--help"], 0, "Uso:", ""),
    (["--consulta"], 2, "", "Opção desconhecida: --consulta"),  # a mistake never opens the window
    (["--background", "-x"], 2, "", "Opção desconhecida: -x"),
])
def test_the_usage_and_unknown_options_never_open_the_window(data_dir, capsys, args, code, out, err):
    from corvidel import entry

    assert comandos.is_command(args)
    with pytest.raises(SystemExit) as done:
        entry.main(args)  # with no display here, a window would fail with a traceback instead
    said = capsys.readouterr()
    assert done.value.code == code and out in said.out and err in said.err
    if code == 2:
        assert "Uso:" in said.err
    assert not comandos.is_command([]) and not comandos.is_command(["--background"])


@pytest.mark.parametrize("days, code, said", [
    ((-30, -5), 2, "o certificado A1 venceu em {end} e não foi aceito"),
    ((-30, 12), 0, "atenção, o certificado A1 vence em {end} (11 dia(s))"),
    ((-30, 400), 0, ""),
])
def test_adding_a_company_refuses_an_expired_certificate_and_warns_of_one_near_its_end(escritorio, tmp_path,
                                                                                     capsys, days, code, said):
    import datetime

    pfx = leaf_pfx(escritorio.pki, tmp_path / "validade.pfx", days=days, cn=f"EMPRESA TESTE LTDA:{MATRIZ}")
    end = (datetime.datetime.now(datetime.UTC) + datetime.timedelta(days=days[1])).astimezone().strftime("%d/%m/%Y")
    assert add(escritorio, MATRIZ, pfx) == code
    err = capsys.readouterr().err
    assert said.format(end=end) in err if said else err == ""
    assert bool(store.load_config().get("empresas")) is (code == 0)  # an expired one is not saved


@pytest.mark.parametrize("period, named", [
    (["--mes", "2024-02"], "2024-02"),
    (["--mes", "2024-12"], "2024-12"),
    (["01/12/2024", "15/12/2024"], "2024-12-01_2024-12-15"),
])
def test_exporting_a_month_by_its_name(escritorio, data_dir, period, named):
    assert add(escritorio, MATRIZ, escritorio.pfx) == 0
    out = data_dir.parent / "mes"
    out.mkdir()
    assert comandos.run(["--exportar", *period, str(out), "--empresa", MATRIZ]) == 0
    assert os.listdir(out) == [f"CORVIDEL_EMPRESA_TESTE_LTDA_{MATRIZ}_{named}.zip"]  # the client's name and the period


def test_exporting_the_previous_month_and_a_month_typed_wrong(escritorio, data_dir, capsys):
    import datetime

    from corvidel import formats

    assert add(escritorio, MATRIZ, escritorio.pfx) == 0
    out = data_dir.parent / "anterior"
    out.mkdir()
    assert comandos.run(["--exportar", "--mes-anterior", str(out)]) == 0
    first, last = formats.previous_month(datetime.date.today())
    assert capsys.readouterr().out  # the line of the export, or of the companies with nothing in the period
    assert comandos.run(["--exportar", "--mes", "11/2026", str(out)]) == 2
    assert "AAAA-MM" in capsys.readouterr().err
    assert first.day == 1 and last.month == first.month


def test_removing_a_company_by_command_keeps_its_files_and_its_nsu(escritorio, data_dir, capsys):
    sim = escritorio
    assert add(sim, MATRIZ, sim.pfx) == 0
    assert add(sim, OUTRA, sim.outra_pfx) == 0
    mine = note(sim, 1, MATRIZ)
    assert comandos.run(["--consultar"]) == 0
    nsu = store.load_config()["ult_nsu"]
    capsys.readouterr()
    assert comandos.run(["--remover-empresa", "--cnpj", "12.345.678/0001-95"]) == 0
    assert "empresa removida do monitor; os arquivos dela foram mantidos" in capsys.readouterr().out
    cfg = store.load_config()
    assert [c["cnpj"] for c in cfg["empresas"]] == [OUTRA] and cfg["cnpj"] == OUTRA
    assert cfg["ult_nsu_outros_cnpj"][MATRIZ] == nsu  # adding it again continues from where it stopped
    assert mine in json.loads((data_dir / "historico_notas.json").read_text(encoding="utf-8"))
    assert comandos.run(["--remover-empresa", "--cnpj", MATRIZ]) == 2
    assert "não está configurada" in capsys.readouterr().err
    assert add(sim, MATRIZ, sim.pfx) == 0
    assert empresas.pasta_da_empresa(store.load_config(), MATRIZ) == str(data_dir)  # its files are its own again
    assert empresas.ult_nsu_da_empresa(store.load_config(), MATRIZ) == nsu


@pytest.mark.parametrize("cfg, expected", [
    # a configuration made before each company had its own choice: the top of the file's, off when it has none
    ({"ciencia_automatica": True, "empresas": [{"cnpj": MATRIZ}, {"cnpj": OUTRA}]}, [True, True]),
    ({"ciencia_automatica": False, "empresas": [{"cnpj": MATRIZ}, {"cnpj": OUTRA}]}, [False, False]),
    ({"empresas": [{"cnpj": MATRIZ}, {"cnpj": OUTRA}]}, [False, False]),
    ({"cnpj": MATRIZ, "cert": "a.pfx", "uf": "MS", "ciencia_automatica": True}, [True]),  # a single company's file
    ({"cnpj": MATRIZ, "cert": "a.pfx", "uf": "MS"}, [False]),
    # each company's own choice wins; a value that is not a choice is no choice
    ({"ciencia_automatica": True, "empresas": [{"cnpj": MATRIZ, "ciencia_automatica": False},
                                              {"cnpj": OUTRA, "ciencia_automatica": "sim"}]}, [False, True]),
    ({"empresas": [{"cnpj": MATRIZ, "ciencia_automatica": True}, {"cnpj": OUTRA}]}, [True, False]),
])
def test_each_company_keeps_its_automatic_acknowledgment(data_dir, cfg, expected):
    companies = empresas.lista_empresas(cfg)
    assert [c["ciencia_automatica"] for c in companies] == expected
    saved = empresas.com_empresas({}, companies + [empresas.empresa(FILIAL)])  # written with each entry; a new one on
    assert [c["ciencia_automatica"] for c in empresas.lista_empresas(saved)] == [*expected, True]
    assert [empresa_da_config(saved, c).ciencia_automatica for c in companies] == expected


@pytest.mark.parametrize("first, again, stored, code", [
    ([], [], True, 0),  # a company added now: on
    (["--ciencia-automatica", "nao"], [], False, 0),  # added again without the option: as it was
    (["--ciencia-automatica", "NÃO"], ["--ciencia-automatica", "sim"], True, 0),
    ([], ["--ciencia-automatica", "talvez"], True, 2),
])
def test_adding_a_company_chooses_its_automatic_acknowledgment(escritorio, capsys, first, again, stored, code):
    assert comandos.run(["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", escritorio.pfx, "--uf", "MS",
                         *first], stdin=io.StringIO(escritorio.password + "\n")) == 0
    assert comandos.run(["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", escritorio.pfx, "--uf", "MS",
                         *again], stdin=io.StringIO(escritorio.password + "\n")) == code
    said = capsys.readouterr()
    assert store.load_config()["empresas"][0]["ciencia_automatica"] is stored
    if code == 0:
        assert f"Ciência automática {'ligada' if stored else 'desligada'})." in said.out.splitlines()[-1]
    else:
        assert 'Informe --ciencia-automatica sim ou nao, não "talvez".' in said.err


def test_the_command_acknowledges_each_company_by_its_own_choice(escritorio, data_dir, capsys):
    sim = escritorio
    assert comandos.run(["--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", sim.pfx, "--uf", "MS",
                         "--ciencia-automatica", "nao"], stdin=io.StringIO(sim.password + "\n")) == 0
    assert add(sim, OUTRA, sim.outra_pfx) == 0
    off, on = sim.add_note(7, stream=False), sim.add_note(8, stream=False)
    sim.add_doc(res_nfe(off), "resNFe_v1.01.xsd", cnpj=MATRIZ)
    sim.add_doc(res_nfe(on), "resNFe_v1.01.xsd", cnpj=OUTRA)
    sim.queue("evento", EventAnswer(ret_cstat="650", ret_motivo="Rejeicao: evento recusado"))
    capsys.readouterr()
    assert comandos.run(["--consultar"]) == 0
    assert len(sim.events) == 1 and on.encode() in sim.events[0] and b"<CNPJ>99887766000105</CNPJ>" in sim.events[0]
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(", NSU")[0] for line in lines] == ["12.345.678/0001-95: 1 NF-e nova(s)",
                                                          "99.887.766/0001-05: 1 NF-e nova(s)"]
    assert "Ciência" not in "".join(lines)  # the one sent was refused: nothing registered
    entry = arquivos_empresa.ArquivosEmpresa(data_dir / "empresas" / OUTRA).load_eventos()[on]
    assert entry["ciencia_auto"] == {"cStat": "650", "xMotivo": "Rejeicao: evento recusado"}  # refused: on its row
    assert off not in arquivos_empresa.ArquivosEmpresa(data_dir).load_eventos()


@pytest.mark.parametrize("margem, consultas", [
    (0, [3, 0, 3, 0, 3, 0, 3]),  # skipping a wait that ends seconds later: each company only every other hour
    (300, [3, 3, 3, 3, 3, 3, 3]),  # the documented hourly schedule: every company every hour
])
def test_the_hourly_schedule_queries_every_company_every_hour(data_dir, keyring_file, monkeypatch, tmp_path, margem,
                                                             consultas):
    """The scheduled task runs --consultar on the hour, a new process each time, against the stand-in keeping the
    service's hour; each request takes a few seconds (the service's hour starts while it is answered)."""
    import datetime

    from corvidel import consumo, distribuicao, settings
    from sefaz_sim import Rules

    class Clock:
        t = datetime.datetime(2026, 12, 1, 8, 0, 0)

    clock = Clock()

    def advance(seconds):
        clock.t += datetime.timedelta(seconds=seconds)

    real = distribuicao.consultar

    def slow(*args, **kwargs):
        advance(2)  # the request reaches the service
        try:
            return real(*args, **kwargs)
        finally:
            advance(3)  # its answer comes back

    monkeypatch.setattr(distribuicao, "consultar", slow)
    monkeypatch.setattr(comandos, "dormir", advance)
    monkeypatch.setattr(settings, "ESPERA_CURTA_SECONDS", margem)
    with SefazSim(rules=Rules(clock=lambda: clock.t)) as sim:
        sim.apply(monkeypatch)
        outra = leaf_pfx(sim.pki, tmp_path / "outra.pfx", cn=f"OUTRA EMPRESA SA:{OUTRA}")
        assert add(sim, MATRIZ, sim.pfx) == 0 and add(sim, FILIAL, sim.pfx) == 0 and add(sim, OUTRA, outra) == 0
        start = clock.t
        for hour in range(len(consultas)):
            clock.t = max(clock.t, start + datetime.timedelta(hours=hour))  # the task fires on the hour
            monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz(lambda: clock.t))  # a new process
            assert comandos.run(["--consultar"]) == 0
            assert clock.t - (start + datetime.timedelta(hours=hour)) < datetime.timedelta(minutes=2)
        asked = [r.when for r in sim.requests if r.op == "nsu"]
        assert [sum(1 for w in asked if (w - start) // datetime.timedelta(hours=1) == h)
                for h in range(len(consultas))] == consultas
        assert not sim.rules.violations and not sim.answered_656


@contextlib.contextmanager
def stand_in_by_the_hour(monkeypatch):
    """The stand-in keeping the service's hour on a clock the test moves (`clock.t`), with the first company added."""
    import datetime

    from sefaz_sim import Rules

    class Clock:
        t = datetime.datetime(2026, 12, 1, 8, 0, 0)

    clock = Clock()
    with SefazSim(rules=Rules(clock=lambda: clock.t)) as sim:
        sim.apply(monkeypatch)
        assert add(sim, MATRIZ, sim.pfx) == 0
        yield sim, clock


@pytest.mark.parametrize("times, listed, kept", [
    (1, True, False),  # damaged once: asked again by its NSU, it comes whole and is listed
    (2, False, True),  # damaged again: kept aside for good, never asked a third time
])
def test_a_damaged_document_is_told_and_asked_once_more(data_dir, keyring_file, monkeypatch, capsys, times, listed,
                                                       kept):
    import datetime

    from corvidel import consumo

    with stand_in_by_the_hour(monkeypatch) as (sim, clock):
        good = note(sim, 1, MATRIZ)
        bad = note(sim, 2, MATRIZ)
        sim.damage(2, times=times)
        lines, codes = [], []
        for _hour in range(3):  # the hourly task, a new process each time
            monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz(lambda: clock.t))
            capsys.readouterr()
            codes.append(comandos.run(["--consultar"]))
            lines.append(capsys.readouterr().out.strip())
            clock.t += datetime.timedelta(hours=1, seconds=5)
        assert codes == [4, 0, 0]  # the run that kept it aside ends with "something needs attention"
        assert lines[0].splitlines() == [
            "12.345.678/0001-95: 1 NF-e nova(s), NSU 000000000000002; Ciência da Operação registrada para 1 NF-e; 1 "
            "documento danificado recebido (NSU 000000000000002), guardado à parte: será pedido de novo, um a um, na "
            "próxima consulta.",
            "  atenção: 1 documento(s) danificado(s) guardado(s) à parte (NSU 2), na pasta xml_danificados."]
        quarantine = data_dir / "xml_danificados"
        if kept:
            assert lines[1].endswith(f'1 documento veio danificado de novo (NSU 000000000000002) e ficou guardado como '
                                     f'chegou em "{quarantine}".')
            assert os.listdir(quarantine) == ["000000000000002_resNFe_v1.01.xsd.xml"]
        else:
            assert "1 NF-e nova(s) (1 recuperada(s))" in lines[1] and "danificado" not in lines[1]
            assert os.listdir(quarantine) == []  # the damaged copy gave way to the whole document
        assert "danificado" not in lines[2]
        assert [r.op for r in sim.requests if r.op != "evento"].count("consnsu") == 1  # asked once more, only once
        assert (bad in historico_of(data_dir, MATRIZ)) is listed and good in historico_of(data_dir, MATRIZ)
        assert "nsu_a_recuperar" not in store.load_config()
        assert not sim.rules.violations


def test_the_hourly_runs_bring_the_full_invoices_and_the_export_says_what_is_missing(data_dir, keyring_file,
                                                                                    monkeypatch, capsys):
    """A company added now: the first run registers the Ciência of its summaries, the next hour's run brings the full
    NF-e with the stream, and the month's export holds them; a note still known by its summary is named."""
    import csv
    import datetime

    from corvidel import consumo

    with stand_in_by_the_hour(monkeypatch) as (sim, clock):
        keys = [sim.add_note(n) for n in (1, 2)]
        lines = []
        for _hour in range(2):
            monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz(lambda: clock.t))
            capsys.readouterr()
            assert comandos.run(["--consultar"]) == 0
            lines.append(capsys.readouterr().out.strip())
            clock.t += datetime.timedelta(hours=1, seconds=5)
        assert lines[0].endswith("; Ciência da Operação registrada para 2 NF-e.")
        assert {historico_of(data_dir, MATRIZ)[k]["schema"] for k in keys} == {"procNFe_v4.00.xsd"}
        assert sim.ops().count("chave") == 0  # no query by key: the stream brought them
        late = note(sim, 3, MATRIZ)  # a summary whose Ciência is not registered yet
        monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz(lambda: clock.t))
        sim.queue("evento", EventAnswer(batch_cstat="656", batch_motivo="Rejeicao: Consumo Indevido", with_ret=False))
        assert comandos.run(["--consultar"]) == 0
    out = data_dir.parent / "entrega"
    out.mkdir()
    capsys.readouterr()
    assert comandos.run(["--exportar", "01/01/2024", "31/12/2026", str(out)]) == 0
    line = capsys.readouterr().out.strip()
    assert line.endswith("; 1 de 3 notas só com resumo (sem XML completo)")
    (name,) = os.listdir(out)
    with zipfile.ZipFile(out / name) as z:
        notes = sorted(n for n in z.namelist() if "-evento-" not in n)  # the Ciências registered go with them
        assert notes == sorted([*(f"{k}.xml" for k in keys), f"{late}-resumo.xml", "notas.csv"])
        table = list(csv.reader(io.StringIO(z.read("notas.csv").decode("utf-8-sig")), delimiter=";"))
    column = table[0].index("XML completo")
    assert {row[6].replace(" ", ""): row[column] for row in table[1:]} == {keys[0]: "Sim", keys[1]: "Sim", late: "Não"}
