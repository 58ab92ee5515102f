#!/usr/bin/env bash
# Demo of the monitor window against the local stand-in of the fiscal services.
#
# Starts tests/sefaz_sim.py with freshly generated certificates and a handful of notes, makes a temporary
# data folder (LOCALAPPDATA) and a file-backed credential store holding the certificate password, and
# opens the window pointed at the stand-in through CORVIDEL_URL_DISTRIBUICAO / CORVIDEL_URL_EVENTO /
# CORVIDEL_CA_BUNDLE. Monitoring starts by itself shortly after the window appears: watch the notes
# arrive, the counters move and the tray notification fire (also echoed here). Close the demo with the
# tray's "Encerrar monitor" or Ctrl-C here; everything temporary is removed.
#
#   scripts/demo.sh [--notes N] [--keep]      (needs a display; on a headless machine: xvfb-run -a scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

notes=6
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --notes) notes=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "uso: $0 [--notes N] [--keep]" >&2; exit 2 ;;
  esac
done
[ -n "${DISPLAY:-}" ] || { echo "demo: sem DISPLAY (use: xvfb-run -a $0)" >&2; exit 1; }

demo=$(mktemp -d /tmp/corvidel-demo.XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "demo: arquivos mantidos em $demo"; else rm -rf "$demo"; fi
}
trap cleanup EXIT INT TERM

python3 tests/sefaz_sim.py --port 0 --dir "$demo/sefaz" --notes "$notes" >"$demo/sefaz.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "Ctrl-C" "$demo/sefaz.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$demo/sefaz.out" >&2; exit 1; }
  sleep 0.1
done
cat "$demo/sefaz.out"
value() { sed -n "s/^ *$1[=:] *//p" "$demo/sefaz.out" | head -1; }
export CORVIDEL_URL_DISTRIBUICAO CORVIDEL_URL_EVENTO CORVIDEL_CA_BUNDLE
CORVIDEL_URL_DISTRIBUICAO=$(value CORVIDEL_URL_DISTRIBUICAO)
CORVIDEL_URL_EVENTO=$(value CORVIDEL_URL_EVENTO)
CORVIDEL_CA_BUNDLE=$(value CORVIDEL_CA_BUNDLE)
export DEMO_CERT DEMO_PASSWORD DEMO_CNPJ
DEMO_CERT=$(value "Certificado A1")
DEMO_PASSWORD=$(value Senha)
DEMO_CNPJ=$(value CNPJ)

export LOCALAPPDATA="$demo/local"
export XDG_DATA_HOME="$demo/xdg" PYTHON_KEYRING_BACKEND=keyrings.alt.file.PlaintextKeyring
echo "demo: pasta de dados $LOCALAPPDATA/Nimbrela"

python3 - <<'EOF'
import json, os, sys, tkinter as tk

sys.argv = [os.path.abspath("package/main.py")]
sys.path.insert(0, "package")
import keyring
from corvidel import entry, settings
from corvidel.window.app import App

entry.prepare_data_dir()
with open(settings.CONFIG_FILE, "w", encoding="utf-8") as f:
    json.dump({"cnpj": os.environ["DEMO_CNPJ"], "cert": os.environ["DEMO_CERT"], "ult_nsu": "0", "uf": "MS",
               "autostart": True}, f, ensure_ascii=False, indent=2)
keyring.set_password(settings.KEYRING_SERVICE, os.environ["DEMO_CNPJ"], os.environ["DEMO_PASSWORD"])


class TerminalIcon:
    """Where the system offers no tray icon, the demo shows the notifications here."""

    def __init__(self, *args):
        pass

    def run(self):
        pass

    def stop(self):
        pass

    def notify(self, message, title=None):
        pass


root = tk.Tk()
app = App(root, background_mode=False)
if app.tray_icon is None:
    print("demo: sem ícone de bandeja neste sistema; as notificações aparecem só aqui")
    app.tray_icon = TerminalIcon()
real_notify = app.tray_icon.notify


def notify(message, title=None):
    print(f"demo: notificação da bandeja: {title}: {message}", flush=True)
    real_notify(message, title)


app.tray_icon.notify = notify
app.status.trace_add("write", lambda *a: print("demo: status:", app.status.get(), flush=True))
print("demo: o monitoramento começa em 2 s", flush=True)
root.after(2000, app.toggle_monitoring)
root.mainloop()
EOF
