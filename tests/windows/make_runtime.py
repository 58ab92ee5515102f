"""Lays out the Windows test runtime: CPython for windows-amd64 with Tk and the application's wheels.

    python3 tests/windows/make_runtime.py build/wintest

makes build/wintest/bare (python.exe, pythonw.exe, Tcl/Tk and pip: what the setup program's runtime
installer lays into its TargetDir), build/wintest/runtime (the same, hard links, with the win_amd64
wheels of package/requirements.txt unpacked into Lib/site-packages: an installed application's
runtime), build/wintest/wheels (the wheels themselves, pip's among them: a local index for pip with
no network) and a stamp; a second run with the same inputs does nothing. Where it comes from:

- CPython 3.14.6 for windows-amd64: the data files of the Go module go-embed-python (fetched with
  `go mod download` from the module proxy; the files are gzip streams listed in files.json).
- The Tcl/Tk script library, which that module leaves out: Debian's tcl8.6/tk8.6 scripts (the same on
  every platform), the exact-version lines of init.tcl and tk.tcl set to the DLLs' 8.6.14.
- Wine 8 gaps, worked around for the tests only: `_wmi.pyd` is left out (Wine has no
  propsys.VariantToString, which `platform` reaches through it; without the module `platform` falls
  back); bcryptprimitives.dll (ProcessPrng, imported by Rust-built wheels) is a one-function stand-in
  built here with MinGW (bcryptprimitives.c).
"""
from __future__ import annotations

import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

MODULE = "github.com/kluctl/go-embed-python"
VERSION = "v0.0.0-3.14.6-20260610-1"
TCL_VERSION = "8.6.14"
HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
REQUIREMENTS = ROOT / "package" / "requirements.txt"
# Markers are evaluated for the host by `pip download`: these are Windows' own dependencies...
WINDOWS_EXTRA = ["pywin32-ctypes"]
# ...and these the host's that Windows never installs (keyring's and pystray's Linux backends).
LINUX_ONLY = {"secretstorage", "jeepney", "python_xlib"}
# Left out of the runtime (see the docstring).
LEFT_OUT = {"DLLs/_wmi.pyd"}


def stamp_of() -> str:
    h = hashlib.sha256()
    for part in (MODULE, VERSION, TCL_VERSION, REQUIREMENTS.read_text(), Path(__file__).read_text(),
                 (HERE / "bcryptprimitives.c").read_text()):
        h.update(part.encode() + b"\0")
    return h.hexdigest()


def module_dir() -> Path:
    go = shutil.which("go")
    if not go:
        sys.exit("make_runtime: Go is missing; install it (Debian: apt-get install golang-go, or the Go "
                 "distribution in /usr/local/go with its bin on PATH) and run again")
    work = Path(os.environ.get("TMPDIR", "/tmp")) / "corvidel-gomod"
    work.mkdir(exist_ok=True)
    (work / "go.mod").write_text("module corvidel/wintest\n\ngo 1.22\n")
    out = subprocess.run([go, "mod", "download", "-json", f"{MODULE}@{VERSION}"], cwd=work, check=True,
                         capture_output=True, text=True).stdout
    return Path(json.loads(out)["Dir"]) / "python" / "internal" / "data" / "windows-amd64"


def lay_python(src: Path, rt: Path) -> None:
    for f in json.loads((src / "files.json").read_text())["files"]:
        name = f["name"]
        if name in LEFT_OUT:
            continue
        dst = rt / name
        if f["size"] == 0 and (src / name).is_dir():
            dst.mkdir(parents=True, exist_ok=True)
            continue
        dst.parent.mkdir(parents=True, exist_ok=True)
        if f.get("compressed"):
            with gzip.open(src / (name + ".gz")) as i, open(dst, "wb") as o:
                shutil.copyfileobj(i, o)
        else:
            shutil.copyfile(src / name, dst)


def lay_tcl(rt: Path) -> None:
    for lib, script, pkg in (("tcl8.6", "init.tcl", "Tcl"), ("tk8.6", "tk.tcl", "Tk")):
        src = Path("/usr/share/tcltk") / lib
        if not (src / script).exists():
            sys.exit(f"make_runtime: {src} is missing (run ./scripts/install-deps.sh: Debian's tcl8.6 and tk8.6)")
        dst = rt / "tcl" / lib
        shutil.copytree(src, dst, dirs_exist_ok=True, symlinks=False)
        text = (dst / script).read_text()
        text, n = re.subn(rf"package require -exact {pkg}(\s+)8\.6\.\d+", rf"package require -exact {pkg}\g<1>{TCL_VERSION}",
                          text)
        if n != 1:
            sys.exit(f"make_runtime: no exact-version line in {dst / script}")
        (dst / script).write_text(text)


def build_prng(rt: Path) -> None:
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-s", "-shared", "-o", str(rt / "bcryptprimitives.dll"),
                    str(HERE / "bcryptprimitives.c"), str(HERE / "bcryptprimitives.def"), "-lbcrypt"], check=True)


def fetch_wheels(wheels: Path) -> None:
    wheels.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check",
                    "--platform", "win_amd64", "--python-version", "3.14", "--only-binary=:all:",
                    "-d", str(wheels), "-r", str(REQUIREMENTS), *WINDOWS_EXTRA, "pip"], check=True)
    for w in wheels.glob("*.whl"):
        if canonical(w) in LINUX_ONLY:
            w.unlink()


def canonical(wheel: Path) -> str:
    return wheel.name.split("-")[0].lower().replace("-", "_").replace(".", "_")


def install_wheels(wheels: Path, rt: Path, pip: bool) -> None:
    """Unpacks the wheels into Lib/site-packages (unpacking a wheel is installing it): pip's alone, or
    every other one."""
    site = rt / "Lib" / "site-packages"
    site.mkdir(parents=True, exist_ok=True)
    for w in sorted(wheels.glob("*.whl")):
        if (canonical(w) == "pip") == pip:
            with zipfile.ZipFile(w) as z:
                z.extractall(site)


def main() -> None:
    out = Path(sys.argv[1]).resolve()
    bare, rt, wheels, stamp = out / "bare", out / "runtime", out / "wheels", out / "runtime.stamp"
    want = stamp_of()
    if stamp.exists() and stamp.read_text() == want and (rt / "pythonw.exe").exists():
        return
    for folder in (bare, rt, wheels):
        shutil.rmtree(folder, ignore_errors=True)
    src = module_dir()
    lay_python(src, bare)
    lay_tcl(bare)
    build_prng(bare)
    fetch_wheels(wheels)
    install_wheels(wheels, bare, pip=True)
    shutil.copytree(bare, rt, copy_function=os.link)
    install_wheels(wheels, rt, pip=False)
    stamp.write_text(want)
    print(f"make_runtime: Windows test runtime in {rt}")


if __name__ == "__main__":
    main()
