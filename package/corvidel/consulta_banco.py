"""The connection of a desk to the office's database and its way back to its files (`--conectar-banco` and the
window's panel). A company's queries on the database go the one query path (`consulta_empresa`), in the turn its
store gives (`armazem_pg.VezBanco`).

Uses helpers, formats, store, empresas, banco_pg and importacao_pg."""

import os
import socket
import uuid

from . import arquivos_empresa, banco_pg, importacao_pg, store
from .banco_pg import BANCO_ESTACAO, BANCO_URL, CONTA_SENHA
from .empresas import empresa_da_pasta_principal, lista_empresas, pasta_da_empresa
from .formats import format_cnpj_cpf
from .helpers import log_tecnico, plain_text

OUTRA_ESTACAO = "consultada por outra estação"  # the line of a company whose lease another desk holds


def conectar(cfg: dict, url: str, password: str, dizer) -> str:
    """Connects this desk to the office's database (`url` checked, without password): the schema is made or brought
    up to date, this desk's companies and their data are imported (once; merged by key with what other desks
    imported), the password is kept in the credential store and config.json (`cfg`, as read) keeps only the URL.
    `dizer(line)` is told each company's line and the last one; returns the desk's name. BancoError: nothing changed
    in config.json."""
    user = os.environ.get("USERNAME") or os.environ.get("USER") or "estacao"
    estacao = plain_text(cfg.get(BANCO_ESTACAO)) or f"{user}@{socket.gethostname()}#{uuid.uuid4().hex[:6]}"
    banco_pg.esquecer_banco(url)  # a connection this process held keeps no old password
    banco = banco_pg.Banco(url, password, estacao)
    try:
        banco.abrir()
        store.cred_set(f"{CONTA_SENHA}:{url}", password)
        main = empresa_da_pasta_principal(cfg)
        for company in lista_empresas(cfg):
            cnpj = company["cnpj"]
            label = format_cnpj_cpf(cnpj)
            feito = importacao_pg.importar_empresa(banco, company,
                                                arquivos_empresa.ArquivosEmpresa(pasta_da_empresa(cfg, cnpj, main), cnpj), cfg)
            if feito["ja_importada"]:
                dizer(f"{label}: já importada desta estação; nada foi importado de novo.")
                continue
            line = (f"{label}: importada: {feito['novas']} nota(s) nova(s) no banco, {feito['ja_estavam']} já "
                    f"estava(m) lá; {feito['documentos']} documento(s)")
            if feito["conflitos"]:
                line += (f"; {len(feito['conflitos'])} nota(s) lançada(s) numa estação e pendente(s) noutra "
                         "ficaram lançadas")
            dizer(line + ".")
    finally:
        banco.fechar()
    cfg[BANCO_URL] = url
    cfg[BANCO_ESTACAO] = estacao
    store.save_config(cfg)
    dizer(f"Estação conectada ao banco {url} (esquema {banco_pg.ESQUEMA}) como {estacao}.")
    return estacao


def desconectar(cfg: dict) -> str:
    """Takes this desk off the office's database (`cfg`: config.json as read): it works on its own files again, as
    they were when it connected; the saved password is removed. The line that says what was done."""
    url = cfg.pop(BANCO_URL, None)
    if not url:
        return "Esta estação não está conectada a um banco de dados; nada foi alterado."
    store.save_config(cfg)
    banco_pg.esquecer_banco(url)
    try:
        store.cred_delete(f"{CONTA_SENHA}:{url}")
    except Exception as exc:  # noqa: BLE001 - the connection is undone all the same
        log_tecnico("senha do banco", repr(exc))
    return (f"Estação desconectada do banco {url}: ela volta a usar os arquivos da pasta de dados, como estavam quando "
            "se conectou (o que foi feito no banco desde então continua lá).")
