"""The import of a desk's files into the office's database, once per desk and company, in the company's turn.

Uses settings, consumo, store, banco_pg and armazem_pg."""

import datetime

from . import arquivos_empresa, consumo, settings
from .armazem_pg import LOTE, SEGUNDOS, ArmazemPostgres, documentos_da_pasta, em_lotes, segundos_ate, texto_json
from .banco_pg import Banco, BancoError


def importar_empresa(banco: Banco, entry: dict, arquivos: arquivos_empresa.ArquivosEmpresa, cfg: dict) -> dict:
    """Imports one company of this desk's files into the database, once per desk and company, merging by key
    with what other desks imported: a note is never there twice, a posted flag is never lost (a note posted on one
    desk and pending on another stays posted, and the flag says so), the higher NSU and the later wait stand.

    It is done in the company's turn (waited for while another desk queries it), the NSU only moving forward and
    the service's waits this desk kept in its own clock taken into the server's.

    Returns {"ja_importada", "novas", "ja_estavam", "conflitos" (keys), "documentos"}."""
    cnpj = entry["cnpj"]
    out = {"ja_importada": False, "novas": 0, "ja_estavam": 0, "conflitos": [], "documentos": 0}
    banco.garantir_empresa(cnpj, entry.get("nome", ""), entry.get("uf", ""))
    loja = ArmazemPostgres(banco, arquivos.root, cnpj)
    loja._registrada = True
    with loja.vez(esperar=IMPORTACAO_ESPERA_SECONDS) as vez:
        if not vez:
            raise BancoError(f"A empresa {cnpj} está sendo consultada por outra estação e não pôde ser importada agora. "
                             "Conecte de novo em alguns minutos (nada desta empresa foi importado).")
        vez.escrever(lambda: _importar(banco, loja, entry, arquivos, cfg, out))
    return out


IMPORTACAO_ESPERA_SECONDS = 60  # how long an import waits for another desk's query of the company to end


def _importar(banco: Banco, loja: "ArmazemPostgres", entry: dict, arquivos: arquivos_empresa.ArquivosEmpresa, cfg: dict,
              out: dict) -> None:
    cnpj = entry["cnpj"]
    if banco.run("SELECT 1 FROM importacoes WHERE estacao = :e AND cnpj = :c", e=banco.estacao, c=cnpj):
        out["ja_importada"] = True
        return
    historico = arquivos.load_historico()
    for part in em_lotes(historico):
        new = len(banco.run("INSERT INTO notas (cnpj, chave, registro) SELECT :c, key, value "
                            "FROM json_each(CAST(:m AS json)) ON CONFLICT (cnpj, chave) DO NOTHING RETURNING 1",
                            c=cnpj, m=part))
        out["novas"] += new
    out["ja_estavam"] = len(historico) - out["novas"]
    eventos = {k: v for k, v in arquivos.load_eventos().items() if isinstance(v, dict)}
    for part in em_lotes(eventos):  # what the database has stands; what only this desk knew is added
        banco.run("INSERT INTO eventos (cnpj, chave, entrada) SELECT :c, key, value FROM jsonb_each(CAST(:m AS jsonb)) "
                  "ON CONFLICT (cnpj, chave) DO UPDATE SET entrada = excluded.entrada || eventos.entrada",
                  c=cnpj, m=part)
    flags = {str(k): v is True for k, v in arquivos.load_lancamentos().items()}
    existing = {k: (v, p) for k, v, p in banco.run("SELECT chave, lancada, por FROM lancamentos WHERE cnpj = :c "
                                                    "FOR UPDATE", c=cnpj)}
    for part in em_lotes({k: v for k, v in flags.items() if k not in existing}):
        banco.run("INSERT INTO lancamentos (cnpj, chave, lancada, por) SELECT :c, key, value::boolean, :p "
                  "FROM jsonb_each_text(CAST(:m AS jsonb))", c=cnpj, m=part, p=banco.estacao)
    conflitos = []
    for key, lancada in flags.items():
        if key in existing and existing[key][0] != lancada:
            posted_by, pending_at = (banco.estacao, existing[key][1]) if lancada else (existing[key][1], banco.estacao)
            conflitos.append({"chave": key, "por": posted_by,
                              "x": f"lançada na estação {posted_by} e pendente na estação {pending_at}: ficou lançada"})
    for i in range(0, len(conflitos), LOTE):
        banco.run("UPDATE lancamentos l SET lancada = true, por = u.por, conflito = u.x FROM "
                  "jsonb_to_recordset(CAST(:m AS jsonb)) AS u(chave text, por text, x text) "
                  "WHERE l.cnpj = :c AND l.chave = u.chave", c=cnpj, m=texto_json(conflitos[i : i + LOTE]))
    out["conflitos"] = [c["chave"] for c in conflitos]
    ult, pendentes = arquivos.load_nsu(cfg)
    rows = banco.run("SELECT pendentes FROM nsu WHERE cnpj = :c", c=cnpj)
    if rows and isinstance(rows[0][0], list):
        pendentes = list(dict.fromkeys([*[n for n in rows[0][0] if isinstance(n, str)], *pendentes]))
    loja._gravar_nsu(ult, pendentes)  # the higher NSU stands
    # this desk's waits were kept in its own clock: what is left of each, from the server's now
    agora = datetime.datetime.now()
    regras = loja.regras
    espera = (cfg.get(consumo.ESPERA_SEFAZ) or {}).get(cnpj)
    left = segundos_ate(espera.get("ate"), agora) if isinstance(espera, dict) else None
    enviada = arquivos_empresa.consultas_enviadas().get(cnpj)
    sent = segundos_ate(enviada, agora) if enviada is not None else None
    if sent is not None and (left is None or sent + settings.SAFE_WAIT_SECONDS > left):
        left, espera = sent + settings.SAFE_WAIT_SECONDS, {"cStat": "137"}
    if left is not None and left > 0:
        regras.aguardar(espera.get("cStat"), min(left, settings.SAFE_WAIT_SECONDS))
    for t in ((cfg.get(consumo.CONSULTAS_CHAVE) or {}).get(cnpj) or [])[: settings.CONSULTAS_CHAVE_POR_HORA]:
        ago = segundos_ate(t, agora)
        if ago is not None and -settings.SAFE_WAIT_SECONDS < ago <= 0:
            banco.run(f"INSERT INTO consultas_chave (cnpj, em) VALUES (:c, now() + {SEGUNDOS})", c=cnpj, s=float(ago))
    ciencia = segundos_ate(cfg.get(consumo.CIENCIA_BLOQUEADA), agora)
    if ciencia is not None and ciencia > 0:
        regras.bloquear_ciencia(min(ciencia, settings.SAFE_WAIT_SECONDS))
    estado = arquivos.load_estado()
    if estado:
        banco.run("INSERT INTO estado (cnpj, dados) VALUES (:c, CAST(:d AS jsonb)) ON CONFLICT (cnpj) DO NOTHING",
                  c=cnpj, d=texto_json(estado))
    out["documentos"] = loja.save_documentos(documentos_da_pasta(arquivos.xml_dir))
    banco.run("INSERT INTO importacoes (estacao, cnpj, notas) VALUES (:e, :c, :n)",
              e=banco.estacao, c=cnpj, n=len(historico))
    return out
