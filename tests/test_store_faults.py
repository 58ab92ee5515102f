"""Local faults against the data files: unreadable and damaged files, a full disk, concurrent and killed writers,
unusable records, the window's reaction to them, log pruning and a PDF held open by a viewer."""

import builtins
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import principal

from app_fixtures import full_config, history, read_json, record, rows, select, write_json
from corvidel import danfe, entry, helpers, settings, store, xml_folder

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "package")
NAMES = {
    "config": ("config.json", store.load_config, store.save_config),
    "lanc": ("notas_lancadas.json", lambda: principal().load_lancamentos(), lambda d: principal().save_lancamentos(d)),
    "hist": ("historico_notas.json", lambda: principal().load_historico(), lambda d: principal().save_historico(d)),
}
GOOD = {"1" * 44: {"nsu": "000000000000001", "numero": "1", "chave": "1" * 44}}


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    monkeypatch.setattr(settings, "RETRY_WAITS", (0.001, 0.001, 0.001))


def folder_names(d) -> list[str]:
    return sorted(os.listdir(d))


# ---------------------------------------------------------------------------- files that cannot be read


def _directory(path):
    os.mkdir(path)
    (path / "dentro.txt").write_text("conteúdo que não pode sumir")


def _broken_link(path):
    os.symlink(str(path) + ".sumiu", path)


@pytest.mark.parametrize("kind", ["config", "lanc", "hist"])
@pytest.mark.parametrize("make", [_directory, _broken_link], ids=["directory", "broken-link"])
def test_unreadable_file_is_reported_and_never_written_over(data_dir, kind, make):
    name, load, save = NAMES[kind]
    path = data_dir / name
    make(path)
    before = folder_names(data_dir)
    assert load() == {}
    notices = store.take_load_notices()
    assert len(notices) == 1 and str(path) in notices[0] and "não será regravado" in notices[0]
    load()  # loading again reports nothing new
    assert store.take_load_notices() == []
    with pytest.raises(store.StoreError, match="não será regravado"):
        save({"novo": True})
    assert folder_names(data_dir) == before  # nothing replaced, no temporary file left
    assert os.path.lexists(path) and (os.path.isdir(path) or os.path.islink(path))


def test_sharing_violation_at_open_is_waited_out_or_reported(data_dir, monkeypatch):
    path = data_dir / "historico_notas.json"
    write_json(path, GOOD)
    real_open = builtins.open
    refusals = {"left": 0}

    def held_open(file, mode="r", *a, **kw):
        if str(file) == str(path) and "r" in mode and refusals["left"]:
            refusals["left"] -= 1
            raise PermissionError(13, "O arquivo já está sendo usado por outro processo", str(file))
        return real_open(file, mode, *a, **kw)

    monkeypatch.setattr(builtins, "open", held_open)
    refusals["left"] = 2  # a brief hold (an antivirus scan): the retries get through
    assert principal().load_historico() == GOOD
    assert store.take_load_notices() == []
    principal().save_historico(GOOD)
    refusals["left"] = 100  # held for the whole start
    assert principal().load_historico() == {}
    assert "O arquivo já está sendo usado" in store.take_load_notices()[0]
    refusals["left"] = 0  # the hold ended, but what is in memory is not the file's content
    with pytest.raises(store.StoreError):
        principal().save_historico({"2" * 44: {}})
    assert read_json(path) == GOOD


@pytest.mark.parametrize("refusals, saved", [(0, True), (3, True), (100, False)])
def test_rename_refused_for_a_moment_is_retried(data_dir, monkeypatch, refusals, saved):
    principal().save_lancamentos({"1" * 44: False})
    real_replace = os.replace
    left = {"n": refusals}

    def held(src, dst):
        if left["n"]:
            left["n"] -= 1
            raise PermissionError(13, "O arquivo já está sendo usado por outro processo", dst)
        return real_replace(src, dst)

    monkeypatch.setattr(os, "replace", held)
    if saved:
        principal().save_lancamentos({"1" * 44: True})
    else:
        with pytest.raises(store.StoreError, match="em uso por outro programa"):
            principal().save_lancamentos({"1" * 44: True})
    assert read_json(data_dir / "notas_lancadas.json") == {"1" * 44: saved}
    assert folder_names(data_dir) == ["danfe_pdf", "logs", "notas_lancadas.json", "xml"]


# ---------------------------------------------------------------------------- files that cannot be parsed

DAMAGED = {
    "truncated": b'{"' + b"1" * 44 + b'": {"nsu": "00',
    "bom": b'\xef\xbb\xbf{"a": 1}',
    "array": b'[{"a": 1}]',
    "deep-nesting": b'{"a": ' + b"[" * 100_000 + b"]" * 100_000 + b"}",
    "nan": b'{"a": NaN}',
    "infinity": b'{"a": -Infinity}',
    "lone-surrogate": b'{"a": "\\ud800 x"}',
    "huge-integer": b'{"a": ' + b"9" * 5000 + b"}",
    "latin-1": '{"a": "Ação"}'.encode("latin-1"),
}


@pytest.mark.parametrize("kind", ["config", "lanc", "hist"])
@pytest.mark.parametrize("content", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_file_is_kept_whole_before_anything_replaces_it(data_dir, kind, content):
    name, load, save = NAMES[kind]
    (data_dir / name).write_bytes(content)
    assert load() == {}
    copies = [n for n in os.listdir(data_dir) if n.startswith(name + ".ilegivel-")]
    assert len(copies) == 1 and (data_dir / copies[0]).read_bytes() == content
    notices = store.take_load_notices()
    assert len(notices) == 1 and copies[0] in notices[0]
    save({"novo": "ção"})  # saving works afterwards, and never fails on what was loaded
    assert load() == {"novo": "ção"}
    assert (data_dir / copies[0]).read_bytes() == content


def test_a_truncated_copy_from_before_is_made_whole(data_dir):
    content = DAMAGED["truncated"]
    (data_dir / "historico_notas.json").write_bytes(content)
    principal().load_historico()
    [copy] = [p for p in data_dir.iterdir() if ".ilegivel-" in p.name]
    copy.write_bytes(content[:5])  # as an earlier version left it on a full disk
    principal().load_historico()
    assert copy.read_bytes() == content


# ---------------------------------------------------------------------------- a nearly full disk


@pytest.fixture
def small_disk(tmp_path, monkeypatch):
    """A 64 KiB tmpfs as the data folder."""
    d = tmp_path / "pequeno"
    d.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(d)], capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.decode(errors='replace').strip()}")
    try:
        monkeypatch.setattr(settings, "DATA_DIR", str(d))  # the company's files there
        yield d
    finally:
        subprocess.run(["umount", str(d)], check=False)


def fill_up(d, leave: int) -> None:
    """Fills the disk until about `leave` bytes are free."""
    free = os.statvfs(d).f_bavail * os.statvfs(d).f_frsize
    with open(d / "enchimento", "wb") as f:
        f.write(b"\0" * max(free - leave, 0))


def test_full_disk_damaged_file_is_not_replaced_when_its_copy_cannot_be_made(small_disk):
    d = small_disk
    content = b'{"' + b"1" * 44 + b'": {"fornecedor": "' + b"X" * 20000 + b'"'  # 20 kB, truncated
    (d / "historico_notas.json").write_bytes(content)
    fill_up(d, 8192)
    assert principal().load_historico() == {}
    [notice] = store.take_load_notices()
    assert "historico_notas.json" in notice and "não foi possível guardar uma cópia" in notice
    with pytest.raises(store.StoreError):
        principal().save_historico({"2" * 44: {"numero": "2"}})
    assert (d / "historico_notas.json").read_bytes() == content  # the only copy of the notes survives
    assert folder_names(d) == ["enchimento", "historico_notas.json"]  # no truncated copy, no temporary file


def test_full_disk_save_fails_loudly_and_keeps_the_earlier_file(small_disk):
    d = small_disk
    principal().save_lancamentos({"1" * 44: True})
    before = (d / "notas_lancadas.json").read_bytes()
    fill_up(d, 0)
    big = {str(i).rjust(44, "0"): True for i in range(2000)}
    with pytest.raises(store.StoreError, match="notas_lancadas.json"):
        principal().save_lancamentos(big)
    assert (d / "notas_lancadas.json").read_bytes() == before
    assert folder_names(d) == ["enchimento", "notas_lancadas.json"]


# ---------------------------------------------------------------------------- writers in other processes

WRITER = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    from corvidel import arquivos_empresa, danfe, entry, helpers, settings, store, xml_folder
    loja = arquivos_empresa.ArquivosEmpresa(os.path.dirname(sys.argv[2]))
    me, count = sys.argv[3], int(sys.argv[4])
    for i in range(count):
        data = {f"{me}{n:043d}": {"nsu": str(i), "numero": str(n), "fornecedor": "ção " * 20} for n in range(40)}
        while True:
            try:
                loja.save_historico(data)
                break
            except store.StoreError:
                pass  # Windows: the other writer's rename held the file for a moment
    print("ok")
""")


def check_whole(path) -> dict:
    data = json.loads(path.read_text("utf-8"))
    assert len(data) == 40 and len({k[0] for k in data}) == 1  # one writer's whole map, never a mixture
    return data


def test_two_processes_saving_at_once_never_leave_a_broken_file(data_dir):
    path = data_dir / "historico_notas.json"
    procs = [
        subprocess.Popen([sys.executable, "-c", WRITER, PACKAGE, str(path), me, "150"], stdout=subprocess.PIPE)
        for me in "12"
    ]
    reads = 0
    while any(p.poll() is None for p in procs):
        if path.exists():
            check_whole(path)
            reads += 1
    assert [p.communicate(timeout=60)[0].strip() for p in procs] == [b"ok", b"ok"]
    check_whole(path)
    assert reads > 0
    assert folder_names(data_dir) == ["danfe_pdf", "historico_notas.json", "logs", "xml"]


def test_killed_during_saves_leaves_a_whole_file(data_dir):
    path = data_dir / "historico_notas.json"
    rng = random.Random(10)
    for _ in range(6):
        p = subprocess.Popen([sys.executable, "-c", WRITER, PACKAGE, str(path), "3", "100000"])
        deadline = time.monotonic() + 30
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(rng.uniform(0.01, 0.2))
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=30)
        check_whole(path)
    # what a killed writer leaves is its own temporary file at most, never the data file damaged,
    # and the next start removes it
    (data_dir / "historico_notas.tmp").write_text("{}")  # not one of ours: left alone
    store.remove_stale_temporaries()
    assert folder_names(data_dir) == ["danfe_pdf", "historico_notas.json", "historico_notas.tmp", "logs", "xml"]


# ---------------------------------------------------------------------------- records that cannot be used

UNUSABLE = [
    {**record(1, 1), "nsu": "1" * 5000},
    record(2, 2, fornecedor="X" * 100_000),
    record(3, 3, valor=[1, 2]),
    {**record(4, 4), "numero": 10**3000},
]


def test_unusable_records_stay_in_the_file_untouched(data_dir):
    good = [record(10, 10), record(11, 11)]
    hist = history(good[0], *UNUSABLE, good[1])
    hist["texto"] = "not a record"  # members that are no object are carried along as before
    write_json(data_dir / "historico_notas.json", hist)
    loaded = principal().load_historico()
    assert list(loaded) == [helpers.digits(good[0]["chave"]), helpers.digits(good[1]["chave"]), "texto"]
    assert principal().skipped_records() == len(UNUSABLE)
    newer = record(12, 12)
    loaded[helpers.digits(newer["chave"])] = newer
    principal().save_historico(loaded)
    on_disk = read_json(data_dir / "historico_notas.json")
    assert on_disk == {**hist, helpers.digits(newer["chave"]): newer}  # every record kept, byte for byte
    replaced = record(1, 1)  # a later query bringing a sound record under the same key replaces it
    loaded[helpers.digits(replaced["chave"])] = replaced
    principal().save_historico(loaded)
    assert read_json(data_dir / "historico_notas.json")[helpers.digits(replaced["chave"])] == replaced


def test_migration_copies_content_and_times_but_not_a_read_only_mode(tmp_path, monkeypatch):
    app, data = tmp_path / "app", tmp_path / "Nimbrela"
    (app / "xml").mkdir(parents=True)
    (data / "xml").mkdir(parents=True)
    for rel in ("historico_notas.json", "xml/1_a.xml"):
        (app / rel).write_text("{}")
        os.chmod(app / rel, 0o444)
        os.utime(app / rel, (1_000_000, 2_000_000))
    monkeypatch.setattr(settings, "APP_DIR", str(app))
    monkeypatch.setattr(settings, "DATA_DIR", str(data))
    store.migrate_legacy_data()
    for rel in ("historico_notas.json", "xml/1_a.xml"):
        st = os.stat(data / rel)
        assert st.st_mode & 0o200 and st.st_mtime == 2_000_000 and (data / rel).read_text() == "{}"


# ---------------------------------------------------------------------------- the window


def test_window_with_an_unreadable_history_says_so_and_keeps_it(make_app, env):
    d = env.data_dir
    (d / "historico_notas.json").mkdir()  # a real failure to open, as a held file gives on Windows
    write_json(d / "notas_lancadas.json", {"9" * 44: True})
    app = make_app(config=full_config(env), password="x")
    kind, title, message = env.boxes.shown[0]
    assert (kind, title) == ("showwarning", "Arquivos de dados") and "historico_notas.json" in message
    assert app.lancamentos == {"9" * 44: True}  # the rest of the data is there
    env.boxes.shown.clear()
    app.toggle_monitoring()
    env.sefaz.answers.append(([record(5, 5)], "000000000000005", "000000000000005", "138"))
    env.threads.run_workers(app.root)
    assert len(rows(app)) == 1  # the note is shown for this run
    assert env.boxes.shown == []  # an automatic cycle tells it in the status line and the tray, not a box
    assert "historico_notas.json" in app.status.get()  # the person is told it was not saved
    assert app.ult_nsu.get() == "000000000000005"  # the documents are in xml: the NSU moves, no 656 follows
    assert os.path.isdir(d / "historico_notas.json")


def test_window_with_a_damaged_posted_map_names_the_kept_copy(make_app, env):
    d = env.data_dir
    (d / "notas_lancadas.json").write_bytes(DAMAGED["truncated"])
    make_app(historico=history(record(1, 1)))
    [(kind, title, message)] = env.boxes.shown
    [copy] = [n for n in os.listdir(d) if ".ilegivel-" in n]
    assert title == "Arquivos de dados" and copy in message


def test_a_damaged_history_is_rebuilt_from_the_documents_in_the_xml_folder(make_app, env):
    from sefaz_sim import chave_nfe, proc_nfe, res_evento, res_nfe

    d, xml = env.data_dir, env.data_dir / "xml"
    a, b, c = (chave_nfe(numero=n) for n in (11, 12, 13))
    docs = [("000000000000001", "resNFe_v1.01.xsd", res_nfe(a)), ("000000000000002", "resNFe_v1.01.xsd", res_nfe(b)),
            ("000000000000003", "resNFe_v1.01.xsd", res_nfe(c)), ("000000000000004", "procNFe_v4.00.xsd", proc_nfe(a)),
            ("000000000000005", "resEvento_v1.01.xsd", res_evento(b))]  # b was cancelled
    for nsu, schema, data in docs:
        (xml / xml_folder.doc_file_name(nsu, schema)).write_bytes(data)
    (xml / "000000000000006_resNFe_v1.01.xsd.xml").write_bytes(b"<resNFe><chNFe>cortado")  # damaged: passed over
    (xml / "outro.xml").write_bytes(proc_nfe(chave_nfe(numero=99)))  # not a distributed document's name
    (d / "historico_notas.json").write_bytes(DAMAGED["truncated"])
    write_json(d / "notas_lancadas.json", {c: True})
    app = make_app()
    [(kind, title, message)] = env.boxes.shown
    assert title == "Arquivos de dados" and "3 NF-e recuperada(s)" in message
    assert [n for n in os.listdir(d) if ".ilegivel-" in n]  # the damaged file is still kept aside
    listed = {r[0][9]: (r[0][7], r[0][8]) for r in rows(app)}
    assert listed == {a: ("Autorizada", "PENDENTE"), b: ("Cancelada", "CANCELADA"), c: ("Autorizada", "LANÇADA")}
    stored = read_json(d / "historico_notas.json")
    assert sorted(stored) == sorted([a, b, c]) and stored[a]["schema"] == "procNFe_v4.00.xsd"
    assert stored[a]["arquivo"] == str(xml / "000000000000004_procNFe_v4.00.xsd.xml")


def test_window_leaves_out_unusable_records_and_counts_them(make_app, env):
    good = [record(7, 7), record(8, 8)]
    hist = history(*good, *UNUSABLE)
    app = make_app(historico=hist)
    assert len(rows(app)) == 2 and app.total_text.get() == "2"
    assert f"{len(UNUSABLE)} registro(s) do histórico ignorado(s)" in app.status.get()
    select(app, 0)
    app.toggle_lancamento()  # posting and saving afterwards loses none of them
    app.historico[helpers.digits(record(9, 9)["chave"])] = record(9, 9)
    principal().save_historico(app.historico)
    assert read_json(env.data_dir / "historico_notas.json").keys() >= hist.keys()
    assert list(read_json(env.data_dir / "notas_lancadas.json").values()) == [True]


# ---------------------------------------------------------------------------- bounded folders


def test_logs_older_than_the_limit_are_pruned(data_dir, monkeypatch):
    logs = data_dir / "logs"
    now = time.time()
    ages = {"envio_velho.xml": 91, "resposta_velho.xml": 400, "envio_recente.xml": 89, "resposta_hoje.xml": 0}
    for name, days in ages.items():
        (logs / name).write_text("x")
        os.utime(logs / name, (now - days * 86400, now - days * 86400))
    (logs / "pasta").mkdir()
    os.utime(logs / "pasta", (0, 0))
    monkeypatch.setattr(settings, "LOG_RETENTION_DAYS", 0)
    assert principal().prune_logs(now) == 0  # 0 keeps every log
    monkeypatch.setattr(settings, "LOG_RETENTION_DAYS", 90)
    assert principal().prune_logs(now) == 2
    assert folder_names(logs) == ["envio_recente.xml", "pasta", "resposta_hoje.xml"]


def test_logs_folder_stays_under_its_size_limit_oldest_first(data_dir, monkeypatch):
    logs = data_dir / "logs"
    monkeypatch.setattr(settings, "LOGS_MAX_BYTES", 1_000_000)
    monkeypatch.setattr(settings, "LOG_KEEP_BYTES", 50_000)
    (logs / settings.LOG_FILE_NAME).write_text("registro técnico")  # not a request or response log: stays
    answer = b"<resposta>" + b"x" * 3_000_000 + b"</resposta>"
    for n in range(60):  # a service failing with large answers, cycle after cycle
        principal().write_log(f"envio_{n:03d}.xml", b"<pedido/>")
        principal().write_log(f"resposta_{n:03d}.xml", answer)
        os.utime(logs / f"resposta_{n:03d}.xml", (1_000_000 + n, 1_000_000 + n))
    kept = sorted(p.name for p in logs.iterdir() if p.name.startswith("resposta_"))
    assert sum(p.stat().st_size for p in logs.iterdir() if p.name.startswith(("envio_", "resposta_"))) <= 1_000_000
    assert kept == [f"resposta_{n:03d}.xml" for n in range(60 - len(kept), 60)]  # the newest ones
    data = (logs / kept[-1]).read_bytes()
    assert data.startswith(b"<resposta>xxx") and data.endswith(b"xxx</resposta>") and len(data) < 110_000
    assert b"bytes do meio desta resposta" in data
    assert (logs / settings.LOG_FILE_NAME).exists()
    shutil.rmtree(logs)  # a cleaning tool removed the folder: the next log makes it again
    principal().write_log("envio_novo.xml", b"<pedido/>")
    assert (logs / "envio_novo.xml").read_bytes() == b"<pedido/>"


def test_pruning_runs_at_start_and_once_a_day(data_dir, monkeypatch):
    events = []

    class Stop(Exception):
        pass

    def sleep(seconds):
        events.append(("sleep", seconds))
        if len(events) > 4:
            raise Stop

    monkeypatch.setattr(xml_folder, "refresh_index", lambda loja: events.append("index"))
    monkeypatch.setattr(store, "prune_logs", lambda log_dir, quarantine_dir=None, now=None: events.append("prune"))
    monkeypatch.setattr(time, "sleep", sleep)
    with pytest.raises(Stop):
        entry._housekeeping(principal())
    assert events == ["index", "prune", ("sleep", 86400), "prune", ("sleep", 86400)]


@pytest.mark.parametrize("value, days", [("", 90), ("30", 30), ("0", 0), ("abc", 90), ("-5", 90)])
def test_log_retention_setting(tmp_path, value, days):
    env = dict(os.environ, LOCALAPPDATA=str(tmp_path), CORVIDEL_LOG_RETENCAO_DIAS=value)
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            f"import sys; sys.path.insert(0, {PACKAGE!r}); from corvidel import settings; print(settings.LOG_RETENTION_DAYS)",
        ],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    assert int(out.stdout) == days


def test_pdf_held_open_by_a_viewer_is_written_beside_it(data_dir, monkeypatch):
    pdf = data_dir / "danfe_pdf" / "DANFE_1.pdf"
    pdf.write_bytes(b"%PDF antigo")
    real_replace = os.replace

    def viewer_holds(src, dst):
        if os.fspath(dst) == str(pdf):
            raise PermissionError(13, "Acesso negado", str(dst))  # WinError 5 while the viewer has it open
        return real_replace(src, dst)

    monkeypatch.setattr(os, "replace", viewer_holds)
    first = danfe.write_pdf(str(pdf), b"%PDF novo 1")
    second = danfe.write_pdf(str(pdf), b"%PDF novo 2")
    assert first != second and {os.path.dirname(first), os.path.dirname(second)} == {str(pdf.parent)}
    assert os.path.basename(first).startswith("DANFE_1_") and first.endswith(".pdf")
    assert open(first, "rb").read() == b"%PDF novo 1" and open(second, "rb").read() == b"%PDF novo 2"
    assert pdf.read_bytes() == b"%PDF antigo"
    assert all(n.endswith(".pdf") for n in os.listdir(pdf.parent))  # no temporary file left
    monkeypatch.setattr(os, "replace", real_replace)
    assert danfe.write_pdf(str(pdf), b"%PDF livre") == str(pdf) and pdf.read_bytes() == b"%PDF livre"


def test_nsu_reset_that_cannot_be_saved_says_so(make_app, env):
    d = env.data_dir
    app = make_app(config=full_config(env, ult_nsu="000000000000077"))
    env.boxes.shown.clear()
    os.rename(d / "config.json", d / "config.bak")
    os.mkdir(d / "config.json")  # config.json can no longer be read: it must not be written over either
    app.reset_nsu()
    assert env.boxes.shown[-1][:2] == ("showerror", "Erro") and "config.json" in env.boxes.shown[-1][2]
    assert app.ult_nsu.get() == "000000000000077"  # what is shown stays what is stored
    assert os.path.isdir(d / "config.json")
