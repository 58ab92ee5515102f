#!/usr/bin/env bash
# The application's tests: ruff, then pytest on a virtual screen for the Tk parts.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m ruff check package tests bench
exec xvfb-run -a -s "-screen 0 1600x1000x24" python3 -m pytest -q tests "$@"
