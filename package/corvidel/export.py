"""Export of a period for the accounting office: the notes of a date range, their documents and
notas.csv in one ZIP. Uses settings, helpers, store, xml_folder, records and formats."""

import contextlib
import datetime
import io
import os
import re
import time

from lxml import etree

from . import settings
from .constants import MANIFESTACOES
from .eventos import evento_file_name
from .formats import data_emissao, format_cnpj_cpf, group_chave, serie_da_chave, valor_decimal, valor_decimal_br
from .helpers import alnum, as_list, chave_de, digits, log_tecnico, plain_text
from .records import TOTAIS_REFORMA, totais_reforma
from .safexml import parse_xml
from .store import StoreError, motivo, new_temp, retrying
from .xml_folder import DocumentoGrande, doc_file_name, find_full_xmls, path_in_xml_dir, read_document

EXPORT_COLUNAS = (
    "Emissão", "Número", "Série", "Fornecedor", "CNPJ/CPF", "Valor", "Chave de acesso", "Situação", "Lançada",
    "Manifestação", "IBS", "CBS", "XML completo",
)
COLUNA_IS = "IS"  # only when a note of the export has the Imposto Seletivo: always the last column


class ExportCancelled(Exception):
    """The person stopped an export; nothing was left at the destination."""


class Exportadas(int):
    """How many notes an export wrote, and of them how many only by their summary (`so_resumo`): an accounting
    system cannot import a summary, so the person is told."""

    so_resumo: int = 0

    def __new__(cls, total: int, so_resumo: int = 0):
        out = super().__new__(cls, total)
        out.so_resumo = so_resumo
        return out

    def aviso_resumo(self) -> str:
        """"N de M notas só com resumo (sem XML completo)", or "" when every note went whole."""
        return f"{self.so_resumo} de {int(self)} notas só com resumo (sem XML completo)" if self.so_resumo else ""

_TP_EVENTO = re.compile(r"[0-9]{6}")
_N_SEQ_EVENTO = re.compile(r"[0-9]{1,2}")
# a spreadsheet takes a cell that begins with one of these as a formula: written as text instead
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def csv_text(value) -> str:
    """A text cell of notas.csv that a spreadsheet shows as the text it is, never as a formula."""
    value = plain_text(value)
    return "'" + value if value.startswith(_FORMULA_START) else value


def _valor_cell(value) -> str:
    """The Valor cell: a number with a decimal comma, or the stored text as text when it is not a number."""
    return valor_decimal_br(value) if valor_decimal(value) is not None else csv_text(value)


def _money_cell(value) -> str:
    """A tax total's cell: a number with a decimal comma as in Valor ("1234,56"), empty when the note has none."""
    return valor_decimal_br(value) if plain_text(value).strip() and valor_decimal(value) is not None else ""


def _totais(record: dict, completo: str | None) -> dict:
    """The tax reform's totals of a note: those of its record, else those its full NF-e carries ({} for none)."""
    found = {m: record[m] for m in ("valor_ibs", "valor_cbs", "valor_is") if m in record}
    if found or completo is None:
        return found
    try:
        data = read_document(completo, settings.MAX_DOC_BYTES)
        if b"IBSCBSTot" not in data and b"ISTot" not in data:
            return {}
        return totais_reforma(parse_xml(data))
    except (OSError, ValueError, etree.XMLSyntaxError):
        return {}


def _resumo_file(xml_dir: str, record: dict) -> str | None:
    """The stored summary document of a record: its own file, else the one its NSU and schema name.

    Only files directly in the xml folder are taken, whatever path the record holds.
    """
    candidates = [path_in_xml_dir(xml_dir, plain_text(record.get("arquivo")))]
    nsu, schema = plain_text(record.get("nsu")), plain_text(record.get("schema"))
    if nsu and schema:
        candidates.append(path_in_xml_dir(xml_dir, doc_file_name(nsu, schema)))
    for path in candidates:
        if path is not None and os.path.isfile(path):
            return path
    return None


def _evento_files(xml_dir: str, key: str, entry, avisos: list | None = None) -> list[tuple[str, str]]:
    """The event documents stored for a note, as (name in the export, path), one per event kind and sequence.

    An event whose type or sequence number is not what the schema allows is left out, with a line in `avisos`.
    """
    found: dict[tuple[str, str], str] = {}

    def offer(tp: str, seq: str, arquivo: str) -> None:
        path = path_in_xml_dir(xml_dir, arquivo)
        if path is None or not os.path.isfile(path):
            return
        if not _TP_EVENTO.fullmatch(tp) or not (seq == "" or _N_SEQ_EVENTO.fullmatch(seq)):
            if avisos is not None:
                avisos.append(f"Um evento da NF-e {group_chave(key)} foi deixado fora da exportação: tipo ou "
                              "número de sequência inválido.")
            return
        ident = (tp, str(int(seq)) if seq else "1")
        known = found.get(ident)
        # the full event with its answer (procEventoNFe) is worth more than the event's summary
        if known is None or ("procEvento" in os.path.basename(path) and "procEvento" not in os.path.basename(known)):
            found[ident] = path

    if isinstance(entry, dict):
        for ev in as_list(entry.get("eventos")):
            if isinstance(ev, dict) and ev.get("arquivo"):
                offer(plain_text(ev.get("tpEvento")), plain_text(ev.get("nSeqEvento")), plain_text(ev.get("arquivo")))
        manifest = entry.get("manifestacao")
        if isinstance(manifest, dict):
            tp = plain_text(manifest.get("tpEvento"))
            if _TP_EVENTO.fullmatch(tp):  # what this program registered is kept under a name of its own
                offer(tp, "1", evento_file_name(key, tp))
    return [(f"{key}-evento-{tp}-{seq}.xml", path) for (tp, seq), path in sorted(found.items())]


def notas_do_periodo(historico: dict, inicio: datetime.date, fim: datetime.date) -> list[tuple[datetime.date, str, dict]]:
    """The listed notes issued from `inicio` to `fim` (both included), one per key, by emission and number."""
    notas: dict[str, tuple[datetime.date, str, dict]] = {}
    for record in historico.values():
        if not isinstance(record, dict):
            continue
        key = chave_de(plain_text(record.get("chave")))
        numero = digits(plain_text(record.get("numero")))
        if not key or not numero or key in notas:
            continue
        dia = data_emissao(record.get("emissao"))
        if dia is not None and inicio <= dia <= fim:
            notas[key] = (dia, key, record)
    return sorted(notas.values(), key=lambda n: (n[0], int(digits(plain_text(n[2].get("numero")))), n[1]))


def notas_no_periodo(loja, inicio: datetime.date, fim: datetime.date) -> int:
    """How many notes of the period the company's history holds (0 at once when it has none)."""
    return len(notas_do_periodo(loja.dados_para_exportar()[0], inicio, fim))


def export_periodo(loja, destino: str, inicio: datetime.date, fim: datetime.date, progresso=None,
                   avisos=None) -> Exportadas:
    """Writes one ZIP with the XML of every note issued in the period, its events and notas.csv; how many notes
    (and how many of them only by their summary).

    Reads the company's store `loja` as saved (`dados_para_exportar`). `progresso(feitas, total)` is called as the notes are written; when
    it returns False the export stops with ExportCancelled. The ZIP is written under a temporary
    name beside `destino` and renamed only when complete, so a failed or stopped export leaves nothing.
    What was left out (an event that does not fit) is told in lines appended to `avisos`.
    """
    try:
        historico, lancamentos, eventos = loja.dados_para_exportar()
        notas = notas_do_periodo(historico, inicio, fim)
        total = len(notas)
        if progresso is not None and progresso(0, total) is False:
            raise ExportCancelled()
        completos = find_full_xmls(loja, [key for _dia, key, _record in notas])
    except OSError as exc:  # the company's own files: never the system's English text
        if isinstance(exc, StoreError):
            raise
        where = f' ("{exc.filename}")' if exc.filename else ""
        raise StoreError(f"Não foi possível ler os dados da empresa{where}: {motivo(exc)}.") from exc
    _remove_leftovers(destino)
    try:
        inteiras = _write_export(loja.xml_dir, destino, notas, completos, lancamentos, eventos, progresso, avisos)
    except OSError as exc:
        if isinstance(exc, StoreError):
            raise
        why = "acesso negado ou arquivo em uso" if isinstance(exc, PermissionError) else motivo(exc)
        raise StoreError(f'Não foi possível gravar o arquivo "{destino}": {why}.') from exc
    return Exportadas(total, total - inteiras)


_LEFTOVER = re.compile(r".+\.parcial\.[0-9]+-[0-9a-f]{8}\.tmp")


def _remove_leftovers(destino: str) -> None:
    """Removes what an export that was killed midway left beside its destination: only files of the export's
    own temporary pattern, not touched for a minute."""
    folder = os.path.dirname(os.path.abspath(destino))
    with contextlib.suppress(OSError):
        for entry in os.scandir(folder):
            with contextlib.suppress(OSError):
                if _LEFTOVER.fullmatch(entry.name) and entry.is_file(follow_symlinks=False) \
                        and time.time() - entry.stat().st_mtime > 60:
                    os.remove(entry.path)


def _add_document(zf, path: str, nome: str, avisos) -> bool:
    """Puts one document of the xml folder into the ZIP, read at most up to a document's size; a larger file
    is left out and told in `avisos`. Whether it was added."""
    try:
        data = read_document(path)
    except DocumentoGrande as exc:
        log_tecnico("arquivo grande demais fora da exportação", f"{path}: {exc}")
        if avisos is not None:
            avisos.append(f'O arquivo "{os.path.basename(path)}" da pasta xml é grande demais para ser um documento '
                          "fiscal e ficou fora da exportação.")
        return False
    import zipfile

    info = zipfile.ZipInfo.from_file(path, nome, strict_timestamps=False)  # as `ZipFile.write` would name it
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data)
    return True


def _write_export(xml_dir: str, destino: str, notas, completos: dict, lancamentos: dict, eventos: dict, progresso,
                  avisos) -> int:
    """Writes the export's ZIP through a temporary file beside `destino` (see `export_periodo`); how many notes
    went with their full NF-e."""
    total = len(notas)
    inteiras = 0
    linhas = io.StringIO()
    import csv
    import zipfile

    planilha = csv.writer(linhas, delimiter=";", lineterminator="\r\n")
    linhas_notas, com_is = [], False
    tmp, fd = new_temp(destino + ".parcial.zip")  # "<destino>.parcial.<pid>-<hex>.tmp"
    try:
        with open(fd, "wb") as f, zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED, strict_timestamps=False) as zf:
            for feitas, (dia, key, record) in enumerate(notas, 1):
                completo = completos.get(key)
                inteira = completo is not None and _add_document(zf, completo, f"{key}.xml", avisos)
                inteiras += inteira
                if not inteira:
                    resumo = _resumo_file(xml_dir, record)
                    if resumo is not None:
                        _add_document(zf, resumo, f"{key}-resumo.xml", avisos)
                entry = eventos.get(key)
                for nome, path in _evento_files(xml_dir, key, entry, avisos):
                    _add_document(zf, path, nome, avisos)
                cancelada = plain_text(record.get("situacao")) == "Cancelada" or any(
                    isinstance(ev, dict) and ev.get("tipo") == "cancelamento"
                    for ev in as_list(entry.get("eventos") if isinstance(entry, dict) else None)
                )
                manifest = entry.get("manifestacao") if isinstance(entry, dict) else None
                tp = manifest.get("tpEvento") if isinstance(manifest, dict) else None
                totais = _totais(record, completo)
                com_is = com_is or "valor_is" in totais
                linhas_notas.append((
                    totais,
                    dia.strftime("%d/%m/%Y"),
                    csv_text(record.get("numero")),
                    csv_text(record.get("serie")) or serie_da_chave(key),
                    csv_text(record.get("fornecedor")),
                    csv_text(format_cnpj_cpf(plain_text(record.get("cnpj")))),
                    _valor_cell(record.get("valor")),
                    group_chave(key),
                    "Cancelada" if cancelada else (csv_text(record.get("situacao")) or "Autorizada"),
                    "Sim" if lancamentos.get(key) is True else "Não",
                    MANIFESTACOES[tp][1] if tp in MANIFESTACOES else "",
                    "Sim" if inteira else "Não",
                ))
                if progresso is not None and progresso(feitas, total) is False:
                    raise ExportCancelled()
            membros = [member for member, _g, _v in TOTAIS_REFORMA] + (["valor_is"] if com_is else [])
            planilha.writerow(EXPORT_COLUNAS + ((COLUNA_IS,) if com_is else ()))
            for totais, *cells, inteira in linhas_notas:
                planilha.writerow((*cells, *(_money_cell(totais.get(m)) for m in membros[:len(TOTAIS_REFORMA)]), inteira,
                                   *(_money_cell(totais.get(m)) for m in membros[len(TOTAIS_REFORMA):])))
            zf.writestr("notas.csv", linhas.getvalue().encode("utf-8-sig"))
            f.flush()
            os.fsync(f.fileno())
        retrying(os.replace, tmp, destino)
        tmp = None
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                retrying(os.remove, tmp)
    return inteiras


def export_do_programa(path: str) -> bool:
    """Whether a file is an export this program wrote (a ZIP holding notas.csv), so that replacing it loses
    nothing of anyone else's."""
    import zipfile

    try:
        with zipfile.ZipFile(path) as zf:
            return "notas.csv" in zf.namelist()
    except (OSError, zipfile.BadZipFile, ValueError):
        return False


_NOME_ARQUIVO_MAX = 60  # characters of the client's name in an export's file name


def nome_para_arquivo(nome) -> str:
    """A company's name as a part of a file name that Windows, a share and a mail program all take: letters
    without accents, digits and "-", the rest as "_" (never \\ / : * ? " < > |, a control character or a
    trailing dot or space), at most 60 characters; "" for a name with nothing left."""
    import unicodedata

    text = unicodedata.normalize("NFKD", plain_text(nome)).encode("ascii", "ignore").decode("ascii")
    text = re.sub(r"[^A-Za-z0-9-]+", "_", text).strip("_-")
    return text[:_NOME_ARQUIVO_MAX].rstrip("_-")


def periodo_para_arquivo(inicio: datetime.date, fim: datetime.date) -> str:
    """The period in an export's file name: "aaaa-mm" for one whole calendar month, else "aaaa-mm-dd_aaaa-mm-dd"."""
    seguinte = fim + datetime.timedelta(days=1)
    if inicio.day == 1 and seguinte.day == 1 and (inicio.year, inicio.month) == (fim.year, fim.month):
        return f"{inicio:%Y-%m}"
    return f"{inicio.isoformat()}_{fim.isoformat()}"


def export_file_name(cnpj: str, inicio: datetime.date, fim: datetime.date, nome: str = "") -> str:
    """The default file name of an export: CORVIDEL_{client's name}_{CNPJ}_{period}.zip (see `nome_para_arquivo`
    and `periodo_para_arquivo`); the CNPJ keeps two clients of one name, or a group's branches, apart."""
    partes = ("CORVIDEL", nome_para_arquivo(nome), alnum(cnpj), periodo_para_arquivo(inicio, fim))
    return "_".join(p for p in partes if p) + ".zip"
