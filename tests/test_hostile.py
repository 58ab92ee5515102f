"""Hostile input and a desktop's faults on the surfaces a person or another program can reach: the commands'
input, the xml folder's files, the recovery files, the company folders and the certificate file."""
import io
import os

import pytest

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
    path = os.path.join(settings.LOG_DIR, "corvidel.log")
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
