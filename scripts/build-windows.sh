#!/usr/bin/env bash
# Builds build/windows/Corvidel_Setup.exe with the mingw-w64 cross toolchain.
# Settings from the environment, when set, override the build's defaults: CORVIDEL_PYTHON_URL,
# CORVIDEL_PYTHON_SHA256. Signing: CORVIDEL_SIGN_PFX (a PKCS#12 code-signing certificate) with
# CORVIDEL_SIGN_PASSWORD and, optionally, CORVIDEL_SIGN_TIMESTAMP_URL; without CORVIDEL_SIGN_PFX
# the program is unsigned. CORVIDEL_WERROR=ON makes warnings errors (CI).
set -euo pipefail
cd "$(dirname "$0")/.."

args=(-S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVIDEL_WERROR="${CORVIDEL_WERROR:-OFF}"
      -DCORVIDEL_SIGN_PFX="${CORVIDEL_SIGN_PFX:-}"
      -DCORVIDEL_SIGN_TIMESTAMP_URL="${CORVIDEL_SIGN_TIMESTAMP_URL:-}")
[ -n "${CORVIDEL_PYTHON_URL:-}" ] && args+=(-DCORVIDEL_PYTHON_URL="$CORVIDEL_PYTHON_URL")
[ -n "${CORVIDEL_PYTHON_SHA256:-}" ] && args+=(-DCORVIDEL_PYTHON_SHA256="$CORVIDEL_PYTHON_SHA256")

cmake "${args[@]}" >/dev/null
cmake --build build/windows
ls -l build/windows/Corvidel_Setup.exe
