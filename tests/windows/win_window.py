"""The real window on the Windows runtime, started as Windows starts it (detached pythonw.exe, no
standard handles): the shortcut's start, the Run value's `--background`, one copy per user, the tray
in Wine's notification area, monitoring against the stand-in. The scenarios run in file order on one
prefix; each ends the copies it started."""
import json
import re
import shutil
import subprocess
import time

import pytest
from conftest import ROOT, output_until_exit, wait_for, winpath

from sefaz_sim import SefazSim

MAIN = winpath(ROOT / "package" / "main.py")
SHOTS = ROOT / "build" / "wintest" / "shots"


def x_windows(win) -> list[tuple[str, str, str, bool]]:
    """Top-level X windows: (id, name, program, mapped)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=win.env, capture_output=True, text=True).stdout
    found = []
    for m in re.finditer(r'^\s+(0x[0-9a-f]+) (?:"(.*?)"|\(has no name\)): \("([^"]*)"', tree, re.M):
        info = subprocess.run(["xwininfo", "-id", m.group(1)], env=win.env, capture_output=True, text=True).stdout
        found.append((m.group(1), m.group(2) or "", m.group(3), "IsViewable" in info))
    return found


def main_window(win, visible: bool | None = None) -> str | None:
    for wid, name, prog, mapped in x_windows(win):
        if name == "CORVIDEL" and prog == "pythonw.exe" and (visible is None or mapped == visible):
            return wid
    return None


def shot(win, name: str) -> str:
    SHOTS.mkdir(parents=True, exist_ok=True)
    return f"screenshot: {win.screenshot(SHOTS / name)}"


def tray(win) -> str | None:
    for wid, name, _prog, mapped in x_windows(win):
        if name == "Wine System Tray" and mapped:
            return wid
    return None


def end(win, *pids: int) -> None:
    for pid in pids:
        win.kill(pid)
    for pid in pids:
        wait_for(lambda p=pid: not win.alive(p), 30, f"process {pid} ended")
    # the icons of the copies that ended leave the notification area, so the next scenario's icon is
    # the only one there
    wait_for(lambda: tray(win) is None, 30, "the notification area emptied", lambda: shot(win, "tray-left.png"))


def test_pythonw_has_no_console_and_library_warnings_do_not_end_it(win, tmp_path):
    report = tmp_path / "report.json"
    pid = win.spawn(winpath(ROOT / "tests" / "windows" / "winside.py"), "pythonw-warnings", winpath(report))
    wait_for(report.exists, 90, "the report of the warnings provoked", lambda: shot(win, "warnings.png"))
    state = json.loads(report.read_text())
    assert (state["stdout"], state["stderr"]) == ("None", "None"), state
    assert win.alive(pid), "the program ended after a warning with no console"
    wait_for(lambda: main_window(win), 60, "the hidden window of the background start")
    assert main_window(win, visible=True) is None, "a --background start showed its window"
    end(win, pid)


def test_one_copy_per_user_hand_over_and_a_crashed_copy(win):
    first = win.spawn(MAIN, "--background")
    wait_for(lambda: main_window(win), 60, "the background copy's (hidden) window")
    assert main_window(win, visible=True) is None
    t0 = time.monotonic()
    second = win.spawn(MAIN)  # the shortcut
    wait_for(lambda: main_window(win, visible=True), 60, "the running window shown on the second start",
             lambda: shot(win, "hand-over.png"))
    wait_for(lambda: not win.alive(second), 60, "the second copy's end")
    handed_over = time.monotonic() - t0
    assert win.alive(first)
    assert handed_over < 30, handed_over
    # a copy that crashed (ended at once, its lock and files left as they were) blocks nothing
    win.kill(first)
    wait_for(lambda: main_window(win) is None, 60, "the crashed copy's window gone")
    third = win.spawn(MAIN)
    wait_for(lambda: main_window(win, visible=True), 90, "the window after a crashed copy",
             lambda: shot(win, "after-crash.png"))
    assert win.alive(third)
    end(win, third)


@pytest.fixture
def company(win):
    """The stand-in, the company's configuration in the data folder and its password in the vault."""
    with SefazSim() as sim:
        win.py("credential", sim.cnpj, sim.password)
        config = {"cnpj": sim.cnpj, "cert": winpath(sim.pfx), "ult_nsu": "0", "uf": "MS", "autostart": True}
        win.data_dir.mkdir(parents=True, exist_ok=True)
        (win.data_dir / "config.json").write_text(json.dumps(config), encoding="utf-8")
        for name in ("historico_notas.json", "eventos_nfe.json", "xml_indice.sqlite3", "xml_indice.sqlite3-wal",
                     "xml_indice.sqlite3-shm", "nsu_recebido.json"):
            (win.data_dir / name).unlink(missing_ok=True)
        # a new company's data: the documents another scenario's stand-in delivered are not this one's (a start
        # merges every document of the xml folder the history does not know)
        shutil.rmtree(win.data_dir / "xml", ignore_errors=True)
        env = {"CORVIDEL_URL_DISTRIBUICAO": sim.url_distribuicao, "CORVIDEL_URL_EVENTO": sim.url_evento,
               "CORVIDEL_CA_BUNDLE": winpath(sim.ca_pem)}
        yield sim, env


def notes_shown(path) -> bool:
    """Whether the list shows rows: the pending rows' colour (#321c27) fills a band of the screenshot."""
    from PIL import Image

    img = Image.open(path).convert("RGB")
    return sum(n for n, colour in img.getcolors(1 << 24) if colour == (0x32, 0x1C, 0x27)) > 20000


def history(win) -> list[str]:
    try:
        return sorted(json.loads((win.data_dir / "historico_notas.json").read_text(encoding="utf-8")))
    except (OSError, ValueError):
        return []


def test_background_start_monitors_and_the_tray_menu_opens_the_window(win, company):
    sim, env = company
    keys = sorted(sim.add_note(numero=n) for n in (31, 32, 33))
    pid = win.spawn(MAIN, "--background", env=env)
    wait_for(lambda: history(win) == keys, 120, "the notes of the stand-in in historico_notas.json",
             lambda: shot(win, "background.png"))
    assert main_window(win, visible=True) is None
    icon = wait_for(lambda: tray(win), 60, "the tray icon in Wine's notification area")
    # the tray's menu: a right click on the icon, then its first item, "Abrir CORVIDEL"
    before = {w for w, *_ in x_windows(win)}
    subprocess.run(["xdotool", "mousemove", "--window", str(int(icon, 16)), "10", "10", "click", "3"],
                   env=win.env, check=True)
    menu = wait_for(lambda: [w for w, _n, p, m in x_windows(win) if m and w not in before and p == "pythonw.exe"],
                    30, "the tray's menu", lambda: shot(win, "tray-menu.png"))
    shot(win, "tray-menu.png")
    subprocess.run(["xdotool", "mousemove", "--window", str(int(menu[0], 16)), "20", "12", "click", "1"],
                   env=win.env, check=True)
    wait_for(lambda: main_window(win, visible=True), 60, "the window opened from the tray's menu",
             lambda: shot(win, "tray-open.png"))
    wait_for(lambda: win.screenshot(SHOTS / "tray-open.png") and notes_shown(SHOTS / "tray-open.png"), 60,
             "the notes in the list", lambda: f"screenshot: {SHOTS / 'tray-open.png'}")
    end(win, pid)


def test_a_failed_background_query_gives_a_tray_notification(win, company):
    sim, env = company
    env = dict(env, CORVIDEL_URL_DISTRIBUICAO="https://127.0.0.1:9/NFeDistribuicaoDFe.asmx")
    pid = win.spawn(MAIN, "--background", env=env)
    icon = wait_for(lambda: tray(win), 60, "the tray icon")
    log = win.data_dir / "logs" / "corvidel.log"
    wait_for(lambda: log.exists() and "WinError 10061" in log.read_text(encoding="utf-8"), 120,
             "the failed query in logs\\corvidel.log", lambda: shot(win, "notification.png"))
    assert "127.0.0.1', port=9" in log.read_text(encoding="utf-8")
    # Wine shows a notification as a balloon window of explorer.exe beside the icon; its text is in the
    # screenshot (Wine gives no other way to read it)
    balloon = wait_for(lambda: [w for w, _n, p, m in x_windows(win) if m and p == "explorer.exe" and w != icon and _n != "Default IME"],
                       60, "a tray notification", lambda: shot(win, "notification.png"))
    print(shot(win, "notification.png"), balloon)
    end(win, pid)


def run_command(win, *args: str, stdin: str = "", env: dict | None = None, timeout: float = 180) -> tuple[int, str]:
    """python.exe main.py with a command, as a scheduled task runs it: (exit code, what it printed)."""
    p = win.start("python.exe", MAIN, *args, env=env)
    p.stdin.write(stdin.encode("utf-8"))
    p.stdin.close()
    out = output_until_exit(p, timeout, f"main.py {args[0]}")
    try:  # the console's code page: UTF-8 under this Wine, the ANSI page (cp1252) on a Portuguese Windows
        return p.returncode, out.decode("utf-8")
    except UnicodeDecodeError:
        return p.returncode, out.decode("cp1252", errors="replace")


def test_the_commands_of_an_office_server_without_a_window(win, company, tmp_path):
    sim, env = company
    branch = "12345678000276"
    (win.data_dir / "config.json").unlink()
    for cnpj in (sim.cnpj, branch):
        code, out = run_command(win, "--adicionar-empresa", "--cnpj", cnpj, "--certificado", winpath(sim.pfx),
                                "--uf", "MS", stdin=sim.password + "\r\n")
        assert code == 0 and "empresa adicionada" in out, out
    code, out = run_command(win, "--adicionar-empresa", "--cnpj", "12.345.678/0001-00", "--certificado",
                            winpath(sim.pfx), "--uf", "MS", stdin=sim.password + "\r\n")
    assert code == 2 and "verificadores" in out, out
    mine = sim.add_note(numero=41)
    theirs = sim.add_note(numero=42, stream=False)
    sim.add_doc(sim.keys[theirs].summary, "resNFe_v1.01.xsd", cnpj=branch)
    code, out = run_command(win, "--consultar", env=env)
    assert code == 0, out
    assert "12.345.678/0001-95: 1 NF-e nova(s)" in out and "12.345.678/0002-76: 1 NF-e nova(s)" in out, out
    history = json.loads((win.data_dir / "empresas" / branch / "historico_notas.json").read_text(encoding="utf-8"))
    assert list(history) == [theirs] and mine not in history
    code, out = run_command(win, "--exportar", "01/01/2000", "31/12/2099", winpath(tmp_path / "exportado"))
    assert code == 0 and len(list((tmp_path / "exportado").glob("CORVIDEL_*.zip"))) == 2, out
    first = win.spawn(MAIN, "--background", env=env)  # the window's copy holds the data folder
    try:
        wait_for(lambda: tray(win), 90, "the running copy's tray icon")
        code, out = run_command(win, "--consultar", env=env)
        assert code == 3 and "já está aberto" in out, out
    finally:
        end(win, first)


def test_a_desk_connects_to_the_office_database_and_queries_through_it(win, company):
    """The driver of the requirements on the Windows runtime: --conectar-banco with the password typed (kept in the
    Credential Manager, never in config.json), the import, and --consultar taking the company's lease, against a
    real PostgreSQL server."""
    import pg_server

    sim, env = company
    server = pg_server.PgServer().start()
    try:
        server.psql("CREATE ROLE mesa_windows LOGIN PASSWORD 'senha-da-mesa'")
        url = server.novo_banco(dono="mesa_windows")
        banco = url.rsplit("/", 1)[1]
        note = sim.add_note(numero=51)
        code, out = run_command(win, "--conectar-banco", url, stdin="senha-da-mesa\r\n")
        assert code == 0 and f"Estação conectada ao banco {url}" in out, out
        config = (win.data_dir / "config.json").read_text(encoding="utf-8")
        assert json.loads(config)["banco_url"] == url and "senha-da-mesa" not in config
        code, out = run_command(win, "--consultar", env=env)
        assert code == 0 and "12.345.678/0001-95: 1 NF-e nova(s)" in out, out
        assert server.psql("SELECT cnpj, chave FROM notas", banco).split() == [f"{sim.cnpj}|{note}"]
        assert server.psql("SELECT ult_nsu FROM nsu", banco).strip() == re.search(r"NSU (\d{15})", out).group(1)
        code, out = run_command(win, "--desconectar-banco")
        assert code == 0 and "volta a usar os arquivos" in out, out
    finally:
        server.stop()
