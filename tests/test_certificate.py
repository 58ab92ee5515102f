"""Company identity: the certificate's CNPJ, the password check, holder and validity, the NSU per CNPJ."""
import datetime

import pytest
from conftest import principal

from app_fixtures import full_config, read_json
from corvidel import certificado, distribuicao, eventos, helpers, settings
from corvidel.window import app as app_mod
from pki import leaf_pfx
from sefaz_sim import SefazSim, chave_nfe, res_nfe

KEY = chave_nfe(numero=51)
REAL_OPEN = app_mod.App.open_certificate


@pytest.fixture
def sefaz(data_dir, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        yield sim


@pytest.mark.parametrize("cn, other, expected", [
    ("EMPRESA TESTE LTDA:12345678000195", None, "12345678000195"),
    ("EMPRESA TESTE LTDA", "98765432000110", "98765432000110"),
    ("EMPRESA TESTE LTDA:12345678000195", "98765432000110", "98765432000110"),  # the otherName comes first
    ("EMPRESA TESTE LTDA:123", "000", ""),
    ("JOSE DA SILVA:12345678901", None, ""),  # a person's certificate carries a CPF
    ("EMPRESA TESTE LTDA", None, ""),
])
def test_the_cnpj_a_certificate_carries(sefaz, tmp_path, cn, other, expected):
    path = leaf_pfx(sefaz.pki, tmp_path / "a1.pfx", cn=cn, other_cnpj=other)
    a1 = certificado.open_certificado_a1(path, sefaz.password)
    assert a1.cnpj == expected
    assert a1.titular == cn.removesuffix(":12345678000195")


CALLS = {
    "nsu": lambda sim, path, cnpj: distribuicao.consultar(principal(), cnpj, path, sim.password, "0", "50"),
    "chave": lambda sim, path, cnpj: eventos.fetch_xml_completo(principal(), cnpj, path, sim.password, KEY, "50",
                                                             sleep=lambda s: None),
    "evento": lambda sim, path, cnpj: eventos.enviar_ciencia_operacao(principal(), cnpj, path, sim.password, KEY),
}


@pytest.mark.parametrize("op", ["nsu", "chave", "evento"])
def test_another_companys_certificate_is_refused_before_any_request(sefaz, data_dir, op):
    with pytest.raises(helpers.FiscalError) as err:
        CALLS[op](sefaz, sefaz.pfx, "99888777000166")
    assert str(err.value) == (
        "O certificado A1 selecionado é do CNPJ 12.345.678/0001-95, mas o CNPJ configurado é 99.888.777/0001-66: as "
        "raízes (8 primeiros caracteres) não conferem. Selecione o certificado desta empresa ou corrija o CNPJ.")
    assert sefaz.requests == [] and sefaz.events == []


def test_the_certificate_is_opened_once_while_its_file_stays_as_it_was(sefaz, tmp_path, monkeypatch):
    """A monitor left running does not open the PKCS#12 and build a TLS context at every query: the file is
    opened again only when it changed on disk or the password differs, and a failure is never kept."""
    opened = []
    real = certificado.open_certificado_a1
    monkeypatch.setattr(certificado, "open_certificado_a1", lambda p, pw: opened.append(pw) or real(p, pw))
    path = leaf_pfx(sefaz.pki, tmp_path / "a1.pfx", cn="EMPRESA TESTE LTDA:12345678000195")
    a1, ctx = certificado.a1_with_context(path, sefaz.password)
    for _ in range(3):
        assert certificado.a1_with_context(path, sefaz.password) == (a1, ctx)
    assert certificado.opened_a1(path, sefaz.password) is a1 and len(opened) == 1
    distribuicao.consultar(principal(), "12345678000195", path, sefaz.password, "0", "50")  # queries use the same context
    assert len(opened) == 1
    for _ in range(2):  # a wrong password fails every time: nothing is kept of it
        with pytest.raises(helpers.FiscalError, match="Senha do certificado A1 incorreta"):
            certificado.a1_with_context(path, "errada")
    assert len(opened) == 3
    leaf_pfx(sefaz.pki, tmp_path / "a1.pfx", cn="OUTRA EMPRESA LTDA:12345678000195")  # renewed in place
    renewed, ctx2 = certificado.a1_with_context(path, sefaz.password)
    assert renewed.titular == "OUTRA EMPRESA LTDA" and ctx2 is not ctx and len(opened) == 4
    (tmp_path / "a1.pfx").unlink()  # away: the same message as before, not the cached file
    with pytest.raises(helpers.FiscalError, match="não foi encontrado"):
        certificado.a1_with_context(path, sefaz.password)


@pytest.mark.parametrize("cnpj, cn", [
    ("12345678000276", "EMPRESA TESTE LTDA:12345678000195"),  # a branch: same root
    ("99888777000166", "EMPRESA SEM CNPJ NO CERTIFICADO"),  # nothing to compare: not refused on this ground
])
def test_same_root_or_no_cnpj_in_the_certificate_is_accepted(sefaz, tmp_path, cnpj, cn):
    path = leaf_pfx(sefaz.pki, tmp_path / "a1.pfx", cn=cn)
    sefaz.add_doc(res_nfe(KEY), "resNFe_v1.01.xsd", cnpj=cnpj)  # the stream of the CNPJ asked for
    regs, *_ = distribuicao.consultar(principal(), cnpj, path, sefaz.password, "0", "50")
    assert [r["chave"] for r in regs] == [KEY]


# ---- the window


@pytest.fixture
def real_a1(env, monkeypatch):
    """The window opens the real A1 file of the test company."""
    sim = SefazSim()
    monkeypatch.setattr(app_mod.App, "open_certificate", REAL_OPEN)
    return sim


@pytest.mark.parametrize("password, cnpj, message", [
    ("errada", "12345678000195", "Senha do certificado A1 incorreta. Confira a senha e tente novamente."),
    (None, "99887766000105", "O certificado A1 selecionado é do CNPJ 12.345.678/0001-95, mas o CNPJ configurado é "
                             "99.887.766/0001-05: as raízes (8 primeiros caracteres) não conferem. Selecione o certificado "
                             "desta empresa ou corrija o CNPJ."),
])
def test_start_refuses_a_wrong_password_or_company_before_saving(make_app, env, real_a1, password, cnpj, message):
    app = make_app(config={})
    app.cnpj.set(cnpj)
    app.cert.set(real_a1.pfx)
    app.password.set(password or real_a1.password)
    app.toggle_monitoring()
    assert env.boxes.shown == [("showerror", "Dados inválidos", message)]
    assert not app.monitoring and [t for t, _ in env.threads.pending if t.__name__ == "worker"] == []
    assert env.keyring.get_password(settings.KEYRING_SERVICE, cnpj) is None
    assert read_json(env.data_dir / "config.json") == {}  # as it was


def test_start_with_the_right_password_saves_it_and_shows_the_holder(make_app, env, real_a1):
    app = make_app(config={})
    app.cnpj.set(real_a1.cnpj)
    app.cert.set(real_a1.pfx)
    app.password.set(real_a1.password)
    app.toggle_monitoring()
    assert env.boxes.shown == [] and app.monitoring
    assert env.keyring.get_password(settings.KEYRING_SERVICE, real_a1.cnpj) == real_a1.password
    end = real_a1.pki.client_cert.not_valid_after_utc.astimezone().strftime("%d/%m/%Y")
    assert app.cert_info.get() == f"Certificado: EMPRESA TESTE LTDA • CNPJ {real_a1.cnpj} • válido até {end}"


def test_panel_follows_the_certificate_and_password(make_app, env, real_a1):
    app = make_app(config=full_config(env, cert=real_a1.pfx), password=real_a1.password)
    assert app.cert_info.get().startswith("Certificado: EMPRESA TESTE LTDA • CNPJ 12345678000195 • válido até ")
    app.password.set("outra")
    app.update_cert_info()  # what the short wait after typing runs
    assert app.cert_info.get() == "Senha do certificado A1 incorreta. Confira a senha e tente novamente."


def _ends_in(env, days):
    end = env.clock.t.astimezone() + datetime.timedelta(days=days)
    env.a1 = env.a1._replace(fim=end.astimezone(datetime.UTC))
    return end.strftime("%d/%m/%Y")


@pytest.mark.parametrize("days, text", [
    (40, None),
    (20, "O certificado A1 da empresa vence em {end} (20 dias). Renove-o antes para o monitoramento não parar."),
    (0.5, "O certificado A1 da empresa vence em {end} (1 dia). Renove-o antes para o monitoramento não parar."),
    (-2, "O certificado A1 da empresa venceu em {end}. Renove o certificado e selecione o novo arquivo."),
])
def test_validity_warning_once_a_day(make_app, env, monkeypatch, days, text):
    monkeypatch.setattr(settings, "TICK_MS", 10**8)
    end = _ends_in(env, days)
    app = make_app(config=full_config(env), password="x")
    expected = [] if text is None else [("CORVIDEL", text.format(end=end))]
    assert app.tray_icon.notified == expected
    if text:
        assert app.status.get() == text.format(end=end)
    app.toggle_monitoring()  # opens the certificate again and ticks: still one warning today
    env.clock.advance(3600)
    app.schedule_tick()
    assert app.tray_icon.notified == expected
    assert app.monitoring  # an expired certificate stops nothing by itself
    env.clock.advance(86400)
    app.schedule_tick()
    assert len(app.tray_icon.notified) == (0 if text is None else 2)


def test_each_company_continues_from_its_own_nsu(make_app, env):
    env.a1 = env.a1._replace(cnpj="")  # a certificate without a CNPJ fits both companies
    a, b = "12345678000195", "99887766000105"
    app = make_app(config=full_config(env, cnpj=a, ult_nsu="000000000000500"), password="x")
    app.cnpj.set("99.887.766/0001-0")  # typing: not yet 14 digits
    assert app.ult_nsu.get() == "000000000000500"
    app.cnpj.set("99.887.766/0001-05")
    assert app.ult_nsu.get() == "0"
    app.start_query(manual=True)  # a company typed but never saved is not queried into the shown one's list
    assert env.sefaz.calls == [] and env.boxes.last()[1] == "Nova empresa"
    app.toggle_monitoring()  # saved: a company of its own
    app.stop_monitoring()  # its query alone, not the cycle's turn over the other companies
    env.sefaz.answers.append(([], "000000000000007", "000000000000007", "138"))
    env.threads.run_workers(app.root)
    assert env.sefaz.calls[-1][0::3] == (b, "0")
    cfg = read_json(env.data_dir / "config.json")
    assert (cfg["cnpj"], cfg["ult_nsu"], cfg["ult_nsu_outros_cnpj"]) == (b, "000000000000007", {a: "000000000000500"})
    assert [c["cnpj"] for c in cfg["empresas"]] == [a, b]
    app.switch_company(a)
    assert app.ult_nsu.get() == "000000000000500"
    app.toggle_monitoring()
    env.threads.run_workers(app.root)
    assert env.sefaz.calls[-1][0::3] == (a, "000000000000500")
    cfg = read_json(env.data_dir / "config.json")
    assert (cfg["cnpj"], cfg["ult_nsu"], cfg["ult_nsu_outros_cnpj"]) == (a, "000000000000500", {b: "000000000000007"})
    assert cfg["espera_sefaz"][a] == {"ate": "2026-12-15T10:00:00", "cStat": "137"}  # that answer was a 137
    # a restart keeps both
    app2 = make_app()
    app2.switch_company(b)
    assert app2.ult_nsu.get() == "000000000000007"
