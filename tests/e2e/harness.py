"""Runs the Windows setup program under Wine on a virtual screen and observes it from outside.

One `WineSession` is a fresh Wine prefix with its own HOME and an Xvfb display. Message boxes are
read from Wine's relay log of user32.MessageBoxW (title, text and type, as the program passed them)
and answered through the box's own window (the button's command posted to it, so nothing waits for
the box to take the keyboard focus, which a loaded machine may give late, and no key meant for one
box can reach the next); the registry is read with Wine's reg.exe; the test
doubles installed in the prefix leave JSON records in C:\\e2e\\records. Every wait is on a condition
with a generous deadline, never a fixed sleep, so the scenarios hold on a busy machine.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

RELAY_CALL = re.compile(
    r"^(?P<tid>[0-9a-f]+):Call user32\.MessageBoxW\((?P<owner>[0-9a-f]+),"
    r"(?:[0-9a-f]+ )?(?P<text>L\"(?:[^\"\\]|\\.)*\"(?:\.\.\.)?|[0-9a-f]+),"
    r"(?:[0-9a-f]+ )?(?P<title>L\"(?:[^\"\\]|\\.)*\"(?:\.\.\.)?|[0-9a-f]+),"
    r"(?P<type>[0-9a-f]+)\)"
)
RELAY_RET = re.compile(r"^(?P<tid>[0-9a-f]+):Ret  user32\.MessageBoxW\(\) retval=(?P<ret>[0-9a-f]+)")
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*)$", re.DOTALL)


class HarnessError(RuntimeError):
    """The harness itself could not do its work (Wine, Xvfb, a box that never appears)."""


def start_xvfb(screen: str) -> tuple[subprocess.Popen, str]:
    """An Xvfb of its own: the process and the display number it chose (read back through -displayfd)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.time() + 30
    while not number.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        raise HarnessError("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def decode_relay_string(s: str) -> tuple[str | None, bool]:
    """Wine's debug form of a wide string (L"..." with \\n, \\\", \\\\ and \\XXXX) → (text, cut short)."""
    if not s.startswith('L"'):
        return None, False  # a null or unreadable pointer
    truncated = s.endswith("...")
    body = s[2 : (-4 if truncated else -1)]
    out, i = [], 0
    simple = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        nxt = body[i + 1]
        if nxt in simple:
            out.append(simple[nxt])
            i += 2
        else:
            out.append(chr(int(body[i + 1 : i + 5], 16)))
            i += 5
    return "".join(out), truncated


@dataclass
class Box:
    title: str
    text: str
    type: int
    retval: int | None = None
    owner: int = 0  # the owner window's handle
    while_running: bool = True  # the program had not ended while the box was up
    seconds_open: float = 0.0  # from the call to the return, as the harness saw them
    keys_sent: int = 0


@dataclass
class Run:
    code: int
    boxes: list[Box]
    relay: str
    seconds: float


@dataclass
class WineSession:
    doubles: Path
    root: Path = field(default_factory=lambda: Path(tempfile.mkdtemp(prefix="corvidel-e2e-")))
    display: str = ""
    xvfb: subprocess.Popen | None = None
    winenv: dict = field(default_factory=dict)

    # ---- life cycle -------------------------------------------------------------------------
    def start(self) -> None:
        self.prefix = self.root / "prefix"
        home = self.root / "home"
        home.mkdir()
        self._start_xvfb()
        self.env = {
            **{k: os.environ[k] for k in ("USER", "LOGNAME", "TZ") if k in os.environ},
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # No Mono/Gecko prompts, no desktop menu entries in HOME.
            "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe=",
        }
        r = subprocess.run(["wine", "wineboot", "-i"], check=False, env=self.env, capture_output=True, timeout=180)
        if r.returncode != 0 or not (self.prefix / "system.reg").exists():
            raise HarnessError(f"wineboot failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
        self.reg("add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                 "/d", "user32.MessageBoxW", "/f")
        # Without a window manager Wine waits 2 s for every managed window that it hides (a closed
        # box would stay "open" that long); unmanaged windows close at once and take the focus.
        self.reg("add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f")
        out = self.wine_out("cmd", "/c", "set")
        for line in out.splitlines():
            k, _, v = line.partition("=")
            self.winenv[k.upper()] = v.strip()
        for k in ("LOCALAPPDATA", "USERPROFILE", "TEMP", "SYSTEMROOT"):
            if not self.winenv.get(k):
                raise HarnessError(f"Wine reports no {k}: {out!r}")
        # The desktop is a real folder of the prefix, not a link into HOME.
        desk = self.host(self.winenv["USERPROFILE"] + r"\Desktop")
        if desk.is_symlink():
            desk.unlink()
        desk.mkdir(exist_ok=True)
        # The doubles, where the setup program looks for the real programs.
        ps = self.host(self.winenv["SYSTEMROOT"] + r"\system32\WindowsPowerShell\v1.0\powershell.exe")
        ps.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.doubles / "powershell.exe", ps)
        for d in ("bin", "download", "records", "dist", "tools"):
            (self.e2e / d).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.doubles / "python.exe", self.e2e / "bin" / "python.exe")
        shutil.copyfile(self.doubles / "pythonw.exe", self.e2e / "bin" / "pythonw.exe")
        for tool in ("answer.exe", "boxtext.exe", "launcher.exe", "probe.exe", "procs.exe"):
            shutil.copyfile(self.doubles / tool, self.e2e / "tools" / tool)

    def _start_xvfb(self) -> None:
        self.xvfb, self.display = start_xvfb("1024x768x24")

    def stop(self) -> None:
        if getattr(self, "env", None):
            subprocess.run(["wineserver", "-k"], check=False, env=self.env, capture_output=True, timeout=30)
            subprocess.run(["wineserver", "-w"], check=False, env=self.env, capture_output=True, timeout=30)
        if self.xvfb:
            self.xvfb.send_signal(signal.SIGTERM)
            self.xvfb.wait(timeout=10)
        if not os.environ.get("E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- paths --------------------------------------------------------------------------------
    @property
    def e2e(self) -> Path:
        return self.prefix / "drive_c" / "e2e"

    def host(self, winpath: str) -> Path:
        """The file of the prefix behind a C: path (Wine's own case-insensitive lookup, done here)."""
        if not re.match(r"^[Cc]:\\", winpath):
            raise ValueError(winpath)
        p = self.prefix / "drive_c"
        for part in [x for x in winpath[3:].split("\\") if x]:
            cand = p / part
            if not cand.exists() and p.is_dir():
                for entry in p.iterdir():
                    if entry.name.lower() == part.lower():
                        cand = entry
                        break
            p = cand
        return p

    # ---- Wine commands --------------------------------------------------------------------------
    def wine_out(self, *args: str, timeout: float = 60) -> str:
        r = subprocess.run(["wine", *args], check=False, env=self.env, capture_output=True, timeout=timeout)
        return r.stdout.decode("utf-8", errors="replace")

    def reg(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", "reg", *args], check=False, env=self.env, capture_output=True, timeout=60)

    def reg_query(self, key: str) -> dict[str, tuple[str, str]] | None:
        """`reg query` of a key: {value name: (type, data)}, or None when the key does not exist."""
        r = self.reg("query", key)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode("utf-8", errors="replace").splitlines():
            m = re.match(r"^    (.*?)    (REG_[A-Z_]+)    ?(.*)$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def reg_export(self, key: str) -> dict[str, str] | None:
        """Exact value data of a key through `reg export` (UTF-16; `reg query` turns non-ASCII into
        look-alikes on a pipe): {name: data}, a DWORD as 'dword:0000000N'."""
        out = self.root / "export.reg"
        r = self.reg("export", key, "Z:" + str(out).replace("/", "\\"), "/y")
        if r.returncode != 0:
            return None
        text = out.read_bytes().decode("utf-16")
        values = {}
        for m in re.finditer(r'^"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|(dword:[0-9a-f]{8}))\r?$', text, re.MULTILINE):
            unq = lambda s: re.sub(r"\\(.)", r"\1", s)
            values[unq(m.group(1))] = unq(m.group(2)) if m.group(2) is not None else m.group(3)
        return values

    # ---- doubles ------------------------------------------------------------------------------
    def control(self, settings: dict | None = None) -> None:
        """Orders for the doubles, as control.txt key=value lines ("app.stay", "exit.requirements",
        "download", "runtime-installer")."""
        text = "".join(f"{k}={v}\n" for k, v in (settings or {}).items())
        (self.e2e / "control.txt").write_text(text)

    def records(self) -> list[dict]:
        recs = []
        for f in sorted((self.e2e / "records").glob("*.json")):
            recs.append(json.loads(f.read_text(encoding="utf-8")))
        return recs

    def clear_records(self) -> None:
        for f in (self.e2e / "records").glob("*.json"):
            f.unlink()

    def tool_json(self, *args: str, timeout: float = 60):
        """The JSON that one of the tools in C:\\e2e\\tools prints. A tool that printed nothing (a
        start that a busy machine made fail) is run again until the deadline."""
        deadline = time.time() + timeout
        while True:
            out = self.wine_out(*args).strip()
            if out:
                return json.loads(out)
            if time.time() > deadline:
                raise HarnessError(f"{args[0]} printed nothing for {timeout}s")
            time.sleep(0.2)

    def processes(self) -> list[dict]:
        """The processes running in the prefix now: [{"pid", "name", "ppid"}]."""
        return self.tool_json(r"C:\e2e\tools\procs.exe")

    def wait_record(self, pred, timeout: float = 60) -> dict:
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.records():
                if pred(r):
                    return r
            time.sleep(0.2)
        raise AssertionError(f"no such record within {timeout}s; records: {self.records()}")

    # ---- running a program and answering its boxes --------------------------------------------
    def run(self, program: str, *args: str, answers: tuple[str, ...] = (), timeout: float = 180,
            on_box=None, hold: float = 0.0, cwd: Path | None = None, env: dict | None = None) -> Run:
        """Runs a Windows program (a C: path) to its end. Each message box is read from the relay log,
        left open for hold seconds, and answered with the next key of answers ("Return" when none is
        left); on_box(box) is called while the box is still up. cwd (a folder of the prefix) and env
        (more Unix environment) apply to the program."""
        relay_path = self.root / f"relay-{time.time_ns()}.txt"
        env = dict(self.env, **(env or {}), WINEDEBUG="-all,+relay")
        t0 = time.time()
        with open(relay_path, "wb") as relay_out:
            proc = subprocess.Popen(["wine", program, *args], env=env, stdout=subprocess.DEVNULL,
                                    stderr=relay_out, stdin=subprocess.DEVNULL, cwd=cwd)
        boxes: list[Box] = []
        pending = list(answers)
        pos, buf = 0, b""
        open_box: Box | None = None
        key, answered = "Return", None
        try:
            while True:
                with open(relay_path, "rb") as f:
                    f.seek(pos)
                    chunk = f.read()
                pos += len(chunk)
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for raw in lines:
                    line = raw.decode("utf-8", errors="replace")
                    m = RELAY_CALL.match(line)
                    if m:
                        opened = time.time()
                        open_box = self._box_from_relay(m, proc)
                        boxes.append(open_box)
                        if on_box:
                            on_box(open_box)
                        time.sleep(hold)
                        open_box.while_running = proc.poll() is None
                        key = pending.pop(0) if pending else "Return"
                        answered = None
                        continue
                    m = RELAY_RET.match(line)
                    if m and open_box is not None:
                        open_box.retval = int(m.group("ret"), 16)
                        open_box.seconds_open = time.time() - opened
                        open_box = None
                # Answered once its window is there; again only if it is still open long after.
                if open_box is not None and (answered is None or time.time() - answered > 10):
                    if self._answer(open_box, key):
                        answered = time.time()
                if proc.poll() is not None and not lines:
                    break
                if time.time() - t0 > timeout:
                    raise HarnessError(f"{program} still running after {timeout}s; boxes so far: {boxes}")
                time.sleep(0.05)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return Run(proc.returncode, boxes, relay_path.read_text(errors="replace"), time.time() - t0)

    def _box_from_relay(self, m: re.Match, proc: subprocess.Popen) -> Box:
        text, cut_text = decode_relay_string(m.group("text"))
        title, cut_title = decode_relay_string(m.group("title"))
        box = Box(title=title, text=text, type=int(m.group("type"), 16), owner=int(m.group("owner"), 16))
        if cut_text or cut_title:
            # The relay log cuts long strings; read the whole text from the box itself.
            deadline = time.time() + 60
            while not (info := self.tool_json(r"C:\e2e\tools\boxtext.exe", title))["found"]:
                if time.time() > deadline:
                    break
                time.sleep(0.1)
            if not info.get("found") or not info["text"].startswith(text):
                raise HarnessError(f"box text not readable: {info!r} (relay: {text!r})")
            box.text = info["text"]
        return box

    def _answer(self, box: Box, key: str) -> bool:
        """Presses the button for key ("Return", "y", "n") in the box, through the box's own window;
        False when the box's window is not there (yet)."""
        out = self.wine_out(r"C:\e2e\tools\answer.exe", box.title, key)
        if not out.strip() or not json.loads(out)["found"]:
            return False
        box.keys_sent += 1
        return True

    # ---- the installer log ------------------------------------------------------------------------
    def log_entries(self, path: Path) -> list[str]:
        """installer.log as entries: the message of each time-stamped line, with the physical lines
        that follow it (a child's output) joined back with CR LF. Checks the line format on the way."""
        data = path.read_bytes()
        assert not data.startswith(b"\xef\xbb\xbf"), "installer.log starts with a byte-order mark"
        assert data == b"" or data.endswith(b"\r\n"), "installer.log does not end with CR LF"
        entries: list[str] = []
        for line in data.decode("utf-8", errors="surrogateescape").split("\r\n")[:-1] if data else []:
            m = LOG_LINE.match(line)
            if m:
                entries.append(m.group(2))
            else:
                assert entries, f"first log line without time stamp: {line!r}"
                entries[-1] += "\r\n" + line
        return entries
