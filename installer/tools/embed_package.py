#!/usr/bin/env python3
"""Builds the application package (a ZIP of package/) and writes it as a C++ byte array.

usage: embed_package.py PACKAGE_DIR OUT_ZIP OUT_CPP
"""
import os
import sys
import zipfile

TOP_FILES = ("main.py", "requirements.txt", "LEIA-ME.txt")
PACKAGE = "corvidel"  # the application's modules; main.py is its door


def entries(package_dir: str) -> list[str]:
    """The files to ship, in a fixed order: the top files, then every .py of the package (no bytecode)."""
    names = list(TOP_FILES)
    for folder, dirs, files in os.walk(os.path.join(package_dir, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        rel = os.path.relpath(folder, package_dir).replace(os.sep, "/")
        names.extend(f"{rel}/{f}" for f in sorted(files) if f.endswith(".py"))
    return names


def build_zip(package_dir: str, out_zip: str) -> bytes:
    with zipfile.ZipFile(out_zip, "w") as zf:
        for name in entries(package_dir):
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
