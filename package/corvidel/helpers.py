"""Small helpers: the package's error type, digits and text clean-up, the NSU check, the technical
log and opening a file with the system's program. Uses settings."""

import os
import re
import sys
import threading

from . import settings


class FiscalError(Exception):
    """A failure whose message is meant for the user.

    `cstat` is the service's code when the failure is its answer (656: a block for excessive use), and
    `ult_nsu` the ultNSU that answer names, when it names a valid one.
    """

    def __init__(self, message: str = "", cstat: str = "", ult_nsu: str = ""):
        super().__init__(message)
        self.cstat = cstat
        self.ult_nsu = ult_nsu


_NON_DIGITS = re.compile(r"[^0-9]")


def digits(value) -> str:
    """Keeps only the decimal digits of a text; None gives the empty text."""
    if value is None:
        return ""
    s = str(value)
    if s.isdigit() and s.isascii():  # the common case of stored keys and numbers: nothing to remove
        return s
    return _NON_DIGITS.sub("", s)


_NOT_ALNUM = re.compile(r"[^0-9A-Za-z]")
CHAVE_NFE = re.compile(r"[0-9]{6}[0-9A-Z]{12}[0-9]{26}")  # the issuer's CNPJ (positions 7-20) may have letters
CNPJ_TEXT = re.compile(r"[0-9A-Z]{12}[0-9]{2}")


def alnum(value) -> str:
    """Keeps only the ASCII letters and digits of a text, letters upper-cased: the form in which CNPJs (letters
    allowed in the first twelve places since 2026) and access keys are stored and compared; None gives ""."""
    if value is None:
        return ""
    s = str(value)
    if s.isascii() and s.isalnum():  # the common case of stored keys and CNPJs: nothing to remove
        return s if s.isdigit() else s.upper()
    return _NOT_ALNUM.sub("", s).upper()


def e_chave(key: str) -> bool:
    """Whether a text (already in `alnum` form) is an access key: 6 digits, 12 of the issuer's CNPJ
    (digits or capital letters), 26 digits."""
    return len(key) == 44 and CHAVE_NFE.fullmatch(key) is not None


def e_cnpj(value: str) -> bool:
    """Whether a text (already in `alnum` form) has a CNPJ's form: 12 digits or capital letters, 2 digits."""
    return len(value) == 14 and CNPJ_TEXT.fullmatch(value) is not None


def chave_de(value) -> str:
    """The access key a text holds (punctuation and blanks ignored, letters upper-cased), or "" when it is none."""
    key = alnum(value)
    return key if e_chave(key) else ""


def chave_do_id(value) -> str:
    """The access key of an infNFe Id ("NFe" and the 44 characters), or "" when it holds none. An Id
    dressed otherwise still gives the key its digits make, as it always did for numeric keys."""
    s = plain_text(value).replace("NFe", "")
    key = chave_de(s)
    if not key:
        d = digits(s)
        key = d if len(d) == 44 else ""
    return key


def dv_modulo11(base: str) -> str:
    """The module-11 check digit of a CNPJ or access key base: each character's code minus 48 (digits keep
    their value, A is 17), weights 2 to 9 from the right; a rest under 2 gives 0."""
    total, weight = 0, 2
    for ch in reversed(base):
        total += (ord(ch) - 48) * weight
        weight = 2 if weight == 9 else weight + 1
    rest = total % 11
    return "0" if rest < 2 else str(11 - rest)


_NOME_DOCUMENTO = re.compile(r"[A-Za-z0-9_.-]{1,200}\.xml")
# the names Windows gives its devices, whatever extension follows ("CON.xml" and "com1.x.xml" are a device)
_DISPOSITIVO_WINDOWS = re.compile(r"(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\.|$)", re.IGNORECASE)


def dispositivo_windows(name: str) -> bool:
    """Whether a file name names a Windows device (CON, NUL, COM1, LPT1..., with any extension)."""
    return _DISPOSITIVO_WINDOWS.match(name) is not None


def nome_de_documento(name) -> bool:
    """Whether a name is one an xml folder's document may have: letters, digits, "_", "." and "-", ending in ".xml",
    at most 204 characters, and never a Windows device."""
    return isinstance(name, str) and _NOME_DOCUMENTO.fullmatch(name) is not None and not dispositivo_windows(name)


# control characters (C0, DEL, C1) and the invisible ones that reorder or hide text on a terminal or a screen
_CONTROLES = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]")


def sem_controles(value, manter: str = "") -> str:
    """The text of a value without control characters (escape sequences lose their ESC), but those in `manter`."""
    text = plain_text(value)
    if text.isprintable() or not _CONTROLES.search(text):
        return text
    return _CONTROLES.sub(lambda m: m.group() if m.group() in manter else "", text)


def plain_text(value) -> str:
    """Text form of a stored value; an absent (None) value is the empty text."""
    return "" if value is None else str(value)


def as_list(value) -> list:
    """A stored list, or an empty one when the stored value is something else."""
    return value if isinstance(value, list) else []


NSU_TEXT = re.compile(r"[0-9]{1,15}")


def checked_nsu(value: str) -> str:
    """An NSU given by the service, unchanged when it is 1 to 15 digits; otherwise the query fails."""
    if not NSU_TEXT.fullmatch(value or ""):
        shown = value if len(value) <= 40 else value[:40] + "..."
        raise FiscalError(
            f'A SEFAZ enviou um NSU inválido ("{shown}"): um NSU tem só dígitos, no máximo 15. '
            "A consulta foi interrompida e o último NSU salvo foi mantido; o monitor tentará de novo mais tarde."
        )
    return value


_log_lock = threading.Lock()
_log_state: dict = {}


def log_tecnico(context: str, detail) -> None:
    """Appends the technical text of a failure to logs/corvidel.log (time stamped, rotated by size); never fails."""
    import logging
    import logging.handlers

    try:
        with _log_lock:
            logger = logging.getLogger("corvidel")
            if _log_state.get("dir") != settings.main_log_dir():
                old = _log_state.pop("handler", None)
                if old is not None:
                    logger.removeHandler(old)
                    old.close()
                os.makedirs(settings.main_log_dir(), exist_ok=True)
                handler = logging.handlers.RotatingFileHandler(
                    os.path.join(settings.main_log_dir(), settings.LOG_FILE_NAME), maxBytes=settings.LOG_MAX_BYTES, backupCount=settings.LOG_BACKUPS,
                    encoding="utf-8", delay=True,
                )
                handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
                logger.addHandler(handler)
                logger.setLevel(logging.INFO)
                logger.propagate = False
                _log_state.update(dir=settings.main_log_dir(), handler=handler)
            logger.warning("%s: %s", context, detail)
    except Exception:  # noqa: BLE001 - the log is for support; it never stops the work
        pass


def open_with_system(path: str) -> None:
    """Opens a file with the system's default handler (raises OSError when that is impossible)."""
    import subprocess

    if sys.platform == "win32":
        os.startfile(path)  # type: ignore[attr-defined]
    elif sys.platform == "darwin":
        subprocess.Popen(["open", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        subprocess.Popen(["xdg-open", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def error_text(exc: BaseException) -> str:
    """The message of a failure as shown to the user."""
    if not isinstance(exc, FiscalError):  # those were logged where they were raised
        log_tecnico("falha", repr(exc))
    if isinstance(exc, KeyError) and exc.args:
        return plain_text(exc.args[0])
    return str(exc) or type(exc).__name__
