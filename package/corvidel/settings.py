"""Settings and paths: service addresses, limits, the data folder and its files, timings.

Read once at import from the environment; every other module reaches them as `settings.NAME`,
so a test changes one in one place. Only what is the same for every company: a company's own folder and
files belong to its store. Uses nothing of the package."""

import os

# the fiscal services
URL_PRODUCAO = (
    os.environ.get("CORVIDEL_URL_DISTRIBUICAO")
    or "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
)
URL_EVENTO_PRODUCAO = (
    os.environ.get("CORVIDEL_URL_EVENTO") or "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
)
CA_BUNDLE = os.environ.get("CORVIDEL_CA_BUNDLE", "")

# limits of every exchange and of what comes from outside
HTTP_TIMEOUT = 90  # seconds for a whole exchange: connection, TLS, request and every read of the answer
MAX_RESPOSTA_BYTES = 16 * 1024 * 1024  # an answer (after content decoding); its log keeps at most this much
MAX_DOC_BYTES = 2 * 1024 * 1024  # one decompressed docZip (an NF-e is at most 500 KB)
MAX_ELEMENTOS = 100_000  # elements in one XML document from outside
AVISO_VALIDADE_DIAS = 30  # days before the certificate's end from which a daily warning is given
MAX_PAGINAS = 20  # pages of the distribution query per run (50 documents each); the rest comes next cycle
SAFE_WAIT_SECONDS = 3600  # the service's wait after cStat 137 and after a block (656)
# --consultar waits out a company's wait that ends this close (an hourly schedule meets the hour that began when
# the service answered the run before, seconds after that run started); a longer one is left for a later run
ESPERA_CURTA_SECONDS = 300
CONSULTAS_CHAVE_POR_HORA = 20  # queries by key the service accepts per CNPJ in an hour
# NSUs passed over by a 656 fetched one by one per cycle; the hour's queries by key keep their other half
CONS_NSU_POR_CICLO = 5
EVENTOS_POR_LOTE = 20  # the most `evento` elements one envEvento may carry
ESPERAS_LIBERACAO = (3, 6, 10)  # seconds before each new query by key after the acknowledgment

# the technical log and the credential store
LOG_FILE_NAME = "corvidel.log"
LOG_MAX_BYTES = 1024 * 1024
LOG_BACKUPS = 3
KEYRING_SERVICE = "Nimbrela"


def _whole_number_setting(name: str, default: int) -> int:
    """A whole number from the environment; the default when unset or not a number."""
    value = os.environ.get(name, "").strip()
    return int(value) if value.isdigit() and len(value) <= 6 else default


LOG_RETENTION_DAYS = _whole_number_setting("CORVIDEL_LOG_RETENCAO_DIAS", 90)  # 0 keeps the logs for ever
# the request and response logs together, oldest removed first (0: no limit)
LOGS_MAX_BYTES = _whole_number_setting("CORVIDEL_LOGS_MAX_MB", 200) * 1024 * 1024
LOG_KEEP_BYTES = 512 * 1024  # a response log larger than twice this keeps only its head and its tail

# the data folder; the folder of main.py, the package's parent
APP_DIR = os.path.dirname(os.path.dirname(os.path.realpath(os.path.abspath(__file__))))
DATA_DIR = os.path.join(os.environ.get("LOCALAPPDATA") or APP_DIR, "Nimbrela")
CONFIG_FILE = os.path.join(DATA_DIR, "config.json")  # one for every company
COMPANIES_DIR_NAME = "empresas"  # DATA_DIR/empresas/<CNPJ>: the folders of the companies added after the first

# each company's files, in its own folder (see `arquivos_empresa.ArquivosEmpresa`): the first company's is the data folder
COMPANY_FILES = {
    "LANCAMENTOS_FILE": "notas_lancadas.json",
    "HISTORICO_FILE": "historico_notas.json",
    "EVENTOS_FILE": "eventos_nfe.json",
    "ESTADO_FILE": "estado_empresa.json",  # the company's standing: last query, alerts told (see `Armazem.load_estado`)
    "XML_DIR": "xml",
    "LOG_DIR": "logs",
    "PDF_DIR": "danfe_pdf",
    "QUARANTINE_DIR": "xml_danificados",  # documents that arrived damaged, kept as received
}


def main_log_dir() -> str:
    """The folder of the program's own technical log, whatever the company."""
    return os.path.join(DATA_DIR, "logs")


# waits between the attempts at a read or a replace that another program refuses for a moment (an
# antivirus or backup scan, a viewer): a Windows sharing violation usually lasts a few milliseconds
RETRY_WAITS = (0.05, 0.1, 0.2, 0.4, 0.8)

# timings of the window
SHOW_POLL_MS = 500  # how often the running copy looks for a request to show its window
# a logon start that meets a command holding the guards (an hourly query, an export) tries again this often,
# for this long, before it gives up (told in the technical log)
LOGON_RETRY_SECONDS = 15
LOGON_RETRY_FOR_SECONDS = 45 * 60
AUTO_INTERVAL_SECONDS = 600
STATE_WRITE_WAIT_SECONDS = 30  # how long a closing window waits for the history's last write to reach the disk
TICK_MS = 1000
# a desk connected to the office's database: how often its window looks for what other desks changed, and how often
# it tries the database again while it does not answer
BANCO_VIGIA_SECONDS = 0.5
BANCO_NOVA_TENTATIVA_SECONDS = 20
# a company's turn on the office's database that its desk has not renewed for this long may be taken by another desk
BANCO_VEZ_SECONDS = max(_whole_number_setting("CORVIDEL_BANCO_VEZ_SECONDS", 300), 1)
TRAY_START_MS = 2000  # the tray of a window started hidden without --background, at the latest
FIRST_ROWS = 60  # rows made before the window shows: more than a screen holds
FILL_STEP = 1000  # rows added per step after that
FILL_DELAY_MS = 250  # the window is on the screen by then, even on a busy machine
