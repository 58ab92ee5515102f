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

from corvidel import consumo, settings, store, xml_folder  # noqa: E402

pytest_plugins = ["app_fixtures"]


def principal() -> store.ArquivosEmpresa:
    """The store of the company whose files are in the data folder itself (the first one, or the only one)."""
    return store.ArquivosEmpresa(settings.DATA_DIR)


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
