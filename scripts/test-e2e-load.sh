#!/usr/bin/env bash
# The e2e suite on a loaded machine: stress-ng keeps every core busy (E2E_LOAD_CPUS, default the
# number of cores) while scripts/test-e2e.sh runs E2E_LOAD_ROUNDS times in a row (default 3); the
# first failing round fails the run. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v stress-ng >/dev/null || { echo "test-e2e-load: stress-ng is missing (run ./scripts/install-deps.sh)" >&2; exit 1; }

rounds=${E2E_LOAD_ROUNDS:-3}
stress-ng --cpu "${E2E_LOAD_CPUS:-$(nproc)}" --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT INT TERM
for round in $(seq "$rounds"); do
  echo "== test-e2e-load: round $round of $rounds ($(date +%T))"
  ./scripts/test-e2e.sh "$@"
done
echo "== test-e2e-load: $rounds rounds green under load"
