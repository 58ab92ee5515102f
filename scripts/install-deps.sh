#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine. Idempotent: packages
# already present are skipped, so a second run costs a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}   # build | test | all

build_pkgs=(g++-mingw-w64-x86-64 libz-mingw-w64-dev cmake ninja-build g++ zlib1g-dev googletest libgtest-dev zip
            osslsigncode)
test_pkgs=(wine wine64 xvfb xdotool x11-utils xmlsec1 poppler-utils zbar-tools imagemagick clang libclang-rt-14-dev dbus-x11
           fonts-dejavu-core openssl stress-ng tcl8.6 tk8.6 gcc-mingw-w64-x86-64 postgresql faketime)

case "$what" in
  build) pkgs=("${build_pkgs[@]}") ;;
  *)     pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # wine needs the i386 architecture for its 32-bit half on some setups; wine64 alone is enough here.
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows stage takes its Python runtime from a Go module: Go from the machine image
# (/usr/local/go) when there, else Debian's.
if [ "$what" != build ] && ! command -v go >/dev/null && [ ! -x /usr/local/go/bin/go ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends golang-go
fi

if [ "$what" != build ]; then
  python3 -m pip install -q --disable-pip-version-check -r tests/requirements-dev.txt
fi
