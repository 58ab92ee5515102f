"""A company's query on the office's database: asked only while this desk holds the company's lease, with the NSU
and the service's waits read inside it, and everything the query brought (notes, events, documents, the NSU, the
waits) written in one transaction, so that a desk that ends in the middle leaves the whole query or nothing (the
next desk goes on from the NSU stored, after the hour the unstored answer may have started).

The one place that takes a company's turn, for the commands and for the window's query worker alike; and the
connection of a desk to the database and its way back to its files (`--conectar-banco` and the window's panel).
Uses helpers, formats, store, consumo, empresas and armazem_pg."""

import os
import socket
import time
import uuid

from . import armazem_pg, consumo, store
from .armazem_pg import BANCO_ESTACAO, BANCO_URL, CONTA_SENHA, ArmazemPostgres, documentos_desde
from .empresas import empresa_da_pasta_principal, lista_empresas, pasta_da_empresa
from .formats import format_cnpj_cpf
from .helpers import log_tecnico, plain_text

OUTRA_ESTACAO = "consultada por outra estação"  # the line of a company whose lease another desk holds


def na_vez(cfg: dict, emp, consultar):
    """Runs `consultar()` for the company `emp` (its store in the database) while this desk holds its lease:
    (True, what it returned), or (False, None) when another desk holds the lease and nothing was asked.

    The company's NSU and NSUs left to fetch are read into its object, and its waits into the service's counters,
    inside the lease; `consultar` writes what it brings through the object's store, and that, the waits and the
    documents the query left in the xml folder are committed together. BancoError when the database fails."""
    loja = emp.loja
    if not isinstance(loja, ArmazemPostgres):
        raise TypeError("na_vez: a company whose store is not the office's database")
    with loja.banco.vez(emp.cnpj) as minha:
        if not minha:
            return False, None
        loja.banco.garantir_empresa(emp.cnpj)  # outside the query's transaction: the marks refer to it
        emp.ler_nsu(cfg)
        espera, por_chave, enviada = loja.load_esperas()
        consumo.CONSUMO.carregar(espera)
        consumo.CONSUMO.carregar_chave(por_chave)
        consumo.CONSUMO.carregar_enviadas(enviada)  # a desk that ended inside a query: its answer's hour
        inicio = time.time()
        with loja.banco.transacao():
            out = consultar()
            loja.save_esperas(consumo.CONSUMO.exportar().get(emp.cnpj),
                              consumo.CONSUMO.exportar_chave().get(emp.cnpj, []))
            loja.save_documentos(documentos_desde(loja.xml_dir, inicio - 2))
        return True, out


def conectar(cfg: dict, url: str, password: str, dizer) -> str:
    """Connects this desk to the office's database (`url` checked, without password): the schema is made or brought
    up to date, this desk's companies and their data are imported (once; merged by key with what other desks
    imported), the password is kept in the credential store and config.json (`cfg`, as read) keeps only the URL.
    `dizer(line)` is told each company's line and the last one; returns the desk's name. BancoError: nothing changed
    in config.json."""
    user = os.environ.get("USERNAME") or os.environ.get("USER") or "estacao"
    estacao = plain_text(cfg.get(BANCO_ESTACAO)) or f"{user}@{socket.gethostname()}#{uuid.uuid4().hex[:6]}"
    armazem_pg.esquecer_banco(url)  # a connection this process held keeps no old password
    banco = armazem_pg.Banco(url, password, estacao)
    try:
        banco.abrir()
        store.cred_set(f"{CONTA_SENHA}:{url}", password)
        main = empresa_da_pasta_principal(cfg)
        for company in lista_empresas(cfg):
            cnpj = company["cnpj"]
            label = format_cnpj_cpf(cnpj)
            feito = armazem_pg.importar_empresa(banco, company,
                                                store.ArquivosEmpresa(pasta_da_empresa(cfg, cnpj, main), cnpj), cfg)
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
    dizer(f"Estação conectada ao banco {url} (esquema {armazem_pg.ESQUEMA}) como {estacao}.")
    return estacao


def desconectar(cfg: dict) -> str:
    """Takes this desk off the office's database (`cfg`: config.json as read): it works on its own files again, as
    they were when it connected; the saved password is removed. The line that says what was done."""
    url = cfg.pop(BANCO_URL, None)
    if not url:
        return "Esta estação não está conectada a um banco de dados; nada foi alterado."
    store.save_config(cfg)
    armazem_pg.esquecer_banco(url)
    try:
        store.cred_delete(f"{CONTA_SENHA}:{url}")
    except Exception as exc:  # noqa: BLE001 - the connection is undone all the same
        log_tecnico("senha do banco", repr(exc))
    return (f"Estação desconectada do banco {url}: ela volta a usar os arquivos da pasta de dados, como estavam quando "
            "se conectou (o que foi feito no banco desde então continua lá).")
