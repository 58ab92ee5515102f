"""Corvidel_Setup.exe for real under Wine: what the user sees, what lands on disk and in the
registry, and what every child process receives. Run by scripts/test-e2e.sh, which builds the
program (its runtime digest is that of the runtime-installer double) and the doubles.

The scenarios share one Wine prefix and run in file order; each one first puts the machine into
the state it needs, so any of them can also run alone (-k).
"""
from __future__ import annotations

import base64
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest
from harness import Box, WineSession

REPO = Path(__file__).resolve().parents[2]
SETUP = Path(os.environ["E2E_SETUP"]).resolve()
DOUBLES = Path(os.environ["E2E_DOUBLES"]).resolve()
PYTHON_URL = os.environ["E2E_PYTHON_URL"]
SETUP_WIN = r"C:\e2e\dist\Corvidel_Setup.exe"
# The application package that the build embedded (package/ as it was at build time).
_payload = Path(os.environ.get("E2E_PAYLOAD", "/nonexistent"))
if _payload.exists():
    with zipfile.ZipFile(_payload) as _z:
        PACKAGE = {i.filename: _z.read(i) for i in _z.infolist()}
else:
    sys.path.insert(0, str(REPO / "installer" / "tools"))
    from embed_package import entries

    PACKAGE = {n: (REPO / "package" / n).read_bytes() for n in entries(str(REPO / "package"))}
LAUNCHER = r"C:\e2e\tools\launcher.exe"

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvidel"
CACHE_NAME = "quelvar-python-3.13.7-amd64.exe"
RUNTIME_OPTIONS = ["/quiet", "InstallAllUsers=0", "Include_launcher=0", "Include_doc=0", "Include_test=0",
                   "Include_pip=1", "Include_tcltk=1", "PrependPath=0", "Shortcuts=0", "AssociateFiles=0",
                   "CompileAll=0"]
PS_FLAGS = ["-NoProfile", "-ExecutionPolicy", "Bypass"]

INSTALLING = Box("CORVIDEL", "Instalando o CORVIDEL.\n\nO processo é automático e pode levar alguns minutos na "
                 "primeira instalação. Não feche o computador durante a instalação.", 64)
INSTALLED = Box("Instalação concluída", "CORVIDEL foi instalado com sucesso.\n\n• Não é necessário instalar Python "
                "manualmente.\n• O QUELVAR inicia com o Windows e fica em segundo plano.", 64)
ASK = Box("Desinstalar QUELVAR", "Deseja remover o CORVIDEL deste computador?\n\nO histórico de notas e "
          "configurações em AppData será preservado.", 36)
UNINSTALLING = Box("CORVIDEL", "Desinstalação iniciada. O programa será removido deste computador.\n\nSeu "
                   "histórico local foi preservado em AppData.", 64)
ANY_OUTPUT = re.compile(r"OUTPUT: .*", re.DOTALL)


def fatal_box(message: str, log_path: str) -> Box:
    return Box("Falha na instalação", f"Não foi possível instalar o CORVIDEL.\n\n{message}\n\nVeja o log em:\n{log_path}", 64)


def ps_quote(s: str) -> str:
    """Text inside a PowerShell single-quoted string: every quote character doubled."""
    return re.sub("(['\u2018-\u201b])", r"\1\1", s)


def like_literal(s: str) -> str:
    """Text matched literally by -like: its wildcard characters and the escape itself escaped."""
    return re.sub(r"([*?\[\]`])", r"`\1", s)


def download_command(url: str, out_file: str) -> str:
    return ("[Net.ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12; "
            f"$u='{ps_quote(url)}'; $c=New-Object Net.WebClient; $c.Proxy=[Net.WebRequest]::GetSystemWebProxy(); "
            "$c.Proxy.Credentials=[Net.CredentialCache]::DefaultNetworkCredentials; "
            "$p=$c.Proxy.GetProxy($u); if ($p.AbsoluteUri -ne ([Uri]$u).AbsoluteUri) "
            "{ 'Proxy em uso: ' + $p.AbsoluteUri }; "
            f"$c.DownloadFile($u, '{ps_quote(out_file)}')")


def wildcard_download_command(url: str, out_file: str) -> str:
    """The download as Invoke-WebRequest, whose -OutFile Windows PowerShell 5.1 reads as a wildcard."""
    return ("[Net.ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12; "
            "$ProgressPreference='SilentlyContinue'; "
            f"Invoke-WebRequest -UseBasicParsing -Uri '{ps_quote(url)}' -OutFile '{ps_quote(out_file)}'")


def shortcut_command(lnk: str, target: str, script: str, workdir: str) -> str:
    return (f"$s=(New-Object -ComObject WScript.Shell).CreateShortcut('{ps_quote(lnk)}');"
            f"$s.TargetPath='{ps_quote(target)}';$s.Arguments='-E \"{ps_quote(script)}\"';"
            f"$s.WorkingDirectory='{ps_quote(workdir)}';$s.Description='CORVIDEL';$s.Save()")


def stop_command(app_dir: str) -> str:
    return ("Get-CimInstance Win32_Process | Where-Object { ($_.Name -match '^pythonw?\\.exe$') -and "
            f"($_.CommandLine -like '*{ps_quote(like_literal(app_dir))}*main.py*') }} | ForEach-Object "
            "{ Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }")


def cleanup_script(removed_dir: str, uninstaller_pid: int) -> str:
    return (f"Wait-Process -Id {uninstaller_pid} -Timeout 600 -ErrorAction SilentlyContinue; "
            f"Remove-Item -LiteralPath '{ps_quote(removed_dir)}' -Recurse -Force -ErrorAction SilentlyContinue")


def encoded(script: str) -> str:
    """PowerShell's -EncodedCommand value: base64 of the UTF-16LE text."""
    return base64.b64encode(script.encode("utf-16-le")).decode()


def removed_dir(p: Profile, pid: int, n: int = 0) -> str:
    """Where an uninstall (process pid) moves the install directory's content."""
    return p.D.rsplit("\\", 1)[0] + f"\\Corvidel.removido-{pid}-{n}"


@dataclass
class Profile:
    """A user's environment as the setup program sees it, and every path the program derives from it."""
    local: str
    home: str
    temp: str
    sysroot: str
    via_launcher: bool = False

    # With LOCALAPPDATA empty the temporary folder takes its place.
    D = property(lambda s: (s.local or s.temp) + r"\Programs\Corvidel")
    A = property(lambda s: s.D + r"\app")
    R = property(lambda s: s.D + r"\runtime")
    P = property(lambda s: s.R + r"\python.exe")
    W = property(lambda s: s.R + r"\pythonw.exe")
    M = property(lambda s: s.A + r"\main.py")
    C = property(lambda s: s.D + r"\Corvidel_Installer.exe")
    log = property(lambda s: s.D + r"\installer.log")
    lnk = property(lambda s: s.home + r"\Desktop\CORVIDEL.lnk")
    cache = property(lambda s: s.temp + "\\" + CACHE_NAME)
    ps = property(lambda s: s.sysroot + r"\System32\WindowsPowerShell\v1.0\powershell.exe")
    reg = property(lambda s: s.sysroot + r"\System32\reg.exe")


def exec_line(program: str, *args: str) -> str:
    return "EXEC: " + " ".join([program, *args])


def python_output(action: str, code: int = 0) -> str:
    return (f"OUTPUT: python-double {action}: saída 1\r\npython-double {action}: erro 2\r\n"
            f"python-double {action}: saída 3 exit {code}")


def install_lines(p: Profile) -> list:
    """Log entries of a successful install from the pip runs on: pip, shortcut, Run value, uninstall key."""
    lines = []
    for action, args in python_runs(p):
        lines += [exec_line(p.P, *args), python_output(action)]
    lines.append(exec_line(p.ps, *PS_FLAGS, "-Command", shortcut_command(p.lnk, p.W, p.M, p.A)))
    lines += [exec_line(p.reg, "add", RUN_KEY, "/v", "Corvidel", "/t", "REG_SZ", "/d",
                        f'"{p.W}" -E "{p.M}" --background', "/f"), ANY_OUTPUT]
    for name, typ, data in uninstall_values(p):
        line = exec_line(p.reg, "add", UNINSTALL_KEY, "/v", name, "/t", typ, "/d", data, "/f")
        lines += [re.compile(re.escape(line).replace("SIZE", "[0-9]+")) if data == "SIZE" else line, ANY_OUTPUT]
    return lines + ["Instalação concluída."]


def python_runs(p: Profile, wheels: str = "") -> list[tuple[str, list[str]]]:
    """The setup program's interpreter runs: (the double's action, arguments)."""
    pip = ["-I", "-m", "pip", "install", "--isolated", "--disable-pip-version-check"]
    if wheels:
        pip += ["--no-index", "--find-links", wheels]
    return [("ensurepip", ["-I", "-m", "ensurepip", "--upgrade"]),
            ("pip-upgrade", [*pip, "--upgrade", "pip"]),
            ("requirements", [*pip, "-r", p.A + r"\requirements.txt"])]


def uninstall_values(p: Profile) -> list[tuple[str, str, str]]:
    return [("DisplayName", "REG_SZ", "CORVIDEL"), ("DisplayVersion", "REG_SZ", "7.0"),
            ("Publisher", "REG_SZ", "QUELVAR"), ("InstallLocation", "REG_SZ", p.D),
            ("UninstallString", "REG_SZ", f'"{p.C}" /uninstall'),
            ("QuietUninstallString", "REG_SZ", f'"{p.C}" /uninstall /quiet'), ("DisplayIcon", "REG_SZ", p.C),
            ("EstimatedSize", "REG_DWORD", "SIZE"), ("NoModify", "REG_DWORD", "1"), ("NoRepair", "REG_DWORD", "1")]


def assert_uninstall_entry(values: dict, p: Profile, exported: bool = False) -> None:
    """The uninstall key's values; EstimatedSize is the install directory's size in KB."""
    size = values.pop("EstimatedSize")
    kb = int(size.removeprefix("dword:"), 16) if exported else int(size[1], 16)
    assert 1 <= kb < 100_000, size
    want = {}
    for name, typ, data in uninstall_values(p):
        if name == "EstimatedSize":
            continue
        if exported:
            want[name] = "dword:00000001" if typ == "REG_DWORD" else data
        else:
            want[name] = (typ, "0x1" if typ == "REG_DWORD" else data)
    assert values == want


def assert_lines(actual: list[str], expected: list) -> None:
    """Entry by entry; an expected entry is the exact text or a pattern for the whole entry."""
    def ok(a, e):
        return e.fullmatch(a) is not None if isinstance(e, re.Pattern) else a == e
    for i, (a, e) in enumerate(zip(actual, expected)):
        assert ok(a, e), f"log entry {i}:\n  got      {a!r}\n  expected {e!r}\nall entries:\n" + "\n".join(map(repr, actual))
    assert len(actual) == len(expected), "log entries:\n" + "\n".join(map(repr, actual))


def assert_boxes(run, *expected: Box) -> None:
    got = [(b.title, b.text, b.type) for b in run.boxes]
    assert got == [(b.title, b.text, b.type) for b in expected]
    assert all(b.while_running for b in run.boxes), "the program ended before a box was closed"
    assert all(b.owner == 0 for b in run.boxes), "a box has an owner window"


# ---- session and machine state ------------------------------------------------------------------

@pytest.fixture(scope="session")
def wine():
    s = WineSession(doubles=DOUBLES)
    try:
        s.start()
        # The harness itself: a box read from the relay log and answered, a question answered No.
        r = s.run(r"C:\e2e\tools\probe.exe", answers=("Return", "n"))
        assert [(b.title, b.text, b.type, b.retval) for b in r.boxes] == [
            ("Sonda E2E", "Sonda\n\nação “aspas” • 1", 64, 1), ("Sonda E2E pergunta", "Responder?", 36, 7)], r.relay
        assert r.code == 7
        shutil.copyfile(DOUBLES / "runtime_installer.exe", s.e2e / "download" / PYTHON_URL.rsplit("/", 1)[1])
        shutil.copyfile(SETUP, s.e2e / "dist" / "Corvidel_Setup.exe")
        yield s
    finally:
        s.stop()


def default_profile(s: WineSession) -> Profile:
    w = s.winenv
    return Profile(w["LOCALAPPDATA"], w["USERPROFILE"], w["TEMP"], w["SYSTEMROOT"])


def uninstall_log(s: WineSession, p: Profile) -> Path:
    """The uninstall's log: it moves with the install directory's content."""
    moved = sorted(s.host(p.D).parent.glob("Corvidel.removido-*"), key=lambda x: x.stat().st_mtime)
    return moved[-1] / "installer.log" if moved else s.host(p.log)


def stop_all_doubles(s: WineSession) -> None:
    """Ends every interpreter double still running (applications left by earlier scenarios)."""
    subprocess.run(["wine", r"C:\windows\system32\WindowsPowerShell\v1.0\powershell.exe", "-Command",
                    stop_command("")], check=False, env=s.env, capture_output=True, timeout=60)


def reset(s: WineSession, p: Profile) -> None:
    """No install, no cached runtime installer, no registrations, no records."""
    stop_all_doubles(s)
    for path in (p.D, p.cache, p.lnk, (p.local or p.temp) + r"\Nimbrela", p.temp + r"\Corvidel_Setup.log"):
        h = s.host(path)
        if h.is_dir():
            shutil.rmtree(h, ignore_errors=True)  # an uninstall's cleanup may be removing it right now
        elif h.exists():
            h.unlink(missing_ok=True)
    parent = s.host(p.D).parent
    for leftover in parent.glob("Corvidel.removido-*") if parent.is_dir() else []:
        shutil.rmtree(leftover, ignore_errors=True)  # the last uninstall's cleanup may still be at work in it
    deadline = time.time() + 60
    while s.host(p.D).exists() or (parent.is_dir() and any(parent.glob("Corvidel.removido-*"))):
        if time.time() > deadline:
            raise AssertionError("an earlier install's folders could not be removed")
        for leftover in [s.host(p.D), *(parent.glob("Corvidel.removido-*") if parent.is_dir() else [])]:
            shutil.rmtree(leftover, ignore_errors=True)
        time.sleep(0.5)
    s.reg("delete", RUN_KEY, "/v", "Corvidel", "/f")
    s.reg("delete", UNINSTALL_KEY, "/f")
    s.control({})
    s.clear_records()


def run_setup(s: WineSession, p: Profile, *args: str, program: str = SETUP_WIN, **kw):
    if p.via_launcher:
        return s.run(LAUNCHER, p.local, p.home, p.temp, program, *args, **kw)
    return s.run(program, *args, **kw)


def install(s: WineSession, p: Profile, app_stay: int = 0):
    reset(s, p)
    s.control({"app.stay": app_stay})
    r = run_setup(s, p)
    assert r.code == 0 and s.host(p.C).exists(), r
    return r


def by_kind(s: WineSession, kind: str, action: str | None = None) -> list[dict]:
    return [r for r in s.records() if r["kind"] == kind and (action is None or r.get("action") == action)]


def assert_hidden_child(rec: dict, captured: bool) -> None:
    """Started hidden; a waited-for child writes into a pipe, a detached one has the null device."""
    assert rec["show_window_flag"] and rec["show_window"] == 0, rec  # SW_HIDE
    assert rec["stdin"] == "char", rec
    assert (rec["stdout"], rec["stderr"]) == (("pipe", "pipe") if captured else ("char", "char")), rec


# ---- scenarios ----------------------------------------------------------------------------------

def test_fresh_install_downloads_runtime_registers_and_starts_app(wine):
    p = default_profile(wine)
    reset(wine, p)
    wine.control({"app.stay": 20})
    r = run_setup(wine, p)

    assert r.code == 0
    assert_boxes(r, INSTALLING, INSTALLED)
    # The application (which stays 20 s) was started and the program ended without waiting for it.
    wine.wait_record(lambda x: x.get("action") == "app")
    assert not by_kind(wine, "app-exit")

    assert_lines(wine.log_entries(wine.host(p.log)), [
        f"Início da instalação. Diretório: {p.D}",
        "Runtime Python não encontrado; instalando runtime privado.",
        exec_line(p.ps, *PS_FLAGS, "-Command", download_command(PYTHON_URL, p.cache)),
        exec_line(p.cache, *RUNTIME_OPTIONS, "TargetDir=" + p.R),
        *install_lines(p),
    ])
    # The time stamps are the local time of the machine.
    stamp = wine.host(p.log).read_text(encoding="utf-8")[:19]
    written = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
    assert abs((datetime.datetime.now() - written).total_seconds()) < 120, stamp

    # Children, in order, with what each one received.
    recs = [x for x in wine.records() if x["kind"] != "app-exit"]
    assert [(x["kind"], x.get("action")) for x in recs] == [
        ("powershell", "download"), ("runtime-installer", None), ("python", "ensurepip"),
        ("python", "pip-upgrade"), ("python", "requirements"), ("powershell", "shortcut"), ("python", "app")]
    assert recs[0]["argv"] == [p.ps, *PS_FLAGS, "-Command", download_command(PYTHON_URL, p.cache)]
    assert recs[0]["uri"] == PYTHON_URL and recs[0]["out_file"] == p.cache
    assert recs[1]["argv"] == [p.cache, *RUNTIME_OPTIONS, "TargetDir=" + p.R]
    # The long steps are shown in the progress window, which is gone before the last box.
    assert [x["progress"] for x in recs[:5]] == ["Baixando o Python (≈ 25 MB)…", "Instalando o Python…",
                                                 *["Instalando componentes…"] * 3]
    for rec in recs[:6]:
        assert_hidden_child(rec, captured=True)
    app = recs[6]
    assert app["argv"] == [p.W, "-E", p.M] and app["cwd"] == p.A
    for rec in recs[2:5]:
        assert rec["cwd"] == p.R and rec["python_env"] == [], rec
    assert_hidden_child(app, captured=False)

    # Files: the package as the program carries it, the runtime, the cached installer, the
    # installer copy, the shortcut.
    app_dir = wine.host(p.A)
    assert sorted(x.relative_to(app_dir).as_posix() for x in app_dir.rglob("*") if x.is_file()) == sorted(PACKAGE)
    for name, data in PACKAGE.items():
        assert wine.host(p.A + "\\" + name.replace("/", "\\")).read_bytes() == data, name
    assert wine.host(p.P).read_bytes() == (DOUBLES / "python.exe").read_bytes()
    assert wine.host(p.W).read_bytes() == (DOUBLES / "pythonw.exe").read_bytes()
    assert wine.host(p.cache).read_bytes() == (DOUBLES / "runtime_installer.exe").read_bytes()
    assert wine.host(p.C).read_bytes() == SETUP.read_bytes()
    assert json.loads(wine.host(p.lnk).read_text(encoding="utf-8")) == {
        "target": p.W, "arguments": f'-E "{p.M}"', "working_directory": p.A, "description": "CORVIDEL"}

    # Registry, as reg.exe reports it.
    assert wine.reg_query(RUN_KEY)["Corvidel"] == ("REG_SZ", f'"{p.W}" -E "{p.M}" --background')
    assert_uninstall_entry(wine.reg_query(UNINSTALL_KEY), p)


def test_repair_from_installed_copy_reuses_runtime_and_skips_self_copy(wine):
    p = default_profile(wine)
    if not wine.host(p.C).exists():
        install(wine, p)
    before = wine.host(p.log).read_bytes()
    old_count = len(wine.log_entries(wine.host(p.log)))
    copy_mtime = wine.host(p.C).stat().st_mtime_ns
    wine.clear_records()
    wine.control({})
    # Started through a differently cased path: still the installer's own copy.
    r = run_setup(wine, p, program=p.C.upper())

    assert r.code == 0
    assert_boxes(r, INSTALLING, INSTALLED)
    log = wine.host(p.log).read_bytes()
    assert log.startswith(before), "the earlier run's lines must stay first"
    assert_lines(wine.log_entries(wine.host(p.log))[old_count:], [
        f"Início da instalação. Diretório: {p.D}",
        "Instalação existente encontrada; encerrando as cópias do CORVIDEL em execução.",
        exec_line(p.ps, *PS_FLAGS, "-Command", stop_command(p.A)),
        "Runtime Python existente encontrado.", *install_lines(p)])
    assert wine.host(p.C).stat().st_mtime_ns == copy_mtime
    assert not by_kind(wine, "runtime-installer") and not by_kind(wine, "powershell", "download")


def test_uninstall_answered_no_changes_nothing(wine):
    p = default_profile(wine)
    # Without any install: the install directory and an empty log come into being all the same.
    reset(wine, p)
    r = run_setup(wine, p, "/uninstall", answers=("n",))
    assert r.code == 0
    assert_boxes(r, ASK)
    assert r.boxes[0].retval == 7
    assert wine.host(p.log).read_bytes() == b""

    # After an install: nothing stopped, deleted or logged.
    install(wine, p)
    log = wine.host(p.log).read_bytes()
    wine.clear_records()
    r = run_setup(wine, p, "/uninstall", program=p.C, answers=("n",))
    assert r.code == 0
    assert_boxes(r, ASK)
    assert wine.records() == []
    assert wine.host(p.log).read_bytes() == log
    assert wine.host(p.lnk).exists() and wine.host(p.C).exists() and wine.host(p.W).exists()
    assert "Corvidel" in wine.reg_query(RUN_KEY) and wine.reg_query(UNINSTALL_KEY)


def test_uninstall_stops_app_removes_registrations_and_install_dir(wine):
    p = default_profile(wine)
    install(wine, p, app_stay=30)
    app = wine.wait_record(lambda x: x.get("action") == "app")  # started detached: may come late
    data = wine.host(p.local + r"\Nimbrela\config.json")
    data.parent.mkdir(parents=True, exist_ok=True)
    data.write_text('{"cnpj": "00000000000191"}')
    # Interpreters that are not the application (another Python of the machine): another main.py,
    # another script in the app folder.
    decoys = [subprocess.Popen(["wine", r"C:\e2e\bin\pythonw.exe", arg], env=wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
              for arg in (r"C:\e2e\outra\main.py", p.A + r"\ferramenta.py")]
    try:
        wine.wait_record(lambda x: x.get("action") == "app" and x["argv"][1:] == [p.A + r"\ferramenta.py"])
        wine.clear_records()
        # The log goes with the install directory as soon as the uninstaller ends: read it while
        # the final box is up.
        log = []
        r = run_setup(wine, p, "/uninstall", program=p.C,
                      on_box=lambda b: log.extend(wine.log_entries(uninstall_log(wine, p))) if b.type == 64 else None)

        assert r.code == 0
        assert_boxes(r, ASK, UNINSTALLING)
        assert [b.retval for b in r.boxes] == [6, 1]
        assert all(d.poll() is None for d in decoys), "a process that is not the application was stopped"
    finally:
        for d in decoys:
            d.kill()
            d.wait()

    stop = by_kind(wine, "powershell", "stop")[0]
    assert stop["argv"] == [p.ps, *PS_FLAGS, "-Command", stop_command(p.A)]
    assert_hidden_child(stop, captured=True)
    stopped = {x["pid"] for x in stop["processes"] if x["stopped"]}
    assert stopped == {app["pid"]}, stop["processes"]

    assert "Corvidel" not in (wine.reg_query(RUN_KEY) or {})
    assert wine.reg_query(UNINSTALL_KEY) is None
    assert not wine.host(p.lnk).exists()
    entries = log
    tail = entries[entries.index("Instalação concluída.") + 1:]
    assert_lines(tail, [exec_line(p.ps, *PS_FLAGS, "-Command", stop_command(p.A)),
                        exec_line(p.reg, "delete", RUN_KEY, "/v", "Corvidel", "/f"), ANY_OUTPUT,
                        exec_line(p.reg, "delete", UNINSTALL_KEY, "/f"), ANY_OUTPUT,
                        re.compile(r"Arquivos do programa movidos para .*Corvidel\.removido-\d+-0, que será "
                                   r"apagada quando a desinstalação terminar\.")])

    # The cleanup, started hidden and not waited for, removes the folder the uninstall moved
    # everything into; the install directory itself went right away.
    done = wine.wait_record(lambda x: x["kind"] == "cleanup-done", timeout=60)
    script = by_kind(wine, "powershell", "cleanup")[0]
    moved = removed_dir(p, script["ppid"])
    assert script["argv"] == [p.ps, *PS_FLAGS, "-WindowStyle", "Hidden", "-EncodedCommand",
                              encoded(cleanup_script(moved, script["ppid"]))]
    assert_hidden_child(script, captured=False)
    assert not script["cwd"].lower().startswith(p.D.lower()), "the script works inside the folder it removes"
    # It waits for the uninstaller (its parent) to end before it removes anything.
    assert script["wait_pid"] == script["ppid"] and script["wait_timeout"] == 600
    assert done["remove"] == moved and done["removed"]
    assert not wine.host(p.D).exists() and not wine.host(moved).exists()
    assert not list(wine.host(p.temp).glob("*.ps1")), "a script file was left for an execution policy to refuse"
    assert data.read_text() == '{"cnpj": "00000000000191"}'
    assert not by_kind(wine, "app-exit"), "the application ended by itself instead of being stopped"


def test_uninstall_again_logs_failed_deletions_and_shows_same_boxes(wine):
    p = default_profile(wine)
    # What a completed uninstall leaves: no registrations, no shortcut, no install directory.
    reset(wine, p)
    hold = {}

    def read_log_while_box_is_up(box):
        if box.title == UNINSTALLING.title:
            hold["log"] = wine.log_entries(uninstall_log(wine, p))

    r = run_setup(wine, p, "/UNINSTALL", answers=("Return",), on_box=read_log_while_box_is_up)
    hold["log"] = hold["log"][:7]  # then the line about the moved (empty) folder
    assert r.code == 0
    assert_boxes(r, ASK, UNINSTALLING)
    assert_lines(hold["log"], [
        exec_line(p.ps, *PS_FLAGS, "-Command", stop_command(p.A)),
        exec_line(p.reg, "delete", RUN_KEY, "/v", "Corvidel", "/f"), ANY_OUTPUT, "ERRO EXEC: exit status 1",
        exec_line(p.reg, "delete", UNINSTALL_KEY, "/f"), ANY_OUTPUT, "ERRO EXEC: exit status 1"])
    done = wine.wait_record(lambda x: x["kind"] == "cleanup-done", timeout=60)
    assert done["removed"] and not wine.host(p.D).exists()


def test_cached_runtime_installer_is_verified_and_run_without_download(wine):
    p = default_profile(wine)
    reset(wine, p)
    shutil.copyfile(DOUBLES / "runtime_installer.exe", wine.host(p.cache))
    r = run_setup(wine, p)

    assert r.code == 0
    assert_boxes(r, INSTALLING, INSTALLED)
    assert_lines(wine.log_entries(wine.host(p.log)), [
        f"Início da instalação. Diretório: {p.D}",
        "Runtime Python não encontrado; instalando runtime privado.",
        exec_line(p.cache, *RUNTIME_OPTIONS, "TargetDir=" + p.R),
        *install_lines(p),
    ])
    assert not by_kind(wine, "powershell", "download")


@pytest.mark.parametrize("case", ["truncated cache", "offline without cache", "runtime installer fails"])
def test_runtime_provisioning_failure_is_fatal_after_the_box(wine, case):
    p = default_profile(wine)
    reset(wine, p)
    download = exec_line(p.ps, *PS_FLAGS, "-Command", download_command(PYTHON_URL, p.cache))
    setup = exec_line(p.cache, *RUNTIME_OPTIONS, "TargetDir=" + p.R)
    if case == "truncated cache":
        data = (DOUBLES / "runtime_installer.exe").read_bytes()
        wine.host(p.cache).write_bytes(data[: len(data) // 2])
        middle, prefix = [], "não foi possível baixar o runtime do Python: "
    elif case == "offline without cache":
        wine.control({"download": "offline"})
        middle, prefix = [download, ANY_OUTPUT, "ERRO EXEC: exit status 1"], "não foi possível baixar o runtime do Python: exit status 1"
    else:
        wine.control({"runtime-installer": "fail"})
        middle, prefix = [download, setup, ANY_OUTPUT, "ERRO EXEC: exit status 1603"], "falha ao instalar o runtime privado do Python: exit status 1603"
    r = run_setup(wine, p, hold=1.0)

    assert r.code == 1
    entries = wine.log_entries(wine.host(p.log))
    message = entries[-1].removeprefix("ERRO FATAL: ")
    assert message.startswith(prefix) and (message == prefix or case == "truncated cache"), entries
    # The exit code comes only after the fatal box was closed (it stayed up for a second).
    assert_boxes(r, INSTALLING, fatal_box(message, p.log))
    assert_lines(entries, [f"Início da instalação. Diretório: {p.D}",
                           "Runtime Python não encontrado; instalando runtime privado.", *middle,
                           "ERRO FATAL: " + message])
    if case == "truncated cache":
        assert not wine.host(p.cache).exists(), "an unverified runtime installer was left in the temporary folder"
        assert not wine.records(), "something was run although the runtime installer failed verification"
    assert not by_kind(wine, "python")


def test_offline_with_runtime_warns_on_pip_and_fails_on_requirements(wine):
    p = default_profile(wine)
    reset(wine, p)
    runtime = wine.host(p.R)
    runtime.mkdir(parents=True)
    shutil.copyfile(DOUBLES / "python.exe", runtime / "python.exe")
    shutil.copyfile(DOUBLES / "pythonw.exe", runtime / "pythonw.exe")
    # Three different exit codes, one of them too large for decimal.
    wine.control({"download": "offline", "exit.ensurepip": 1, "exit.pip-upgrade": 0xC0000005, "exit.requirements": 2})
    r = run_setup(wine, p)

    assert r.code == 1
    requirements_error = ("falha ao instalar componentes do QUELVAR. Verifique a conexão com a internet e tente "
                          "novamente: exit status 2")
    assert_boxes(r, INSTALLING, fatal_box(requirements_error, p.log))
    assert_lines(wine.log_entries(wine.host(p.log)), [
        f"Início da instalação. Diretório: {p.D}",
        "Runtime Python existente encontrado.",
        exec_line(p.P, *python_runs(p)[0][1]), python_output("ensurepip", 1),
        "ERRO EXEC: exit status 1",
        "ensurepip retornou erro; tentando continuar: exit status 1",
        exec_line(p.P, *python_runs(p)[1][1]),
        python_output("pip-upgrade", 0xC0000005),
        "ERRO EXEC: exit status 0xc0000005",
        "Atualização do pip falhou; tentando requirements com o pip disponível: exit status 0xc0000005",
        exec_line(p.P, *python_runs(p)[2][1]),
        python_output("requirements", 2),
        "ERRO EXEC: exit status 2",
        "ERRO FATAL: " + requirements_error,
    ])
    assert not wine.host(p.lnk).exists() and not wine.host(p.C).exists()
    assert "Corvidel" not in (wine.reg_query(RUN_KEY) or {})


# (user folder, LOCALAPPDATA below it or "" for an empty variable)
PROFILES = {
    "blanks, apostrophe, brackets": (r"C:\users\Ana O'Neil [QA]", r"\AppData\Local"),
    "accents, typographic apostrophe": ("C:\\users\\João D\u2019Ávila", r"\AppData\Local"),
    "empty LOCALAPPDATA": (r"C:\users\Sem Local", ""),
}


@pytest.mark.parametrize("root,local", PROFILES.values(), ids=PROFILES.keys())
def test_odd_profile_path_reaches_every_child_exactly(wine, root, local):
    p = Profile(local=root + local if local else "", home=root, temp=root + r"\AppData\Local\Temp",
                sysroot=wine.winenv["SYSTEMROOT"], via_launcher=True)
    reset(wine, p)
    for folder in (p.home + r"\Desktop", p.temp):
        wine.host(folder).mkdir(parents=True, exist_ok=True)
    wine.control({"app.stay": 30})
    r = run_setup(wine, p)

    assert r.code == 0
    assert_boxes(r, INSTALLING, INSTALLED)
    app = wine.wait_record(lambda x: x.get("action") == "app")
    assert [(x["kind"], x["argv"]) for x in wine.records()] == [
        ("powershell", [p.ps, *PS_FLAGS, "-Command", download_command(PYTHON_URL, p.cache)]),
        ("runtime-installer", [p.cache, *RUNTIME_OPTIONS, "TargetDir=" + p.R]),
        *[("python", [p.P, *args]) for _, args in python_runs(p)],
        ("powershell", [p.ps, *PS_FLAGS, "-Command", shortcut_command(p.lnk, p.W, p.M, p.A)]),
        ("python", [p.W, "-E", p.M]),
    ]
    assert app["cwd"] == p.A
    assert json.loads(wine.host(p.lnk).read_text(encoding="utf-8")) == {
        "target": p.W, "arguments": f'-E "{p.M}"', "working_directory": p.A, "description": "CORVIDEL"}
    assert wine.reg_export(RUN_KEY)["Corvidel"] == f'"{p.W}" -E "{p.M}" --background'
    assert_uninstall_entry(wine.reg_export(UNINSTALL_KEY), p, exported=True)
    assert wine.host(p.C).read_bytes() == SETUP.read_bytes()
    assert_lines(wine.log_entries(wine.host(p.log)), [
        f"Início da instalação. Diretório: {p.D}",
        "Runtime Python não encontrado; instalando runtime privado.",
        exec_line(p.ps, *PS_FLAGS, "-Command", download_command(PYTHON_URL, p.cache)),
        exec_line(p.cache, *RUNTIME_OPTIONS, "TargetDir=" + p.R),
        *install_lines(p),
    ])

    wine.clear_records()
    r = run_setup(wine, p, "/uninstall", program=p.C)
    assert r.code == 0
    assert_boxes(r, ASK, UNINSTALLING)
    stop = by_kind(wine, "powershell", "stop")[0]
    assert stop["argv"] == [p.ps, *PS_FLAGS, "-Command", stop_command(p.A)]
    assert {x["pid"] for x in stop["processes"] if x["stopped"]} == {app["pid"]}, stop["processes"]
    done = wine.wait_record(lambda x: x["kind"] == "cleanup-done", timeout=60)
    script = by_kind(wine, "powershell", "cleanup")[0]
    # What Windows PowerShell decodes from the command line decides which folder it removes.
    assert done["remove"] == removed_dir(p, script["ppid"]), "the cleanup names another folder"
    assert done["removed"] and not wine.host(p.D).exists()


@pytest.mark.parametrize("on_path", [True, False], ids=["also on PATH", "only in current folder"])
def test_bare_powershell_is_found_through_path_never_in_current_folder(wine, on_path):
    p = default_profile(wine)
    reset(wine, p)
    system_ps = wine.host(p.ps)
    for folder in ("pathbin", "cwd"):
        (wine.e2e / folder).mkdir(exist_ok=True)
        shutil.copyfile(DOUBLES / "powershell.exe", wine.e2e / folder / "powershell.exe")
    # No PowerShell in the system folder: the bare name is looked up in PATH (extended by WINEPATH).
    system_ps.rename(system_ps.with_suffix(".away"))
    log = []
    try:
        r = run_setup(wine, p, "/uninstall", cwd=wine.e2e / "cwd",
                      env={"WINEPATH": r"C:\e2e\pathbin"} if on_path else {},
                      on_box=lambda b: log.extend(wine.log_entries(uninstall_log(wine, p))) if b.type == 64 else None)
    finally:
        system_ps.with_suffix(".away").rename(system_ps)

    assert r.code == 0
    assert_boxes(r, ASK, UNINSTALLING)
    assert log[0] == exec_line("powershell.exe", *PS_FLAGS, "-Command", stop_command(p.A))
    if on_path:
        wine.wait_record(lambda x: x["kind"] == "cleanup-done", timeout=60)
        runs = by_kind(wine, "powershell")
        assert [x["action"] for x in runs] == ["stop", "cleanup"]
        assert {x["exe"] for x in runs} == {r"C:\e2e\pathbin\powershell.exe"}
    else:
        assert log[1].startswith("ERRO EXEC: "), log
        # Anything the program started is either still running or has left its record (every
        # double records before it ends): list the processes first, then read the records.
        running = [x["name"].lower() for x in wine.processes()]
        assert "powershell.exe" not in running, "a program in the current folder was started"
        assert not by_kind(wine, "powershell"), "a program in the current folder was run"


def test_uninstall_waits_for_the_final_box_however_long_it_stays(wine):
    p = default_profile(wine)
    install(wine, p)
    wine.clear_records()
    seen = {}

    def read_final_box_for_30_seconds(box):
        if box.type != 64:
            return
        seen["script"] = wine.wait_record(lambda x: x.get("action") == "cleanup")
        time.sleep(30)  # the person reading the box: the point of this scenario, not a wait
        seen["done"] = by_kind(wine, "cleanup-done")
        seen["dir"] = wine.host(removed_dir(p, seen["script"]["ppid"])).exists()

    r = run_setup(wine, p, "/uninstall", program=p.C, on_box=read_final_box_for_30_seconds)
    assert r.code == 0
    assert_boxes(r, ASK, UNINSTALLING)
    assert r.boxes[1].seconds_open >= 30
    # While the box was up, the script waited for the uninstaller and removed nothing.
    script = seen["script"]
    assert script["wait_found"] and script["wait_pid"] == script["ppid"]
    assert seen["done"] == [] and seen["dir"]
    done = wine.wait_record(lambda x: x["kind"] == "cleanup-done")
    assert done["waited_ms"] >= 29000 and not done["wait_timed_out"]
    assert done["removed"]
    assert not wine.host(p.D).exists()


def test_planted_bcrypt_dll_beside_the_setup_program_is_never_loaded(wine):
    p = default_profile(wine)
    reset(wine, p)
    dist = wine.e2e / "dist"
    planted = [dist / "bcrypt.dll", dist / "dllprobe.exe"]
    shutil.copyfile(DOUBLES / "bcrypt.dll", planted[0])
    shutil.copyfile(DOUBLES / "dllprobe.exe", planted[1])
    # Wine prefers its own bcrypt to one in the program's folder; "native first" makes it search
    # as Windows does for a DLL that is not a KnownDLL: the program's folder first.
    env = {"WINEDLLOVERRIDES": wine.env["WINEDLLOVERRIDES"] + ";bcrypt=n,b"}
    try:
        # The control: a program that imports bcrypt statically loads the planted copy.
        probe = wine.run(r"C:\e2e\dist\dllprobe.exe", env=env)
        assert probe.code == 1 and [x["program"] for x in by_kind(wine, "dll-loaded")] == [r"C:\e2e\dist\dllprobe.exe"]
        wine.clear_records()

        # The setup program verifies a cached runtime installer (SHA-256 through bcrypt) and runs it.
        shutil.copyfile(DOUBLES / "runtime_installer.exe", wine.host(p.cache))
        r = run_setup(wine, p, env=env)
        assert r.code == 0
        assert_boxes(r, INSTALLING, INSTALLED)
        assert by_kind(wine, "runtime-installer"), "the digest did not match: bcrypt did not work"
        assert not by_kind(wine, "dll-loaded"), "the setup program loaded the planted bcrypt.dll"

        wine.clear_records()
        r = run_setup(wine, p, "/uninstall", env=env)
        assert r.code == 0 and not by_kind(wine, "dll-loaded")
    finally:
        for f in planted:
            f.unlink()


@pytest.mark.parametrize("case", ["success", "offline"])
def test_quiet_install_shows_no_box_and_reports_through_exit_code_and_log(wine, case):
    p = default_profile(wine)
    reset(wine, p)
    wine.control({"download": "offline"} if case == "offline" else {})
    r = run_setup(wine, p, "/Quiet")

    assert r.boxes == [], "a message box was shown in quiet mode"
    entries = wine.log_entries(wine.host(p.log))
    assert entries[:2] == [f"Início da instalação. Diretório: {p.D}",
                           "Instalação em modo silencioso (/quiet): nenhuma mensagem será exibida."]
    if case == "success":
        assert r.code == 0
        assert entries[-1] == "Instalação concluída."
        assert wine.host(p.C).read_bytes() == SETUP.read_bytes()
        wine.wait_record(lambda x: x.get("action") == "app")
    else:
        assert r.code == 1
        assert entries[-1] == "ERRO FATAL: não foi possível baixar o runtime do Python: exit status 1"


def test_quiet_uninstall_takes_the_question_as_yes_and_removes_everything(wine):
    p = default_profile(wine)
    install(wine, p, app_stay=30)
    app = wine.wait_record(lambda x: x.get("action") == "app")  # started detached: may come late
    wine.clear_records()
    r = run_setup(wine, p, "/UNINSTALL", "/QUIET", program=p.C)

    assert r.code == 0
    assert r.boxes == [], "a message box was shown in quiet mode"
    stop = by_kind(wine, "powershell", "stop")[0]
    assert {x["pid"] for x in stop["processes"] if x["stopped"]} == {app["pid"]}
    assert "Corvidel" not in (wine.reg_query(RUN_KEY) or {})
    assert wine.reg_query(UNINSTALL_KEY) is None
    assert not wine.host(p.lnk).exists()
    done = wine.wait_record(lambda x: x["kind"] == "cleanup-done")
    assert done["removed"] and not wine.host(p.D).exists()


def test_read_only_package_file_fails_with_the_systems_own_error_text(wine):
    p = default_profile(wine)
    reset(wine, p)
    # A folder where main.py goes: creating the file for writing is refused.
    wine.host(p.A).mkdir(parents=True)
    (wine.host(p.A) / "main.py").mkdir()
    r = run_setup(wine, p)
    assert r.code == 1
    message = wine.log_entries(wine.host(p.log))[-1].removeprefix("ERRO FATAL: ")
    # The text of the failure of CreateFileW (access denied), not of a call made after it.
    assert message == f"falha ao extrair arquivos do QUELVAR: criar {p.M}: Access denied."
    assert_boxes(r, INSTALLING, fatal_box(message, p.log))


def test_powershell_double_reads_outfile_as_a_wildcard_like_windows_powershell_5_1(wine):
    """The bracket profile proves the literal download only if the double refuses what 5.1 refuses."""
    root = r"C:\users\Ana O'Neil [QA]\AppData\Local\Temp"
    wine.host(root).mkdir(parents=True, exist_ok=True)
    wine.control({})
    target = root + "\\" + CACHE_NAME
    if wine.host(target).exists():
        wine.host(target).unlink()
    try:
        for command, ok in ((wildcard_download_command(PYTHON_URL, target), False),
                            (download_command(PYTHON_URL, target), True)):
            wine.clear_records()
            r = subprocess.run(["wine", r"C:\windows\system32\WindowsPowerShell\v1.0\powershell.exe", *PS_FLAGS,
                                "-Command", command], env=wine.env, capture_output=True, timeout=120)
            rec = by_kind(wine, "powershell", "download")[0]
            assert (r.returncode == 0) == ok and rec["resolved"] == ok, (command, r.stderr)
            assert wine.host(target).exists() == ok
            if ok:
                wine.host(target).unlink()
            else:
                assert b"did not resolve to a file" in r.stderr
    finally:
        shutil.rmtree(wine.host(r"C:\users\Ana O'Neil [QA]"), ignore_errors=True)


SIGNED_SETUP = os.environ.get("E2E_SIGNED_SETUP")


@pytest.mark.skipif(not SIGNED_SETUP, reason="scripts/test-e2e.sh builds the signed variant")
def test_signed_build_verifies_and_the_installed_copy_carries_the_signature(wine):
    signed, cert = Path(SIGNED_SETUP), os.environ["E2E_SIGN_CERT"]

    def verify(path: Path) -> subprocess.CompletedProcess:
        return subprocess.run(["osslsigncode", "verify", "-in", str(path), "-CAfile", cert],
                              capture_output=True, text=True, timeout=60)

    v = verify(signed)
    assert v.returncode == 0, v.stdout + v.stderr
    assert re.search(r"Message digest algorithm\s*:\s*SHA256", v.stdout), v.stdout
    assert "Signature verification: ok" in v.stdout, v.stdout
    unsigned = verify(SETUP)
    assert unsigned.returncode != 0 and "No signature found" in unsigned.stdout + unsigned.stderr
    # The password was read from the environment when the build ran: it is in no build file.
    password = os.environ["E2E_SIGN_PASSWORD"].encode()
    for f in ("CMakeCache.txt", "build.ninja"):
        assert password not in (signed.parent / f).read_bytes(), f

    p = default_profile(wine)
    reset(wine, p)
    shutil.copyfile(signed, wine.e2e / "dist" / "Corvidel_Setup_assinado.exe")
    r = run_setup(wine, p, program=r"C:\e2e\dist\Corvidel_Setup_assinado.exe")
    assert r.code == 0
    assert_boxes(r, INSTALLING, INSTALLED)
    assert wine.host(p.C).read_bytes() == signed.read_bytes()
    copy = verify(wine.host(p.C))
    assert copy.returncode == 0, copy.stdout + copy.stderr


# ---- deployment by an IT person -------------------------------------------------------------------

def test_reinstall_right_after_a_quiet_uninstall_survives_a_slow_cleanup(wine):
    """A deployment script's "repair": uninstall and install at once, PowerShell slow to start."""
    p = default_profile(wine)
    install(wine, p)
    wine.clear_records()
    wine.control({"cleanup.delay": 8})
    r = run_setup(wine, p, "/uninstall", "/quiet", program=p.C)
    assert r.code == 0 and r.boxes == []
    r = run_setup(wine, p, "/quiet")
    assert r.code == 0 and r.boxes == []

    done = wine.wait_record(lambda x: x["kind"] == "cleanup-done", timeout=120)
    script = by_kind(wine, "powershell", "cleanup")[0]
    assert script["delay"] == 8
    assert done["remove"] == removed_dir(p, script["ppid"]) and done["removed"]
    # The new install is whole: files, registrations, shortcut.
    for path in (p.M, p.P, p.W, p.C, p.log):
        assert wine.host(path).exists(), path
    assert wine.host(p.C).read_bytes() == SETUP.read_bytes()
    assert wine.reg_query(RUN_KEY)["Corvidel"] == ("REG_SZ", f'"{p.W}" -E "{p.M}" --background')
    assert wine.reg_query(UNINSTALL_KEY)
    assert wine.host(p.lnk).exists()
    assert wine.log_entries(wine.host(p.log))[-1] == "Instalação concluída."


def test_upgrade_over_the_running_application_stops_it_and_starts_the_new_one(wine):
    p = default_profile(wine)
    install(wine, p, app_stay=60)
    old = wine.wait_record(lambda x: x.get("action") == "app")
    wine.clear_records()
    r = run_setup(wine, p, "/quiet")
    assert r.code == 0

    stop = by_kind(wine, "powershell", "stop")[0]
    assert stop["argv"] == [p.ps, *PS_FLAGS, "-Command", stop_command(p.A)]
    assert {x["pid"] for x in stop["processes"] if x["stopped"]} == {old["pid"]}
    kinds = [(x["kind"], x.get("action")) for x in wine.records()]
    assert kinds.index(("powershell", "stop")) < kinds.index(("python", "ensurepip")), kinds
    new = wine.wait_record(lambda x: x.get("action") == "app")
    assert new["pid"] != old["pid"] and new["argv"] == [p.W, "-E", p.M]
    running = [x for x in wine.processes() if x["pid"] in (old["pid"], new["pid"])]
    assert [x["pid"] for x in running] == [new["pid"]], "the old monitor is still running beside the new one"


def test_interpreter_runs_ignore_the_users_python_environment_and_folder(wine):
    p = default_profile(wine)
    reset(wine, p)
    shutil.copyfile(DOUBLES / "runtime_installer.exe", wine.host(p.cache))
    downloads = wine.e2e / "Downloads"
    (downloads / "pip").mkdir(parents=True, exist_ok=True)
    (downloads / "pip" / "__main__.py").write_text("raise SystemExit('pip plantado')\n")
    wine.control({"app.stay": 20})
    env = {"PYTHONHOME": r"C:\OutroProduto\Python", "PYTHONPATH": r"C:\OutroProduto\lib",
           "PIP_REQUIRE_VIRTUALENV": "true"}
    r = run_setup(wine, p, "/quiet", cwd=downloads, env=env)
    assert r.code == 0

    runs = by_kind(wine, "python")
    pip = [x for x in runs if x["action"] != "app"]
    assert [x["argv"][1:] for x in pip] == [args for _, args in python_runs(p)]
    assert {x["progress"] for x in pip} == {""}, "a window was shown in quiet mode"
    for rec in pip:
        assert rec["cwd"] == p.R and rec["python_env"] == [], rec
    app = wine.wait_record(lambda x: x.get("action") == "app")
    assert app["argv"] == [p.W, "-E", p.M] and app["python_env"] == []
    entries = wine.log_entries(wine.host(p.log))
    for name in ("PIP_REQUIRE_VIRTUALENV", "PYTHONHOME", "PYTHONPATH"):
        assert f"Variável de ambiente {name} ignorada: não passa ao Python privado." in entries
    assert not any("OutroProduto" in e for e in entries), "a variable's value reached the log"


@pytest.mark.parametrize("args,quiet", [(("/quiet", "/desinstalar"), True), (("/desinstalar",), False)],
                         ids=["quiet", "interactive"])
def test_unknown_switch_is_named_and_ends_with_exit_code_2(wine, args, quiet):
    p = default_profile(wine)
    reset(wine, p)
    r = run_setup(wine, p, *args)
    assert r.code == 2
    if quiet:
        assert r.boxes == []
    else:
        assert len(r.boxes) == 1 and r.boxes[0].title == "CORVIDEL"
        assert r.boxes[0].text.startswith("Opção desconhecida: /desinstalar\n\nUso: Corvidel_Setup.exe")
        assert "/uninstall" in r.boxes[0].text and "2 opção desconhecida" in r.boxes[0].text
    # Nothing was installed and no install folder made for it: the trace is in the temporary log.
    assert not wine.host(p.D).exists() and not wine.records()
    assert wine.log_entries(wine.host(p.temp + r"\Corvidel_Setup.log")) == [
        "ERRO: opção desconhecida: /desinstalar. Opções aceitas: /uninstall, /quiet, /?"]


def test_help_box_and_switches_in_any_order(wine):
    p = default_profile(wine)
    reset(wine, p)
    r = run_setup(wine, p, "/?")
    assert r.code == 0 and len(r.boxes) == 1
    assert "Códigos de saída: 0 concluído, 1 falha na instalação, 2 opção desconhecida, 3 recusado" in r.boxes[0].text
    assert not wine.host(p.D).exists()

    install(wine, p)
    r = run_setup(wine, p, "/QUIET", "/Uninstall", program=p.C)
    assert r.code == 0 and r.boxes == []
    assert wine.reg_query(UNINSTALL_KEY) is None
    wine.wait_record(lambda x: x["kind"] == "cleanup-done")
    assert not wine.host(p.D).exists()


@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "interactive"])
def test_a_file_where_the_install_folder_goes_leaves_a_trace_in_the_temporary_log(wine, quiet):
    p = default_profile(wine)
    reset(wine, p)
    wine.host(p.D).parent.mkdir(parents=True, exist_ok=True)
    wine.host(p.D).write_text("não é uma pasta")
    try:
        r = run_setup(wine, p, *(["/quiet"] if quiet else []))
    finally:
        wine.host(p.D).unlink()
    assert r.code == 1
    fallback = p.temp + r"\Corvidel_Setup.log"
    entries = wine.log_entries(wine.host(fallback))
    assert entries[0].startswith(f"Não foi possível abrir o log {p.log} (")
    assert entries[-1].startswith("ERRO FATAL: criar pasta " + p.D)
    if quiet:
        assert r.boxes == []
    else:
        assert_boxes(r, fatal_box(entries[-1].removeprefix("ERRO FATAL: "), fallback))


def test_runtime_installer_asking_for_a_restart_is_success(wine):
    p = default_profile(wine)
    reset(wine, p)
    wine.control({"runtime-installer": "reboot"})
    r = run_setup(wine, p, "/quiet")
    assert r.code == 0
    entries = wine.log_entries(wine.host(p.log))
    at = entries.index(exec_line(p.cache, *RUNTIME_OPTIONS, "TargetDir=" + p.R))
    assert entries[at + 1] == ("O instalador do Python terminou pedindo reinício do Windows (código 3010): a "
                               "instalação continua; o reinício pode ficar para depois.")
    assert entries[-1] == "Instalação concluída."


@pytest.mark.parametrize("case", ["proxy", "proxy refuses"])
def test_download_through_a_proxy_uses_the_users_credentials_and_says_so(wine, case):
    p = default_profile(wine)
    reset(wine, p)
    proxy = "http://proxy.escritorio.local:3128/"
    wine.control({"proxy": proxy, **({"download": "proxy-auth"} if case == "proxy refuses" else {})})
    r = run_setup(wine, p, "/quiet")
    download = by_kind(wine, "powershell", "download")[0]
    assert download["proxy_default_credentials"]
    assert "[Net.CredentialCache]::DefaultNetworkCredentials" in download["argv"][-1]
    entries = wine.log_entries(wine.host(p.log))
    at = entries.index(exec_line(p.ps, *PS_FLAGS, "-Command", download_command(PYTHON_URL, p.cache)))
    assert entries[at + 1].startswith(f"OUTPUT: Proxy em uso: {proxy}")
    if case == "proxy":
        assert r.code == 0
    else:
        assert r.code == 1
        assert "(407)" in entries[at + 1]
        assert entries[-1] == "ERRO FATAL: não foi possível baixar o runtime do Python: exit status 1"


def test_offline_install_from_a_wheel_folder_and_a_placed_runtime_installer(wine):
    p = default_profile(wine)
    reset(wine, p)
    wheels = r"C:\e2e\rede\componentes"
    wine.host(wheels).mkdir(parents=True, exist_ok=True)
    shutil.copyfile(DOUBLES / "runtime_installer.exe", wine.host(p.cache))
    wine.control({"download": "offline"})
    r = run_setup(wine, p, "/quiet", env={"CORVIDEL_WHEELS": wheels})
    assert r.code == 0
    assert not by_kind(wine, "powershell", "download")
    pip = [x for x in by_kind(wine, "python") if x["action"] != "app"]
    assert [x["argv"][1:] for x in pip] == [args for _, args in python_runs(p, wheels)]
    assert f"Instalação sem internet: os componentes vêm da pasta {wheels} (CORVIDEL_WHEELS)." in \
        wine.log_entries(wine.host(p.log))


def test_version_resource_and_manifest(wine):
    data = SETUP.read_bytes()
    for text in ("FileVersion", "7.0.0.0", "ProductVersion", "CompanyName", "QUELVAR", "FileDescription",
                 "Instalador do CORVIDEL", "ProductName", "CORVIDEL"):
        assert text.encode("utf-16-le") in data, text
    for text in (b'level="asInvoker"', b"PerMonitorV2", b"8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"):
        assert text in data, text
    # The uninstall entry's DisplayVersion is the resource's version.
    assert ("DisplayVersion", "REG_SZ", "7.0") in uninstall_values(default_profile(wine))


# ---- the chain with the real runtime and the real application --------------------------------------

WIN_BARE = Path(os.environ.get("E2E_WIN_BARE", REPO / "build" / "wintest" / "bare"))
WIN_WHEELS = Path(os.environ.get("E2E_WIN_WHEELS", REPO / "build" / "wintest" / "wheels"))


def z_path(p: Path) -> str:
    return "Z:" + str(p.resolve()).replace("/", "\\")


def real_app_window(s: WineSession) -> bool:
    """Whether the real application's window ("CORVIDEL", from pythonw.exe) is on the screen."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=s.env, capture_output=True, text=True).stdout
    for wid in re.findall(r'^\s+(0x[0-9a-f]+) "CORVIDEL": \("pythonw\.exe"', tree, re.M):
        info = subprocess.run(["xwininfo", "-id", wid], env=s.env, capture_output=True, text=True).stdout
        if "IsViewable" in info:
            return True
    return False


def wait_until(cond, timeout: float, what: str, shown=lambda: "") -> None:
    deadline = time.time() + timeout
    while not cond():
        if time.time() > deadline:
            raise AssertionError(f"{what} not seen within {timeout}s. {shown()}")
        time.sleep(0.3)


@pytest.mark.parametrize("quiet", [False, True], ids=["interactive", "quiet"])
def test_chain_real_runtime_pip_offline_real_application_and_uninstall(wine, quiet, tmp_path):
    """The runtime installer lays the real Windows runtime (pip included) into TargetDir; pip installs the
    requirements from a local wheel folder with no network; the setup program starts the real
    application, whose window shows and whose data folder appears; the uninstall stops that real
    pythonw.exe and removes everything."""
    if not (WIN_BARE / "pythonw.exe").exists():
        raise AssertionError(f"no Windows runtime in {WIN_BARE} (scripts/test-e2e.sh lays it out)")
    p = default_profile(wine)
    reset(wine, p)
    data = wine.host(p.local + r"\Nimbrela")
    wine.control({"runtime-installer": "copy", "runtime-installer.from": z_path(WIN_BARE)})
    offline = {"CORVIDEL_WHEELS": z_path(WIN_WHEELS)}  # the IT person's wheel folder: pip runs with no index
    args = ("/quiet",) if quiet else ()
    r = run_setup(wine, p, *args, env=offline, timeout=600)
    log = wine.log_entries(wine.host(p.log)) if wine.host(p.log).exists() else []
    assert r.code == 0, "\n".join(log[-20:])
    if quiet:
        assert r.boxes == []
    else:
        assert_boxes(r, INSTALLING, INSTALLED)
    text = "\n".join(log)
    assert "Successfully installed" in text and "keyring" in text and "lxml" in text, text[-3000:]
    site = wine.host(p.R + r"\Lib\site-packages")
    for package in ("requests", "lxml", "keyring", "pystray", "PIL", "reportlab", "cryptography", "win32ctypes"):
        assert (site / package).is_dir(), package

    shot = tmp_path / "chain.png"
    wait_until(lambda: real_app_window(wine), 120, "the real application's window", lambda: (
        subprocess.run(["import", "-display", wine.display, "-window", "root", str(shot)], capture_output=True),
        f"screenshot: {shot}")[1])
    wait_until(lambda: (data / "logs").is_dir() and (data / "xml").is_dir(), 60, "the data folder")
    running = [x for x in wine.processes() if x["name"].lower() == "pythonw.exe"]
    assert len(running) == 1, running

    uninstall = ("/uninstall", "/quiet") if quiet else ("/uninstall",)
    r = run_setup(wine, p, *uninstall, program=p.C, answers=("y",))
    assert r.code == 0
    if not quiet:
        assert_boxes(r, ASK, UNINSTALLING)
    wait_until(lambda: not any(x["name"].lower() == "pythonw.exe" for x in wine.processes()), 60,
               "the real pythonw.exe stopped")
    wait_until(lambda: not wine.host(p.D).exists(), 120, f"{p.D} removed")
    assert not real_app_window(wine)
    assert "Corvidel" not in (wine.reg_query(RUN_KEY) or {})
    assert wine.reg_query(UNINSTALL_KEY) is None
    assert not wine.host(p.lnk).exists()
    assert data.is_dir(), "the data in AppData is kept"
