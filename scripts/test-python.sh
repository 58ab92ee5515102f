#!/usr/bin/env bash
# The application's tests: ruff, then pytest on a virtual screen for the Tk parts, under the machine's
# python3 and again under Python 3.13 (the version the setup program ships) when the machine has one.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m ruff check package tests bench
xvfb-run -a -s "-screen 0 1600x1000x24" python3 -m pytest -q tests "$@"

py313=""
for candidate in "$(command -v python3.13 || true)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3; do
  if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import tkinter' 2>/dev/null; then
    py313=$candidate
  fi
done
if [ -z "$py313" ]; then
  echo "test-python: no Python 3.13 with tkinter on this machine; the 3.13 run is skipped"
  exit 0
fi
venv=build/py313
if [ ! -x "$venv/bin/python" ] || [ "$("$venv/bin/python" -c 'import sys; print(sys.version)')" != "$("$py313" -c 'import sys; print(sys.version)')" ]; then
  rm -rf "$venv"
  "$py313" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r tests/requirements-dev.txt
echo "test-python: again under $("$venv/bin/python" --version)"
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$venv/bin/python" -m pytest -q tests "$@"
