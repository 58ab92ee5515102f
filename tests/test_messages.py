"""Failures reach the person as Portuguese texts that say what to do; the technical text goes to corvidel.log."""
import datetime
import os
import re
import socket

import pytest
from conftest import principal
from cryptography.hazmat.primitives.asymmetric import ec

from corvidel import distribuicao, eventos, helpers
from corvidel import settings as settings_mod
from pki import expired_ca, leaf_pfx
from sefaz_sim import Delay, Reset, SefazSim, Status, chave_nfe, res_nfe

KEY = chave_nfe(numero=41)


@pytest.fixture
def sefaz(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        yield sim


def _closed_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _expired(sim, tmp_path):
    return leaf_pfx(sim.pki, tmp_path / "vencido.pfx", days=(-400, -3)), sim.password


def _ec(sim, tmp_path):
    return leaf_pfx(sim.pki, tmp_path / "ec.pfx", key=ec.generate_private_key(ec.SECP256R1())), sim.password


def _not_pkcs12(sim, tmp_path):
    path = tmp_path / "certificado.pfx"
    path.write_text("-----BEGIN CERTIFICATE-----\nnão é um PKCS#12\n", encoding="utf-8")
    return str(path), sim.password


def _setup(monkeypatch, sim, **attrs):
    for name, value in attrs.items():
        monkeypatch.setattr(settings_mod, name, value(sim) if callable(value) else value)


ENDS = (datetime.datetime.now(datetime.UTC) - datetime.timedelta(days=3)).astimezone().strftime("%d/%m/%Y")

# (case, how the certificate is chosen, settings changed, scripted answer, expected message as a pattern)
CASES = [
    ("senha errada", lambda sim, tmp: (sim.pfx, "errada"), {}, None,
     r"Senha do certificado A1 incorreta\. Confira a senha e tente novamente\."),
    ("não é PKCS#12", _not_pkcs12, {}, None,
     r"O arquivo escolhido não é um certificado A1 \(PKCS#12, \.pfx ou \.p12\)\. Selecione o arquivo do "
     r"certificado digital da empresa\."),
    ("vencido", _expired, {}, None,
     rf"O certificado A1 da empresa venceu em {ENDS}\. Renove o certificado e selecione o novo arquivo na "
     r"configuração\. \(A conexão segura \(TLS\) com a SEFAZ \(127\.0\.0\.1\) falhou\..*\)"),
    ("chave EC", _ec, {}, None,
     r"A chave do certificado A1 é do tipo EC \(curva elíptica\), não RSA\. A NF-e é assinada com RSA: use um "
     r"certificado A1 ICP-Brasil com chave RSA\."),
    ("servidor não verificado", None, {"CA_BUNDLE": ""}, None,
     r"Não foi possível confirmar a identidade do servidor da SEFAZ \(127\.0\.0\.1\): .* indique um arquivo PEM "
     r"com as autoridades da SEFAZ na variável de ambiente CORVIDEL_CA_BUNDLE\."),
    ("conexão recusada", None,
     {"URL_PRODUCAO": lambda sim: f"https://127.0.0.1:{_closed_port()}/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"},
     None, r"O servidor da SEFAZ \(127\.0\.0\.1\) recusou a conexão\. Verifique a internet, o proxy e o firewall "
     r"deste computador e tente novamente em alguns minutos\."),
    ("nome não encontrado", None,
     {"URL_PRODUCAO": "https://sefaz-inexistente.invalid/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"}, None,
     r"Não foi possível encontrar o servidor da SEFAZ \(sefaz-inexistente\.invalid\)\. Verifique a conexão com a "
     r"internet e o DNS deste computador e tente novamente\."),
    ("conexão derrubada", None, {}, Reset(),
     r"A conexão com a SEFAZ \(127\.0\.0\.1\) foi interrompida antes da resposta\. Tente novamente em alguns "
     r"minutos; se persistir, verifique a internet, o proxy e o firewall deste computador\."),
    ("sem resposta", None, {"HTTP_TIMEOUT": 0.5}, Delay(2),
     r"A SEFAZ \(127\.0\.0\.1\) não respondeu dentro do prazo de 0\.5 segundos\. O serviço pode estar lento ou "
     r"fora do ar; tente novamente em alguns minutos\."),
    ("página HTML", None, {}, Status(503, b"<html><body><h1>Service Unavailable</h1><p>manutencao</body></html>"),
     r"A SEFAZ \(127\.0\.0\.1\) respondeu com o erro HTTP 503 \(Service Unavailable\) e uma página em vez da "
     r"resposta do serviço\. O serviço pode estar fora do ar ou em manutenção; tente novamente mais tarde\."),
]


@pytest.mark.parametrize("case, cert, settings, answer, expected", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("op", ["nsu", "chave"])
def test_failure_messages(sefaz, data_dir, tmp_path, monkeypatch, op, case, cert, settings, answer, expected):
    path, password = cert(sefaz, tmp_path) if cert else (sefaz.pfx, sefaz.password)
    _setup(monkeypatch, sefaz, **settings)
    if answer is not None:
        sefaz.queue(op, answer)
    with pytest.raises(helpers.FiscalError) as err:
        if op == "nsu":
            distribuicao.consultar(principal(), sefaz.cnpj, path, password, "0", "50")
        else:
            eventos.fetch_xml_completo(principal(), sefaz.cnpj, path, password, KEY, "50", sleep=lambda s: None)
    assert re.fullmatch(expected, str(err.value), re.DOTALL), str(err.value)
    log = (data_dir / "logs" / settings_mod.LOG_FILE_NAME).read_text(encoding="utf-8")
    assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ", log)  # each line starts with its time
    assert sefaz.password not in log


def test_the_technical_text_is_in_the_log(sefaz, data_dir):
    sefaz.queue("nsu", Reset())
    with pytest.raises(helpers.FiscalError):
        distribuicao.consultar(principal(), sefaz.cnpj, sefaz.pfx, sefaz.password, "0", "50")
    log = (data_dir / "logs" / settings_mod.LOG_FILE_NAME).read_text(encoding="utf-8")
    assert f"POST {settings_mod.URL_PRODUCAO}" in log and "ConnectionError" in log


def test_an_expired_extra_ca_in_the_file_does_not_count(sefaz, tmp_path):
    path = leaf_pfx(sefaz.pki, tmp_path / "com_ac_vencida.pfx", cas=[expired_ca(), sefaz.pki.ca_cert])
    sefaz.add_doc(res_nfe(KEY), "resNFe_v1.01.xsd")
    regs, *_ = distribuicao.consultar(principal(), sefaz.cnpj, path, sefaz.password, "0", "50")
    assert [r["chave"] for r in regs] == [KEY]


def test_the_log_rotates_by_size(data_dir, monkeypatch):
    monkeypatch.setattr(settings_mod, "LOG_MAX_BYTES", 2000)
    for n in range(200):
        helpers.log_tecnico("teste", f"linha {n} " + "x" * 50)
    names = sorted(n for n in os.listdir(data_dir / "logs") if n.startswith(settings_mod.LOG_FILE_NAME))
    assert names == ["corvidel.log", "corvidel.log.1", "corvidel.log.2", "corvidel.log.3"]
    assert all(os.path.getsize(data_dir / "logs" / n) <= 2000 for n in names)
    assert "linha 199 " in (data_dir / "logs" / "corvidel.log").read_text(encoding="utf-8")
