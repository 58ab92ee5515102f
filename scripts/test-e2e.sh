#!/usr/bin/env bash
# The setup program for real, under Wine on a virtual screen (tests/e2e).
# Builds the test doubles and an e2e variant of Corvidel_Setup.exe in build/e2e whose runtime
# digest is that of the runtime-installer double, then runs every scenario. A machine on which
# Wine cannot start fails here; nothing is skipped.
# Extra arguments go to pytest (for example -k uninstall, or -x). E2E_KEEP=1 keeps the Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in wine wineserver Xvfb xdotool x86_64-w64-mingw32-g++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "test-e2e: $tool is missing (run ./scripts/install-deps.sh)" >&2; exit 1; }
done

out=build/e2e
dbl=$out/doubles
mkdir -p "$dbl"

# The doubles: console programs like the real ones, GUI where the real one is GUI.
cxx=(x86_64-w64-mingw32-g++ -std=c++20 -O2 -s -static -municode -Wall -Wextra -Werror)
build_double() {  # name source subsystem
  local src=tests/e2e/doubles/$2 exe=$dbl/$1.exe
  if [ ! -e "$exe" ] || [ "$src" -nt "$exe" ] || [ tests/e2e/doubles/common.h -nt "$exe" ]; then
    "${cxx[@]}" $3 -o "$exe" "$src" -lntdll
  fi
}
build_double powershell powershell.cpp "" &
build_double runtime_installer runtime_installer.cpp -mwindows &
build_double python python.cpp "" &
build_double pythonw python.cpp -mwindows &
wait
build_double launcher launcher.cpp "" &
build_double boxtext boxtext.cpp "" &
build_double probe probe.cpp -mwindows &
wait

digest=$(sha256sum "$dbl/runtime_installer.exe" | cut -d' ' -f1)
url=https://downloads.e2e.invalid/ftp/python/3.13.7/python-3.13.7-amd64.exe
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVIDEL_WERROR=ON \
  -DCORVIDEL_PYTHON_URL="$url" \
  -DCORVIDEL_PYTHON_SHA256="$digest" >/dev/null
cmake --build "$out"

export E2E_SETUP=$out/Corvidel_Setup.exe E2E_DOUBLES=$dbl E2E_PYTHON_URL=$url
export E2E_PAYLOAD=$out/installer/generated/payload.zip
exec python3 -m pytest -c tests/e2e/pytest.ini -p no:cacheprovider -q -rs tests/e2e "$@"
