"""A company's query on the office's database: asked only while this desk holds the company's lease, with the NSU
and the service's waits read inside it, and everything the query brought (notes, events, documents, the NSU, the
waits) written in one transaction, so that a desk that ends in the middle leaves the whole page or nothing.

The one place that takes a company's turn, for the commands and for the window's query worker alike. Uses consumo
and armazem_pg."""

import time

from . import consumo
from .armazem_pg import ArmazemPostgres, documentos_desde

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
