"""The dark scheme: ttk styles and colours of the window. Uses nothing of the package."""

import contextlib
import tkinter as tk
from tkinter import ttk


class DarkStyle:
    """The window's ttk styles in the dark scheme."""

    def _setup_styles(self) -> None:
        """Selects the "clam" theme and configures the named styles."""
        style = ttk.Style(self.root)
        with contextlib.suppress(tk.TclError):
            style.theme_use("clam")
        bold9 = ("Segoe UI", 9, "bold")
        for name, bg in (("App.TFrame", "#06111f"), ("Panel.TFrame", "#0b1c2f"), ("Card.TFrame", "#0d2239")):
            style.configure(name, background=bg)
        style.configure("Title.TLabel", background="#06111f", foreground="#f5f9ff", font=("Segoe UI", 22, "bold"))
        style.configure("Sub.TLabel", background="#06111f", foreground="#95abc2", font=("Segoe UI", 10))
        style.configure("Panel.TLabel", background="#0b1c2f", foreground="#e8f2ff")
        style.configure("Muted.TLabel", background="#0b1c2f", foreground="#89a1ba")
        style.configure("CardNum.TLabel", background="#0d2239", foreground="#ffffff", font=("Segoe UI", 22, "bold"))
        style.configure("CardCap.TLabel", background="#0d2239", foreground="#8fa8c0", font=bold9)
        for name, bg, fg, font, pad, active in (
            ("Primary.TButton", "#20c875", "#062414", bold9, (16, 9), "#39dd8d"),
            ("Blue.TButton", "#1769e8", "white", bold9, (14, 8), "#2d7bf0"),
            ("Ghost.TButton", "#102a45", "#dcecff", None, (12, 8), "#173a5c"),
        ):
            options = {"background": bg, "foreground": fg, "padding": pad, "borderwidth": 0}
            if font:
                options["font"] = font
            style.configure(name, **options)
            style.map(name, background=[("active", active)])
        style.configure(
            "Dark.TEntry",
            fieldbackground="#0d2239",
            foreground="#f2f7fd",
            padding=8,
            insertcolor="white",
            bordercolor="#234766",
            lightcolor="#234766",
            darkcolor="#234766",
        )
        style.configure(
            "Dark.TCombobox", fieldbackground="#0d2239", foreground="#f2f7fd", padding=7, arrowcolor="#8fb6d8"
        )
        # the read-only box would otherwise take the theme's light read-only field colours
        style.map(
            "Dark.TCombobox",
            fieldbackground=[("readonly", "#0d2239")],
            foreground=[("readonly", "#f2f7fd")],
            selectbackground=[("readonly", "#0d2239")],
            selectforeground=[("readonly", "#f2f7fd")],
        )
        style.configure(
            "Treeview",
            background="#0a1c2f",
            fieldbackground="#0a1c2f",
            foreground="#eaf3fb",
            font=("Segoe UI", 10),
            rowheight=self.px(42),
            borderwidth=0,
        )
        style.map("Treeview", background=[("selected", "#164e78")], foreground=[("selected", "#ffffff")])
        style.configure(
            "Treeview.Heading", background="#102b47", foreground="#9fc4e7", font=bold9, padding=(8, 9), relief="flat"
        )
        style.map("Treeview.Heading", background=[("active", "#153b60")])
        # scroll bars, the state box's arrow and its drop-down list in the dark scheme too
        for orient in ("Vertical.TScrollbar", "Horizontal.TScrollbar"):
            style.configure(
                orient, background="#173a5c", troughcolor="#0a1c2f", bordercolor="#0b1c2f", arrowcolor="#8fb6d8",
                lightcolor="#173a5c", darkcolor="#173a5c", gripcount=0,
            )
            style.map(orient, background=[("pressed", "#2d5f8f"), ("active", "#234c73")])
        style.configure(
            "Horizontal.TProgressbar", background="#20c875", troughcolor="#0a1c2f", bordercolor="#234766",
            lightcolor="#39dd8d", darkcolor="#20c875",
        )
        style.configure(
            "Dark.TCombobox", background="#173a5c", bordercolor="#234766", lightcolor="#234766", darkcolor="#234766"
        )
        style.map("Dark.TCombobox", background=[("active", "#234c73"), ("readonly", "#173a5c")])
        # the configuration panel's check boxes: the theme would draw them on its light grey
        style.configure(
            "TCheckbutton", background="#0b1c2f", foreground="#e8f2ff", indicatorbackground="#0d2239",
            indicatorforeground="#f2f7fd", upperbordercolor="#234766", lowerbordercolor="#234766", focuscolor="#8fb6d8",
            indicatorsize=self.px(10),
        )
        style.map(
            "TCheckbutton", background=[("active", "#0b1c2f")], foreground=[("disabled", "#5b7590")],
            indicatorbackground=[("pressed", "#173a5c"), ("active", "#102a45")],
        )
        # the list's frame: the theme draws the field's border in its light colours
        style.configure("Treeview", bordercolor="#0b1c2f", lightcolor="#0a1c2f", darkcolor="#0a1c2f")
        # menus ("MAIS", the list's menu and their submenus), made after this
        for option, value in (("background", "#0d2239"), ("foreground", "#f2f7fd"), ("activeBackground", "#164e78"),
                              ("activeForeground", "#ffffff"), ("disabledForeground", "#5b7590"),
                              ("selectColor", "#f2f7fd"), ("relief", "flat"), ("activeBorderWidth", 0)):
            self.root.option_add(f"*Menu.{option}", value)
        self.root.option_add("*TCombobox*Listbox.background", "#0d2239")
        self.root.option_add("*TCombobox*Listbox.foreground", "#f2f7fd")
        self.root.option_add("*TCombobox*Listbox.selectBackground", "#164e78")
        self.root.option_add("*TCombobox*Listbox.selectForeground", "#ffffff")
