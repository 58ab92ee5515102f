"""One company's monitoring query without a window: what its xml folder holds that the history does not,
the NSUs a block passed over, the distribution query, and the merge into the company's files, exactly as
the window does for the company it shows.

Used by the window's cycle for the companies it does not show, and by the commands. Uses settings,
helpers, store, consumo, recovery, distribuicao, eventos, empresas and notas_empresa."""

import dataclasses
import datetime
import os

from . import consumo, distribuicao, recovery, settings, store
from . import eventos as eventos_nfe
from .armazem import VezPerdida
from .constants import EVENTO_ACEITO, UF_CODES
from .distribuicao import NAO_GRAVADA, PartialConsulta
from .empresa import Empresa
from .empresas import marcar_pasta_principal
from .helpers import FiscalError, digits, error_text, log_tecnico


def recuperar(loja, cnpj, cert, password, cuf, known_nsu, pending, eventos, avisos, danificados=None, vez=None,
              nomes=None):
    """Before a query: the documents of the xml folder the history does not know yet (written by a run that
    ended before it stored them), then a few NSUs to fetch one by one (passed over by a 656, or whose document
    arrived damaged: one that arrives damaged again is kept aside for good, its NSU appended to `danificados`),
    each in the company's turn `vez`; the names of the documents they bring are appended to `nomes`.

    Returns (records, NSUs fetched); a block met here fails like the query would."""
    records: list[dict] = []
    if known_nsu is not None:
        try:
            records, found = recovery.notas_da_pasta(loja, known_nsu)
            eventos.extend(found)
        except Exception as exc:  # noqa: BLE001 - the folder is read again before the next query
            log_tecnico("documentos da pasta xml", repr(exc))
    if nomes is not None:
        nomes.extend(os.path.basename(r["arquivo"]) for r in [*records, *eventos] if isinstance(r.get("arquivo"), str))
    done = []
    regras = loja.regras
    for nsu in pending[: settings.CONS_NSU_POR_CICLO]:
        if regras.espera() is not None or regras.chave_disponiveis() <= settings.CONSULTAS_CHAVE_POR_HORA // 2:
            break
        try:
            records.extend(distribuicao.consultar_nsu(loja, cnpj, cert, password, nsu, cuf, eventos, avisos, danificados,
                                                      vez, nomes))
        except FiscalError as exc:
            if exc.cstat == "656" or isinstance(exc, VezPerdida):
                raise
            log_tecnico(f"consulta do NSU {nsu}", str(exc))
            break
        done.append(nsu)
    return records, done


def nsus_pendentes(loja, pending, old_ult: str, feitos, named: str) -> list[str]:
    """The NSUs still to fetch one by one (those of the company whose store is `loja`): those fetched leave the list; those a 656 (naming the NSU `named`)
    made the monitor pass over, whose documents never reached the xml folder, join it."""
    pending = [n for n in pending if n not in set(feitos)]
    start = int(digits(old_ult) or "0")
    if named and named.isdigit() and 0 < int(named) - start <= store.MAX_A_RECUPERAR:
        have = recovery.nsus_na_pasta(loja, start + 1, int(named))
        known = set(pending)
        pending += [f"{n:015d}" for n in range(start + 1, int(named) + 1)
                    if n not in have and f"{n:015d}" not in known]
    elif named:
        log_tecnico("NSUs não recuperados", f"a SEFAZ indicou o NSU {named} a partir de {old_ult}: intervalo "
                    "grande demais para buscar um a um")
    return pending[: store.MAX_A_RECUPERAR]


def com_danificados(pending, danificados) -> list[str]:
    """The NSUs to fetch one by one with those whose document the stream delivered damaged: each is asked once more
    (the service may send it whole), then stays aside."""
    pending = list(pending)
    pending += [n for n in dict.fromkeys(danificados) if n not in set(pending)]
    return pending[: store.MAX_A_RECUPERAR]


def credenciais(emp: Empresa) -> tuple[str, str]:
    """A company's saved password, or why it cannot be queried now: (password, "") or ("", the problem)."""
    cert = emp.cert
    if not cert or not os.path.isfile(cert):
        return "", f"o certificado A1 não foi encontrado ({cert or 'não informado'})."
    try:
        password = store.cred_get(emp.cnpj)
    except Exception:  # noqa: BLE001 - an unreadable credential store: as no password saved
        password = None
    return (password, "") if password else ("", "a senha do certificado não está salva neste computador.")


@dataclasses.dataclass
class Resultado:
    """What one company's query did."""

    cnpj: str
    ult_nsu: str  # the NSU to store (unchanged when nothing was asked)
    max_nsu: str = ""
    novas: list = dataclasses.field(default_factory=list)  # new note records
    eventos: list = dataclasses.field(default_factory=list)
    registros: list = dataclasses.field(default_factory=list)  # every record merged (new and known)
    recuperadas: int = 0
    pendentes: list = dataclasses.field(default_factory=list)  # NSUs still to fetch one by one
    canceladas: list = dataclasses.field(default_factory=list)  # posted notes just found cancelled
    espera_ate: datetime.datetime | None = None  # inside the service's wait: nothing was asked
    falha: str = ""
    cstat: str = ""
    erro_gravacao: str = ""  # the history could not be saved (the documents are in the xml folder)
    avisos: list = dataclasses.field(default_factory=list)
    danificados: list = dataclasses.field(default_factory=list)  # NSUs the stream delivered damaged: asked once more
    mantidos: list = dataclasses.field(default_factory=list)  # NSUs damaged again when asked one by one: kept aside
    ciencias: int = 0  # automatic acknowledgments registered
    falha_ciencia: str = ""
    outra_estacao: bool = False  # another desk had the company's turn: nothing was asked
    nsu_da_sefaz: str = ""  # the ultNSU a 656 answer (or a page not stored) named, when it moved the NSU forward

    @property
    def consultou(self) -> bool:
        return self.espera_ate is None and not self.outra_estacao


def consultar_empresa(emp: Empresa, password: str, ciencia_auto: bool = False, clock=datetime.datetime.now,
                      known_nsu: int | None = None, aplicar: bool = True,
                      desde: tuple[str, list[str]] | None = None, progress=None) -> Resultado:
    """Queries one company once, in its turn as its store gives it (the one query path, whatever the store, for the
    window and the commands): a company whose turn another desk has is not asked (`Resultado.outra_estacao`).

    It starts from the object's NSU and NSUs left to fetch (`desde`: those the caller read for it) as its store
    takes them; neither is changed on the object: the caller stores the result's (see `guardar_resultado`).
    `clock` gives the local time the acknowledgments' retries are timed by (the window's own clock).

    With `aplicar` the company's notes are read (when not in memory yet), what arrives is merged into its object
    and its store, and the due acknowledgments are sent. With `aplicar` False the object is neither read nor
    changed (the window applies the result on its event loop): `known_nsu` then tells what its history knows
    (None: every document of the xml folder)."""
    cnpj = emp.cnpj
    old_ult, pending = desde if desde is not None else (emp.ult_nsu, emp.a_recuperar)
    result = Resultado(cnpj, old_ult, pendentes=list(pending))  # what is stored when nothing is asked
    uf = emp.uf
    if uf not in UF_CODES:
        result.falha = f"UF não reconhecida: {uf or '(não informada)'}"
        return result
    try:
        emp.loja.preparar()
    except (FiscalError, OSError) as exc:
        result.falha = error_text(exc)
        return result
    if emp.loja.root == settings.DATA_DIR:
        marcar_pasta_principal(cnpj)
    try:
        with emp.loja.vez() as vez:
            if not vez:
                result.outra_estacao = True
                return result
            _na_vez(emp, vez, password, ciencia_auto, clock, known_nsu, aplicar, old_ult, pending, result, progress)
    except VezPerdida as exc:  # taken by another desk meanwhile: nothing more was sent or written
        result.falha = result.falha or error_text(exc)
    return result


def _na_vez(emp, vez, password, ciencia_auto, clock, known_nsu, aplicar, old_ult, pending, result, progress) -> None:
    cnpj, loja = emp.cnpj, emp.loja
    old_ult, pending = vez.nsu(old_ult, pending)
    result.ult_nsu, result.pendentes = old_ult, list(pending)
    wait = loja.regras.espera()
    if wait is not None:  # the service would answer 656 and block the company for another hour
        result.espera_ate = wait[0]
        return
    damaged = False
    if aplicar:
        fresh = not emp.carregada
        emp.carregar()
        # a history found damaged (cut short, not a JSON object, unreadable text) is made again from every
        # document of the xml folder: the events file alone would hide the notes below its highest NSU
        damaged = fresh and loja.historico_danificado()
        known_nsu = -1 if damaged else emp._known_nsu()
    eventos: list[dict] = []
    recovered: list[dict] = []
    done: list[str] = []
    records: list[dict] = []
    named = ""
    ciencia = ciencia_auto or emp.ciencia_automatica
    try:
        nomes: list[str] = []
        recovered, done = recuperar(loja, cnpj, emp.cert, password, UF_CODES[emp.uf],
                                    -1 if known_nsu is None else known_nsu, pending, eventos, result.avisos,
                                    result.mantidos, vez, nomes)
        if recovered or eventos:  # what the folder and the NSUs fetched brought is stored like a page's
            vez.pagina(recovered, list(eventos), old_ult, old_ult, old_ult, False, nomes, ciencia)
        records, result.ult_nsu, result.max_nsu, result.cstat = distribuicao.consultar(
            loja, cnpj, emp.cert, password, old_ult, UF_CODES[emp.uf], progress=progress,
            eventos=eventos, avisos=result.avisos, danificados=result.danificados, vez=vez, ciencia=ciencia)
    except VezPerdida:
        raise
    except Exception as exc:  # noqa: BLE001 - told in the result, the other companies go on
        result.falha, result.cstat = error_text(exc), getattr(exc, "cstat", "") or ""
        parcial = getattr(exc, "parcial", None)
        if isinstance(parcial, PartialConsulta):  # what arrived before the failure is kept all the same
            records, result.ult_nsu, result.max_nsu = parcial.registros, parcial.ult_nsu, parcial.max_nsu
            named = result.nsu_da_sefaz = parcial.nsu_da_sefaz
    vez.respondida()
    result.registros = recovered + records
    result.eventos = eventos
    result.recuperadas = len(recovered)
    result.pendentes = com_danificados(nsus_pendentes(loja, pending, old_ult, done, named), result.danificados)
    espera = result.cstat if result.cstat in ("656", NAO_GRAVADA) else ""
    if not result.falha and consumo.fim_da_fila(result.cstat, result.ult_nsu, result.max_nsu):
        espera = "137"  # the end of the stream, with documents or without
    vez.fim(result.ult_nsu, result.pendentes, espera)
    if not aplicar:
        return
    result.novas, result.canceladas, _changed = emp.merge_notas(result.registros, eventos, ciencia_auto)
    sent = False
    if ciencia_auto and not result.falha and loja.regras.ciencia_bloqueada() is None:
        keys = emp.pendentes_de_ciencia(clock())
        if keys:
            sent = True
            result.ciencias, result.falha_ciencia = enviar_ciencias(emp, password, keys, clock(), vez)
    if result.registros or eventos or sent:
        try:
            emp.save_notas()
            if damaged:
                loja.historico_refeito()
        except Exception as exc:  # noqa: BLE001 - the documents are in the xml folder: merged again later
            result.erro_gravacao = error_text(exc)


def enviar_ciencias(emp: Empresa, password: str, keys, now: datetime.datetime, vez=None) -> tuple[int, str]:
    """Sends the due automatic acknowledgments in batches, as the window does for the company it shows:
    (notes registered, the failure's text or ""). A refused batch waits longer each time, then is left; a
    block (656) stops the sends until the next cycle. Each batch goes out in the company's turn `vez` when the
    caller is inside one."""
    registered = 0
    for batch in eventos_nfe.lotes(keys):
        try:
            if vez is not None:
                vez.antes_do_pedido()
            results = eventos_nfe.registrar_ciencia_lote(emp.loja, emp.cnpj, emp.cert, password, batch)
        except VezPerdida:
            raise
        except Exception as exc:  # noqa: BLE001 - the notes stay queued
            message = error_text(exc)
            if getattr(exc, "cstat", "") == "656":
                emp.loja.regras.bloquear_ciencia()
            else:
                emp.ciencia_recusada(batch, getattr(exc, "cstat", "") or "", message, now)
            return registered, message
        for key, (cstat, motivo) in results.items():
            if cstat in EVENTO_ACEITO:
                emp.registrar_manifestacao(key, "210210", cstat, motivo, now)
                registered += 1
            else:
                emp._eventos_entry(key)["ciencia_auto"] = {"cStat": cstat, "xMotivo": motivo}
    return registered, ""


def guardar_resultado(cfg: dict, emp: Empresa, result: Resultado) -> None:
    """Takes a query's NSU and NSUs left to fetch into the company's object and hands them to its store, and the
    service's waits to the config map (once it is saved, `Armazem.consulta_guardada` drops the mark the query
    left)."""
    emp.ult_nsu, emp.a_recuperar = result.ult_nsu, list(result.pendentes)
    emp.guardar_nsu(cfg)
    consumo.guardar_esperas(cfg)
