"""The dark look on the Windows runtime, judged by the pixels of a screenshot (a theme may ignore a
colour that its style names), and the window at 150 % display scaling."""
import json
import statistics

import pytest
from conftest import ROOT, wait_for, winpath
from PIL import Image

SHOTS = ROOT / "build" / "wintest" / "shots"


def luminance(px) -> float:
    r, g, b = px[:3]
    return 0.299 * r + 0.587 * g + 0.114 * b


def region(img: Image.Image, x: int, y: int, w: int, h: int) -> list[float]:
    return [luminance(img.getpixel((i, j))) for i in range(x, x + w) for j in range(y, y + h)]


def ring(img: Image.Image, x: int, y: int, w: int, h: int, width: int = 2) -> list[float]:
    """The pixels of a rectangle's edge, `width` deep."""
    inside = {(i, j) for i in range(x + width, x + w - width) for j in range(y + width, y + h - width)}
    return [luminance(img.getpixel((i, j))) for i in range(x, x + w) for j in range(y, y + h) if (i, j) not in inside]


def look(win, tmp_path, name: str):
    """Starts the real window (configuration panel open) and takes two screenshots: the window, then with
    its "MAIS" menu open. The parts' rectangles, and the two images."""
    report, go_on = tmp_path / "look.json", tmp_path / "go_on"
    proc = win.start("python.exe", winpath(ROOT / "tests" / "windows" / "winside.py"), "look", winpath(report),
                     winpath(go_on))
    try:
        wait_for(lambda: report.exists() and json.loads(report.read_text())["phase"] == 1, 120,
                 "the window's parts", lambda: proc.stdout.read1(65536).decode(errors="replace") if proc.poll() is not None else "")
        parts = json.loads(report.read_text())
        window = Image.open(win.screenshot(SHOTS / f"{name}.png")).convert("RGB")
        go_on.write_text("")
        wait_for(lambda: json.loads(report.read_text())["phase"] == 2, 60, "the MAIS menu posted")
        menu_at = json.loads(report.read_text())["menu"]

        def menu_shot():
            img = Image.open(win.screenshot(SHOTS / f"{name}-menu.png")).convert("RGB")
            x, y = menu_at
            return img if statistics.median(region(img, x + 4, y + 4, 120, 40)) != statistics.median(
                region(window, x + 4, y + 4, 120, 40)) else None

        menu = wait_for(menu_shot, 30, "the MAIS menu on the screen", lambda: f"screenshot: {SHOTS / name}-menu.png")
        return parts, window, menu, menu_at
    finally:
        proc.kill()
        proc.wait()


def test_every_part_is_dark_in_the_pixels(win, tmp_path):
    parts, img, menu, (mx, my) = look(win, tmp_path, "look")
    shown = f"screenshot: {SHOTS / 'look.png'}"
    assert len(parts["checks"]) == 2, parts
    for x, y, w, h in parts["checks"]:
        assert statistics.median(region(img, x, y, w, h)) < 80, f"a light check box at {(x, y, w, h)}; {shown}"
    x, y, w, h = parts["table"]
    assert max(ring(img, x, y, w, h, 3)) < 110, f"the list's frame is light; {shown}"
    x, y, w, h = parts["scroll"]
    assert statistics.median(region(img, x, y, w, h)) < 110, f"a light scroll bar; {shown}"
    assert statistics.median(region(menu, mx + 4, my + 4, 120, 40)) < 80, (
        f"a light MAIS menu; screenshot: {SHOTS / 'look-menu.png'}")
    assert not parts["dpi_aware"] or parts["dpi"] == pytest.approx(96, abs=1)


@pytest.fixture
def scaled_150(win):
    key = r"HKCU\Control Panel\Desktop"
    win.reg("add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f")
    try:
        yield
    finally:
        win.reg("add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "96", "/f")


def test_at_150_percent_the_process_is_dpi_aware_and_sizes_follow(win, tmp_path, scaled_150):
    parts, img, _menu, _at = look(win, tmp_path, "look-150")
    shown = f"screenshot: {SHOTS / 'look-150.png'}"
    assert parts["dpi_aware"], shown
    assert parts["dpi"] == pytest.approx(144, abs=1), parts
    assert parts["rowheight"] == 63, parts
    assert parts["minsize"] == [pytest.approx(1560, abs=2), pytest.approx(960, abs=2)], (parts, shown)  # 1040x640
    for x, y, w, h in parts["checks"]:
        assert statistics.median(region(img, x, y, w, h)) < 80, shown
