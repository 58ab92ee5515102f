"""The local store: JSON state files written atomically, unreadable and damaged files, migration
from older layouts, pruning of the logs, config.json's keys and the credential store.

A company's store as the files of its folder is `arquivos_empresa.ArquivosEmpresa`, built on these.
Uses settings, consumo (the names of its members in config.json) and helpers."""

import contextlib
import datetime
import errno
import json
import math
import os
import re
import threading
import time

from . import settings
from .consumo import CIENCIA_BLOQUEADA, CONSULTAS_CHAVE, ESPERA_SEFAZ  # noqa: F401 - config.json's names
from .helpers import NSU_TEXT, FiscalError, alnum, digits, e_cnpj, log_tecnico, plain_text

_SIX_CHAR_ESCAPES = re.compile(r"(\\+)([bf])")
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")
_FIELD_LIMIT = 1000  # characters of a history record's member; the file path gets the Windows maximum
_PATH_LIMIT = 32767


class StoreError(OSError):
    """A failure of a local file whose message is meant for the user."""

# files that failed to load in this run (path -> why): they are never written over until the next start
_unwritable: dict[str, str] = {}
# messages about the data files for the window to show once it exists, one per file and run
_load_notices: list[str] = []
_noticed: set[str] = set()
# history records that cannot be listed, per file: kept in memory only to be written back unchanged
_held_back: dict[str, dict] = {}
# files found damaged at load in this run, their content kept aside (what they held is to be rebuilt)
_set_aside: set[str] = set()
# the history and events files are written from the event loop and from a background writer: a state is never
# written over a newer one (tickets tell the order in which the states were taken from memory)
_state_lock = threading.Lock()  # held through a write
_ticket_lock = threading.Lock()  # never held long: the event loop takes tickets while a write goes on
_state_tickets = iter(range(1, 2**62))
_state_written: dict[str, int] = {}


def json_text(data) -> str:
    """The text form of the data files: two-space indent, non-ASCII as is, platform line ends."""
    out = json.dumps(data, indent=2, ensure_ascii=False)

    def six(m):  # \b and \f take the \u form like every other control character but \n, \r, \t
        slashes = m.group(1)
        if len(slashes) % 2 == 0:
            return m.group(0)
        return slashes[:-1] + ("\\u0008" if m.group(2) == "b" else "\\u000c")

    out = _SIX_CHAR_ESCAPES.sub(six, out)
    return out.replace("\n", os.linesep) if os.linesep != "\n" else out


def reason_of(exc: BaseException) -> str:
    """The operating system's reason for a failure, without the path it already names."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


_MOTIVOS = {
    errno.EEXIST: "já existe um arquivo com esse nome",
    errno.ENOTDIR: "uma parte do caminho é um arquivo, não uma pasta",
    errno.EISDIR: "o caminho é uma pasta, não um arquivo",
    errno.EACCES: "acesso negado (sem permissão de gravação ou arquivo em uso)",
    errno.EPERM: "operação não permitida (sem permissão de gravação)",
    errno.ENAMETOOLONG: "o nome ou o caminho é longo demais",
    errno.ENOSPC: "o disco está cheio",
    errno.EROFS: "a unidade só permite leitura",
    errno.ENOENT: "a pasta do caminho não existe",
}


def motivo(exc: BaseException) -> str:
    """The reason of a file failure in Portuguese, for the messages of the commands and the export; the system's
    own text when it is not one of the common ones."""
    if isinstance(exc, OSError) and exc.errno in _MOTIVOS:
        return _MOTIVOS[exc.errno]
    return reason_of(exc)


def retrying(action, *args):
    """Runs a file operation, again after short waits while it is refused (PermissionError)."""
    for wait in settings.RETRY_WAITS:
        try:
            return action(*args)
        except PermissionError:
            time.sleep(wait)
    return action(*args)


def read_whole(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def new_temp(path: str) -> tuple[str, int]:
    """Creates a temporary file of this writer's own beside `path`: its name and an open descriptor."""
    folder, name = os.path.split(path)
    stem = os.path.splitext(name)[0]
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        tmp = os.path.join(folder, f"{stem}.{os.getpid()}-{os.urandom(4).hex()}.tmp")
        try:
            return tmp, os.open(tmp, flags, 0o666)
        except FileExistsError:
            continue


_OWN_TEMP_NAME = re.compile(r".+\.[0-9]+-[0-9a-f]{8}\.tmp")


def remove_stale_temporaries() -> int:
    """Removes temporary files that a copy ended mid-save (killed, power cut) left behind; how many.

    Only for the one running copy (see `claim_single_instance`): no other writer can own them.
    """
    removed = 0
    folders = []
    for root in company_roots():
        folders += [root, os.path.join(root, settings.COMPANY_FILES["PDF_DIR"])]
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if _OWN_TEMP_NAME.fullmatch(name):
                with contextlib.suppress(OSError):
                    os.remove(os.path.join(folder, name))
                    removed += 1
    return removed


def company_roots() -> list[str]:
    """The folders of every company's files found on disk: the data folder and each one under `empresas`."""
    roots = [settings.DATA_DIR]
    base = os.path.join(settings.DATA_DIR, settings.COMPANIES_DIR_NAME)
    with contextlib.suppress(OSError):
        roots += [e.path for e in os.scandir(base) if e.is_dir(follow_symlinks=False) and e_cnpj(e.name)]
    return roots


def write_atomic(path: str, data: bytes, verify: bool = False, ticket: int | None = None) -> None:
    """The one write of a state file: own temporary file, flushed to disk, then renamed over `path`.

    A file that failed to load in this run is never written over; a rename refused for a moment
    (a Windows sharing violation) is tried again; the temporary file never outlives a failure.
    With `verify` the temporary file is read back and compared before it replaces anything.
    With `ticket` (see `state_ticket`) the new file replaces `path` only when no state taken after it
    has replaced it already.
    """
    if path in _unwritable:
        raise StoreError(
            f'O arquivo "{path}" não pôde ser lido ao iniciar ({_unwritable[path]}) e não será regravado '
            "até o monitor ser reiniciado, para que o conteúdo dele não se perca."
        )
    tmp = None
    try:
        tmp, fd = new_temp(path)
        with open(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if verify and read_whole(tmp) != data:
            raise OSError(0, "a cópia gravada não confere com o original")
        if ticket is None:
            retrying(os.replace, tmp, path)
            tmp = None
        else:
            with _state_lock:  # held for the rename only: the slow part above runs beside other writes
                if _state_written.get(path, 0) < ticket:
                    retrying(os.replace, tmp, path)
                    tmp = None
                    _state_written[path] = ticket
    except OSError as exc:
        if isinstance(exc, PermissionError):
            why = "o arquivo está em uso por outro programa ou o acesso foi negado"
        else:
            why = reason_of(exc)
        raise StoreError(f'Não foi possível gravar o arquivo "{path}": {why}.') from exc
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                retrying(os.remove, tmp)  # a scan of the new file may hold it for a moment


def _keep_copy(path: str, raw: bytes) -> str:
    """Keeps an unparsable data file's bytes beside it, verified; the copy's path (StoreError if impossible)."""
    import hashlib

    kept = f"{path}.ilegivel-{hashlib.sha1(raw).hexdigest()[:12]}"
    with contextlib.suppress(OSError):
        if read_whole(kept) == raw:
            return kept
    write_atomic(kept, raw, verify=True)
    return kept


def parse_json(raw: bytes):
    """Parses a data file's bytes; any failure (encoding, syntax, NaN, depth, lone surrogate) is ValueError."""
    try:
        text_ = raw.decode("utf-8")
        data = json.loads(text_, parse_constant=_refuse_constant)
        if "\\u" in text_ and _SURROGATE_ESCAPE.search(text_):  # the quick look first: a long history has none
            json.dumps(data, ensure_ascii=False).encode("utf-8")  # a lone surrogate could never be saved
        return data
    except (ValueError, RecursionError, MemoryError) as exc:
        raise ValueError(str(exc) or type(exc).__name__) from None


def _refuse_constant(name: str):
    raise ValueError(f"{name} não é um valor JSON")


def _load_json_object(path: str) -> dict:
    """Loads a data file as a map: missing gives {}; a file that cannot be read or parsed gives {} and a notice.

    A file that cannot be read is never written over in this run; an unparsable one is first kept
    aside as "<name>.ilegivel-<hash>" (and never written over when that copy cannot be made whole).
    """
    if not os.path.lexists(path):
        return {}
    try:
        raw = retrying(read_whole, path)
    except OSError as exc:
        _unwritable[path] = reason_of(exc)
        _notice(
            path,
            f'Não foi possível ler o arquivo "{path}" ({reason_of(exc)}).\n\n'
            "Ele não será regravado enquanto o monitor estiver aberto, para que nada se perca; "
            "as alterações feitas agora não poderão ser salvas nele. Feche o programa que pode estar "
            "usando o arquivo (antivírus, backup) e reinicie o monitor.",
        )
        return {}
    try:
        data = parse_json(raw)
        if not isinstance(data, dict):
            raise ValueError("o conteúdo não é um objeto JSON")
    except ValueError:
        if not raw:  # no save leaves an empty file: it was cut short, and what it held is rebuilt where it can be
            _set_aside.add(path)
            return {}
        try:
            kept = _keep_copy(path, raw)
        except StoreError as exc:
            _unwritable[path] = "conteúdo danificado que não pôde ser copiado"
            _notice(
                path,
                f'O arquivo "{path}" está danificado e não foi possível guardar uma cópia dele '
                f"({exc}).\n\nEle não será regravado enquanto o monitor estiver aberto. Libere espaço "
                "em disco e reinicie o monitor.",
            )
            return {}
        _notice(
            path,
            f'O arquivo "{path}" está danificado e não pôde ser carregado. O conteúdo dele foi guardado em "{kept}".',
        )
        _set_aside.add(path)
        return {}
    return data


def _notice(path: str, message: str) -> None:
    if path not in _noticed:
        _noticed.add(path)
        _load_notices.append(message)


def damaged_on_load(path: str) -> bool:
    """Whether this file was found damaged (empty, or its content kept aside) when it was loaded in this run, and
    not yet made again (`rebuilt`)."""
    return path in _set_aside


def rebuilt(path: str) -> None:
    """The file found damaged was made again and saved: later loads in this run need not rebuild it."""
    _set_aside.discard(path)


def take_load_notices() -> list[str]:
    """The messages about data files that could not be loaded, each given once."""
    notices = list(_load_notices)
    _load_notices.clear()
    return notices


def usable_record(record) -> bool:
    """Whether a history member can be shown: not an object (the list skips it) or one of sane members."""
    if type(record) is dict:  # the usual record, texts within the limit and flags, told in one quick look
        for value in record.values():
            kind = type(value)
            if kind is str:
                if len(value) > _FIELD_LIMIT:
                    break
            elif kind is not bool and value is not None:
                break
        else:
            return True
    elif not isinstance(record, dict):
        return True
    for key, value in record.items():
        kind = type(value)
        if kind is str:
            if len(value) > _FIELD_LIMIT and (key != "arquivo" or len(value) > _PATH_LIMIT):
                return False
        elif kind is int:
            if value.bit_length() > 3 * _FIELD_LIMIT:  # more than about _FIELD_LIMIT digits
                return False
        elif kind is float:
            if not math.isfinite(value):
                return False
        elif value is not None and kind is not bool:
            return False  # a nested list or object: no note record holds one
    return True


def _save_json(path: str, data: dict, ticket: int | None = None) -> None:
    write_atomic(path, json_text(data).encode("utf-8"), ticket=ticket)


def load_config() -> dict:
    """The settings map from config.json; empty when missing or unreadable."""
    return _load_json_object(settings.CONFIG_FILE)


def save_config(cfg: dict) -> None:
    """Replaces config.json through a temporary file; errors reach the caller."""
    _save_json(settings.CONFIG_FILE, cfg)


def _load_historico(path: str) -> dict:
    """The history map of a historico_notas.json, without the records that cannot be shown.

    Those stay in the file: every later save writes them back unchanged (see `skipped_records`).
    """
    data = _load_json_object(path)
    held = {k: r for k, r in data.items() if not usable_record(r)}
    _held_back[path] = held
    return {k: r for k, r in data.items() if k not in held} if held else data


def state_ticket() -> int:
    """The place in order of a history or events state taken from memory now (for a save made later)."""
    with _ticket_lock:
        return next(_state_tickets)


def _save_state(path: str, data: dict, ticket: int | None) -> None:
    """Writes a history or events state unless a state taken after it was written already."""
    ticket = state_ticket() if ticket is None else ticket
    if _state_written.get(path, 0) > ticket:
        return  # a newer state is on disk: not even turned into text
    _save_json(path, data, ticket)


def _save_historico(path: str, data: dict, ticket: int | None = None) -> None:
    """Replaces a historico_notas.json through a temporary file, the records held back written again."""
    held = _held_back.get(path)
    if held:
        data = {**data, **{k: r for k, r in held.items() if k not in data}}
    _save_state(path, data, ticket)


def load_strict(path: str) -> dict:
    """A data file read for an export: {} when missing; one that cannot be read or parsed stops the export."""
    try:
        raw = retrying(read_whole, path)
    except FileNotFoundError:
        return {}
    except OSError as exc:
        raise StoreError(f'Não foi possível ler o arquivo "{path}": {reason_of(exc)}.') from exc
    if not raw:
        return {}
    try:
        data = parse_json(raw)
    except ValueError:
        data = None
    if not isinstance(data, dict):
        raise StoreError(f'O arquivo "{path}" está danificado; a exportação não pode confiar nele.')
    return data


def _link(path: str) -> bool:
    """Whether a path is a symbolic link or a junction (a folder that leads somewhere else)."""
    isjunction = getattr(os.path, "isjunction", None)
    return os.path.islink(path) or (isjunction is not None and isjunction(path))


def checar_pasta(root: str) -> None:
    """Refuses a company folder that is not the one its CNPJ names in the data folder: `empresas` or the company's
    own folder made a link or junction to another place (the data folder, another company's) is never followed."""
    if root == settings.DATA_DIR:
        return
    companies = os.path.join(settings.DATA_DIR, settings.COMPANIES_DIR_NAME)
    for path in (companies, root):
        if _link(path) or (os.path.exists(path) and os.path.realpath(path) != os.path.join(
                os.path.realpath(settings.DATA_DIR), os.path.relpath(path, settings.DATA_DIR))):
            raise FiscalError(
                f'A pasta "{path}" é um link (atalho de pasta) que leva a outro lugar. Para não misturar os arquivos '
                "de uma empresa com os de outra, o monitor não a usa: apague o link e deixe no lugar dele uma pasta "
                "comum com os arquivos da empresa.")


def _copy_content_and_times(src: str, dst: str) -> None:
    """Copies a file's bytes and its access and modification times (never its read-only mode)."""
    import shutil

    shutil.copyfile(src, dst)
    st = os.stat(src)
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))


def migrate_legacy_data() -> None:
    """Copies data files and document folders that older versions kept next to the program."""
    for name in ("config.json", "notas_lancadas.json", "historico_notas.json"):
        src, dst = os.path.join(settings.APP_DIR, name), os.path.join(settings.DATA_DIR, name)
        if os.path.exists(src) and not os.path.exists(dst):
            try:
                _copy_content_and_times(src, dst)
            except OSError:
                pass
    for folder in ("xml", "danfe_pdf"):
        src_dir, dst_dir = os.path.join(settings.APP_DIR, folder), os.path.join(settings.DATA_DIR, folder)
        if not os.path.isdir(src_dir):
            continue
        try:
            entries = list(os.scandir(src_dir))
        except OSError:
            continue
        for entry in entries:
            dst = os.path.join(dst_dir, entry.name)
            try:
                if entry.is_file() and not os.path.exists(dst):
                    _copy_content_and_times(entry.path, dst)
            except OSError:
                pass


def prune_logs(log_dir: str, quarantine_dir: str | None = None, now: float | None = None) -> int:
    """Removes logs of a company's logs folder, and documents kept aside as damaged in its `quarantine_dir`, older
    than the retention setting, then the oldest request and response logs and damaged documents while together
    they pass the size setting; how many were removed."""
    limit = (time.time() if now is None else now) - settings.LOG_RETENTION_DAYS * 86400
    removed = 0
    entries = []
    folders = [(log_dir, ("envio_", "resposta_"))] + ([(quarantine_dir, ("",))] if quarantine_dir else [])
    for folder, only in folders:
        try:
            entries += [(entry, only) for entry in os.scandir(folder)]
        except OSError:
            continue
    exchanges = []  # (time, size, path) of the request and response logs and damaged documents that stay
    for entry, only in entries:
        try:
            if not entry.is_file(follow_symlinks=False):
                continue
            st = entry.stat(follow_symlinks=False)
            if settings.LOG_RETENTION_DAYS > 0 and st.st_mtime < limit:
                os.remove(entry.path)
                removed += 1
            elif entry.name.startswith(only):
                exchanges.append((st.st_mtime, st.st_size, entry.path))
        except OSError:
            continue  # held open by another program: the next pass removes it
    total = sum(size for _t, size, _p in exchanges)
    if settings.LOGS_MAX_BYTES > 0 and total > settings.LOGS_MAX_BYTES:
        for _t, size, path in sorted(exchanges):
            try:
                os.remove(path)
            except OSError:
                continue
            removed += 1
            total -= size
            if total <= settings.LOGS_MAX_BYTES:
                break
    return removed


_written_logs = [0]  # bytes of logs written since the folder's size was last checked


def write_log(log_dir: str, name: str, data: bytes, quarantine_dir: str | None = None) -> None:
    """Writes a request or response log into a logs folder, made again when it was removed.

    A log that cannot be written is told in the technical log and never stops the exchange. A response
    larger than twice `LOG_KEEP_BYTES` keeps its head and its tail; the folder is kept under its size setting.
    """
    keep = settings.LOG_KEEP_BYTES
    if len(data) > 2 * keep:
        note = f"\n<!-- CORVIDEL: {len(data) - 2 * keep} bytes do meio desta resposta não foram guardados -->\n"
        data = data[:keep] + note.encode("utf-8") + data[-keep:]
    try:
        os.makedirs(log_dir, exist_ok=True)
        write_file(os.path.join(log_dir, name), data)
    except OSError as exc:
        log_tecnico("log de requisição não gravado", f"{name}: {reason_of(exc)}")
        return
    counted_log(len(data), log_dir, quarantine_dir)


def counted_log(size: int, log_dir: str, quarantine_dir: str | None = None) -> None:
    """Counts bytes just written into a company's logs or damaged documents' folder; its folders are pruned (see
    `prune_logs`) each time a twentieth of the size setting was written."""
    _written_logs[0] += size
    if settings.LOGS_MAX_BYTES > 0 and _written_logs[0] * 20 >= settings.LOGS_MAX_BYTES:
        _written_logs[0] = 0
        prune_logs(log_dir, quarantine_dir)


def log_stamp() -> str:
    """Local time to the microsecond, for log file names."""
    return datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")


def write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def cred_get(account: str):
    """Reads the saved certificate password of an account from the system credential store."""
    import keyring

    return keyring.get_password(settings.KEYRING_SERVICE, account)


def cred_set(account: str, secret: str) -> None:
    """Writes the certificate password of an account into the system credential store."""
    import keyring

    keyring.set_password(settings.KEYRING_SERVICE, account, secret)


def cred_delete(account: str) -> None:
    """Removes an account's saved secret from the system credential store (nothing when there is none)."""
    import keyring
    import keyring.errors

    try:
        keyring.delete_password(settings.KEYRING_SERVICE, account)
    except keyring.errors.PasswordDeleteError:
        pass


NSU_OUTROS_CNPJ = "ult_nsu_outros_cnpj"  # config.json: the last NSU of each company but the current one
MAX_A_RECUPERAR = 2000  # NSUs kept to recover one by one, per company (40 pages of 50)
NSU_A_RECUPERAR = "nsu_a_recuperar"  # config.json: NSUs passed over by a 656 whose documents never arrived, per CNPJ


def nsu_lists(value) -> dict[str, list[str]]:
    """The NSUs still to recover, per CNPJ; anything else is dropped."""
    if not isinstance(value, dict):
        return {}
    return {k: [n for n in v if isinstance(n, str) and NSU_TEXT.fullmatch(n)][:MAX_A_RECUPERAR]
            for k, v in value.items() if isinstance(k, str) and e_cnpj(k) and isinstance(v, list)}


def nsu_map(value) -> dict[str, str]:
    """The stored NSUs of other companies: CNPJ to NSU digits; anything else is dropped."""
    if not isinstance(value, dict):
        return {}
    return {k: v for k, v in value.items() if isinstance(k, str) and isinstance(v, str)
            and e_cnpj(k) and v.isdigit()}


def nsu_da_config(cfg: dict, cnpj: str) -> tuple[str, list[str]]:
    """A company's last NSU and NSUs left to fetch as config.json keeps them: the NSU at the top of the file for
    the company configured there, else among the other companies' NSUs ("0" for a company never queried)."""
    if cnpj and alnum(plain_text(cfg.get("cnpj"))) == cnpj:
        ult = digits(plain_text(cfg.get("ult_nsu"))) or "0"
    else:
        ult = nsu_map(cfg.get(NSU_OUTROS_CNPJ)).get(cnpj, "0")
    return ult, list(nsu_lists(cfg.get(NSU_A_RECUPERAR)).get(cnpj, ()))


def nsu_na_config(cfg: dict, cnpj: str, ult_nsu: str, pendentes: list[str]) -> None:
    """Stores a company's NSU and NSUs left to fetch in the config map where `nsu_da_config` reads them; a company
    never queried that the map does not name stays out of it."""
    if not cnpj:
        return
    if alnum(plain_text(cfg.get("cnpj"))) == cnpj:
        cfg["ult_nsu"] = ult_nsu
        others = nsu_map(cfg.get(NSU_OUTROS_CNPJ))
        if others.pop(cnpj, None) is not None:
            _set_or_drop(cfg, NSU_OUTROS_CNPJ, others)
    else:
        others = nsu_map(cfg.get(NSU_OUTROS_CNPJ))
        if cnpj in others or (ult_nsu or "0").strip("0"):
            others[cnpj] = ult_nsu
            _set_or_drop(cfg, NSU_OUTROS_CNPJ, others)
    pending = nsu_lists(cfg.get(NSU_A_RECUPERAR))
    pending[cnpj] = list(pendentes)[:MAX_A_RECUPERAR]
    _set_or_drop(cfg, NSU_A_RECUPERAR, {c: n for c, n in pending.items() if n})


def _set_or_drop(cfg: dict, name: str, value: dict) -> None:
    if value:
        cfg[name] = value
    else:
        cfg.pop(name, None)
