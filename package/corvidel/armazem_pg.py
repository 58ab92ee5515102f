"""A company's store in the office's database (`ArmazemPostgres`): its history, events, posted flags (who and when),
NSU, documents and standing; its consumption of the services kept in the server's time (`RegrasBanco`); and the lease
that gives one desk at a time the company's requests (`VezBanco`: a holder, a generation and an expiry in the
server's time).

The document folders (xml, logs, danfe_pdf, xml_danificados) stay the desk's own folders, a cache beside the
database; the documents a query stores are also kept in the database, compressed with zlib.

Uses settings, helpers, safexml, consumo, store (JSON text), arquivos_empresa (the desk's folders), notas_empresa, armazem
and banco_pg."""

import contextlib
import datetime
import json
import os
import time
import uuid
import zlib

from . import arquivos_empresa, consumo, settings, store
from .armazem import Armazem, OcupadaError, Vez, VezPerdida
from .banco_pg import Banco
from .helpers import FiscalError, digits, log_tecnico, nome_de_documento
from .notas_empresa import NotasEmpresa
from .safexml import inflate_limited

SEGUNDOS = "CAST(:s AS float8) * interval '1 second'"  # an interval of `s` seconds, in a statement


def texto_json(data) -> str:
    return json.dumps(data, ensure_ascii=False, sort_keys=True)


LOTE = 2000  # rows sent in one statement
_TIPO = {"notas": "json", "eventos": "jsonb"}  # the type of each map's column
_AUSENTE = object()
# a member of a map read back is an object of at most this much JSON text and this many levels: anything else was
# not written by the program (any desk, or anyone with the database's password, writes any row) and is left out
_TAMANHO_MEMBRO = {"notas": 256 * 1024, "eventos": 1024 * 1024}
_NIVEIS_MEMBRO = 32


def _fundo_demais(value, niveis: int) -> bool:
    """Whether a parsed JSON value nests objects and lists deeper than `niveis` levels (the value itself is one)."""
    pilha = [(value, 1)]
    while pilha:
        v, nivel = pilha.pop()
        if nivel > niveis:
            return True
        for x in v.values() if type(v) is dict else v:
            if type(x) is dict or type(x) is list:
                pilha.append((x, nivel + 1))
    return False


def _ler_json(texto: str, onde: str):
    """A JSON value read back from a row any desk may have written: None (with a line in the technical log) when it
    cannot be read or nests deeper than the program ever writes."""
    try:
        value = json.loads(texto)
    except (ValueError, RecursionError) as exc:
        log_tecnico("valor do banco não aproveitado", f"{onde}: {exc!r:.200}")
        return None
    if isinstance(value, (dict, list)) and _fundo_demais(value, _NIVEIS_MEMBRO):
        log_tecnico("valor do banco não aproveitado", f"{onde}: mais de {_NIVEIS_MEMBRO} níveis")
        return None
    return value


def em_lotes(data: dict):
    """A map in parts of `LOTE` members, each as JSON text: one statement per part (jsonb_each on the server)."""
    items = list(data.items())
    for i in range(0, len(items), LOTE):
        yield texto_json(dict(items[i : i + LOTE]))


class ArmazemPostgres(Armazem):
    """A company's store in the office's database: history, events, posted flags (who and when), NSU and NSUs
    left to fetch, the service's waits and the company's standing. Its document folders are the desk's own
    (`local`, a files store over the same folder), and the documents a query stores go to the database too."""

    def __init__(self, banco: Banco, root: str, cnpj: str = ""):
        self.banco = banco
        self.local = arquivos_empresa.ArquivosEmpresa(root, cnpj)
        self.root = root
        self._cnpj = cnpj
        for name in ("xml_dir", "log_dir", "pdf_dir", "quarantine_dir"):
            setattr(self, name, getattr(self.local, name))
        # what this store last read or wrote of each map (its JSON text until a save needs it parsed); None: let go
        # with the notes (`descarregar`), read again by the next save
        self._vistos: dict[str, dict | str | None] = {"notas": {}, "eventos": {}, "lancamentos": {}}
        self._registrada = False

    @property
    def cnpj(self) -> str:
        return self._cnpj

    @cnpj.setter
    def cnpj(self, value: str) -> None:
        self._cnpj = value
        self.local.cnpj = value

    def __repr__(self) -> str:
        return f"ArmazemPostgres({self.banco.url!r}, {self.cnpj!r})"

    @property
    def regras(self) -> "RegrasBanco":
        return RegrasBanco(self)

    def documentos_gravados(self, nomes) -> None:
        try:
            self.save_documentos(nomes)
        except FiscalError as exc:
            log_tecnico("documento não levado ao banco", f"{self.cnpj} {list(nomes)}: {exc}")

    def sem_certificado(self) -> str:
        return "certificado em outra estação"  # brought to the office's database by another desk

    def para_tarefa(self) -> "ArmazemPostgres":
        return ArmazemPostgres(self.banco.da_tarefa(), self.root, self.cnpj)

    @contextlib.contextmanager
    def vez(self, esperar: float = 0):
        self._empresa()
        titular = f"{self.banco.estacao}/{os.getpid()}/{uuid.uuid4().hex[:8]}"
        fim = time.monotonic() + esperar
        while True:
            geracao = self._tomar_vez(titular)
            if geracao is not None or time.monotonic() >= fim:
                break
            time.sleep(0.5)
        if geracao is None:
            yield VezBanco(self, titular, 0, minha=False)
            return
        vez = VezBanco(self, titular, geracao)
        try:
            yield vez
        finally:  # free at once for the next desk (only while still this desk's: never another's)
            with contextlib.suppress(FiscalError):
                self.banco.run("UPDATE vez SET expira = now() WHERE cnpj = :c AND titular = :t AND geracao = :g",
                               c=self.cnpj, t=titular, g=geracao)

    def _tomar_vez(self, titular: str) -> int | None:
        """Takes the company's lease when it is free or expired: its new generation, or None (another desk has it).
        A mark of a request out that its desk never saw answered becomes the hour that answer may have started."""
        with self.banco.transacao():
            rows = self.banco.run(
                f"INSERT INTO vez (cnpj, titular, geracao, expira) VALUES (:c, :t, 1, now() + {SEGUNDOS}) "
                "ON CONFLICT (cnpj) DO UPDATE SET titular = excluded.titular, "
                "geracao = vez.geracao + 1, expira = excluded.expira WHERE vez.expira <= now() RETURNING geracao",
                c=self.cnpj, t=titular, s=float(settings.BANCO_VEZ_SECONDS))
            if not rows:
                return None
            self.banco.run("INSERT INTO consumo (cnpj) VALUES (:c) ON CONFLICT (cnpj) DO NOTHING", c=self.cnpj)
            self.banco.run(
                "UPDATE consumo SET espera_tipo = CASE WHEN espera_ate IS NULL OR espera_ate <= enviada_em + "
                "interval '1 hour' THEN '137' ELSE espera_tipo END, espera_ate = greatest(coalesce(espera_ate, "
                "'-infinity'), enviada_em + interval '1 hour'), enviada_em = NULL, alterado = now() "
                "WHERE cnpj = :c AND enviada_em IS NOT NULL", c=self.cnpj)
            return int(rows[0][0])

    def reiniciar_nsu(self, cfg: dict) -> None:
        with self.vez(esperar=5) as vez:
            if not vez:
                raise OcupadaError()

            def gravar():
                self.regras.aguardar("137")
                self._gravar_nsu("0", [], forcar=True)

            vez.escrever(gravar)

    def _gravar_nsu(self, ult_nsu: str, pendentes: list[str] | None, forcar: bool = False) -> None:
        """Stores the NSU, only forward (a lower one is never written, unless `forcar`: the person set it back), and
        the NSUs left to fetch (None: those stored stay)."""
        ult = digits(ult_nsu)[:15] or "0"
        menor = "excluded.ult_nsu" if forcar else "nsu.ult_nsu"
        pend = "nsu.pendentes" if pendentes is None else "excluded.pendentes"
        self.banco.run(
            "INSERT INTO nsu (cnpj, ult_nsu, pendentes) VALUES (:c, :u, CAST(:p AS jsonb)) ON CONFLICT (cnpj) DO UPDATE "
            "SET ult_nsu = CASE WHEN nsu.ult_nsu ~ '^[0-9]{1,15}$' AND CAST(nsu.ult_nsu AS numeric) > "
            f"CAST(excluded.ult_nsu AS numeric) THEN {menor} ELSE excluded.ult_nsu END, pendentes = {pend}, "
            "alterado = now()",
            c=self.cnpj, u=ult, p=texto_json([n for n in (pendentes or []) if isinstance(n, str)][: store.MAX_A_RECUPERAR]))

    def _empresa(self) -> None:
        if not self._registrada:
            self.banco.garantir_empresa(self.cnpj)
            self._registrada = True

    # -- the maps
    def descarregar(self) -> None:
        """Lets go of the copies of what it saw (a company's maps as text: megabytes for thousands of notes)."""
        self._vistos = dict.fromkeys(self._vistos)

    def _visto(self, table: str) -> dict:
        seen = self._vistos[table]
        if seen is None:  # let go since: what the database holds now
            if table == "lancamentos":
                self.load_lancamentos()
            else:
                self._load_map(table, "registro" if table == "notas" else "entrada")
            seen = self._vistos[table]
        if isinstance(seen, str):
            seen = self._vistos[table] = json.loads(seen)
        return seen

    def _sumidos(self, table: str, data: dict) -> tuple[dict, list]:
        """(what this store saw of a map, the members seen that `data` lacks: to be dropped). A copy let go and read
        again drops nothing: what `data` lacks may be what another desk added since the notes were read."""
        relido = self._vistos[table] is None
        seen = self._visto(table)
        return seen, [] if relido else [k for k in seen if k not in data]

    def _load_map(self, table: str, column: str) -> dict:
        """The company's map as one JSON text made by the server; the text is also this store's copy of what it
        saw (what a save compares with, parsed when a save needs it). A member that cannot be read (not an object,
        too large, nested too deep) is left out with a line in the technical log: the rest is read as ever."""
        kind = _TIPO[table]
        legivel = (f"{kind}_typeof({column}) = 'object' AND octet_length({column}::text) <= "
                   f"{_TAMANHO_MEMBRO[table]}")
        text, recusadas = self.banco.run(
            f"SELECT coalesce(json_object_agg(chave, {column}) FILTER (WHERE ok), '{{}}'::json)::text, "
            f"array_agg(chave) FILTER (WHERE NOT ok) FROM (SELECT chave, {column}, {legivel} AS ok FROM {table} "
            "WHERE cnpj = :c) AS m", c=self.cnpj)[0]
        for chave in recusadas or ():
            self._membro_recusado(table, chave, "não é um objeto JSON ou passa do tamanho máximo")
        try:
            data = json.loads(text)
        except (RecursionError, ValueError):  # one member the parser refuses: each is read apart
            data = None
        # each member is an object: a text of no more than `_NIVEIS_MEMBRO - 1` other "{" and "[" nests none too deep
        if data is None or (text.count("{") + text.count("[") - 1 - len(data) >= _NIVEIS_MEMBRO
                            and _fundo_demais(data, _NIVEIS_MEMBRO + 1)):
            data = self._membros_legiveis(table, column, legivel)
            text = texto_json(data)
        self._vistos[table] = text
        return data

    def _membros_legiveis(self, table: str, column: str, legivel: str) -> dict:
        """The company's map read member by member, those that cannot be read left out (and logged)."""
        data = {}
        for chave, texto in self.banco.run(f"SELECT chave, {column}::text FROM {table} WHERE cnpj = :c AND {legivel}",
                                           c=self.cnpj):
            try:
                value = json.loads(texto)
            except (RecursionError, ValueError) as exc:
                self._membro_recusado(table, chave, f"ilegível ({exc.__class__.__name__})")
                continue
            if _fundo_demais(value, _NIVEIS_MEMBRO):
                self._membro_recusado(table, chave, f"mais de {_NIVEIS_MEMBRO} níveis")
                continue
            data[chave] = value
        return data

    def _membro_recusado(self, table: str, chave: str, motivo: str) -> None:
        what = "registro de nota" if table == "notas" else "eventos de nota"
        log_tecnico(f"{what} do banco não aproveitado", f"empresa {self.cnpj} nota {chave[:100]!r}: {motivo}")

    def _save_map(self, table: str, column: str, data: dict) -> None:
        """Writes the members that changed since this store last read or wrote the map, and drops those it saw
        that are gone: what another desk added meanwhile stays."""
        seen, gone = self._sumidos(table, data)
        changed = {str(k): v for k, v in data.items() if seen.get(str(k), _AUSENTE) != v}
        with self.banco.transacao():
            self._empresa()
            for part in em_lotes(changed):
                kind = _TIPO[table]
                self.banco.run(f"INSERT INTO {table} (cnpj, chave, {column}) SELECT :c, key, value "
                               f"FROM {kind}_each(CAST(:m AS {kind})) "
                               f"ON CONFLICT (cnpj, chave) DO UPDATE SET {column} = excluded.{column}, "
                               "alterada = now()", c=self.cnpj, m=part)
            if gone:
                self.banco.run(f"DELETE FROM {table} WHERE cnpj = :c AND chave = ANY(CAST(:ks AS text[]))", c=self.cnpj, ks=gone)
        for k in gone:
            del seen[k]
        seen.update(json.loads(texto_json(changed)))  # a copy: the caller's records may change in place later

    def load_historico(self) -> dict:
        return self._load_map("notas", "registro")

    def save_historico(self, data: dict, ticket: int | None = None) -> None:
        self._save_map("notas", "registro", data)

    def load_eventos(self) -> dict:
        return self._load_map("eventos", "entrada")

    def save_eventos(self, data: dict, ticket: int | None = None) -> None:
        self._save_map("eventos", "entrada", data)

    def load_lancamentos(self) -> dict:
        text = self.banco.run("SELECT coalesce(json_object_agg(chave, lancada), '{}'::json)::text FROM lancamentos "
                              "WHERE cnpj = :c", c=self.cnpj)[0][0]
        self._vistos["lancamentos"] = text
        return json.loads(text)

    def save_lancamentos(self, data: dict) -> None:
        seen, gone = self._sumidos("lancamentos", data)
        changed = {str(k): bool(v) for k, v in data.items() if seen.get(str(k)) is not bool(v)}
        with self.banco.transacao():
            self._empresa()
            for part in em_lotes(changed):
                self.banco.run("INSERT INTO lancamentos (cnpj, chave, lancada, por) SELECT :c, key, value::boolean, :p "
                               "FROM jsonb_each_text(CAST(:m AS jsonb)) "
                               "ON CONFLICT (cnpj, chave) DO UPDATE SET lancada = excluded.lancada, "
                               "por = excluded.por, em = now(), conflito = ''", c=self.cnpj, m=part,
                               p=self.banco.estacao)
            if gone:
                self.banco.run("DELETE FROM lancamentos WHERE cnpj = :c AND chave = ANY(CAST(:ks AS text[]))", c=self.cnpj, ks=gone)
        for k in gone:
            del seen[k]
        seen.update(changed)

    def lancamentos_detalhados(self) -> dict:
        """key -> {"lancada", "por", "em", "conflito"}: who posted each note and when, and what an import met."""
        rows = self.banco.run("SELECT chave, lancada, por, em, conflito FROM lancamentos WHERE cnpj = :c", c=self.cnpj)
        return {k: {"lancada": v, "por": p, "em": e, "conflito": x} for k, v, p, e, x in rows}

    def contagem(self) -> dict:
        """The counters of `alertas.contar`, counted by the server: listed notes (with a number), pending to post
        (neither posted, cancelled nor denied) and posted notes that were cancelled."""
        total, pendentes, canceladas = self.banco.run(
            "SELECT count(*), count(*) FILTER (WHERE s IS DISTINCT FROM 'Cancelada' AND s IS DISTINCT FROM 'Denegada' "
            "AND l IS NOT TRUE), count(*) FILTER (WHERE s = 'Cancelada' AND l IS TRUE) FROM (SELECT n.registro->>"
            "'situacao' AS s, p.lancada AS l FROM notas n LEFT JOIN lancamentos p ON p.cnpj = n.cnpj AND p.chave = "
            "n.chave WHERE n.cnpj = :c AND json_typeof(n.registro) = 'object' AND n.registro->>'numero' ~ '[0-9]') "
            "AS x", c=self.cnpj)[0]
        return {"total": int(total), "pendentes": int(pendentes), "lancadas_canceladas": int(canceladas)}

    def skipped_records(self) -> int:
        return 0  # a record is a JSON value: the database never holds one that cannot be read

    def historico_danificado(self) -> bool:
        return False

    def historico_refeito(self) -> None:
        pass

    # -- the NSU, the waits, the standing
    def load_nsu(self, cfg: dict) -> tuple[str, list[str]]:
        rows = self.banco.run("SELECT ult_nsu, CASE WHEN jsonb_typeof(pendentes) = 'array' THEN pendentes::text ELSE "
                              "'[]' END FROM nsu WHERE cnpj = :c", c=self.cnpj)
        if not rows:
            return "0", []
        pendentes = _ler_json(rows[0][1], f"{self.cnpj} NSUs a recuperar")
        pendentes = [n for n in pendentes if isinstance(n, str) and n.isdigit()] if isinstance(pendentes, list) else []
        return digits(rows[0][0])[:15] or "0", pendentes[: store.MAX_A_RECUPERAR]

    def save_nsu(self, cfg: dict, ult_nsu: str, pendentes: list[str]) -> None:
        pass  # the office's NSU is written only in the company's turn (`VezBanco.fim`, `reiniciar_nsu`)

    def load_estado(self) -> dict:
        try:
            rows = self.banco.run("SELECT dados::text FROM estado WHERE cnpj = :c", c=self.cnpj)
        except FiscalError as exc:
            log_tecnico("estado da empresa", str(exc))
            return {}
        estado = _ler_json(rows[0][0], f"{self.cnpj} estado") if rows else {}
        return estado if isinstance(estado, dict) else {}

    def save_estado(self, data: dict) -> None:
        try:
            with self.banco.transacao():
                self._empresa()
                self.banco.run("INSERT INTO estado (cnpj, dados) VALUES (:c, CAST(:d AS jsonb)) ON CONFLICT (cnpj) "
                               "DO UPDATE SET dados = excluded.dados", c=self.cnpj, d=texto_json(data))
        except FiscalError as exc:
            raise OSError(str(exc)) from None

    # -- documents
    def save_documentos(self, nomes) -> int:
        """Copies documents of the desk's xml folder into the database (zlib), those not there yet; how many."""
        done = 0
        nomes = list(nomes)
        with self.banco.transacao():
            self._empresa()
            for i in range(0, len(nomes), LOTE // 4):
                part: list[tuple[str, bytes, int]] = []
                for nome in nomes[i : i + LOTE // 4]:
                    try:
                        raw = store.read_whole(os.path.join(self.xml_dir, nome))
                    except OSError:
                        continue
                    part.append((nome, zlib.compress(raw, 6), len(raw)))
                if not part:
                    continue
                rows = self.banco.run("INSERT INTO documentos (cnpj, nome, xml_zlib, tamanho) SELECT :c, n, x, t "
                                      "FROM unnest(CAST(:ns AS text[]), CAST(:xs AS bytea[]), CAST(:ts AS integer[])) "
                                      "AS u(n, x, t) ON CONFLICT (cnpj, nome) DO NOTHING RETURNING 1", c=self.cnpj,
                                      ns=[p[0] for p in part], xs=[p[1] for p in part], ts=[p[2] for p in part])
                done += len(rows)
        return done

    def documentos_que_faltam(self):
        """The documents the database holds for the company and the desk's xml folder lacks (another desk's query
        or import): (name, the bytes as received), a part at a time. A name that is not a plain document name is
        left out, whatever the database says."""
        try:
            local = set(os.listdir(self.xml_dir))
        except OSError:
            local = set()
        names = []
        for (n,) in self.banco.run("SELECT nome FROM documentos WHERE cnpj = :c", c=self.cnpj):
            if n in local:
                continue
            if nome_de_documento(n):
                names.append(n)
            else:  # a device of Windows (CON.xml), a path, a name the folder never gives: never written
                log_tecnico("documento do banco não aproveitado", f"{self.cnpj} nome recusado {n[:300]!r}")
        for i in range(0, len(names), LOTE // 4):
            for nome, packed in self.banco.run("SELECT nome, xml_zlib FROM documentos WHERE cnpj = :c AND "
                                               "nome = ANY(CAST(:ns AS text[]))", c=self.cnpj, ns=names[i : i + LOTE // 4]):
                try:
                    yield nome, inflate_limited(bytes(packed), settings.MAX_DOC_BYTES, wbits=15)
                except (zlib.error, ValueError) as exc:
                    log_tecnico("documento do banco não aproveitado", f"{self.cnpj} {nome}: {exc!r}")

    def load_documento(self, nome: str) -> bytes | None:
        """A document kept in the database, as received; None when it is not there."""
        rows = self.banco.run("SELECT xml_zlib FROM documentos WHERE cnpj = :c AND nome = :n", c=self.cnpj, n=nome)
        return zlib.decompress(rows[0][0]) if rows else None

    # -- the desk's folders
    def write_log(self, name: str, data: bytes) -> None:
        self.local.write_log(name, data)

    def prune_logs(self, now: float | None = None) -> int:
        return self.local.prune_logs(now)

    def dados_para_exportar(self) -> tuple[dict, dict, dict]:
        try:
            return self.load_historico(), self.load_lancamentos(), self.load_eventos()
        except FiscalError as exc:
            raise store.StoreError(str(exc)) from None

    def preparar(self) -> None:
        self.local.preparar()


def documentos_da_pasta(xml_dir: str) -> list[str]:
    """Names of the documents of an xml folder."""
    try:
        entries = list(os.scandir(xml_dir))
    except OSError:
        return []
    out = []
    for entry in entries:
        try:
            if entry.name.endswith(".xml") and entry.is_file(follow_symlinks=False):
                out.append(entry.name)
        except OSError:
            continue
    return out


def segundos_ate(local, agora: datetime.datetime) -> float | None:
    """Seconds from `agora` to a local time this desk kept in its own files (ISO text or datetime), or None."""
    try:
        when = local if isinstance(local, datetime.datetime) else datetime.datetime.fromisoformat(local)
        return (when.replace(tzinfo=None) - agora).total_seconds()
    except (TypeError, ValueError):
        return None


class RegrasBanco(consumo.Regras):
    """A company's consumption of the services in the office's database: every end is a time of the server's
    (`timestamptz`, set and compared with its `now()`), told to the person in this desk's local time."""

    def __init__(self, loja: "ArmazemPostgres"):
        self.loja = loja
        self.banco = loja.banco
        self.cnpj = loja.cnpj

    def agora(self) -> datetime.datetime:
        return datetime.datetime.now()

    def _fim(self, segundos) -> datetime.datetime | None:
        if segundos is None or float(segundos) <= 0:
            return None
        return self.agora() + datetime.timedelta(seconds=min(float(segundos), settings.SAFE_WAIT_SECONDS))

    def _linha(self) -> None:
        self.loja._empresa()
        self.banco.run("INSERT INTO consumo (cnpj) VALUES (:c) ON CONFLICT (cnpj) DO NOTHING", c=self.cnpj)

    def espera(self, por_chave: bool = False):
        rows = self.banco.run("SELECT CAST(extract(epoch FROM espera_ate - now()) AS float8), espera_tipo FROM consumo "
                              "WHERE cnpj = :c", c=self.cnpj)
        if not rows:
            return None
        fim, tipo = self._fim(rows[0][0]), rows[0][1] if rows[0][1] in consumo.ESPERAS else "656"
        if fim is None or (por_chave and tipo != "656"):
            return None
        return fim, tipo

    def aguardar(self, cstat: str, segundos: float = settings.SAFE_WAIT_SECONDS) -> datetime.datetime:
        """Starts the wait (of `segundos` from the server's now: an hour, or what is left of one a desk kept)."""
        tipo = cstat if cstat in consumo.ESPERAS else "656"
        with self.banco.transacao():
            self._linha()
            rows = self.banco.run(
                f"UPDATE consumo SET espera_tipo = CASE WHEN espera_ate IS NULL OR espera_ate <= now() + {SEGUNDOS} "
                f"THEN :k ELSE espera_tipo END, espera_ate = greatest(coalesce(espera_ate, '-infinity'), now() + "
                f"{SEGUNDOS}), alterado = now() WHERE cnpj = :c RETURNING CAST(extract(epoch FROM espera_ate - "
                "now()) AS float8)", c=self.cnpj, k=tipo, s=float(segundos))
        return self._fim(rows[0][0]) or self.agora()

    def reservar_chave(self) -> None:
        with self.banco.transacao():
            self._linha()
            # one desk at a time counts the company's queries: two desks never both take the last place
            espera, tipo = self.banco.run("SELECT CAST(extract(epoch FROM espera_ate - now()) AS float8), espera_tipo "
                                          "FROM consumo WHERE cnpj = :c FOR UPDATE", c=self.cnpj)[0]
            fim = self._fim(espera)
            if fim is not None and tipo == "656":
                raise FiscalError(consumo.texto_da_espera(fim, tipo, self.agora()))
            self.banco.run("DELETE FROM consultas_chave WHERE cnpj = :c AND em <= now() - interval '1 hour'",
                           c=self.cnpj)
            n, livre = self.banco.run("SELECT count(*), CAST(extract(epoch FROM min(em) + interval '1 hour' - now()) "
                                      "AS float8) FROM consultas_chave WHERE cnpj = :c", c=self.cnpj)[0]
            if int(n) >= settings.CONSULTAS_CHAVE_POR_HORA:
                agora = self.agora()
                raise consumo.erro_limite_chave(self._fim(livre) or agora, agora)
            self.banco.run("INSERT INTO consultas_chave (cnpj) VALUES (:c)", c=self.cnpj)

    def chave_disponiveis(self) -> int:
        n = self.banco.run("SELECT count(*) FROM consultas_chave WHERE cnpj = :c AND em > now() - interval '1 hour'",
                           c=self.cnpj)[0][0]
        return max(settings.CONSULTAS_CHAVE_POR_HORA - int(n), 0)

    def bloquear_ciencia(self, segundos: float = settings.SAFE_WAIT_SECONDS) -> datetime.datetime:
        """Starts the acknowledgment's block (of `segundos` from the server's now)."""
        with self.banco.transacao():
            self._linha()
            rows = self.banco.run(
                f"UPDATE consumo SET ciencia_ate = greatest(coalesce(ciencia_ate, '-infinity'), now() + {SEGUNDOS}), "
                "alterado = now() WHERE cnpj = :c RETURNING CAST(extract(epoch FROM ciencia_ate - now()) AS float8)",
                c=self.cnpj, s=float(segundos))
        return self._fim(rows[0][0]) or self.agora()

    def ciencia_bloqueada(self):
        rows = self.banco.run("SELECT CAST(extract(epoch FROM ciencia_ate - now()) AS float8) FROM consumo "
                              "WHERE cnpj = :c", c=self.cnpj)
        return self._fim(rows[0][0]) if rows else None


class VezBanco(Vez):
    """A company's turn on the office's database: its lease (holder, generation), renewed before every request,
    checked in every write; once another desk has taken it nothing more is sent or written."""

    def __init__(self, loja: "ArmazemPostgres", titular: str, geracao: int, minha: bool = True):
        self.loja = loja
        self.banco = loja.banco
        self.titular = titular
        self.geracao = geracao
        self.minha = minha
        self._notas: NotasEmpresa | None = None

    def _perdida(self) -> VezPerdida:
        self.minha = False
        log_tecnico("vez perdida", f"{self.loja.cnpj}: {self.titular} geração {self.geracao}")
        return VezPerdida()

    def nsu(self, ult_nsu: str, pendentes: list[str]) -> tuple[str, list[str]]:
        return self.loja.load_nsu({})  # the office's, read in the turn

    def antes_do_pedido(self, por_nsu: bool = False) -> None:
        if not self.minha:
            raise VezPerdida()
        rows = self.banco.run(
            f"WITH r AS (UPDATE vez SET expira = now() + {SEGUNDOS} WHERE cnpj = :c AND "
            "titular = :t AND geracao = :g RETURNING 1) UPDATE consumo SET enviada_em = CASE WHEN CAST(:m AS boolean) "
            "THEN now() ELSE enviada_em END WHERE cnpj = :c AND EXISTS (SELECT 1 FROM r) RETURNING 1",
            c=self.loja.cnpj, t=self.titular, g=self.geracao, m=bool(por_nsu), s=float(settings.BANCO_VEZ_SECONDS))
        if not rows:
            raise self._perdida()

    def escrever(self, gravar) -> None:
        """Runs `gravar()` as one transaction while the lease is still this desk's (VezPerdida otherwise)."""
        if not self.minha:
            raise VezPerdida()
        with self.banco.transacao():
            rows = self.banco.run("SELECT titular, geracao FROM vez WHERE cnpj = :c FOR UPDATE", c=self.loja.cnpj)
            if not rows or rows[0][0] != self.titular or int(rows[0][1]) != self.geracao:
                raise self._perdida()
            gravar()

    def _sem_marca(self) -> None:
        """The request out was answered and what it brought is written with this: its mark goes."""
        self.banco.run("UPDATE consumo SET enviada_em = NULL WHERE cnpj = :c", c=self.loja.cnpj)

    def pagina(self, registros, eventos, de, ult_nsu, max_nsu, fim, nomes, ciencia) -> None:
        def gravar():
            if registros or eventos:
                if self._notas is None:  # a copy of its own: the caller's object and store are left as they are
                    copia = ArmazemPostgres(self.banco, self.loja.root, self.loja.cnpj)
                    copia._registrada = True
                    self._notas = NotasEmpresa(copia)
                    self._notas.load_notas()
                self._notas.merge_notas(registros, eventos, ciencia)
                self._notas.save_notas()
            self.loja._gravar_nsu(ult_nsu, None)
            if fim:
                self.loja.regras.aguardar("137")
            self.loja.save_documentos(nomes)
            self._sem_marca()

        self.escrever(gravar)

    def fim(self, ult_nsu: str, pendentes: list[str], espera: str = "") -> None:
        def gravar():
            self.loja._gravar_nsu(ult_nsu, pendentes)
            if espera:
                self.loja.regras.aguardar(espera)
            self._sem_marca()

        self.escrever(gravar)
        self._notas = None


