#!/usr/bin/env bash
# The application's tests (pytest), on a virtual screen for the Tk parts.
set -euo pipefail
cd "$(dirname "$0")/.."
exec xvfb-run -a -s "-screen 0 1600x1000x24" python3 -m pytest -q tests "$@"
