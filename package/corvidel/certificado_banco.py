"""The office's own certificates for TLS to its database (`--certificado-banco`): a CA whose key stays in the folder
it was made in, a certificate for the database server signed by it, and the CA's certificate for the desks.

Uses nothing of the package; cryptography is imported when the files are made (never at the window's start)."""

import datetime
import ipaddress
import os
import re

CA_CRT = "corvidel-ca.crt"  # the desks' sslrootcert: not a secret
CA_KEY = "corvidel-ca.key"  # signs server certificates: stays in the folder it was made in
SERVER_CRT = "server.crt"  # PostgreSQL's ssl_cert_file
SERVER_KEY = "server.key"  # PostgreSQL's ssl_key_file
ARQUIVOS = (SERVER_CRT, SERVER_KEY, CA_CRT, CA_KEY)
VALIDADE_DIAS = 3650  # a new certificate means a visit to the server and to every desk: ten years
_ROTULO = re.compile(r"(?!-)[A-Za-z0-9-]{1,63}(?<!-)")


class CertificadoBancoError(Exception):
    """The certificates cannot be made as asked; the text is for the person."""


def ip_ou_nome(servidor: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | str:
    """The server as its certificate names it: an IP address, or a host name (lower case); a bad name is refused."""
    servidor = (servidor or "").strip().rstrip(".")
    try:
        return ipaddress.ip_address(servidor.strip("[]"))
    except ValueError:
        pass
    if not servidor or len(servidor) > 253 or not all(_ROTULO.fullmatch(r) for r in servidor.split(".")):
        raise CertificadoBancoError(f'"{servidor}" não é um nome de servidor válido: informe o nome (por exemplo '
                                    "servidor ou servidor.escritorio.local) ou o IP pelo qual as estações chegam ao "
                                    "banco.")
    return servidor.lower()


def _gravar(path: str, data: bytes, secreto: bool) -> None:
    """Writes a new file (never over one); a key readable by its owner only where the system allows."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o600 if secreto else 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def gerar(pasta: str, servidor: str, agora: datetime.datetime | None = None) -> dict[str, str]:
    """Makes the CA and the server's certificate for `servidor` in `pasta` (created when missing); the paths by file
    name. Nothing is written when any of the files is already there."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    alvo = ip_ou_nome(servidor)
    pasta = os.path.abspath(pasta)
    caminhos = {nome: os.path.join(pasta, nome) for nome in ARQUIVOS}
    existentes = [nome for nome, path in caminhos.items() if os.path.lexists(path)]
    if existentes:
        raise CertificadoBancoError(f'A pasta "{pasta}" já tem {", ".join(existentes)}: nenhum arquivo foi substituído. '
                                    "Informe uma pasta nova (os arquivos em uso no servidor e nas estações continuam "
                                    "valendo).")
    try:
        os.makedirs(pasta, exist_ok=True)
    except OSError as exc:
        raise CertificadoBancoError(f'Não foi possível criar a pasta "{pasta}" ({exc.strerror or exc}).') from None

    agora = agora or datetime.datetime.now(datetime.UTC)
    inicio, fim = agora - datetime.timedelta(days=2), agora + datetime.timedelta(days=VALIDADE_DIAS)  # desks' clocks
    ca_key, server_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_nome = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "CORVIDEL"),
                         x509.NameAttribute(NameOID.COMMON_NAME, f"CORVIDEL CA do escritório ({alvo})")])
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca = (x509.CertificateBuilder().subject_name(ca_nome).issuer_name(ca_nome).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(inicio).not_valid_after(fim)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(ca_ski, critical=False)
          .sign(ca_key, hashes.SHA256()))
    san = x509.IPAddress(alvo) if not isinstance(alvo, str) else x509.DNSName(alvo)
    server = (x509.CertificateBuilder()
              .subject_name(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "CORVIDEL"),
                                       x509.NameAttribute(NameOID.COMMON_NAME, str(alvo))]))
              .issuer_name(ca_nome).public_key(server_key.public_key())
              .serial_number(x509.random_serial_number()).not_valid_before(inicio).not_valid_after(fim)
              .add_extension(x509.SubjectAlternativeName([san]), critical=False)
              .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
              .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                           data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                           crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
              .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
              .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski), critical=False)
              .sign(ca_key, hashes.SHA256()))

    def chave(k) -> bytes:
        return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                               serialization.NoEncryption())

    conteudo = {SERVER_CRT: (server.public_bytes(serialization.Encoding.PEM), False),
                SERVER_KEY: (chave(server_key), True),
                CA_CRT: (ca.public_bytes(serialization.Encoding.PEM), False),
                CA_KEY: (chave(ca_key), True)}
    feitos = []
    try:
        for nome, (data, secreto) in conteudo.items():
            _gravar(caminhos[nome], data, secreto)
            feitos.append(caminhos[nome])
    except OSError as exc:  # half a set serves nobody: what was written goes
        for path in feitos:
            try:
                os.remove(path)
            except OSError:
                pass
        raise CertificadoBancoError(f'Não foi possível gravar "{exc.filename or pasta}" ({exc.strerror or exc}); '
                                    "nenhum certificado foi criado.") from None
    return caminhos


def instrucoes(caminhos: dict[str, str], servidor: str) -> str:
    """What each file is for and the next steps, as `--certificado-banco` prints them."""
    alvo = str(ip_ou_nome(servidor))
    host = f"[{alvo}]" if ":" in alvo else alvo
    return "\n".join((
        f"Certificados do banco de dados do escritório criados para o servidor {alvo}:",
        f'  {caminhos[SERVER_CRT]}',
        f'  {caminhos[SERVER_KEY]}',
        "      o certificado do servidor e a chave dele: copie os dois para a pasta de dados do PostgreSQL no",
        r"      servidor (por exemplo C:\Program Files\PostgreSQL\17\data). A chave é secreta.",
        f'  {caminhos[CA_CRT]}',
        "      o certificado do escritório: copie para cada estação (não é secreto); é o sslrootcert da URL.",
        f'  {caminhos[CA_KEY]}',
        "      a chave do escritório, que assina o certificado do servidor: é secreta e fica só nesta pasta",
        "      (não vai para o servidor nem para as estações); guarde a pasta em lugar seguro.",
        "Próximos passos:",
        "  1. No postgresql.conf do servidor: ssl = on, ssl_cert_file = 'server.crt' e ssl_key_file = 'server.key'.",
        "  2. No pg_hba.conf: a linha hostssl da rede do escritório (por exemplo",
        "     hostssl corvidel corvidel 192.168.0.0/24 scram-sha-256) e nenhuma linha host para ela;",
        "     depois reinicie o serviço do PostgreSQL.",
        "  3. Em cada estação, com o corvidel-ca.crt copiado (caminho completo):",
        f'     main.py --conectar-banco "postgresql://usuario@{host}:5432/banco?sslmode=verify-full&sslrootcert='
        r'C:\Corvidel\corvidel-ca.crt"',
        "     ou, na janela, MAIS > \"Banco de dados do escritório...\" com o certificado do escritório.",
    ))
