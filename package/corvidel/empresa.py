"""The company as an object: its CNPJ, name, certificate and UF, its store (`Armazem`) and its notes in
memory (`NotasEmpresa`). One object per company in a process; every task carries the object of the company
it works for, and what it brings is applied to that object whatever the window shows.

Uses settings, store, armazem_pg, banco_pg, empresas and notas_empresa."""

from .armazem import Armazem
from .armazem_pg import ArmazemPostgres
from .arquivos_empresa import ArquivosEmpresa
from .banco_pg import Banco, banco_da_config
from .empresas import CIENCIA, empresa, ocultas, pasta_da_empresa
from .notas_empresa import NotasEmpresa


class Empresa(NotasEmpresa):
    """One company: who it is, where its data is kept, and its notes once loaded (`carregar`)."""

    def __init__(self, cnpj: str, loja: Armazem, nome: str = "", cert: str = "", uf: str = "",
                 ciencia_automatica: bool = True):
        super().__init__(loja)
        loja.cnpj = cnpj
        self.cnpj = cnpj
        self.ult_nsu = "0"  # the last NSU and the NSUs left to fetch one by one, as its store keeps them (`ler_nsu`)
        self.a_recuperar: list[str] = []
        self.nome = nome
        self.cert = cert
        self.uf = uf
        self.ciencia_automatica = ciencia_automatica  # its new notes are acknowledged automatically

    def __repr__(self) -> str:
        return f"Empresa({self.cnpj!r}, {self.loja!r})"

    def atualizar(self, entry: dict) -> None:
        """Takes the name, certificate, UF and automatic acknowledgment of the company's entry of the list."""
        self.nome, self.cert, self.uf = entry.get("nome", ""), entry.get("cert", ""), entry.get("uf", "")
        self.ciencia_automatica = entry.get(CIENCIA, True) is not False

    def ler_nsu(self, cfg: dict) -> None:
        """Takes the NSU and the NSUs left to fetch from its store (`cfg`: the configuration map as read)."""
        self.ult_nsu, self.a_recuperar = self.loja.load_nsu(cfg)

    def guardar_nsu(self, cfg: dict) -> None:
        """Hands its NSU and NSUs left to fetch to its store (`cfg`: the configuration map saved next)."""
        self.loja.save_nsu(cfg, self.ult_nsu, self.a_recuperar)

    def para_tarefa(self) -> "Empresa":
        """A copy of the company for a worker thread: who it is, its NSU, and its store as a worker uses it (its notes
        are not copied: read from the store when needed)."""
        copia = Empresa(self.cnpj, self.loja.para_tarefa(), self.nome, self.cert, self.uf, self.ciencia_automatica)
        copia.ult_nsu, copia.a_recuperar = self.ult_nsu, list(self.a_recuperar)
        return copia

    def entrada(self) -> dict:
        """The company's entry of the list (config.json)."""
        return {"cnpj": self.cnpj, "nome": self.nome, "cert": self.cert, "uf": self.uf,
                CIENCIA: self.ciencia_automatica}


def armazem(root: str, cnpj: str = "", banco: Banco | None = None) -> Armazem:
    """The store of the company whose folder is `root`: the one place that chooses it. The files of the folder,
    or, for a desk connected to the office's database (`banco`), the database with the folder as its documents'
    place."""
    if banco is not None:
        return ArmazemPostgres(banco, root, cnpj)
    return ArquivosEmpresa(root, cnpj)


def empresa_da_config(cfg: dict, entry: dict, main: str | None = None) -> Empresa:
    """The object of a company of the list, with its store (`main`: as `pasta_da_empresa`): the office's database
    when the configuration names one (BancoError when it cannot be used: never the desk's own files then)."""
    cnpj = entry["cnpj"]
    emp = Empresa(cnpj, armazem(pasta_da_empresa(cfg, cnpj, main), cnpj, banco_da_config(cfg)), entry.get("nome", ""),
                  entry.get("cert", ""), entry.get("uf", ""), entry.get(CIENCIA, True) is not False)
    emp.ler_nsu(cfg)
    return emp


def outras_do_escritorio(banco: Banco, companies: list[dict], hidden: set[str]) -> list[dict]:
    """The companies other desks brought to the office's database that the desk's list (`companies`) lacks, less
    those this desk took off it (`hidden`): entries without a certificate here, shown and exported from this desk,
    never queried from it (BancoError when the database cannot be used)."""
    skip = {c["cnpj"] for c in companies} | hidden
    return [empresa(c["cnpj"], c["nome"], "", c["uf"]) for c in banco.empresas() if c["cnpj"] not in skip]


def empresas_do_escritorio(cfg: dict, companies: list[dict]) -> list[dict]:
    """The desk's list of companies (`companies`) and, for a desk connected to the office's database, those of
    `outras_do_escritorio` (BancoError when the database cannot be used)."""
    banco = banco_da_config(cfg)
    return companies if banco is None else companies + outras_do_escritorio(banco, companies, ocultas(cfg))
