"""Data folder, the three JSON files (text form, atomic saves, damaged files) and the migration."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import principal

from corvidel import arquivos_empresa, settings, store

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "package")


@pytest.mark.parametrize("linesep", ["\n", "\r\n"])
def test_json_text_form_byte_for_byte(data_dir, monkeypatch, linesep):
    monkeypatch.setattr(os, "linesep", linesep)
    data = {
        "zeta": "LANÇADA ção",
        "cert": "C:\\Certificados\\Empresa Ótima.pfx",
        "ctl": "a\nb\rc\td\be\ff\x01g\"h\\bi",
        "autostart": True,
        "rec": {"nsu": "000000000000001", "vazio": {}, "autorizada": False},
    }
    expected = (
        "{\n"
        '  "zeta": "LANÇADA ção",\n'
        '  "cert": "C:\\\\Certificados\\\\Empresa Ótima.pfx",\n'
        '  "ctl": "a\\nb\\rc\\td\\u0008e\\u000cf\\u0001g\\"h\\\\bi",\n'
        '  "autostart": true,\n'
        '  "rec": {\n'
        '    "nsu": "000000000000001",\n'
        '    "vazio": {},\n'
        '    "autorizada": false\n'
        "  }\n"
        "}"
    ).replace("\n", linesep)
    assert store.json_text(data) == expected
    assert store.json_text({}) == "{}"
    store.save_config(data)
    with open(settings.CONFIG_FILE, "rb") as f:
        raw = f.read()
    assert raw == expected.encode("utf-8")  # UTF-8, no BOM, no final line end
    assert store.load_config() == data and list(store.load_config()) == list(data)


def test_saves_go_through_own_temporary_file_flushed_before_rename(data_dir, monkeypatch):
    calls = []
    real_fsync, real_replace = os.fsync, os.replace
    monkeypatch.setattr(os, "fsync", lambda fd: (calls.append(("fsync", fd)), real_fsync(fd))[1])
    monkeypatch.setattr(os, "replace", lambda a, b: (calls.append(("replace", a, b)), real_replace(a, b))[1])
    temps = set()
    for save, name, stem in [
        (principal().save_historico, "historico_notas.json", "historico_notas."),
        (principal().save_lancamentos, "notas_lancadas.json", "notas_lancadas."),
        (store.save_config, "config.json", "config."),
    ] * 2:
        calls.clear()
        save({"k": 1})
        assert [c[0] for c in calls] == ["fsync", "replace"]
        tmp, target = calls[1][1:]
        assert target == str(data_dir / name)
        assert os.path.dirname(tmp) == str(data_dir)  # same folder: the rename is one step
        assert os.path.basename(tmp).startswith(stem) and tmp.endswith(".tmp")
        temps.add(tmp)
        assert not os.path.exists(tmp)
        assert json.loads((data_dir / name).read_text("utf-8")) == {"k": 1}
    assert len(temps) == 6  # every save has a name of its own


def test_failed_save_leaves_earlier_file_intact(data_dir, monkeypatch):
    principal().save_historico({"a": {"numero": "1"}})
    before = (data_dir / "historico_notas.json").read_bytes()

    def broken_replace(src, dst):
        raise PermissionError(13, "Acesso negado", dst)

    with monkeypatch.context() as m:
        m.setattr(os, "replace", broken_replace)
        m.setattr(settings, "RETRY_WAITS", (0, 0))
        with pytest.raises(store.StoreError, match="historico_notas.json") as info:
            principal().save_historico({"b": {}})
    assert isinstance(info.value.__cause__, PermissionError)
    assert (data_dir / "historico_notas.json").read_bytes() == before
    assert sorted(os.listdir(data_dir)) == ["danfe_pdf", "historico_notas.json", "logs", "xml"]  # no stray file
    (data_dir / "historico_notas.tmp").write_text("lixo de antes")  # left by an older version: harmless
    principal().save_historico({"b": {}})
    assert principal().load_historico() == {"b": {}}


def test_order_survives_load_and_save(data_dir):
    (data_dir / "notas_lancadas.json").write_text('{"3": true, "1": false, "2": true}', "utf-8")
    m = principal().load_lancamentos()
    m["1"] = True
    m["0"] = False
    principal().save_lancamentos(m)
    assert list(principal().load_lancamentos().items()) == [("3", True), ("1", True), ("2", True), ("0", False)]


@pytest.mark.parametrize("content, loader_gives_empty", [
    (None, {"config": True, "lanc": True, "hist": True}),                  # missing
    (b'\xef\xbb\xbf{"a": 1}', {"config": True, "lanc": True, "hist": True}),  # byte-order mark
    (b'[1, 2]', {"config": True, "lanc": True, "hist": True}),              # array
    (b'{"a": ', {"config": True, "lanc": True, "hist": True}),              # truncated
    (b'\xff\xfe garbage', {"config": True, "lanc": True, "hist": True}),    # not UTF-8
    (b'"texto"', {"config": True, "lanc": True, "hist": True}),             # scalar
    (b'{"a": 1}', {"config": False, "lanc": False, "hist": False}),
])
def test_loaders_and_preserving_unreadable_files(data_dir, content, loader_gives_empty):
    loaders = {"config": (store.load_config, store.save_config, "config.json"),
               "lanc": (principal().load_lancamentos, principal().save_lancamentos, "notas_lancadas.json"),
               "hist": (principal().load_historico, principal().save_historico, "historico_notas.json")}
    for what, (load, save, name) in loaders.items():
        path = data_dir / name
        if content is not None:
            path.write_bytes(content)
        result = load()
        assert (result == {}) is loader_gives_empty[what]
        load()  # loading again keeps a single copy
        copies = sorted(p.name for p in data_dir.iterdir() if p.name.startswith(name + ".ilegivel-"))
        if content is None or not loader_gives_empty[what]:
            assert copies == []
            continue
        assert len(copies) == 1
        save({"novo": True})  # the next save replaces the file, the damaged content stays recoverable
        assert (data_dir / copies[0]).read_bytes() == content
        assert load() == {"novo": True}


def test_posting_twice_keeps_key_with_false(data_dir):
    m = {}
    for flag in (True, False):
        m["5" * 44] = flag
        principal().save_lancamentos(m)
    assert (data_dir / "notas_lancadas.json").read_text("utf-8") == "{" + os.linesep + f'  "{"5" * 44}": false' \
        + os.linesep + "}"


def _tree(base, files):
    for rel, content in files.items():
        p = base / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if content is None:
            p.mkdir()
        else:
            p.write_text(content, "utf-8")


def test_migrate_legacy_data(tmp_path, monkeypatch):
    app, data = tmp_path / "app", tmp_path / "dados" / "Nimbrela"
    _tree(app, {
        "config.json": "velho", "notas_lancadas.json": "lanc velho",
        "historico_notas.json": None,  # a folder with that name: its copy fails, the rest goes on
        "xml/1_a.xml": "um", "xml/.oculto.xml": "ponto", "xml/sub/2_b.xml": "sub",
        "xml/ja_existe.xml": "do programa", "danfe_pdf/DANFE_1.pdf": "pdf", "logs/envio_1.xml": "log",
    })
    _tree(data, {"notas_lancadas.json": "novo", "xml/ja_existe.xml": "dos dados", "danfe_pdf/x": "x"})
    old = os.path.getmtime(app / "config.json") - 86400
    os.utime(app / "config.json", (old, old))
    monkeypatch.setattr(settings, "APP_DIR", str(app))
    monkeypatch.setattr(settings, "DATA_DIR", str(data))
    store.migrate_legacy_data()
    assert (data / "config.json").read_text() == "velho"
    assert os.path.getmtime(data / "config.json") == pytest.approx(old)  # times carried
    assert (data / "notas_lancadas.json").read_text() == "novo"  # never overwritten
    assert not (data / "historico_notas.json").exists()
    assert sorted(os.listdir(data / "xml")) == [".oculto.xml", "1_a.xml", "ja_existe.xml"]
    assert (data / "xml" / "ja_existe.xml").read_text() == "dos dados"
    assert (data / "danfe_pdf" / "DANFE_1.pdf").read_text() == "pdf"
    assert not (data / "logs").exists()
    assert sorted(os.listdir(app)) == ["config.json", "danfe_pdf", "historico_notas.json", "logs",
                                       "notas_lancadas.json", "xml"]  # program folder untouched
    store.migrate_legacy_data()  # a second run changes nothing
    assert (data / "xml" / "ja_existe.xml").read_text() == "dos dados"


CHILD = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    from corvidel import arquivos_empresa, settings
    print(json.dumps([settings.APP_DIR, settings.DATA_DIR, settings.CONFIG_FILE,
                      arquivos_empresa.ArquivosEmpresa(settings.DATA_DIR).xml_dir, settings.URL_PRODUCAO,
                      settings.URL_EVENTO_PRODUCAO, settings.CA_BUNDLE, os.path.exists(settings.DATA_DIR)]))
""")


@pytest.mark.parametrize("env, data_parent", [
    ({"LOCALAPPDATA": "{tmp}"}, "{tmp}"),
    ({"LOCALAPPDATA": ""}, "{app}"),
    ({}, "{app}"),
])
def test_paths_and_settings_at_import(tmp_path, env, data_parent):
    base = {k: v for k, v in os.environ.items() if not k.startswith("CORVIDEL_") and k != "LOCALAPPDATA"}
    base.update({k: v.format(tmp=tmp_path) for k, v in env.items()})
    link = tmp_path / "atalho"
    link.symlink_to(PACKAGE)  # the program folder is taken with links resolved
    out = subprocess.run([sys.executable, "-c", CHILD, str(link)], env=base, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    app_dir, data_dir, config, xml, url, url_ev, bundle, created = json.loads(out)
    assert app_dir == os.path.realpath(PACKAGE)
    assert data_dir == os.path.join(data_parent.format(tmp=tmp_path, app=app_dir), "Nimbrela")
    assert (config, xml) == (os.path.join(data_dir, "config.json"), os.path.join(data_dir, "xml"))
    assert url == "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
    assert url_ev == "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
    assert bundle == ""
    assert created is False  # importing creates nothing


def test_settings_from_environment(tmp_path):
    env = dict(os.environ, LOCALAPPDATA=str(tmp_path), CORVIDEL_URL_DISTRIBUICAO="https://127.0.0.1:1/d",
               CORVIDEL_URL_EVENTO="https://127.0.0.1:1/e", CORVIDEL_CA_BUNDLE="/x/ca.pem")
    out = subprocess.run([sys.executable, "-c", CHILD, PACKAGE], env=env, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert json.loads(out)[4:7] == ["https://127.0.0.1:1/d", "https://127.0.0.1:1/e", "/x/ca.pem"]


def test_marks_of_queries_sent_by_many_companies_at_once_lose_none(data_dir):
    """A query's worker marks the next company while the event loop drops the last one's mark, both in one file:
    a dropped mark never comes back and a new one is never lost (a mark left over skips that company for an hour at
    the next start)."""
    import datetime
    import threading

    when = datetime.datetime(2026, 12, 18, 10, 0)
    companies = [f"{n:012d}00" for n in range(1, 41)]

    def worker(mine):
        for cnpj in mine:
            arquivos_empresa.note_consulta_enviada(cnpj, when)
            if int(cnpj[:12]) % 2:
                arquivos_empresa.forget_consulta_enviada(cnpj)

    threads = [threading.Thread(target=worker, args=(companies[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(arquivos_empresa.consultas_enviadas()) == {c for c in companies if not int(c[:12]) % 2}
