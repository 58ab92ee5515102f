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


def look(win, tmp_path, name: str) -> dict:
    """Starts the real window (configuration panel open) and shows its parts one after the other: the
    window, the state box's list, the export dialog with its progress bar, the "MAIS" menu. For each,
    the rectangles the window reports and a screenshot."""
    report, go_on = tmp_path / "look.json", tmp_path / "go_on"
    proc = win.start("python.exe", winpath(ROOT / "tests" / "windows" / "winside.py"), "look", winpath(report),
                     winpath(go_on))

    def phase(n):
        return report.exists() and json.loads(report.read_text())["phase"] == n

    def output():
        return proc.stdout.read1(65536).decode(errors="replace") if proc.poll() is not None else ""

    seen = {}
    try:
        for n, part in ((1, "window"), (2, "list"), (3, "export"), (4, "menu")):
            wait_for(lambda n=n: phase(n), 120, f"the window's {part}", output)
            facts = json.loads(report.read_text())
            path = SHOTS / f"{name}-{part}.png"
            if part == "menu":  # drawn a moment after it is posted
                x, y = facts["menu"]
                before = region(seen["window"][1], x + 4, y + 4, 120, 40)  # the menu's texts change these pixels
                wait_for(lambda: region(Image.open(win.screenshot(path)).convert("RGB"), x + 4, y + 4, 120, 40)
                         != before, 30, "the MAIS menu on the screen", lambda: f"screenshot: {path}")
            else:
                win.screenshot(path)
            seen[part] = (facts, Image.open(path).convert("RGB"), path)
            go_on.write_text(str(n))
        return seen
    finally:
        proc.kill()
        proc.wait()


AT_96: dict = {}  # the window's parts at 96 dpi, for the run at 150 %


def test_every_part_is_dark_in_the_pixels(win, tmp_path):
    seen = look(win, tmp_path, "look")
    parts, img, path = seen["window"]
    AT_96.update(parts)
    assert len(parts["checks"]) == 2, parts
    for x, y, w, h in parts["checks"]:
        assert statistics.median(region(img, x, y, w, h)) < 80, f"a light check box at {(x, y, w, h)}; {path}"
    x, y, w, h = parts["table"]
    assert max(ring(img, x, y, w, h, 3)) < 110, f"the list's frame is light; screenshot: {path}"
    x, y, w, h = parts["scroll"]
    assert statistics.median(region(img, x, y, w, h)) < 110, f"a light scroll bar; screenshot: {path}"
    facts, img, path = seen["list"]
    assert statistics.median(region(img, *facts["list"])) < 80, f"a light list of states; screenshot: {path}"
    facts, img, path = seen["export"]
    x, y, w, h = facts["progress"]
    assert statistics.median(region(img, x + w * 3 // 4, y + 2, w // 5, h - 4)) < 80, (
        f"a light progress bar trough; screenshot: {path}")
    r, g, b = img.getpixel((x + w // 4, y + h // 2))
    assert g > 150 and r < 100, f"the progress bar's done part is not green; screenshot: {path}"
    dx, dy, dw, dh = facts["dialog"]
    assert statistics.median(region(img, dx, dy, dw, dh)) < 80, f"a light export dialog; screenshot: {path}"
    facts, img, path = seen["menu"]
    mx, my = facts["menu"]
    assert statistics.median(region(img, mx + 4, my + 4, 120, 40)) < 80, f"a light MAIS menu; screenshot: {path}"


@pytest.fixture
def scaled_150(win):
    key = r"HKCU\Control Panel\Desktop"
    win.reg("add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f")
    try:
        yield
    finally:
        win.reg("add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "96", "/f")


def test_at_150_percent_the_process_is_dpi_aware_and_sizes_follow(win, tmp_path, scaled_150):
    parts, img, path = look(win, tmp_path, "look-150")["window"]
    assert parts["dpi_aware"], f"screenshot: {path}"
    assert parts["dpi"] == pytest.approx(144, abs=1), parts
    assert parts["rowheight"] == 63, parts  # 42 at 96 dpi
    assert parts["minsize"] == [pytest.approx(1560, abs=2), pytest.approx(960, abs=2)], parts  # 1040x640
    for x, y, w, h in parts["checks"]:
        assert statistics.median(region(img, x, y, w, h)) < 80, f"screenshot: {path}"
    if AT_96:  # text and check boxes grow with the scaling
        for (_x, _y, w, h), (_x96, _y96, w96, h96) in zip(parts["checks"], AT_96["checks"]):
            assert w >= 1.3 * w96 and h >= 1.3 * h96, (parts["checks"], AT_96["checks"], f"screenshot: {path}")
