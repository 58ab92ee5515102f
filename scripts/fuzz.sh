#!/usr/bin/env bash
# Fuzzes the ZIP reader with libFuzzer (clang, ASan + UBSan) for FUZZ_SECONDS (default 60).
# The corpus lives in build/fuzz/corpus, seeded with the built-in package and small archives.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCORVIDEL_FUZZ=ON -DCORVIDEL_WERROR=ON >/dev/null
cmake --build build/fuzz --target zip_fuzz

corpus=build/fuzz/corpus
mkdir -p "$corpus"
cp build/fuzz/installer/generated/payload.zip "$corpus/package.zip"
python3 - "$corpus" <<'PY'
import io, sys, zipfile
out = sys.argv[1]
def make(name, entries, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for n, d in entries:
            z.writestr(n, d)
    open(f"{out}/{name}", "wb").write(b.getvalue())
make("stored.zip", [("a.txt", b"abc" * 10), ("docs/", b"")], zipfile.ZIP_STORED)
make("paths.zip", [("../x.txt", b"x"), ("a/../b.txt", b"b" * 300), ("C:/y", b"")])
PY
./build/fuzz/installer/zip_fuzz -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -n 25
