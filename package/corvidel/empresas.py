"""The companies the monitor looks after: the CNPJ's check digits, the list kept in config.json and the
folder of each company's files.

The first company keeps its files where a single-company monitor always kept them, in the data folder
itself; every company added later has a folder of its own, `empresas/<CNPJ>` in the data folder.
Uses settings, helpers, formats and store."""

import os

from . import settings
from .formats import format_cnpj_cpf
from .helpers import CNPJ_TEXT, alnum, dv_modulo11, e_cnpj, log_tecnico, plain_text
from .store import NSU_OUTROS_CNPJ, checar_pasta, nsu_da_config, nsu_map, read_whole, write_atomic

EMPRESAS = "empresas"  # config.json: the companies, [{"cnpj", "nome", "cert", "uf", "ciencia_automatica"}] in order added
PASTA_PRINCIPAL = "empresa_da_pasta_principal"  # config.json: the company whose files are in the data folder itself
_MEMBROS = ("cnpj", "nome", "cert", "uf")
# config.json: a company's automatic acknowledgment (Ciência da Operação) of new notes, in its entry of the list. At
# the top of the file it is what a configuration chose before each company had its own: a company without its own
# value takes it (absent there: off, as it was then); a company added from now on has it on (the full NF-e reaches
# the office only after the Ciência)
CIENCIA = "ciencia_automatica"
EMPRESAS_OCULTAS = "empresas_ocultas"  # config.json: companies of the office's database this desk removed from its list
# in the data folder: the CNPJ whose files are there. config.json may be edited or copied from elsewhere; the
# files stay with the company they were written for
MARCA_PASTA_PRINCIPAL = "empresa_da_pasta.txt"


def cnpj_valido(cnpj) -> bool:
    """Whether a CNPJ has 14 characters (twelve digits or capital letters, then two digits), not all the
    same, and its two check digits are right."""
    d = alnum(cnpj)
    if len(d) != 14 or not CNPJ_TEXT.fullmatch(d) or len(set(d)) == 1:
        return False
    return d[12] == dv_modulo11(d[:12]) and d[13] == dv_modulo11(d[:13])


def erro_cnpj(cnpj) -> str:
    """Why a typed CNPJ cannot be a company's, or "" when it can."""
    d = alnum(cnpj)
    if len(d) != 14 or not CNPJ_TEXT.fullmatch(d):
        return "Informe um CNPJ com 14 caracteres: 12 letras ou dígitos e 2 dígitos verificadores."
    if not cnpj_valido(d):
        return f"O CNPJ {format_cnpj_cpf(d)} não é válido: os dígitos verificadores não conferem. Confira o número."
    return ""


def empresa(cnpj: str, nome: str = "", cert: str = "", uf: str = "", ciencia: bool = True) -> dict:
    """A company's entry of the list (a new company acknowledges its new notes automatically)."""
    return {"cnpj": alnum(cnpj), "nome": plain_text(nome), "cert": plain_text(cert), "uf": plain_text(uf),
            CIENCIA: ciencia is not False}


def _ciencia_da_config(cfg: dict) -> bool:
    """The automatic acknowledgment of a company configured before each company had its own: the choice at the
    top of the file, off when it has none (the window wrote it there only while its box was ticked)."""
    return isinstance(cfg, dict) and cfg.get(CIENCIA) is True


def lista_empresas(cfg: dict) -> list[dict]:
    """The companies of a config map, in their order: the list, or the single company configured before
    there was one (its CNPJ, certificate and UF at the top of the file). Entries without a CNPJ's form are left out."""
    found: dict[str, dict] = {}
    value = cfg.get(EMPRESAS) if isinstance(cfg, dict) else None
    antiga = _ciencia_da_config(cfg)
    for item in value if isinstance(value, list) else ():
        if isinstance(item, dict):
            own = item.get(CIENCIA)
            entry = empresa(*(plain_text(item.get(k)) for k in _MEMBROS), ciencia=own if isinstance(own, bool) else antiga)
            if e_cnpj(entry["cnpj"]) and entry["cnpj"] not in found:
                found[entry["cnpj"]] = entry
    top = alnum(plain_text(cfg.get("cnpj"))) if isinstance(cfg, dict) else ""
    if e_cnpj(top) and top not in found:
        found[top] = empresa(top, "", plain_text(cfg.get("cert")), plain_text(cfg.get("uf")), antiga)
    return list(found.values())


def _marca_pasta_principal() -> str:
    """The CNPJ the data folder's own mark names, or ""."""
    try:
        found = alnum(read_whole(os.path.join(settings.DATA_DIR, MARCA_PASTA_PRINCIPAL))[:64].decode("ascii"))
    except (OSError, UnicodeDecodeError):
        return ""
    return found if e_cnpj(found) else ""


def marcar_pasta_principal(cnpj: str) -> None:
    """Marks the data folder as holding this company's files, unless it is marked already (a failure is only
    logged: the mark is written again at the next query)."""
    cnpj = alnum(cnpj)
    if not e_cnpj(cnpj) or _marca_pasta_principal():
        return
    try:
        write_atomic(os.path.join(settings.DATA_DIR, MARCA_PASTA_PRINCIPAL), (cnpj + "\n").encode("ascii"))
    except OSError as exc:
        log_tecnico("marca da pasta principal não gravada", repr(exc))


def empresa_da_pasta_principal(cfg: dict) -> str:
    """The CNPJ whose files are in the data folder itself: the one the folder's mark names, else the one
    recorded, else the one configured at the top of the file (a single-company monitor's), else the first of
    the list. A config.json that names another company than the mark does is not followed."""
    if not isinstance(cfg, dict):
        return ""
    recorded = alnum(plain_text(cfg.get(PASTA_PRINCIPAL)))
    marked = _marca_pasta_principal()
    if marked:
        if e_cnpj(recorded) and recorded != marked:
            log_tecnico("empresa da pasta principal", f"config.json indica {recorded}, a pasta de dados é de {marked}")
        return marked
    if e_cnpj(recorded):
        return recorded
    top = alnum(plain_text(cfg.get("cnpj")))
    if e_cnpj(top):
        return top
    companies = lista_empresas(cfg)
    return companies[0]["cnpj"] if companies else ""


def pasta_da_empresa(cfg: dict, cnpj: str, main: str | None = None) -> str:
    """The folder of a company's files (see the module's text); `main`: `empresa_da_pasta_principal(cfg)` when
    the caller has it already (many companies in a row)."""
    cnpj = alnum(cnpj)
    main = empresa_da_pasta_principal(cfg) if main is None else main
    if not main or cnpj == main:
        return settings.DATA_DIR
    return os.path.join(settings.DATA_DIR, settings.COMPANIES_DIR_NAME, cnpj)


def preparar_pasta(root: str) -> None:
    """Creates a company's folder and its document folders; a folder that is a link is refused (`checar_pasta`)."""
    checar_pasta(root)
    for name in ("XML_DIR", "LOG_DIR", "PDF_DIR"):
        os.makedirs(os.path.join(root, settings.COMPANY_FILES[name]), exist_ok=True)


def com_empresas(cfg: dict, companies: list[dict]) -> dict:
    """The config map with this list of companies, the first company's folder kept as it was."""
    out = dict(cfg)
    main = empresa_da_pasta_principal(cfg) or (companies[0]["cnpj"] if companies else "")
    out[EMPRESAS] = [empresa(*(c.get(k, "") for k in _MEMBROS), ciencia=c.get(CIENCIA, True)) for c in companies]
    if main:
        out[PASTA_PRINCIPAL] = main
    return out


def com_topo(cfg: dict, cnpj: str, cert: str = "", uf: str = "") -> None:
    """Makes `cnpj` the company config.json opens on (its members at the top of the map), each company's stored
    NSU staying its own; "" leaves no company at the top."""
    old = alnum(plain_text(cfg.get("cnpj")))
    if old != cnpj:
        moved = nsu_da_config(cfg, old) if e_cnpj(old) else None
        others = nsu_map(cfg.get(NSU_OUTROS_CNPJ))
        for name in ("cnpj", "cert", "ult_nsu"):
            cfg.pop(name, None)
        if moved is not None and (old in others or moved[0].strip("0")):
            others[old] = moved[0]
        if cnpj:
            cfg.update(cnpj=cnpj, ult_nsu=others.pop(cnpj, "0"))
        if others:
            cfg[NSU_OUTROS_CNPJ] = others
        else:
            cfg.pop(NSU_OUTROS_CNPJ, None)
    if cnpj:
        cfg.update(cert=cert, uf=uf)
    first = {k: cfg.pop(k) for k in ("cnpj", "cert", "ult_nsu", "uf") if k in cfg}  # the file's order
    rest = dict(cfg)
    cfg.clear()
    cfg.update(first, **rest)


def ult_nsu_da_empresa(cfg: dict, cnpj: str) -> str:
    """The last NSU config.json keeps for a company ("0" for a company never queried)."""
    return nsu_da_config(cfg, cnpj)[0]


def rotulo(company: dict) -> str:
    """How the selector shows a company: its name and its punctuated CNPJ."""
    cnpj = format_cnpj_cpf(company.get("cnpj"))
    nome = plain_text(company.get("nome"))
    return f"{nome} · {cnpj}" if nome else cnpj


def ocultas(cfg: dict) -> set[str]:
    """The companies of the office's database this desk took off its list (they stay in the database)."""
    value = cfg.get(EMPRESAS_OCULTAS)
    return {c for c in value if isinstance(c, str)} if isinstance(value, list) else set()
