#!/usr/bin/env bash
# Builds the setup program's unit tests for the host and runs them twice: plain, and under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVIDEL_WERROR=ON >/dev/null
cmake --build build/host -j "${JOBS:-2}"
./build/host/installer/corvidel_tests --gtest_brief=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ./build/host/installer/corvidel_tests_san --gtest_brief=1
