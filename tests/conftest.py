"""Shared fixtures: the application package imported with a throw-away LOCALAPPDATA, and a fresh data folder per test."""
import os
import pathlib
import sys
import tempfile

import pytest

TOP = pathlib.Path(__file__).resolve().parent.parent
_SESSION_LOCAL = tempfile.mkdtemp(prefix="corvidel-local-")
os.environ["LOCALAPPDATA"] = _SESSION_LOCAL
sys.path.insert(0, str(TOP / "package"))
sys.path.insert(0, str(TOP / "tests"))

from corvidel import arquivos_empresa, consumo, settings, store, xml_folder  # noqa: E402

pytest_plugins = ["app_fixtures"]


def principal() -> arquivos_empresa.ArquivosEmpresa:
    """The store of the company whose files are in the data folder itself (the first one, or the only one)."""
    return arquivos_empresa.ArquivosEmpresa(settings.DATA_DIR)


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """Points every data-folder setting at a new empty folder (with xml, logs, danfe_pdf)."""
    d = tmp_path / "Nimbrela"
    for sub in ("xml", "logs", "danfe_pdf"):
        (d / sub).mkdir(parents=True)
    # each company's files follow the data folder (the first company's are in it)
    monkeypatch.setattr(settings, "DATA_DIR", str(d))
    monkeypatch.setattr(settings, "CONFIG_FILE", str(d / "config.json"))
    # what the store remembers about the files it loaded belongs to one run (here: one test)
    for name, value in {"_unwritable": {}, "_load_notices": [], "_noticed": set(), "_held_back": {}, "_set_aside": set()}.items():
        monkeypatch.setattr(store, name, value)
    # the service's waits and hourly counts belong to one run too
    monkeypatch.setattr(consumo, "CONSUMO", consumo.ConsumoSefaz())
    yield d
    with xml_folder._index_lock:
        xml_folder._close_index()


@pytest.fixture(scope="session")
def pg_server():
    """A real PostgreSQL server for the session (Debian's binaries, its own user, a free local port)."""
    import pg_server as pg

    if pg.binarios() is None and os.environ.get(pg.SEM_POSTGRES) == "1":
        pytest.skip("servidor PostgreSQL ausente e CORVIDEL_SEM_POSTGRES=1")
    server = pg.PgServer().start()
    yield server
    server.stop()


@pytest.fixture
def banco(pg_server):
    """A fresh empty database on the session's server: (URL without password, password)."""
    import pg_server as pg

    return pg_server.novo_banco(), pg.SENHA
