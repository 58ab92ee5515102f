"""What Windows does differently, with the real package on the Windows runtime: sharing modes, the
Credential Manager, mutual TLS with the A1 file, os.startfile, a profile path with accents."""
import json

import pytest
from conftest import HERE, RUNTIME, USER, wait_for, winpath

from sefaz_sim import SUPPLIER_CNPJ_ALFA, SefazSim


def test_data_folder_is_in_the_profile_with_accents_space_and_apostrophe(win):
    where = win.py("where")
    assert where["data_dir"].endswith(USER + r"\AppData\Local\Nimbrela"), where
    assert where["python"].startswith("3.14.6")


def test_state_file_held_by_another_program_is_retried_then_told_and_nothing_lost(win):
    r = win.py("state-held")
    assert r["message"].startswith('Não foi possível gravar o arquivo "'), r["message"]
    assert r["message"].endswith("historico_notas.json\": o arquivo está em uso por outro programa ou o acesso "
                                 "foi negado."), r["message"]
    assert r["refused_after"] >= 1.0, r  # the retries ran before the person was told
    assert r["kept"] and r["temporaries"] == [], r
    assert r["after"] == ["A", "B"], r


def test_danfe_held_open_by_a_viewer_is_written_beside_it(win):
    r = win.py("danfe-held")
    assert r["old"] == "%PDF-1.4 old\n" and r["new"] == "%PDF-1.4 new\n", r
    assert r["written"] != r["path"] and r["written"].startswith(r["path"][:-4]), r


@pytest.mark.parametrize("name, emitente", [
    ("nfe_normal.xml", "METALURGICA PANTANAL LTDA"),
    ("nfe_2026_alfanumerica.xml", "FERRAGENS ALFA BETA LTDA"),  # a supplier whose CNPJ has letters
])
def test_danfe_of_a_full_nfe_found_through_the_key_index(win, tmp_path, name, emitente):
    import re
    import subprocess

    fixture = HERE.parent / "fixtures" / "nfe" / name
    chave = re.search(rb'Id="NFe([0-9A-Z]{44})"', fixture.read_bytes()).group(1).decode()
    r = win.py("danfe", winpath(fixture), chave)
    assert r["found"].endswith(r"\Nimbrela\xml\nota.xml"), r
    text = subprocess.run(["pdftotext", "-layout", str(win.host(r["pdf"])), "-"], capture_output=True,
                          text=True, check=True).stdout
    first_line = " ".join(chave[i:i + 4] for i in range(0, 32, 4))  # the groups on the first line
    assert "DANFE" in text and first_line in text and emitente in text, f"{r['pdf']}:\n{text[:1500]}"


def test_saved_password_lives_in_the_credential_manager(win):
    r = win.py("credential", "12345678000195", "senhá secreta")
    assert r == {"backend": "WinVaultKeyring", "read_back": "senhá secreta",
                 "vault": [["12345678000195", "senhá secreta"]]}


def test_a1_query_and_event_over_mutual_tls(win):
    with SefazSim() as sim:
        keys = sorted([sim.add_note(numero=n) for n in (7, 8)] + [sim.add_note(numero=9, cnpj=SUPPLIER_CNPJ_ALFA)])
        r = win.py("sefaz", sim.cnpj, winpath(sim.pfx), sim.password,
                   env={"CORVIDEL_URL_DISTRIBUICAO": sim.url_distribuicao, "CORVIDEL_URL_EVENTO": sim.url_evento,
                        "CORVIDEL_CA_BUNDLE": winpath(sim.ca_pem)})
        assert sim.handshake_errors == []
    assert r["chaves"] == keys and r["cstat"] == "138", r
    assert r["evento"][0] == "135", r


def test_open_with_system_starts_the_registered_viewer(win, tmp_path):
    record = tmp_path / "viewer.json"
    viewer = (f'"{winpath(RUNTIME / "pythonw.exe")}" "{winpath(HERE / "winside.py")}" viewer '
              f'"{winpath(record)}" "%1"')
    win.reg("add", r"HKCR\.pdf", "/ve", "/d", "CorvidelTeste.PDF", "/f")
    win.reg("add", r"HKCR\CorvidelTeste.PDF\shell\open\command", "/ve", "/d", viewer, "/f")
    r = win.py("startfile")
    wait_for(record.exists, 60, f"the viewer double started for {r['path']}")
    assert json.loads(record.read_text())["argv"] == [r["path"]]
