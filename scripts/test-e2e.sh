#!/usr/bin/env bash
# The setup program for real, under Wine on a virtual screen (tests/e2e).
# Builds the test doubles, an e2e variant of Corvidel_Setup.exe in build/e2e whose runtime digest
# is that of the runtime-installer double, and the same variant signed in build/e2e-signed with a
# throwaway code-signing certificate; then runs every scenario. A machine on which Wine cannot
# start fails here; nothing is skipped.
# Extra arguments go to pytest (for example -k uninstall, or -x). E2E_KEEP=1 keeps the Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in wine wineserver Xvfb x86_64-w64-mingw32-g++ cmake ninja openssl osslsigncode; do
  command -v "$tool" >/dev/null || { echo "test-e2e: $tool is missing (run ./scripts/install-deps.sh)" >&2; exit 1; }
done

out=build/e2e
dbl=$out/doubles
mkdir -p "$dbl"

# The doubles: console programs like the real ones, GUI where the real one is GUI.
cxx=(x86_64-w64-mingw32-g++ -std=c++20 -O2 -s -static -municode -Wall -Wextra -Werror)
build_double() {  # name(.exe or .dll) source flags
  local src=tests/e2e/doubles/$2 exe=$dbl/$1
  [[ $exe == *.dll ]] || exe=$exe.exe
  if [ ! -e "$exe" ] || [ "$src" -nt "$exe" ] || [ tests/e2e/doubles/common.h -nt "$exe" ]; then
    "${cxx[@]}" -o "$exe" "$src" $3 -lntdll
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
build_double procs procs.cpp "" &
build_double answer answer.cpp "" &
build_double dllprobe dllprobe.cpp "-mwindows -lbcrypt" &
build_double bcrypt.dll bcrypt_dll.cpp -shared &
wait

digest=$(sha256sum "$dbl/runtime_installer.exe" | cut -d' ' -f1)
url=https://downloads.e2e.invalid/ftp/python/3.13.7/python-3.13.7-amd64.exe
settings=(-G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVIDEL_WERROR=ON
          -DCORVIDEL_PYTHON_URL="$url" -DCORVIDEL_PYTHON_SHA256="$digest")
CORVIDEL_SIGN_PFX= cmake -S . -B "$out" "${settings[@]}" -DCORVIDEL_SIGN_PFX= >/dev/null
cmake --build "$out"

# The signed variant: a fresh throwaway code-signing certificate each run (the executable is
# relinked, so the build's own signing step signs it); the password only in the environment.
signed=build/e2e-signed
cert=$signed/cert
mkdir -p "$cert"
export E2E_SIGN_PASSWORD="e2e-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=CORVIDEL E2E/O=Teste" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$cert/key.pem" -out "$cert/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$cert/key.pem" -in "$cert/cert.pem" -out "$cert/sign.pfx" \
  -passout env:E2E_SIGN_PASSWORD
cmake -S . -B "$signed" "${settings[@]}" -DCORVIDEL_SIGN_PFX="$PWD/$cert/sign.pfx" >/dev/null
rm -f "$signed/Corvidel_Setup.exe"
CORVIDEL_SIGN_PASSWORD=$E2E_SIGN_PASSWORD cmake --build "$signed"
export E2E_SIGNED_SETUP=$signed/Corvidel_Setup.exe E2E_SIGN_CERT=$cert/cert.pem

# The real Windows runtime and the application's wheels for the chain scenario (cached in build/wintest).
[ -x /usr/local/go/bin/go ] && PATH=$PATH:/usr/local/go/bin
python3 tests/windows/make_runtime.py build/wintest
export E2E_WIN_BARE=$PWD/build/wintest/bare E2E_WIN_WHEELS=$PWD/build/wintest/wheels

export E2E_SETUP=$out/Corvidel_Setup.exe E2E_DOUBLES=$dbl E2E_PYTHON_URL=$url
export E2E_PAYLOAD=$out/installer/generated/payload.zip
exec python3 -m pytest -c tests/e2e/pytest.ini -p no:cacheprovider -q -rs tests/e2e "$@"
