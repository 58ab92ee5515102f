"""The commands that run without a window (an office server's scheduler, the IT person's setup):
`--adicionar-empresa`, `--remover-empresa`, `--listar-empresas`, `--consultar`, `--exportar`, `--conectar-banco` and
`--desconectar-banco`, and `--certificado-banco` (the office's certificates for TLS to the database). Each runs once and gives its exit code: 0 done (a company inside the service's wait counts as
done), 1 a company failed, 2 bad arguments, 3 another copy of the program holds the data folder, 4 done but something
needs attention (an alert under a company's line of `--consultar`).

Uses settings, helpers, formats, store, banco_pg, certificado, certificado_banco, consumo, empresas, alertas, consulta_empresa,
consulta_banco, export and single_instance; never tkinter."""

import contextlib
import datetime
import math
import os
import sys
import time

from . import (
    alertas,
    arquivos_empresa,
    banco_pg,
    certificado,
    certificado_banco,
    consulta_banco,
    consumo,
    settings,
    store,
    xml_folder,
)
from .banco_pg import BANCO_URL, BancoError
from .certificado import check_cnpj, open_certificado_a1, vencido
from .constants import UF_CODES
from .consulta_empresa import consultar_empresa, credenciais, guardar_resultado
from .empresa import Empresa, empresa_da_config, empresas_do_escritorio
from .empresas import (
    CIENCIA,
    EMPRESAS_OCULTAS,
    checar_pasta,
    com_empresas,
    com_topo,
    empresa,
    empresa_da_pasta_principal,
    erro_cnpj,
    lista_empresas,
    marcar_pasta_principal,
    ocultas,
    pasta_da_empresa,
    preparar_pasta,
)
from .export import export_do_programa, export_file_name, export_periodo, notas_no_periodo
from .formats import a_partir_de, date_br, format_cnpj_cpf, parse_data_br, previous_month, sem_acentos
from .helpers import FiscalError, alnum, e_cnpj, error_text, log_tecnico, plain_text, sem_controles
from .single_instance import NoGuardError, claim_single_instance

COMANDOS = ("--adicionar-empresa", "--consultar", "--exportar", "--remover-empresa", "--listar-empresas",
            "--conectar-banco", "--desconectar-banco", "--certificado-banco")
AJUDA = ("--help", "-h", "/?")
OPCOES_DA_JANELA = ("--background",)  # the logon start's: the only option the window takes
OK, FALHOU, ARGUMENTOS, OUTRA_COPIA, ATENCAO = 0, 1, 2, 3, 4
dormir = time.sleep  # how --consultar waits out a wait about to end (tests put a simulated clock here)

USO = """Uso:
  main.py --adicionar-empresa --cnpj CNPJ --certificado ARQUIVO --uf UF [--ciencia-automatica sim|nao]
        (a senha do certificado é lida da entrada padrão; a Ciência automática vem ligada numa empresa nova)
  main.py --remover-empresa --cnpj CNPJ   (os arquivos da empresa são mantidos)
  main.py --listar-empresas
  main.py --consultar
  main.py --exportar INICIO FIM DESTINO [--empresa CNPJ]   (datas dd/mm/aaaa)
  main.py --exportar --mes AAAA-MM DESTINO [--empresa CNPJ]
  main.py --exportar --mes-anterior DESTINO [--empresa CNPJ]
  main.py --conectar-banco postgresql://usuario@servidor:5432/banco[?sslmode=verify-full&sslrootcert=ARQUIVO]
        (a senha do banco é lida da entrada padrão; os dados desta estação são importados uma vez)
  main.py --desconectar-banco   (a estação volta a usar os seus arquivos)
  main.py --certificado-banco PASTA --servidor NOME
        (cria na PASTA o certificado do escritório e o do servidor NOME para o TLS do banco)
  main.py --help"""


class ArgumentoInvalido(Exception):
    """A command line that cannot be run; its text is for the person who typed it."""


def is_command(args: list[str]) -> bool:
    """Whether a command line is for the commands (a command, the usage, or an option the window does not take,
    which must never open it) rather than for the window."""
    return any(a in COMANDOS or a in AJUDA or (a[:1] in ("-", "/") and a not in OPCOES_DA_JANELA) for a in args)


def _say(text: str, error: bool = False) -> None:
    """One line on the console (nothing without one: pythonw.exe has none), without the control characters a name
    or a message from elsewhere may carry (a terminal would run its escape sequences); the program's own line
    breaks stay."""
    stream = sys.stderr if error else sys.stdout
    if stream is None:
        return
    try:
        stream.write(sem_controles(text, manter="\n") + "\n")
        stream.flush()
    except (OSError, ValueError, UnicodeError):
        pass


def _options(args: list[str], names: tuple[str, ...]) -> tuple[dict[str, str], list[str]]:
    """Splits `--name value` options from the plain arguments; unknown options and missing values are refused."""
    found: dict[str, str] = {}
    plain: list[str] = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg.startswith("--"):
            if arg not in names:
                raise ArgumentoInvalido(f"Opção desconhecida: {arg}")
            if i + 1 >= len(args) or args[i + 1].startswith("--"):
                raise ArgumentoInvalido(f"Falta o valor de {arg}.")
            found[arg] = args[i + 1]
            i += 2
            continue
        plain.append(arg)
        i += 1
    return found, plain


def _load_config() -> dict:
    cfg = store.load_config()
    notices = store.take_load_notices()
    if notices:
        raise OSError("\n".join(notices))
    return cfg if isinstance(cfg, dict) else {}


_SIM_NAO = {"sim": True, "s": True, "nao": False, "não": False, "n": False}


def _ler_senha(stdin, de_que: str) -> str:
    """One line of standard input: a password (never taken from the command line)."""
    stdin = sys.stdin if stdin is None else stdin
    try:
        password = (stdin.readline() if stdin is not None else "").rstrip("\r\n")
    except UnicodeDecodeError:  # its message would quote the bytes read: the password itself
        raise ArgumentoInvalido("A senha lida da entrada padrão não é um texto válido (caracteres fora da "
                                "codificação do console). Digite a senha ou use um arquivo salvo em UTF-8.") from None
    if not password:
        raise ArgumentoInvalido(f"Informe a senha {de_que} na entrada padrão (uma linha).")
    return password


def adicionar_empresa(args: list[str], stdin=None) -> int:
    opts, plain = _options(args, ("--cnpj", "--certificado", "--uf", "--ciencia-automatica"))
    if plain or not {"--cnpj", "--certificado", "--uf"} <= set(opts):
        raise ArgumentoInvalido("Informe --cnpj, --certificado e --uf (a senha vem da entrada padrão).")
    ciencia = None  # a new company: on; one already listed: as it was
    if "--ciencia-automatica" in opts:
        ciencia = _SIM_NAO.get(opts["--ciencia-automatica"].strip().casefold())
        if ciencia is None:
            raise ArgumentoInvalido(f"Informe --ciencia-automatica sim ou nao, não \"{opts['--ciencia-automatica']}\".")
    cnpj, cert, uf = alnum(opts["--cnpj"]), os.path.abspath(opts["--certificado"]), opts["--uf"].strip().upper()
    problem = erro_cnpj(opts["--cnpj"])
    if problem:
        raise ArgumentoInvalido(problem)
    if uf not in UF_CODES:
        raise ArgumentoInvalido(f"UF não reconhecida: {opts['--uf']}")
    password = _ler_senha(stdin, "do certificado")
    try:
        a1 = open_certificado_a1(cert, password)
        check_cnpj(a1, cnpj)
    except Exception as exc:  # noqa: BLE001 - a wrong password, another company's certificate, no file
        _say(f"{format_cnpj_cpf(cnpj)}: {error_text(exc)}", error=True)
        return FALHOU
    if vencido(a1):  # it could query nothing: the company is not saved with it
        _say(f"{format_cnpj_cpf(cnpj)}: o certificado A1 venceu em {date_br(a1.fim)} e não foi aceito. Renove o "
             "certificado e informe o novo arquivo.", error=True)
        return ARGUMENTOS
    dias = (a1.fim - datetime.datetime.now(datetime.UTC)).days
    if dias < settings.AVISO_VALIDADE_DIAS:
        _say(f"{format_cnpj_cpf(cnpj)}: atenção, o certificado A1 vence em {date_br(a1.fim)} ({max(dias, 0)} "
             "dia(s)). Renove-o antes para o monitoramento não parar.", error=True)
    cfg = _load_config()
    companies = lista_empresas(cfg)
    existing = next((i for i, c in enumerate(companies) if c["cnpj"] == cnpj), None)
    if ciencia is None:
        ciencia = True if existing is None else companies[existing][CIENCIA]
    entry = empresa(cnpj, a1.titular, cert, uf, ciencia)
    if existing is None:
        companies.append(entry)
    else:
        companies[existing] = entry
    cfg = com_empresas(cfg, companies)
    hidden = ocultas(cfg)
    if cnpj in hidden:  # taken off this desk's list before: back on it
        cfg[EMPRESAS_OCULTAS] = sorted(hidden - {cnpj})
    if not e_cnpj(alnum(plain_text(cfg.get("cnpj")))) or alnum(plain_text(cfg.get("cnpj"))) == cnpj:
        cfg.update(cnpj=cnpj, cert=cert, uf=uf)  # the company the window opens on
        cfg.setdefault("ult_nsu", "0")
    cfg["autostart"] = True  # the logon start monitors without waiting for a first press of the button
    try:
        preparar_pasta(pasta_da_empresa(cfg, cnpj))
    except FiscalError as exc:
        _say(f"{format_cnpj_cpf(cnpj)}: {exc}", error=True)
        return FALHOU
    store.cred_set(cnpj, password)
    store.save_config(cfg)
    marcar_pasta_principal(empresa_da_pasta_principal(cfg))
    what = "atualizada" if existing is not None else "adicionada"
    ciencia_text = "ligada" if ciencia else "desligada"
    _say(f"{format_cnpj_cpf(cnpj)}: empresa {what} ({a1.titular or 'titular não informado'}, UF {uf}; Ciência "
         f"automática {ciencia_text}).")
    return OK


def consultar(args: list[str]) -> int:
    if args:
        raise ArgumentoInvalido(f"--consultar não aceita argumentos: {' '.join(args)}")
    cfg = _load_config()
    consumo.carregar_esperas(cfg)  # the acknowledgment's block too: no batch is sent again inside its hour
    consumo.CONSUMO.carregar_enviadas(arquivos_empresa.consultas_enviadas())  # a run ended before storing an answer's wait
    companies = lista_empresas(cfg)
    if not companies:
        _say("Nenhuma empresa configurada. Use --adicionar-empresa.", error=True)
        return FALHOU
    try:
        banco_pg.banco_da_config(cfg)
    except BancoError as exc:  # a desk connected never queries on its own files: that would break the one sequence
        _say(f"Falha: {exc} Nenhuma empresa foi consultada.", error=True)
        return FALHOU
    code = OK
    for company in companies:
        label = format_cnpj_cpf(company["cnpj"])
        try:
            emp = empresa_da_config(cfg, company)
            line, failed, avisos = _consultar_uma(cfg, emp)
        except BancoError as exc:
            line, failed, avisos = f"falha: {exc}", True, []
        _say(f"{label}: {line}", error=failed)
        for aviso in avisos:
            _say(f"  atenção: {aviso}")
        if failed:
            code = FALHOU
        elif avisos and code == OK:
            code = ATENCAO
    return code


def _esperar_fim_proximo(emp: Empresa) -> None:
    """Waits out a company's wait when it ends within `ESPERA_CURTA_SECONDS`.

    The service's hour after the end of the stream starts when it answers, seconds after an hourly run began, and
    this program counts it from when the answer arrived: the next run, an hour after the last, finds it still on
    for those few seconds. Skipping the company then would query it only every other hour."""
    regras = emp.loja.regras
    wait = regras.espera()
    if wait is None:
        return
    left = (wait[0] - regras.agora()).total_seconds()
    if 0 < left <= settings.ESPERA_CURTA_SECONDS:
        dormir(math.ceil(left))


def _consultar_uma(cfg: dict, emp: Empresa) -> tuple[str, bool, list[str]]:
    """Queries one company, stores what it brought and its standing; (its line, whether it failed, its alerts)."""
    estado = emp.loja.load_estado()
    password, problem = credenciais(emp)
    if problem:
        line, falha, result = f"falha: {problem}", problem, None
    else:
        _esperar_fim_proximo(emp)
        result = consultar_empresa(emp, password, ciencia_auto=emp.ciencia_automatica)
        line, falha = _linha_do_resultado(cfg, emp, result)
    now = datetime.datetime.now()
    before = {a.ident for a in alertas.alertas(estado, now)}  # what an earlier run or the window told already
    if result is None or result.consultou:
        alertas.registrar_consulta(estado, now, falha, len(result.novas) if result else 0,
                                   alertas.canceladas_de(emp, result.canceladas) if result else (),
                                   alertas.nsus_a_parte(emp.loja))
        if result is not None and emp.carregada:
            alertas.registrar_contagem(estado, emp)
    fim = _fim_do_certificado(emp, estado, password or None)
    found = [a for a in alertas.alertas(estado, now, fim)
             if a.ident.startswith(("certificado:", "falhando:")) or a.ident not in before]
    with contextlib.suppress(OSError):
        emp.loja.save_estado(estado)
    return line, bool(falha), [a.texto for a in found]


def _linha_do_resultado(cfg: dict, emp: Empresa, result) -> tuple[str, str]:
    """The line of a company's query; and its failure ("" when it did not fail)."""
    if result.outra_estacao:
        return f"{consulta_banco.OUTRA_ESTACAO}.", ""
    if result.espera_ate is not None:
        return f"aguardando a SEFAZ; próxima consulta permitida {a_partir_de(result.espera_ate, datetime.datetime.now())}.", ""
    guardar_resultado(cfg, emp, result)
    try:
        store.save_config(cfg)
    except Exception as exc:  # noqa: BLE001
        falha = f"não foi possível gravar a configuração: {error_text(exc)}"
        return f"falha: {falha}", falha
    emp.loja.consulta_guardada()  # its wait, if it ended the stream, is in config.json now
    recovered = f" ({result.recuperadas} recuperada(s))" if result.recuperadas else ""
    done = f"{len(result.novas)} NF-e nova(s){recovered}, NSU {result.ult_nsu.rjust(15, '0')}"
    if result.ciencias:  # the full NF-e come with the stream after it
        done += f"; Ciência da Operação registrada para {result.ciencias} NF-e"
    if result.falha_ciencia:  # the notes stay queued (or are shown refused): the query itself was done
        done += f"; Ciência da Operação não registrada: {result.falha_ciencia.rstrip('.')}"
    done += _danificados(emp, result)
    if result.erro_gravacao:
        return f"{done}; falha ao gravar o histórico: {result.erro_gravacao}", f"falha ao gravar o histórico: {result.erro_gravacao}"
    if result.falha:
        return (f"falha: {result.falha} ({done})" if result.registros else f"falha: {result.falha}"), result.falha
    return done + ".", ""


def _fim_do_certificado(emp: Empresa, estado: dict, password: str | None) -> datetime.datetime | None:
    """The end of a company's certificate: kept in its standing while the file is unchanged, else read from the
    file (with the password when one is given, else with none, as some files allow) and kept. None when it
    cannot be read."""
    fim = alertas.fim_guardado(estado, emp.cert)
    if fim is not None:
        return fim
    for attempt in ([password] if password else []) + [""]:
        try:
            fim = certificado.opened_a1(emp.cert, attempt).fim
        except Exception:  # noqa: BLE001 - no file, another password: the end stays unknown
            continue
        alertas.registrar_certificado(estado, emp.cert, fim)
        return fim
    return None


def _empresas_do_escritorio(cfg: dict, consequencia: str) -> list[dict] | None:
    """The desk's companies and those other desks brought to the office's database; None when the database cannot
    be used (said, with what it means for the command: `consequencia`)."""
    try:
        return empresas_do_escritorio(cfg, lista_empresas(cfg))
    except BancoError as exc:
        _say(f"Falha: {exc}{consequencia}", error=True)
        return None


def listar_empresas(args: list[str]) -> int:
    """One line per company: CNPJ, name, UF, the certificate's end and the last query."""
    if args:
        raise ArgumentoInvalido(f"--listar-empresas não aceita argumentos: {' '.join(args)}")
    cfg = _load_config()
    companies = _empresas_do_escritorio(cfg, "")
    if companies is None:
        return FALHOU
    if not companies:
        _say("Nenhuma empresa configurada. Use --adicionar-empresa.")
        return OK
    main = empresa_da_pasta_principal(cfg)
    for company in sorted(companies, key=lambda c: (sem_acentos(plain_text(c.get("nome"))), c["cnpj"])):
        emp = empresa_da_config(cfg, company, main)
        estado = emp.loja.load_estado()
        _say(" · ".join((format_cnpj_cpf(emp.cnpj), emp.nome or "(sem nome)", emp.uf or "UF não informada",
                         _certificado_texto(emp, estado), _ultima_consulta_texto(estado))))
    return OK


def _certificado_texto(emp: Empresa, estado: dict) -> str:
    if not emp.cert or not os.path.isfile(emp.cert):
        return emp.loja.sem_certificado()
    fim = alertas.fim_guardado(estado, emp.cert)
    if fim is None:
        try:
            password = store.cred_get(emp.cnpj)
        except Exception:  # noqa: BLE001 - an unreadable credential store: as no password saved
            password = None
        fim = _fim_do_certificado(emp, estado, password)
        if fim is None:
            return "certificado: senha não salva" if not password else "certificado: não foi possível ler"
        with contextlib.suppress(OSError):
            emp.loja.save_estado(estado)
    if fim <= datetime.datetime.now(datetime.UTC):
        return f"certificado venceu em {date_br(fim)}"
    return f"certificado até {date_br(fim)}"


def _ultima_consulta_texto(estado: dict) -> str:
    ultima = alertas.ler_data(estado.get(alertas.ULTIMA_CONSULTA))
    text = f"última consulta {ultima:%d/%m/%Y %H:%M}" if ultima else "nenhuma consulta concluída"
    desde = alertas.ler_data(estado.get(alertas.FALHANDO_DESDE))
    if estado.get(alertas.FALHA) and desde:
        text += f" (falhando desde {desde:%d/%m/%Y %H:%M}: {plain_text(estado[alertas.FALHA])})"
    return text


def _danificados(emp: Empresa, result) -> str:
    """What the line of a company says of the documents that arrived damaged: those the stream delivered so (asked
    again one by one at the next query) and those that came damaged again (kept aside for good)."""
    text = ""
    n = len(result.danificados)
    if n:
        nsus = ", ".join(result.danificados)
        text += (f"; 1 documento danificado recebido (NSU {nsus}), guardado à parte: será pedido de novo, um a um, na "
                 "próxima consulta" if n == 1 else
                 f"; {n} documentos danificados recebidos (NSU {nsus}), guardados à parte: serão pedidos de novo, um a "
                 "um, na próxima consulta")
    n = len(result.mantidos)
    if n:
        nsus, where = ", ".join(result.mantidos), emp.loja.quarantine_dir
        text += (f'; 1 documento veio danificado de novo (NSU {nsus}) e ficou guardado como chegou em "{where}"'
                 if n == 1 else
                 f'; {n} documentos vieram danificados de novo (NSU {nsus}) e ficaram guardados como chegaram em "{where}"')
    return text


def remover_empresa(args: list[str]) -> int:
    """Takes a company off the list, as the window's "Remover empresa" does: it is no longer queried; its files,
    its NSU and its saved password stay, so that adding it again continues where it stopped."""
    opts, plain = _options(args, ("--cnpj",))
    if plain or "--cnpj" not in opts:
        raise ArgumentoInvalido("Informe --cnpj da empresa a remover.")
    cnpj = alnum(opts["--cnpj"])
    cfg = _load_config()
    companies = lista_empresas(cfg)
    if not any(c["cnpj"] == cnpj for c in companies):
        raise ArgumentoInvalido(f"A empresa {format_cnpj_cpf(cnpj)} não está configurada.")
    folder = pasta_da_empresa(cfg, cnpj)
    rest = [c for c in companies if c["cnpj"] != cnpj]
    if alnum(plain_text(cfg.get("cnpj"))) == cnpj:  # the company the window opens on: the next one takes its place
        # (its NSU stays stored for the day it is added again)
        com_topo(cfg, *((rest[0]["cnpj"], rest[0]["cert"], rest[0]["uf"]) if rest else ("",)))
    if cfg.get(BANCO_URL):  # it stays in the office's database for the other desks, off this desk's list
        cfg[EMPRESAS_OCULTAS] = sorted(ocultas(cfg) | {cnpj})
    store.save_config(com_empresas(cfg, rest))
    _say(f'{format_cnpj_cpf(cnpj)}: empresa removida do monitor; os arquivos dela foram mantidos em "{folder}".')
    return OK


def conectar_banco(args: list[str], stdin=None) -> int:
    """Connects this desk to the office's database (see `consulta_banco.conectar`)."""
    if len(args) != 1:
        raise ArgumentoInvalido("Informe o banco: --conectar-banco postgresql://usuario@servidor:5432/banco (a senha "
                                "vem da entrada padrão).")
    try:
        url = banco_pg.url_sem_senha(args[0])
    except ValueError as exc:
        raise ArgumentoInvalido(str(exc)) from None
    password = _ler_senha(stdin, "do banco de dados")
    try:
        consulta_banco.conectar(_load_config(), url, password, _say)
    except BancoError as exc:
        _say(f"Falha: {exc}", error=True)
        return FALHOU
    return OK


def certificado_do_banco(args: list[str]) -> int:
    """Makes the office's CA and the database server's certificate in a new folder (see `certificado_banco`)."""
    opts, plain = _options(args, ("--servidor",))
    if len(plain) != 1 or "--servidor" not in opts:
        raise ArgumentoInvalido("Informe a pasta e o servidor: --certificado-banco PASTA --servidor NOME (o nome ou o "
                                "IP pelo qual as estações chegam ao banco).")
    try:
        certificado_banco.ip_ou_nome(opts["--servidor"])
    except certificado_banco.CertificadoBancoError as exc:
        raise ArgumentoInvalido(str(exc)) from None
    try:
        caminhos = certificado_banco.gerar(plain[0], opts["--servidor"])
    except certificado_banco.CertificadoBancoError as exc:
        _say(f"Falha: {exc}", error=True)
        return FALHOU
    _say(certificado_banco.instrucoes(caminhos, opts["--servidor"]))
    return OK


def desconectar_banco(args: list[str]) -> int:
    """Takes this desk off the office's database (see `consulta_banco.desconectar`)."""
    if args:
        raise ArgumentoInvalido(f"--desconectar-banco não aceita argumentos: {' '.join(args)}")
    _say(consulta_banco.desconectar(_load_config()))
    return OK


def _periodo(args: list[str]) -> tuple[datetime.date, datetime.date, list[str]]:
    """The period of `--exportar`: INICIO FIM, `--mes AAAA-MM` or `--mes-anterior`; and the arguments left."""
    if "--mes-anterior" in args:
        inicio, fim = previous_month(datetime.date.today())
        return inicio, fim, [a for a in args if a != "--mes-anterior"]
    if "--mes" in args:
        i = args.index("--mes")
        value = args[i + 1] if i + 1 < len(args) else ""
        try:
            inicio = datetime.datetime.strptime(value.strip(), "%Y-%m").date()
        except ValueError:
            raise ArgumentoInvalido(f"Informe o mês como AAAA-MM (por exemplo 2026-11), não \"{value}\".") from None
        fim = (inicio.replace(day=28) + datetime.timedelta(days=4)).replace(day=1) - datetime.timedelta(days=1)
        return inicio, fim, args[:i] + args[i + 2:]
    opts, plain = _options(args, ("--empresa",))
    if len(plain) != 3:
        raise ArgumentoInvalido("Informe INICIO, FIM (dd/mm/aaaa) e DESTINO, ou --mes AAAA-MM DESTINO.")
    try:
        inicio, fim = parse_data_br(plain[0]), parse_data_br(plain[1])
    except ValueError:
        raise ArgumentoInvalido("As datas devem estar no formato dd/mm/aaaa.") from None
    return inicio, fim, plain[2:] + [x for name, value in opts.items() for x in (name, value)]


def exportar(args: list[str]) -> int:
    inicio, fim, args = _periodo(args)
    opts, plain = _options(args, ("--empresa",))
    if len(plain) != 1:
        raise ArgumentoInvalido("Informe INICIO, FIM (dd/mm/aaaa) e DESTINO, ou --mes AAAA-MM DESTINO.")
    if fim < inicio:
        raise ArgumentoInvalido("A data final é anterior à inicial.")
    destino = os.path.abspath(plain[0])
    cfg = _load_config()
    companies = _empresas_do_escritorio(cfg, " Nada foi exportado.")
    if companies is None:
        return FALHOU
    if "--empresa" in opts:
        cnpj = alnum(opts["--empresa"])
        chosen = [c for c in companies if c["cnpj"] == cnpj]
        if not chosen:
            raise ArgumentoInvalido(f"A empresa {format_cnpj_cpf(cnpj)} não está configurada.")
        targets = [(chosen[0], os.path.join(destino, export_file_name(cnpj, inicio, fim, chosen[0]["nome"]))
                    if os.path.isdir(destino) else destino)]
    else:
        if not companies:
            _say("Nenhuma empresa configurada.", error=True)
            return FALHOU
        try:
            os.makedirs(destino, exist_ok=True)
        except OSError as exc:
            _say(f'Falha: não foi possível usar a pasta "{destino}" como destino: {store.motivo(exc)}. Informe uma pasta '
                 "em que seja possível gravar (sem --empresa, DESTINO é a pasta de um ZIP por empresa).", error=True)
            return FALHOU
        targets = [(c, os.path.join(destino, export_file_name(c["cnpj"], inicio, fim, c["nome"]))) for c in companies]
    code = OK
    vazias = []  # companies with nothing in the period: no ZIP for them when every company is exported
    main = empresa_da_pasta_principal(cfg)
    for company, path in targets:
        label = format_cnpj_cpf(company["cnpj"])
        try:
            loja = empresa_da_config(cfg, company, main).loja
            if "--empresa" not in opts and loja.nunca_usada():  # a company never queried: one stat
                vazias.append(label)
                continue
            checar_pasta(loja.root)
            xml_folder.trazer_documentos(loja)  # the documents other desks stored in the office's database
            if "--empresa" not in opts and notas_no_periodo(loja, inicio, fim) == 0:
                vazias.append(label)
                continue
            problem, replaced = _destino_livre(path)
            if problem:
                _say(f"{label}: falha: {problem}", error=True)
                code = FALHOU
                continue
            total = export_periodo(loja, path, inicio, fim)
        except Exception as exc:  # noqa: BLE001 - the other companies go on
            _say(f"{label}: falha: {texto_da_falha(exc)}", error=True)
            code = FALHOU
            continue
        resumo = total.aviso_resumo()
        _say(f"{label}: {total} NF-e exportada(s) em {path}"
             + (" (substituiu a exportação anterior com esse nome)" if replaced else "")
             + (f"; {resumo}" if resumo else ""))
    if vazias:
        shown = ", ".join(vazias[:5]) + (f" e mais {len(vazias) - 5}" if len(vazias) > 5 else "")
        _say(f"{len(vazias)} empresa(s) sem NF-e no período, sem arquivo criado: {shown}.")
    return code


def texto_da_falha(exc: BaseException) -> str:
    """A failure as the person reads it: a file's failure in Portuguese with the path it names, never the
    system's own text ("[Errno 2] No such file or directory")."""
    if isinstance(exc, OSError) and not isinstance(exc, store.StoreError):
        log_tecnico("falha", repr(exc))
        where = f' ("{exc.filename}")' if exc.filename else ""
        return f"{store.motivo(exc)}{where}."
    return error_text(exc)


def _destino_livre(path: str) -> tuple[str, bool]:
    """Whether an export may be written to `path`: ("", replaces an earlier export of this program) or (why not, False).
    Another program's file is never replaced."""
    if os.path.lexists(path):
        if os.path.isdir(path):
            return f'"{path}" é uma pasta: informe o nome do arquivo ZIP ou a pasta em que ele deve ser criado.', False
        if os.path.islink(path) or not export_do_programa(path):
            return (f'o arquivo "{path}" já existe e não é uma exportação do CORVIDEL: ele não foi substituído. '
                    "Informe outro nome de arquivo ou outra pasta."), False
        return "", True
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        return f'a pasta "{folder}" não existe. Crie a pasta ou informe outro destino.', False
    return "", False


def run(args: list[str], stdin=None) -> int:
    """Runs the command of a command line; its exit code."""
    for stream in (sys.stdout, sys.stderr):  # a name the console's code page lacks comes out as "?"
        with contextlib.suppress(AttributeError, ValueError, OSError):
            stream.reconfigure(errors="replace")
    if any(a in AJUDA for a in args):
        _say(USO)
        return OK
    name = next((a for a in args if a in COMANDOS), None)
    if name is None:
        unknown = next((a for a in args if a not in OPCOES_DA_JANELA), "")
        _say(f"Opção desconhecida: {unknown}\n{USO}", error=True)
        return ARGUMENTOS
    rest = [a for a in args if a != name]
    if sum(a in COMANDOS for a in args) > 1:
        _say("Informe um comando de cada vez.\n" + USO, error=True)
        return ARGUMENTOS
    try:
        if name == "--listar-empresas":  # it only reads: it runs beside an open window too
            return listar_empresas(rest)
        if name == "--certificado-banco":  # the data folder has no part in it
            return certificado_do_banco(rest)
        os.makedirs(settings.DATA_DIR, exist_ok=True)
        try:
            guards = claim_single_instance(background=True)
        except NoGuardError as exc:
            _say(str(exc), error=True)
            return FALHOU
        if guards is None:
            _say("O CORVIDEL já está aberto neste computador e usa a pasta de dados: o comando não foi executado. "
                 "Feche o monitor (ícone na bandeja, Encerrar monitor) ou agende o comando para quando ele estiver "
                 "fechado.",
                 error=True)
            return OUTRA_COPIA
        try:
            if name == "--adicionar-empresa":
                return adicionar_empresa(rest, stdin)
            if name == "--consultar":
                return consultar(rest)
            if name == "--remover-empresa":
                return remover_empresa(rest)
            if name == "--conectar-banco":
                return conectar_banco(rest, stdin)
            if name == "--desconectar-banco":
                return desconectar_banco(rest)
            return exportar(rest)
        finally:
            guards.release()
    except ArgumentoInvalido as exc:
        _say(f"{exc}\n{USO}", error=True)
        return ARGUMENTOS
    except Exception as exc:  # noqa: BLE001 - told on the console and in the technical log
        log_tecnico(f"comando {name}", repr(exc))
        _say(f"Falha: {texto_da_falha(exc)}", error=True)
        return FALHOU
