"""A company's standing as the office sees it, and the alerts drawn from it.

The standing (`estado`, kept by the company's store: `Armazem.load_estado`/`save_estado`) says when its last
query succeeded, the last failure and since when queries fail, what happened since the company was last
opened in the window (new notes, posted notes found cancelled, damaged documents kept aside), its notes'
counters as of the last time they were in memory, its certificate's end and the alerts already told in the
tray. The overview and the commands read it instead of a company's history.

Alerts: a posted note cancelled, a certificate within `AVISO_VALIDADE_DIAS` of its end or expired, queries
failing for more than `FALHA_ALERTA_HORAS`, a damaged document kept aside. Each has an `ident` that stays the
same for as long as it is the same event, so the tray tells it once.

Uses settings, helpers and formats; the store is handed in."""

import dataclasses
import datetime
import math
import os
import re

from . import settings
from .formats import date_br
from .helpers import alnum, digits, plain_text

FALHA_ALERTA_HORAS = 24  # queries failing for longer than this make an alert
MAX_LISTA = 200  # entries kept of each list of the standing (cancelled keys, damaged NSUs, alerts told)
_NSU_FILE = re.compile(r"^_?([0-9]{1,20})_")

ULTIMA_CONSULTA = "ultima_consulta"  # local time of the last successful query, ISO text
FALHA = "falha"  # the last query's failure ("" when it succeeded)
FALHANDO_DESDE = "falhando_desde"  # local time of the first failure since the last success
NOVAS = "novas"  # new notes since the company was last opened in the window
CANCELADAS = "canceladas_lancadas"  # posted notes found cancelled since then: [{"chave", "numero", "fornecedor"}]
DANIFICADOS = "danificados"  # NSUs of damaged documents kept aside since then
QUARENTENA = "quarentena"  # NSUs of the damaged documents the folder held after the last query
CONTAGEM = "contagem"  # {"total", "pendentes", "lancadas_canceladas"} of its notes
CERTIFICADO = "certificado"  # {"arquivo", "mtime", "tamanho", "fim"}: the end read from that file
AVISADOS = "avisados"  # idents of the alerts told in the tray


@dataclasses.dataclass(frozen=True)
class Alerta:
    """One thing about a company that needs attention; `texto` does not name the company."""

    ident: str
    texto: str


def _iso(when: datetime.datetime) -> str:
    return when.replace(microsecond=0).isoformat()


def ler_data(text) -> datetime.datetime | None:
    """A time kept in the standing, or None."""
    try:
        return datetime.datetime.fromisoformat(plain_text(text))
    except ValueError:
        return None


def _lista(estado: dict, name: str) -> list:
    value = estado.get(name)
    return value if isinstance(value, list) else []


def nsus_a_parte(loja) -> list[str]:
    """The NSUs of the damaged documents the company's store keeps aside, in order."""
    try:
        names = os.listdir(loja.quarantine_dir)
    except OSError:
        return []
    found = {m.group(1).rjust(15, "0") for n in names if (m := _NSU_FILE.match(n))}
    return sorted(found)


def registrar_consulta(estado: dict, agora: datetime.datetime, falha: str = "", novas: int = 0,
                       canceladas=(), a_parte=None) -> dict:
    """Takes a finished query into the standing: its outcome, the new notes, the posted notes it found cancelled
    ([{"chave", "numero", "fornecedor"}]) and the NSUs the store keeps aside now (`nsus_a_parte`; None: not
    looked at). Returns the standing (changed in place)."""
    if falha:
        estado[FALHA] = falha
        if not ler_data(estado.get(FALHANDO_DESDE)):
            estado[FALHANDO_DESDE] = _iso(agora)
    else:
        estado[ULTIMA_CONSULTA] = _iso(agora)
        estado[FALHA] = ""
        estado.pop(FALHANDO_DESDE, None)
    if novas:
        estado[NOVAS] = int(estado.get(NOVAS) or 0) + novas
    registrar_canceladas(estado, canceladas)
    if a_parte is not None:
        before = set(_lista(estado, QUARENTENA))
        new = [n for n in a_parte if n not in before]
        estado[QUARENTENA] = list(a_parte)[-MAX_LISTA:]
        if new:
            estado[DANIFICADOS] = sorted(set(_lista(estado, DANIFICADOS)) | set(new))[-MAX_LISTA:]
    return estado


def registrar_canceladas(estado: dict, canceladas) -> dict:
    """Keeps posted notes found cancelled ([{"chave", "numero", "fornecedor"}]) until the company is next seen."""
    if canceladas:
        known = {c.get("chave") for c in _lista(estado, CANCELADAS) if isinstance(c, dict)}
        kept = _lista(estado, CANCELADAS) + [c for c in canceladas if c.get("chave") not in known]
        estado[CANCELADAS] = kept[-MAX_LISTA:]
    return estado


def canceladas_de(notas, keys) -> list[dict]:
    """The posted notes just found cancelled, as the standing keeps them (`notas`: the company's notes in memory)."""
    found = []
    for key in keys:
        record = notas.historico.get(key)
        record = record if isinstance(record, dict) else {}
        found.append({"chave": alnum(key), "numero": plain_text(record.get("numero")),
                      "fornecedor": plain_text(record.get("fornecedor"))})
    return found


def contar(historico: dict, lancamentos: dict) -> dict:
    """A company's counters over its notes (the history is keyed by access key): listed notes (those with a
    number), pending to post (not posted, neither cancelled nor denied) and posted notes that were cancelled."""
    total = pendentes = canceladas = 0
    posted = lancamentos.get
    for key, record in historico.items():
        if type(record) is not dict:
            continue
        numero = record.get("numero")
        if not (type(numero) is str and numero.isdigit()) and not digits(numero):
            continue
        total += 1
        situacao = record.get("situacao")
        if situacao == "Cancelada":
            canceladas += posted(key) is True
        elif situacao != "Denegada" and posted(key) is not True:
            pendentes += 1
    return {"total": total, "pendentes": pendentes, "lancadas_canceladas": canceladas}


def registrar_contagem(estado: dict, notas) -> dict:
    """Keeps the counters of a company whose notes are in memory."""
    estado[CONTAGEM] = contar(notas.historico, notas.lancamentos)
    return estado


def visto(estado: dict) -> dict:
    """The company was opened in the window: its new notes, cancellations and damaged documents were seen."""
    for name in (NOVAS, CANCELADAS, DANIFICADOS):
        estado.pop(name, None)
    return estado


def _stat(path: str):
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_mtime_ns, st.st_size


def registrar_certificado(estado: dict, caminho: str, fim: datetime.datetime) -> dict:
    """Keeps the end of the certificate read from the file `caminho` as it is now."""
    st = _stat(caminho)
    if st is not None:
        estado[CERTIFICADO] = {"arquivo": os.path.abspath(caminho), "mtime": st[0], "tamanho": st[1],
                               "fim": fim.isoformat()}
    return estado


def fim_guardado(estado: dict, caminho: str) -> datetime.datetime | None:
    """The certificate's end kept in the standing, while the file is the one it was read from."""
    kept = estado.get(CERTIFICADO)
    if not isinstance(kept, dict) or not caminho or kept.get("arquivo") != os.path.abspath(caminho):
        return None
    if _stat(caminho) != (kept.get("mtime"), kept.get("tamanho")):
        return None
    fim = ler_data(kept.get("fim"))
    return fim if fim is not None and fim.tzinfo is not None else None


def dias_ate(fim: datetime.datetime, agora: datetime.datetime) -> float:
    """Days from `agora` (local, naive or aware) to the certificate's end."""
    now = agora.astimezone() if agora.tzinfo is None else agora
    return (fim - now).total_seconds() / 86400


def alertas(estado: dict, agora: datetime.datetime, fim_cert: datetime.datetime | None = None) -> list[Alerta]:
    """What needs attention in a company now: events since it was last opened, and conditions that hold."""
    found = []
    for c in _lista(estado, CANCELADAS):
        if isinstance(c, dict) and c.get("chave"):
            found.append(Alerta(f"cancelada:{c['chave']}",
                                f"a NF-e {c.get('numero') or '?'} de {c.get('fornecedor') or 'emitente não informado'} "
                                "foi cancelada pelo emitente e está marcada como lançada."))
    if fim_cert is not None:
        left = dias_ate(fim_cert, agora)
        when = date_br(fim_cert)
        if left <= 0:
            found.append(Alerta(f"certificado:venceu:{when}", f"o certificado A1 venceu em {when}."))
        elif left <= settings.AVISO_VALIDADE_DIAS:
            days = math.ceil(left)
            found.append(Alerta(f"certificado:vence:{when}",
                                f"o certificado A1 vence em {when} ({days} dia{'s' if days > 1 else ''})."))
    desde = ler_data(estado.get(FALHANDO_DESDE))
    if desde is not None and estado.get(FALHA) and agora - desde > datetime.timedelta(hours=FALHA_ALERTA_HORAS):
        found.append(Alerta(f"falhando:{_iso(desde)}",
                            f"as consultas falham desde {desde:%d/%m/%Y} às {desde:%H:%M}: {estado[FALHA]}"))
    danificados = _lista(estado, DANIFICADOS)
    if danificados:
        nsus = ", ".join(str(int(n)) if str(n).isdigit() else str(n) for n in danificados[:3])
        more = f" e mais {len(danificados) - 3}" if len(danificados) > 3 else ""
        found.append(Alerta(f"danificado:{danificados[-1]}:{len(danificados)}",
                            f"{len(danificados)} documento(s) danificado(s) guardado(s) à parte (NSU {nsus}{more}), "
                            "na pasta xml_danificados."))
    return found


def por_avisar(estado: dict, lista: list[Alerta]) -> list[Alerta]:
    """The alerts not told yet; they are marked as told (the idents of alerts no longer current are dropped)."""
    told = set(_lista(estado, AVISADOS))
    new = [a for a in lista if a.ident not in told]
    current = {a.ident for a in lista}
    estado[AVISADOS] = [i for i in _lista(estado, AVISADOS) if i in current][-MAX_LISTA:] + [a.ident for a in new]
    return new
