#!/usr/bin/env bash
# The application on a Windows runtime under Wine (tests/windows): CPython 3.14.6 for windows-amd64
# with Tk and the win_amd64 wheels of package/requirements.txt, laid out once in build/wintest
# (tests/windows/make_runtime.py; again only when its inputs change). A machine on which Wine cannot
# start fails here; nothing is skipped. Extra arguments go to pytest. WIN_KEEP=1 keeps the prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x /usr/local/go/bin/go ] && PATH=$PATH:/usr/local/go/bin

for tool in wine wineserver Xvfb xdotool import x86_64-w64-mingw32-gcc go; do
  command -v "$tool" >/dev/null || {
    case $tool in
      go) echo "test-windows: Go is missing: the Windows runtime comes from a Go module. Install Go (the machine image has it in /usr/local/go: put /usr/local/go/bin on PATH; on Debian: apt-get install golang-go) and run again" >&2 ;;
      *) echo "test-windows: $tool is missing (run ./scripts/install-deps.sh)" >&2 ;;
    esac
    exit 1
  }
done

python3 tests/windows/make_runtime.py build/wintest
export WIN_RUNTIME=$PWD/build/wintest/runtime WIN_WHEELS=$PWD/build/wintest/wheels
exec python3 -m pytest -c tests/windows/pytest.ini -p no:cacheprovider -q -rs tests/windows "$@"
