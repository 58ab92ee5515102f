"""The tray icon, its menu and notifications (pystray and PIL, imported when started).

Uses settings."""

import contextlib

from ..helpers import log_tecnico

TRAY_TOOLTIP = "CORVIDEL • ativo em segundo plano"


def _latin1(text: str) -> str:
    """The text as Latin-1 can carry it."""
    return text.replace("•", "·").encode("latin-1", "replace").decode("latin-1")


def _load_pystray():
    """Imports the tray library (it can fail at import time where there is no tray)."""
    import pystray

    return pystray


def _tray_image():
    """The 64×64 tray icon: a blue rounded square on a dark ground, "NF" in heavy letters that stay legible at 16 px."""
    from PIL import Image, ImageDraw, ImageFont

    image = Image.new("RGB", (64, 64), "#0f1a32")
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle((5, 5, 59, 59), radius=14, fill="#315efb")
    font = None
    for name in ("arialbd.ttf", "DejaVuSans-Bold.ttf"):
        with contextlib.suppress(OSError):
            font = ImageFont.truetype(name, 30)
            break
    if font is None:
        try:
            font = ImageFont.load_default(size=30)
        except TypeError:  # a Pillow without FreeType: the small bitmap font
            font = ImageFont.load_default()
    draw.text((32, 33), "NF", fill="white", font=font, anchor="mm", stroke_width=1, stroke_fill="white")
    return image


class Tray:
    """The tray icon, started after the window is first shown."""

    def start_tray(self) -> None:
        """Puts the icon in the tray; a system without a usable tray leaves `tray_icon` unset."""
        try:
            pystray = _load_pystray()
            menu = pystray.Menu(
                pystray.MenuItem("Abrir CORVIDEL", self.show_window, default=True),
                pystray.Menu.SEPARATOR,
                pystray.MenuItem("Abrir DANFEs", self.open_pdf_dir),
                pystray.MenuItem("Abrir XMLs", self.open_xml_dir),
                pystray.Menu.SEPARATOR,
                pystray.MenuItem("Encerrar monitor", self.quit_app),
            )
            try:
                icon = pystray.Icon("Corvidel", _tray_image(), TRAY_TOOLTIP, menu)
            except UnicodeEncodeError:  # an X11 tray writes the tooltip as Latin-1: "•" becomes "·"
                icon = pystray.Icon("Corvidel", _tray_image(), _latin1(TRAY_TOOLTIP), menu)
        except Exception as exc:  # noqa: BLE001
            log_tecnico("bandeja", f"ícone não criado: {exc!r}")
            icon = None
        self.tray_icon = icon
        if icon is not None:
            self._spawn(self._run_tray, icon)
        self.tell_certificate_alerts()  # every company's certificate end, now that the tray can tell it
        if self.background_mode:
            self.root.after(2500, self._start_notification)

    def _after_first_map(self, event) -> None:
        """Starts the tray once the window is first on the screen."""
        if event.widget is self.root:
            self.root.update_idletasks()  # the window drawn first: the tray's library takes a while to load
            self.root.after(0, self._start_tray_once)

    def _start_tray_once(self) -> None:
        """Starts the tray, then what waited for it."""
        if not self._tray_started:
            self._tray_started = True
            self.start_tray()
            for action in self._after_tray:
                action()
            self._after_tray.clear()

    @staticmethod
    def _run_tray(icon) -> None:
        """The tray thread: runs the icon's loop."""
        with contextlib.suppress(Exception):
            icon.run()

    def _start_notification(self) -> None:
        """Announces a background start: monitoring on, or why it did not start."""
        if self.tray_icon is None:
            return
        if self.monitoring:
            text = "Monitoramento iniciado. O sistema ficará trabalhando em segundo plano."
        else:
            why = self.autostart_problem() or self.motivo_parado or "ele foi interrompido."
            text = (f"Monitoramento não iniciado: {why} Abra o CORVIDEL pelo ícone da bandeja e confira a "
                    "configuração.")
        self.tray_notify(text)

    def tray_notify(self, text: str) -> None:
        """A tray notification, cut to what a balloon holds; none without a tray, never a failure."""
        if self.tray_icon is None:
            return
        with contextlib.suppress(Exception):
            self.tray_icon.notify(text if len(text) <= 250 else text[:249] + "…", "CORVIDEL")
