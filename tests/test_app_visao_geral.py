"""The office overview in the window: every company at a glance, sortable, a double click away from its notes;
the selector by name with the companies that need attention marked; each company's alerts told once in the tray,
naming it. Runs on Xvfb."""
import datetime

import pytest

from app_fixtures import full_config, history, read_json, record, write_json
from corvidel import certificado, helpers, settings

PASSWORD = "segredo"
A = "12345678000195"  # shown at the start
B = "12345678000276"
C = "99887766000105"
D = "11222333000181"
NOMES = {A: "MATRIZ COMERCIO LTDA", B: "FILIAL CENTRO", C: "PADARIA BOM PAO", D: "ACOUGUE DO ZE"}


def cancelamento(key: str) -> dict:
    return {"tipo": "cancelamento", "chave": key, "tpEvento": "110111", "nSeqEvento": "1",
            "descricao": "Cancelamento", "protocolo": "150240000000099", "dhEvento": "2026-12-16T10:00:00-03:00"}


@pytest.fixture
def office(make_app, env, monkeypatch):
    """Four companies; C's certificate ends in 12 days, D's ended five days ago; every password saved."""
    monkeypatch.setattr(settings, "TICK_MS", 10**8)
    data = env.data_dir
    notes = {A: [record(1, 101), record(2, 102)],
             B: [record(3, 201, fornecedor="FORNECE FILIAL"), record(4, 202, fornecedor="FORNECE FILIAL")],
             C: [record(5, 301)], D: []}
    certs = {}
    ends = {C: 12, D: -5}
    for cnpj, recs in notes.items():
        folder = data if cnpj == A else data / "empresas" / cnpj
        (folder / "xml").mkdir(parents=True, exist_ok=True)
        write_json(folder / "historico_notas.json", history(*recs))
        cert = data.parent / f"{cnpj}.pfx"
        cert.write_bytes(cnpj.encode())
        certs[cnpj] = str(cert)
    now = env.clock.t.astimezone(datetime.UTC)  # the window's clock
    by_path = {certs[c]: now + datetime.timedelta(days=ends.get(c, 300)) for c in notes}

    def opened_a1(path, password):
        return certificado.CertificadoA1(None, None, [], "", "", by_path[path])

    monkeypatch.setattr(certificado, "opened_a1", opened_a1)
    cfg = full_config(env, cert=certs[A], empresas=[
        {"cnpj": c, "nome": NOMES[c], "cert": certs[c], "uf": "MS"} for c in (A, C, B, D)])  # the order added
    for cnpj in (B, C, D):
        env.keyring.set_password(settings.KEYRING_SERVICE, cnpj, PASSWORD)
    write_json(data / "empresas" / B / "notas_lancadas.json", {helpers.digits(r["chave"]): True for r in notes[B]})
    app = make_app(config=cfg, password=PASSWORD)
    app.notes = notes
    app.ends = {c: by_path[certs[c]] for c in notes}
    env.threads.run_all(app.root)  # the count of each company and the certificates' ends, on workers
    return app


def overview(app) -> dict[str, dict]:
    """The overview's rows by punctuated CNPJ: each cell's text, its lines joined."""
    tree = app.overview_tree
    cols = list(tree.cget("columns"))
    found = {}
    for iid in tree.get_children():
        row = {c: str(v).replace("\n", " ") for c, v in zip(cols, tree.item(iid, "values"), strict=True)}
        name, cnpj = tree.set(iid, "empresa").split("\n")
        found[cnpj] = {**row, "empresa": name}
    return found


def order(app) -> list[str]:
    return [app.overview_tree.set(iid, "empresa").split("\n")[0] for iid in app.overview_tree.get_children()]


def end_br(moment) -> str:
    return moment.astimezone().strftime("%d/%m/%Y")


def test_the_office_opens_on_the_overview_and_each_company_is_a_double_click_away(office, env):
    app = office
    assert app.overview_visible() and not app.table_frame.winfo_manager()
    rows = overview(app)
    assert order(app) == ["ACOUGUE DO ZE", "FILIAL CENTRO", "MATRIZ COMERCIO LTDA", "PADARIA BOM PAO"]
    assert {r["empresa"]: (r["pendentes"], r["canceladas"]) for r in rows.values()} == {
        "MATRIZ COMERCIO LTDA": ("2", "0"), "FILIAL CENTRO": ("0", "0"), "PADARIA BOM PAO": ("1", "0"),
        "ACOUGUE DO ZE": ("0", "0")}
    assert rows["99.887.766/0001-05"]["certificado"] == f"⚠ {end_br(app.ends[C])} (12 dias)"
    assert rows["11.222.333/0001-81"]["certificado"] == f"VENCIDO em {end_br(app.ends[D])}"
    assert rows["12.345.678/0002-76"]["certificado"] == end_br(app.ends[B])
    # the selector: by name, those that need attention marked
    assert list(app.company_combo.cget("values")) == [
        "⚠ ACOUGUE DO ZE · 11.222.333/0001-81", "FILIAL CENTRO · 12.345.678/0002-76",
        "MATRIZ COMERCIO LTDA · 12.345.678/0001-95", "⚠ PADARIA BOM PAO · 99.887.766/0001-05"]
    # sorting by a heading, then the other way round
    app.sort_overview("pendentes")
    assert order(app)[:2] == ["MATRIZ COMERCIO LTDA", "PADARIA BOM PAO"]
    assert app.overview_tree.heading("pendentes", "text") == "A LANÇAR ▼"
    app.sort_overview("pendentes")
    assert order(app)[-2:] == ["PADARIA BOM PAO", "MATRIZ COMERCIO LTDA"]
    app.sort_overview("certificado")
    assert order(app)[:2] == ["ACOUGUE DO ZE", "PADARIA BOM PAO"]  # the nearest end first
    # a double click opens that company's notes; one click brings the overview back
    app.overview_tree.selection_set(app._ov_rows[C])
    app._overview_double_click()
    app.root.update()
    assert app.empresa_atual == C and not app.overview_visible() and app.table_frame.winfo_manager()
    assert app.total_text.get() == "1"
    slaves = app.outer.pack_slaves()  # every part where it was: the footer packed before the list keeps its room
    assert slaves[0] is app.header and slaves[-1] is app.table_frame
    assert [w.pack_info()["side"] for w in slaves].count("bottom") == 1 and slaves[-2].pack_info()["side"] == "bottom"
    assert app.btn_visao_geral.cget("text") == "Visão geral"
    app.btn_visao_geral.event_generate("<Button-1>")
    assert app.overview_visible() and app.btn_visao_geral.cget("text") == "Ver as notas"
    # choosing a company in the selector shows its notes too
    app.company_combo.current(1)
    app._company_picked()
    assert app.empresa_atual == B and not app.overview_visible()


def test_alerts_of_companies_not_shown_are_told_once_naming_them(office, env):
    """Day 1 notes; day 2 the issuer cancels two notes FILIAL CENTRO had posted while MATRIZ is shown; a day of
    failures at PADARIA; a damaged document kept aside at ACOUGUE. Each told once in the tray, naming the company;
    the overview and the selector show them until the company is opened."""
    app = office
    notified = app.tray_icon.notified
    texts = [t for _title, t in notified]
    assert f"PADARIA BOM PAO: o certificado A1 vence em {end_br(app.ends[C])} (12 dias)." in texts
    assert f"ACOUGUE DO ZE: o certificado A1 venceu em {end_br(app.ends[D])}." in texts
    told = len(notified)
    app.toggle_monitoring()
    b_keys = sorted(helpers.digits(r["chave"]) for r in app.notes[B])
    new_a = record(10, 110, fornecedor="CHEGOU HOJE")
    env.sefaz.answers.extend([
        ([new_a], "000000000000010", "000000000000010", "138"),  # A, shown
        ([], "000000000000002", "000000000000002", "138"),  # C
        ([], "000000000000004", "000000000000004", "138", [cancelamento(k) for k in b_keys]),  # B
        RuntimeError("conexão recusada"),  # D
    ])
    (env.data_dir / "empresas" / D / "xml_danificados").mkdir()
    (env.data_dir / "empresas" / D / "xml_danificados" / "000000000000007_resNFe_v1.01.xsd.xml").write_text("x")
    env.threads.run_all(app.root)
    new_texts = [t for _title, t in notified[told:]]
    for numero in (201, 202):
        assert (f"FILIAL CENTRO: a NF-e {numero} de FORNECE FILIAL foi cancelada pelo emitente e está marcada como "
                "lançada.") in new_texts
    assert ("ACOUGUE DO ZE: 1 documento(s) danificado(s) guardado(s) à parte (NSU 7), na pasta xml_danificados."
            in new_texts)
    assert not any("certificado" in t for t in new_texts)  # told already
    box = next(b for b in env.boxes.shown if b[1] == "NF-e cancelada")
    assert box[2].startswith("Empresa: FILIAL CENTRO\n\n")  # the box names the client whose books to look at
    rows = overview(app)
    assert rows["12.345.678/0002-76"]["canceladas"] == "2" and rows["12.345.678/0002-76"]["pendentes"] == "0"
    assert rows["12.345.678/0002-76"]["situacao"] == "2 NF-e lançada(s) cancelada(s)"
    assert rows["11.222.333/0001-81"]["situacao"] == "Falha: conexão recusada · 1 documento(s) danificado(s)"
    app.overview_tree.selection_set(app._ov_rows[B])
    app.root.update()
    status = app.status.get()
    assert status.startswith("FILIAL CENTRO: ") and all(
        f"A NF-e {n} de FORNECE FILIAL foi cancelada pelo emitente e está marcada como lançada." in status
        for n in (201, 202))
    assert rows["12.345.678/0001-95"]["consulta"] == "15/12/2026 09:00"
    assert "⚠ FILIAL CENTRO · 12.345.678/0002-76" in app.company_combo.cget("values")
    estado = read_json(env.data_dir / "empresas" / B / "estado_empresa.json")
    assert estado["contagem"]["lancadas_canceladas"] == 2

    # a day of failures at D: one more alert, once
    told = len(notified)
    for _half_day in range(3):
        env.clock.advance(12 * 3600)
        env.sefaz.answers.extend([([], "000000000000010", "000000000000010", "137"), ([], "2", "2", "137"),
                                  ([], "4", "4", "137"), RuntimeError("conexão recusada")])
        app.next_query_at = env.clock.t
        app.update_countdown()
        env.threads.run_all(app.root)
    failing = [t for _title, t in notified[told:] if "falham desde" in t]
    assert failing == ["ACOUGUE DO ZE: as consultas falham desde 15/12/2026 às 09:00: conexão recusada"]
    # opening FILIAL CENTRO: its cancellations were seen; the posted-and-cancelled count stays
    app.open_company(B)
    app.show_overview()
    rows = overview(app)
    assert rows["12.345.678/0002-76"]["situacao"] == "Em dia"
    assert rows["12.345.678/0002-76"]["canceladas"] == "2"
    assert "FILIAL CENTRO · 12.345.678/0002-76" in app.company_combo.cget("values")


def test_new_notes_count_until_the_company_is_opened(office, env):
    app = office
    app.toggle_monitoring()
    env.sefaz.answers.extend([
        ([], "0", "0", "137"),  # A
        ([record(40, 401), record(41, 402)], "000000000000041", "000000000000041", "138"),  # C
    ])
    env.threads.run_all(app.root)
    assert overview(app)["99.887.766/0001-05"]["novas"] == "2"
    assert overview(app)["99.887.766/0001-05"]["pendentes"] == "3"
    app.open_company(C)
    app.show_overview()
    assert overview(app)["99.887.766/0001-05"]["novas"] == ""
    assert read_json(env.data_dir / "empresas" / C / "estado_empresa.json").get("novas") is None
