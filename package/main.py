"""CORVIDEL: monitor de NF-e destinadas à empresa (distribuição DF-e, DANFE, bandeja).

The door that the setup program opens (`pythonw.exe main.py`, `--background` at logon): the program is the
`corvidel` package beside this file.
"""
import os
import sys

if __name__ == "__main__":
    _here = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
    if _here not in sys.path:
        sys.path.insert(0, _here)
    from corvidel.entry import main

    main()
