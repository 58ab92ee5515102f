"""The window (Tk): `App` and its parts. Only this sub-package imports tkinter, pystray and PIL."""
