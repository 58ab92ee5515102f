#!/usr/bin/env python3
"""Setup program figures: size of Corvidel_Setup.exe (goal: at most 300 KB unsigned), its share taken by the
package, the DLLs it imports, and the host-side time to extract the package.

Run:  python3 bench/bench_setup.py     (builds build/windows and build/host when missing)
Prints figures; never fails on size or time.
"""
import os
import re
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = os.path.join(TOP, "build", "windows", "Corvidel_Setup.exe")
ZIP = os.path.join(TOP, "build", "windows", "installer", "generated", "payload.zip")


def main() -> int:
    subprocess.run([os.path.join(TOP, "scripts", "build-windows.sh")], check=True,
                   stdout=subprocess.DEVNULL)
    size = os.path.getsize(EXE)
    payload = os.path.getsize(ZIP)
    print(f"Corvidel_Setup.exe: {size} bytes ({size / 1024:.1f} KiB), goal <= 300 KB (307200 bytes): "
          f"{'met' if size <= 300 * 1024 else 'NOT met'}")
    print(f"  of which the package ZIP: {payload} bytes; program without it: {size - payload} bytes")
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE], check=True,
                          capture_output=True, text=True).stdout
    dlls = re.findall(r"DLL Name: (\S+)", dump)
    subsystem = re.search(r"Subsystem\s+\S+\s+\((.*)\)", dump)
    print(f"  imports: {', '.join(dlls)}; subsystem: {subsystem.group(1) if subsystem else '?'}")

    # The extraction itself, on the host, against the in-memory fake (inflate + CRC + writes).
    tests = os.path.join(TOP, "build", "host", "installer", "corvidel_tests")
    host = os.path.join(TOP, "build", "host")
    subprocess.run(["cmake", "-S", TOP, "-B", host, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", host, "--target", "corvidel_tests"], check=True,
                   stdout=subprocess.DEVNULL)
    runs = []
    for _ in range(5):
        t = time.perf_counter()
        subprocess.run([tests, "--gtest_filter=Payload.IsThePackageFolder", "--gtest_repeat=100"],
                       check=True, stdout=subprocess.DEVNULL)
        runs.append((time.perf_counter() - t) / 100)
    runs.sort()
    print(f"  package check + extraction on the host: median {runs[2] * 1000:.2f} ms per run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
