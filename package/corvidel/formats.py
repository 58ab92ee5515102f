"""Brazilian formats: numbers and money, CNPJ/CPF, the access key in groups, dates dd/mm/aaaa and
the emission dates and values of records. Uses helpers."""

import datetime
import decimal
import math
import re
import unicodedata

from .helpers import alnum, chave_de, digits, e_cnpj, plain_text

_SEM_ACENTO = str.maketrans(
    "ÀÁÂÃÄÅàáâãäåÇçÈÉÊËèéêëÌÍÎÏìíîïÑñÒÓÔÕÖòóôõöÙÚÛÜùúûüÝýÿ",
    "AAAAAAaaaaaaCcEEEEeeeeIIIIiiiiNnOOOOOoooooUUUUuuuuYyy",
)


def sem_acentos(value: str) -> str:
    """A text for searching: accents dropped, case folded ("ÁGUA" -> "agua")."""
    if not value.isascii():
        value = value.translate(_SEM_ACENTO)  # the letters of Portuguese at once; any other one below
        if not value.isascii():
            decomposed = unicodedata.normalize("NFKD", value)
            return "".join(c for c in decomposed if not unicodedata.combining(c)).casefold()
    return value.lower()


def numero_da_chave(chave) -> str:
    """The NF-e number held in an access key (positions 26-34), without leading zeros; "" if not a key."""
    d = chave_de(chave)
    if not d:
        return ""
    return str(int(d[25:34]))


def serie_da_chave(chave) -> str:
    """The NF-e series held in an access key (positions 23-25), without leading zeros; "" if not a key."""
    d = chave_de(chave)
    if not d:
        return ""
    return str(int(d[22:25]))


def format_date(value) -> str:
    """An ISO date or date-time as "dd/mm/yyyy HH:MM" in its own clock time; unreadable input as is."""
    if not value:
        return ""
    try:
        dt = datetime.datetime.fromisoformat(value)  # reads a final "Z" as +00:00
    except (ValueError, TypeError, AttributeError):
        return value
    return f"{dt.day:02d}/{dt.month:02d}/{dt.year:04d} {dt.hour:02d}:{dt.minute:02d}"


def date_br(moment: datetime.datetime) -> str:
    """An aware moment as the local date dd/mm/yyyy."""
    return moment.astimezone().strftime("%d/%m/%Y")


def a_partir_de(moment: datetime.datetime, now: datetime.datetime) -> str:
    """"a partir das 10:15:30", with the date when it is not today's."""
    if moment.date() == now.date():
        return f"a partir das {moment:%H:%M:%S}"
    return f"a partir de {moment:%d/%m/%Y} às {moment:%H:%M:%S}"


_DECIMAL_TEXT = re.compile(r"\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*")


def number_br(value, casas: int = 2) -> str:
    """A number in Brazilian form with `casas` decimals: 1234.5678 -> "1.234,5678"; an unreadable text unchanged."""
    raw = "0" if value is None or value == "" else str(value)
    candidate = raw.replace(",", ".")
    if not _DECIMAL_TEXT.fullmatch(candidate):
        return raw
    number = float(candidate)
    if not math.isfinite(number):
        return raw
    grouped = f"{number:,.{casas}f}"
    return grouped.replace(",", "\0").replace(".", ",").replace("\0", ".")


def money_br(value) -> str:
    """Money for display: 1234.5 -> "1.234,50"; an unreadable text comes back unchanged."""
    return number_br(value, 2)


def decimal_places(value, minimo: int, maximo: int) -> int:
    """Decimals that show a decimal text without dropping a significant digit, kept within minimo..maximo."""
    found = re.search(r"[.,](\d+)\s*$", str(value or ""))
    wanted = len(found.group(1).rstrip("0")) if found else 0
    return max(minimo, min(maximo, wanted))


def group_chave(key: str) -> str:
    """The 44 key characters in groups of four, as the DANFE prints them (kept as text by spreadsheets)."""
    return " ".join(key[i : i + 4] for i in range(0, len(key), 4))


def format_cnpj_cpf(value) -> str:
    """CNPJ (14 characters, letters allowed in the first twelve) or CPF (11 digits) punctuated for display;
    other texts as their bare digits."""
    d = alnum(value)
    if e_cnpj(d):
        return f"{d[:2]}.{d[2:5]}.{d[5:8]}/{d[8:12]}-{d[12:]}"
    d = digits(value)
    if len(d) == 11:
        return f"{d[:3]}.{d[3:6]}.{d[6:9]}-{d[9:]}"
    return d


EMISSAO = re.compile(r"\s*(\d{1,2})/(\d{1,2})/(\d{4})(?:\s+(\d{1,2}):(\d{2}))?")


def data_emissao(value) -> datetime.date | None:
    """The day of a record's emission text ("dd/mm/aaaa HH:MM"), or None when it holds no valid date."""
    m = EMISSAO.match(plain_text(value))
    if m is None:
        return None
    try:
        return datetime.date(int(m.group(3)), int(m.group(2)), int(m.group(1)))
    except ValueError:
        return None


def valor_decimal(value) -> decimal.Decimal | None:
    """A stored amount as a number (empty is 0), or None when it is not one."""
    raw = plain_text(value).strip()
    try:
        number = decimal.Decimal(raw.replace(",", ".")) if raw else decimal.Decimal(0)
    except decimal.InvalidOperation:
        return None
    return number if number.is_finite() else None


def soma_valores(values: list):
    """The sum of stored amounts, each read as `valor_decimal` reads it, those that are no number left out (0 for
    none). The usual list (texts such as "1234.50") is summed in one go."""
    if set(map(type, values)) <= {str, int}:  # read as they are (a float would be read from its binary value)
        try:
            total = sum(map(decimal.Decimal, values))
        except (decimal.InvalidOperation, TypeError, ValueError):
            pass
        else:
            if not isinstance(total, decimal.Decimal) or total.is_finite():
                return total
    return sum(number for number in map(valor_decimal, values) if number is not None)


def valor_decimal_br(value) -> str:
    """A stored amount with a decimal comma and two places, without grouping ("18450.9" -> "18450,90")."""
    number = valor_decimal(value)
    if number is None:
        return plain_text(value).strip()
    return f"{number.quantize(decimal.Decimal('0.01'), rounding=decimal.ROUND_HALF_UP):f}".replace(".", ",")


def previous_month(hoje: datetime.date) -> tuple[datetime.date, datetime.date]:
    """The first and last day of the calendar month before the one of `hoje`."""
    fim = hoje.replace(day=1) - datetime.timedelta(days=1)
    return fim.replace(day=1), fim


def parse_data_br(value: str) -> datetime.date:
    """A date typed as dd/mm/aaaa (ValueError otherwise)."""
    m = re.fullmatch(r"\s*(\d{1,2})/(\d{1,2})/(\d{4})\s*", value)
    if m is None:
        raise ValueError(value)
    return datetime.date(int(m.group(3)), int(m.group(2)), int(m.group(1)))
