#!/usr/bin/env bash
# Runs every benchmark in bench/ once and prints its figures (never fails on time).
set -uo pipefail
cd "$(dirname "$0")/.."
for b in bench/*.py; do
  [ -e "$b" ] || continue
  echo "== $b"
  xvfb-run -a python3 "$b" "$@" || echo "(benchmark $b failed)"
done
