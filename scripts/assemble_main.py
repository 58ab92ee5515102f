#!/usr/bin/env python3
"""Joins the sections in dev/mainpy/ (sorted by name) into package/main.py."""
import os
import pathlib

top = pathlib.Path(__file__).resolve().parent.parent
parts = sorted((top / "dev" / "mainpy").glob("*.py"))
if parts:
    text = "\n\n".join(p.read_text(encoding="utf-8").rstrip("\n") for p in parts) + "\n"
    out = top / "package" / "main.py"
    tmp = out.with_name(f".main.py.{os.getpid()}.tmp")
    tmp.write_bytes(text.encode("utf-8"))
    os.replace(tmp, out)
