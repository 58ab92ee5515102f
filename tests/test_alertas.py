"""Each company's standing and its alerts: what needs attention, told once; under each company's line of
--consultar (exit 4) and in --listar-empresas."""
import datetime
import io

import pytest

from corvidel import alertas, arquivos_empresa, certificado, comandos, consumo, store
from corvidel.empresa import empresa_da_config
from pki import leaf_pfx
from sefaz_sim import BadDocZip, SefazSim, chave_nfe, res_nfe

NOW = datetime.datetime(2026, 12, 18, 9, 0)
MATRIZ = "12345678000195"
FILIAL = "12345678000276"
OUTRA = "99887766000105"


def fim(days: float) -> datetime.datetime:
    return (NOW + datetime.timedelta(days=days)).astimezone(datetime.UTC)


@pytest.mark.parametrize("estado, cert_days, expected", [
    ({}, 40, []),
    ({}, 12, ["certificado:vence:30/12/2026"]),
    ({}, 0.5, ["certificado:vence:18/12/2026"]),
    ({}, -5, ["certificado:venceu:13/12/2026"]),
    ({}, None, []),  # never read: nothing said about it
    ({"falha": "tempo esgotado", "falhando_desde": "2026-12-17T08:59:00"}, 40, ["falhando:2026-12-17T08:59:00"]),
    ({"falha": "tempo esgotado", "falhando_desde": "2026-12-17T09:30:00"}, 40, []),  # less than a day
    ({"falha": "", "falhando_desde": "2026-12-01T09:30:00"}, 40, []),  # it succeeded since
    ({"canceladas_lancadas": [{"chave": "K1", "numero": "7", "fornecedor": "X"}]}, 40, ["cancelada:K1"]),
    ({"danificados": ["000000000000031", "000000000000032"]}, 40, ["danificado:000000000000032:2"]),
])
def test_what_needs_attention(estado, cert_days, expected):
    found = alertas.alertas(estado, NOW, None if cert_days is None else fim(cert_days))
    assert [a.ident for a in found] == expected


def test_alert_texts_say_what_and_since_when():
    estado = {"falha": "A SEFAZ não respondeu.", "falhando_desde": "2026-12-16T22:10:00",
              "canceladas_lancadas": [{"chave": "K1", "numero": "1234", "fornecedor": "ACME LTDA"}],
              "danificados": [f"{n:015d}" for n in (31, 32, 40, 41)]}
    texts = [a.texto for a in alertas.alertas(estado, NOW, fim(12))]
    assert texts == [
        "a NF-e 1234 de ACME LTDA foi cancelada pelo emitente e está marcada como lançada.",
        "o certificado A1 vence em 30/12/2026 (12 dias).",
        "as consultas falham desde 16/12/2026 às 22:10: A SEFAZ não respondeu.",
        "4 documento(s) danificado(s) guardado(s) à parte (NSU 31, 32, 40 e mais 1), na pasta xml_danificados.",
    ]


def test_the_standing_follows_each_query(tmp_path):
    loja = arquivos_empresa.ArquivosEmpresa(str(tmp_path))
    estado = {}
    alertas.registrar_consulta(estado, NOW, "falhou", a_parte=[])
    alertas.registrar_consulta(estado, NOW + datetime.timedelta(hours=2), "falhou de novo", a_parte=[])
    assert estado["falhando_desde"] == "2026-12-18T09:00:00" and estado["falha"] == "falhou de novo"
    assert "ultima_consulta" not in estado
    (tmp_path / "xml_danificados").mkdir()
    (tmp_path / "xml_danificados" / "000000000000031_resNFe_v1.01.xsd.xml").write_text("x")
    alertas.registrar_consulta(estado, NOW + datetime.timedelta(hours=3), novas=2, a_parte=alertas.nsus_a_parte(loja))
    assert estado["ultima_consulta"] == "2026-12-18T12:00:00" and not estado["falha"]
    assert "falhando_desde" not in estado and estado["novas"] == 2
    assert estado["danificados"] == ["000000000000031"]
    # the same document still aside is no new event; a new one is
    (tmp_path / "xml_danificados" / "000000000000035_resNFe_v1.01.xsd.xml").write_text("x")
    alertas.visto(estado)
    alertas.registrar_consulta(estado, NOW, novas=1, a_parte=alertas.nsus_a_parte(loja))
    assert estado["danificados"] == ["000000000000035"] and estado["novas"] == 1
    loja.save_estado(estado)
    assert loja.load_estado() == estado


def test_each_alert_is_told_once_and_again_when_it_is_a_new_event():
    estado = {"danificados": ["000000000000031"]}
    first = alertas.alertas(estado, NOW, fim(12))
    assert alertas.por_avisar(estado, first) == first
    assert alertas.por_avisar(estado, alertas.alertas(estado, NOW, fim(12))) == []
    estado["danificados"].append("000000000000032")  # one more: told again, with the count
    again = alertas.por_avisar(estado, alertas.alertas(estado, NOW + datetime.timedelta(days=20), fim(12)))
    assert [a.ident for a in again] == ["certificado:venceu:30/12/2026", "danificado:000000000000032:2"]


A, B = chave_nfe(numero=1), chave_nfe(numero=2)


@pytest.mark.parametrize("historico, lancamentos, expected", [
    ({}, {}, {"total": 0, "pendentes": 0, "lancadas_canceladas": 0}),
    ({A: {"chave": A, "numero": "1"}, B: {"chave": B, "numero": "2"}}, {A: True},
     {"total": 2, "pendentes": 1, "lancadas_canceladas": 0}),
    ({A: {"chave": A, "numero": "1", "situacao": "Cancelada"}, B: {"chave": B, "numero": "2", "situacao": "Cancelada"}},
     {A: True}, {"total": 2, "pendentes": 0, "lancadas_canceladas": 1}),
    ({A: {"chave": A, "numero": "1", "situacao": "Denegada"}, B: {"chave": B}}, {},
     {"total": 1, "pendentes": 0, "lancadas_canceladas": 0}),  # denied: never to post; no number: not listed
])
def test_counters(historico, lancamentos, expected):
    assert alertas.contar(historico, lancamentos) == expected


def test_the_certificate_end_is_kept_while_the_file_is_unchanged(tmp_path):
    cert = tmp_path / "a.pfx"
    cert.write_bytes(b"1234")
    estado = alertas.registrar_certificado({}, str(cert), fim(12))
    assert alertas.fim_guardado(estado, str(cert)) == fim(12)
    assert alertas.fim_guardado(estado, str(tmp_path / "b.pfx")) is None
    cert.write_bytes(b"12345")  # a renewed certificate in its place: read again
    assert alertas.fim_guardado(estado, str(cert)) is None


# -- the commands


@pytest.fixture
def escritorio(data_dir, keyring_file, monkeypatch):
    with SefazSim() as sim:
        sim.apply(monkeypatch)
        yield sim


def add(sim, cnpj, cert):
    return comandos.run(["--adicionar-empresa", "--cnpj", cnpj, "--certificado", cert, "--uf", "MS"],
                        stdin=io.StringIO(sim.password + "\n"))


def note(sim, numero, cnpj):
    key = chave_nfe(numero=numero)
    sim.add_doc(res_nfe(key), "resNFe_v1.01.xsd", cnpj=cnpj)
    return key


def next_day(data_dir):
    """A day later: the service's hour long over (the waits it left are forgotten)."""
    cfg = store.load_config()
    cfg.pop("espera_sefaz", None)
    store.save_config(cfg)
    (data_dir / "nsu_recebido.json").unlink(missing_ok=True)
    consumo.CONSUMO = consumo.ConsumoSefaz()  # the data_dir fixture puts the test's own back afterwards


def loja_de(cnpj):
    cfg = store.load_config()
    return empresa_da_config(cfg, next(c for c in cfg["empresas"] if c["cnpj"] == cnpj)).loja


def test_three_days_of_an_office_through_the_commands(escritorio, data_dir, tmp_path, capsys):
    """Day 1 notes; day 2 the issuer cancels two notes the office had posted at a branch, and the third company's
    certificate ends in 12 days; day 3 nothing new and the cancellations are not said again, the certificate is."""
    sim = escritorio
    quase = leaf_pfx(sim.pki, tmp_path / "quase.pfx", days=(-300, 12), cn=f"OUTRA EMPRESA SA:{OUTRA}")
    for cnpj, cert in ((MATRIZ, sim.pfx), (FILIAL, sim.pfx), (OUTRA, quase)):
        assert add(sim, cnpj, cert) == 0
    keys = [note(sim, 1, FILIAL), note(sim, 2, FILIAL), note(sim, 3, MATRIZ)]
    capsys.readouterr()
    assert comandos.run(["--consultar"]) == comandos.ATENCAO  # the certificate: from the first day
    end = fim_de(quase, sim.password)
    out = capsys.readouterr().out.splitlines()
    assert out == [
        # the automatic Ciência is on for companies added now: their full NF-e follow
        "12.345.678/0001-95: 1 NF-e nova(s), NSU 000000000000001; Ciência da Operação registrada para 1 NF-e.",
        "12.345.678/0002-76: 2 NF-e nova(s), NSU 000000000000002; Ciência da Operação registrada para 2 NF-e.",
        "99.887.766/0001-05: 0 NF-e nova(s), NSU 000000000000000.",
        f"  atenção: o certificado A1 vence em {end} (12 dias).",
    ]
    loja_de(FILIAL).save_lancamentos({keys[0]: True, keys[1]: True})  # the bookkeeper posted both

    next_day(data_dir)
    sim.cancel(keys[0], cnpj=FILIAL)
    sim.cancel(keys[1], doc="procEventoNFe", cnpj=FILIAL)
    note(sim, 4, MATRIZ)
    sim.queue("nsu", BadDocZip("gzip"))  # the matrix's new document arrives damaged: kept aside
    assert comandos.run(["--consultar"]) == comandos.ATENCAO
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["12.345.678/0001-95: 0 NF-e nova(s), NSU 000000000000002; 1 documento danificado recebido (NSU "
                       "000000000000002), guardado à parte: será pedido de novo, um a um, na próxima consulta.",
                       "  atenção: 1 documento(s) danificado(s) guardado(s) à parte (NSU 2), na pasta xml_danificados."]
    filial = out.index("12.345.678/0002-76: 0 NF-e nova(s), NSU 000000000000004.")
    assert sorted(out[filial + 1:filial + 3]) == sorted(
        f"  atenção: a NF-e {n} de FORNECEDOR EXEMPLO LTDA foi cancelada pelo emitente e está marcada como lançada."
        for n in (1, 2))
    assert out[-1] == f"  atenção: o certificado A1 vence em {end} (12 dias)."
    estado = loja_de(FILIAL).load_estado()
    assert estado["contagem"] == {"total": 2, "pendentes": 0, "lancadas_canceladas": 2}

    next_day(data_dir)
    assert comandos.run(["--consultar"]) == comandos.ATENCAO
    out = capsys.readouterr().out
    assert "cancelada pelo emitente" not in out and "danificado" not in out and out.count("atenção:") == 1
    # the matrix's certificate ended meanwhile (renewed on another desk, the old file left in place)
    vencido = leaf_pfx(sim.pki, tmp_path / "vencido.pfx", days=(-400, -5), cn=f"EMPRESA TESTE LTDA:{MATRIZ}")
    cfg = store.load_config()
    cfg["empresas"][0]["cert"] = str(vencido)
    store.save_config(cfg)
    next_day(data_dir)
    code = comandos.run(["--consultar"])
    out = capsys.readouterr()
    assert code == comandos.FALHOU  # it could not query: a failure, told with its alert
    assert out.err.startswith("12.345.678/0001-95: falha: O certificado A1 da empresa venceu em")
    assert f"  atenção: o certificado A1 venceu em {fim_de(vencido, sim.password)}." in out.out.splitlines()

    # the list of companies: by name, the certificate's end and the last query from each one's standing
    sim_keyring_del(OUTRA)
    assert comandos.run(["--listar-empresas"]) == comandos.OK
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(" · ")[:3] for line in lines] == [
        ["12.345.678/0001-95", "EMPRESA TESTE LTDA", "MS"],
        ["12.345.678/0002-76", "EMPRESA TESTE LTDA", "MS"],
        ["99.887.766/0001-05", "OUTRA EMPRESA SA", "MS"],
    ]
    today = datetime.datetime.now().strftime("%d/%m/%Y")
    assert lines[0].split(" · ")[3] == f"certificado venceu em {fim_de(vencido, sim.password)}"
    assert lines[1].split(" · ")[3] == f"certificado até {fim_de(sim.pfx, sim.password)}"
    assert lines[2].split(" · ")[3] == f"certificado até {end}"  # kept from its last query: no password needed
    assert lines[0].split(" · ")[4].startswith(f"última consulta {today}") and "(falhando desde" in lines[0]
    assert lines[1].split(" · ")[4].startswith(f"última consulta {today}") and "falhando" not in lines[1]
    loja_de(OUTRA).save_estado({})  # its standing lost: the file cannot be read without the saved password
    comandos.run(["--listar-empresas"])
    assert capsys.readouterr().out.splitlines()[2].split(" · ")[3:] == ["certificado: senha não salva",
                                                                         "nenhuma consulta concluída"]

    # nothing at all needs attention: 0, as before
    cfg = store.load_config()
    cfg["empresas"] = [c for c in cfg["empresas"] if c["cnpj"] == FILIAL]
    store.save_config(cfg)
    next_day(data_dir)
    assert comandos.run(["--consultar"]) == comandos.OK


def sim_keyring_del(cnpj):
    import keyring

    from corvidel import settings
    keyring.delete_password(settings.KEYRING_SERVICE, cnpj)


def fim_de(pfx, password) -> str:
    return certificado.open_certificado_a1(str(pfx), password).fim.astimezone().strftime("%d/%m/%Y")
