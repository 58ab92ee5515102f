#!/usr/bin/env python3
"""Builds the application package (a ZIP of package/) and writes it as a C++ byte array.

usage: embed_package.py PACKAGE_DIR OUT_ZIP OUT_CPP
"""
import sys
import zipfile

ENTRIES = ("main.py", "requirements.txt", "LEIA-ME.txt")


def build_zip(package_dir: str, out_zip: str) -> bytes:
    with zipfile.ZipFile(out_zip, "w") as zf:
        for name in ENTRIES:
            with open(f"{package_dir}/{name}", "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix: the attributes below are a mode
            info.external_attr = 0o100644 << 16  # ordinary file, rw-r--r--
            zf.writestr(info, data, compresslevel=9)
    with open(out_zip, "rb") as f:
        return f.read()


def write_cpp(data: bytes, out_cpp: str) -> None:
    lines = [
        "// Generated from package/ at build time; do not edit.",
        "#include <cstddef>",
        "#include <cstdint>",
        "namespace corvidel {",
        "extern const uint8_t kPayload[];",
        "extern const size_t kPayloadSize;",
        f"const uint8_t kPayload[{len(data)}] = {{",
    ]
    for i in range(0, len(data), 20):
        lines.append(",".join(str(b) for b in data[i:i + 20]) + ",")
    lines.append("};")
    lines.append(f"const size_t kPayloadSize = {len(data)};")
    lines.append("}  // namespace corvidel")
    text = "\n".join(lines) + "\n"
    with open(out_cpp, "w", encoding="ascii") as f:
        f.write(text)


def main() -> None:
    package_dir, out_zip, out_cpp = sys.argv[1:4]
    write_cpp(build_zip(package_dir, out_zip), out_cpp)


if __name__ == "__main__":
    main()
