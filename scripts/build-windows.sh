#!/usr/bin/env bash
# Builds build/windows/Corvidel_Setup.exe with the mingw-w64 cross toolchain.
# Settings: CORVIDEL_PYTHON_URL and CORVIDEL_PYTHON_SHA256 from the environment, when set,
# override the build's defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

args=(-S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel)
[ -n "${CORVIDEL_PYTHON_URL:-}" ] && args+=(-DCORVIDEL_PYTHON_URL="$CORVIDEL_PYTHON_URL")
[ -n "${CORVIDEL_PYTHON_SHA256:-}" ] && args+=(-DCORVIDEL_PYTHON_SHA256="$CORVIDEL_PYTHON_SHA256")

cmake "${args[@]}" >/dev/null
cmake --build build/windows
ls -l build/windows/Corvidel_Setup.exe
