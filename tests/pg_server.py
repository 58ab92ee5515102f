"""A real PostgreSQL server for the tests: Debian's server binaries, `initdb` in a temporary folder, run as an
unprivileged user of its own (the tests run as root, which the server refuses), on a free local port, with
password authentication (scram-sha-256) for the role the program connects as.

`PgServer().start()` gives a server; `novo_banco()` a fresh empty database on it and its URL without password;
`stop()` stops it and removes its folder. `PgServer(certificados=PASTA)` gives a server that takes only TLS: PASTA's
server.crt and server.key (as `--certificado-banco` writes them) in its data folder, `ssl = on`, and pg_hba.conf with
`hostssl` lines alone."""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

USUARIO_SO = "corvidel-pg"  # the system user the server runs as
PAPEL = "escritorio"  # the role the program connects as
SENHA = "S3nha do escritório"
SEM_POSTGRES = "CORVIDEL_SEM_POSTGRES"  # set to 1 on a machine without the server: its tests are skipped


def binarios() -> str | None:
    """The folder of the newest PostgreSQL server binaries installed, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def _porta_livre() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _usuario() -> str:
    """The unprivileged user the server runs as (made when missing)."""
    try:
        pwd.getpwnam(USUARIO_SO)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USUARIO_SO],
                       check=True, capture_output=True)
    return USUARIO_SO


HBA_SO_TLS = """local all all trust
hostssl all all 127.0.0.1/32 scram-sha-256
hostssl all all ::1/128 scram-sha-256
"""


class PgServer:
    def __init__(self, certificados: str | None = None):
        self.certificados = certificados
        self.bin = binarios()
        self.port = 0
        self.dir = ""
        self._n = 0

    def _como_usuario(self, *cmd, **kw):
        if os.geteuid() == 0:
            cmd = ("runuser", "-u", self.user, "--", *cmd)
        return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)

    def start(self) -> "PgServer":
        if self.bin is None:
            raise RuntimeError("servidor PostgreSQL não instalado (apt-get install postgresql)")
        self.user = _usuario() if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        self.dir = tempfile.mkdtemp(prefix="corvidel-pg-")
        os.chmod(self.dir, 0o755)
        if os.geteuid() == 0:
            shutil.chown(self.dir, self.user)
        data = os.path.join(self.dir, "dados")
        pwfile = os.path.join(self.dir, "senha")
        with open(pwfile, "w") as f:
            f.write("superusuario-de-teste\n")
        if os.geteuid() == 0:
            shutil.chown(pwfile, self.user)
        self._como_usuario(os.path.join(self.bin, "initdb"), "-D", data, "-U", "postgres", "--pwfile", pwfile,
                           "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8")
        if self.certificados:
            self._so_tls(data)
        self.port = _porta_livre()
        self.iniciar()
        self.psql(f"CREATE ROLE {PAPEL} LOGIN PASSWORD '{SENHA.replace(chr(39), chr(39) * 2)}'")
        return self

    def _so_tls(self, data: str) -> None:
        """TLS on with the folder's server certificate, and no way in without it."""
        for name in ("server.crt", "server.key"):
            dest = os.path.join(data, name)
            shutil.copyfile(os.path.join(self.certificados, name), dest)
            os.chmod(dest, 0o600)  # the server refuses a key others can read
            if os.geteuid() == 0:
                shutil.chown(dest, self.user)
        with open(os.path.join(data, "pg_hba.conf"), "w") as f:
            f.write(HBA_SO_TLS)
        with open(os.path.join(data, "postgresql.conf"), "a") as f:
            f.write("ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n")

    def parar(self) -> None:
        """Stops the server, keeping its data (`iniciar` starts it again on the same port)."""
        self._como_usuario(os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "dados"), "-m", "fast",
                           "-w", "stop")

    def iniciar(self) -> None:
        opts = (f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories={self.dir} "
                "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
        self._como_usuario(os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "dados"), "-o", opts, "-l",
                           os.path.join(self.dir, "servidor.log"), "-w", "-t", "60", "start")

    def psql(self, sql: str, banco: str = "postgres") -> str:
        """Runs SQL as the superuser over the local socket; its output."""
        return self._como_usuario(os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-h", self.dir, "-p",
                                  str(self.port), "-U", "postgres", "-d", banco, "-v", "ON_ERROR_STOP=1", "-c",
                                  sql).stdout

    def novo_banco(self, dono: str = PAPEL) -> str:
        """A fresh database owned by a role (the program's by default); its URL (without password)."""
        self._n += 1
        name = f"escritorio_{os.getpid()}_{self._n}"
        self.psql(f"CREATE DATABASE {name} OWNER {dono}")
        return f"postgresql://{dono}@127.0.0.1:{self.port}/{name}"

    def stop(self) -> None:
        if self.dir and os.path.isdir(os.path.join(self.dir, "dados")):
            try:
                self._como_usuario(os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "dados"), "-m",
                                   "fast", "-w", "stop")
            except subprocess.CalledProcessError:
                pass
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = ""

