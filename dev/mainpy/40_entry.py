# ---- the entry ----
import os
import sys  # noqa: F811 - each section imports what it uses
import tkinter as tk
from tkinter import ttk  # noqa: F811


def prepare_data_dir() -> None:
    """Program load: creates the data folder and its folders, then copies data from older layouts."""
    for path in (DATA_DIR, XML_DIR, LOG_DIR, PDF_DIR):
        os.makedirs(path, exist_ok=True)
    migrate_legacy_data()


def main(argv: list[str] | None = None) -> None:
    """Starts the application: data folder, Tk root, window, event loop."""
    args = sys.argv[1:] if argv is None else argv
    background = "--background" in args
    prepare_data_dir()
    root = tk.Tk()
    if background:
        root.withdraw()  # nothing may flash on the screen at the start of Windows
    try:
        ttk.Style(root).theme_use("vista")
    except tk.TclError:
        pass
    app = App(root, background_mode=background)
    if background and app.can_autostart():
        root.withdraw()
    root.mainloop()


if __name__ == "__main__":
    main()
