"""Test certificates made on the fly with `cryptography`: a CA, a server and an A1-style client.

API (everything is written into the folder you give; nothing outside it is touched):

    from pki import make_pki
    pki = make_pki(tmp_path / "pki")            # about 0.2 s (three RSA-2048 keys)
    pki.ca_pem          # str path: the CA certificate (PEM) - trust this on the client side
    pki.server_cert_pem # str path: server certificate for 127.0.0.1 and localhost (PEM, leaf then CA)
    pki.server_key_pem  # str path: its key (PEM, unencrypted; test use only)
    pki.client_pfx      # str path: the client (company) certificate and key as PKCS#12 (.pfx)
    pki.client_password # its password (default "senha-A1 ç", non-ASCII on purpose)
    pki.client_cert_pem # str path: the client certificate alone (PEM), e.g. for xmlsec1 --pubkey-cert-pem
    pki.client_cert / pki.client_key / pki.ca_cert / pki.ca_key   # the cryptography objects
    pki.cnpj            # the CNPJ written into the client certificate's subject

    make_pki(folder, password="...", cnpj="...", cn="EMPRESA TESTE LTDA")   # other values
    pki.rogue_pfx       # a client PKCS#12 (same password) signed by a CA the server does NOT trust
    write_pfx(path, password, key=None, cert=None, cas=())   # any PKCS#12 you need, e.g. one
                                                             # holding a certificate but no key

`make_pki` is deterministic in layout (same file names every time) but makes fresh keys per call;
in pytest, make one per session and share it (see the `pki` fixture pattern in sefaz_sim.py).
"""
from __future__ import annotations

import datetime
import ipaddress
import pathlib
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEFAULT_PASSWORD = "senha-A1 ç"
DEFAULT_CNPJ = "12345678000195"


@dataclass
class Pki:
    """Paths (str) and objects of one generated set of certificates."""

    folder: str
    ca_pem: str
    server_cert_pem: str
    server_key_pem: str
    client_pfx: str
    client_password: str
    client_cert_pem: str
    rogue_pfx: str
    cnpj: str
    ca_cert: x509.Certificate
    ca_key: rsa.RSAPrivateKey
    client_cert: x509.Certificate
    client_key: rsa.RSAPrivateKey


def _key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn: str, org: str = "CORVIDEL testes") -> x509.Name:
    return x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "BR"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
        x509.NameAttribute(NameOID.COMMON_NAME, cn),
    ])


def _ca(cn: str) -> tuple[rsa.RSAPrivateKey, x509.Certificate]:
    key = _key()
    now = datetime.datetime.now(datetime.UTC)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(cn))
        .issuer_name(_name(cn))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def _leaf(ca_key, ca_cert, subject: x509.Name, *, server: bool) -> tuple[rsa.RSAPrivateKey, x509.Certificate]:
    key = _key()
    now = datetime.datetime.now(datetime.UTC)
    b = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
    )
    if server:
        b = b.add_extension(
            x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            ]),
            critical=False,
        ).add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    else:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    return key, b.sign(ca_key, hashes.SHA256())


def _pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def write_pfx(path, password: str | None, key=None, cert=None, cas=()) -> str:
    """Writes a PKCS#12 file with the given parts (any may be missing); returns the path as str."""
    enc = (
        serialization.BestAvailableEncryption(password.encode("utf-8"))
        if password
        else serialization.NoEncryption()
    )
    data = pkcs12.serialize_key_and_certificates(b"a1", key, cert, list(cas) or None, enc)
    pathlib.Path(path).write_bytes(data)
    return str(path)


def make_pki(folder, password: str = DEFAULT_PASSWORD, cnpj: str = DEFAULT_CNPJ,
             cn: str = "EMPRESA TESTE LTDA") -> Pki:
    """Makes the CA, server and client certificates in `folder` (created when missing)."""
    d = pathlib.Path(folder)
    d.mkdir(parents=True, exist_ok=True)
    ca_key, ca_cert = _ca("CORVIDEL Teste AC Raiz")
    srv_key, srv_cert = _leaf(ca_key, ca_cert, _name("localhost"), server=True)
    cli_key, cli_cert = _leaf(ca_key, ca_cert, _name(f"{cn}:{cnpj}"), server=False)
    rogue_ca_key, rogue_ca_cert = _ca("AC Desconhecida")
    rogue_key, rogue_cert = _leaf(rogue_ca_key, rogue_ca_cert, _name(f"{cn}:{cnpj}"), server=False)

    (d / "ca.pem").write_bytes(_pem(ca_cert))
    (d / "server.pem").write_bytes(_pem(srv_cert) + _pem(ca_cert))
    (d / "server.key").write_bytes(
        srv_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    (d / "cliente.pem").write_bytes(_pem(cli_cert))
    write_pfx(d / "cliente.pfx", password, cli_key, cli_cert, [ca_cert])
    write_pfx(d / "intruso.pfx", password, rogue_key, rogue_cert, [rogue_ca_cert])
    return Pki(
        folder=str(d),
        ca_pem=str(d / "ca.pem"),
        server_cert_pem=str(d / "server.pem"),
        server_key_pem=str(d / "server.key"),
        client_pfx=str(d / "cliente.pfx"),
        client_password=password,
        client_cert_pem=str(d / "cliente.pem"),
        rogue_pfx=str(d / "intruso.pfx"),
        cnpj=cnpj,
        ca_cert=ca_cert,
        ca_key=ca_key,
        client_cert=cli_cert,
        client_key=cli_key,
    )


def leaf_pfx(pki: Pki, path, *, password: str | None = None, key=None, days=(-1, 365), cn: str | None = None,
             other_cnpj: str | None = None, cas=None) -> str:
    """A company PKCS#12 signed by the test CA, with any key, validity (days from now), subject CN and
    ICP-Brasil CNPJ otherName (2.16.76.1.3.3, an OCTET STRING); `cas` the extra certificates (default: the CA)."""
    key = key or _key()
    now = datetime.datetime.now(datetime.UTC)
    b = (
        x509.CertificateBuilder()
        .subject_name(_name(cn if cn is not None else f"EMPRESA TESTE LTDA:{pki.cnpj}"))
        .issuer_name(pki.ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now + datetime.timedelta(days=days[0]))
        .not_valid_after(now + datetime.timedelta(days=days[1]))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    )
    if other_cnpj is not None:
        value = b"\x04" + bytes([len(other_cnpj)]) + other_cnpj.encode("ascii")
        b = b.add_extension(
            x509.SubjectAlternativeName([x509.OtherName(x509.ObjectIdentifier("2.16.76.1.3.3"), value)]),
            critical=False,
        )
    cert = b.sign(pki.ca_key, hashes.SHA256())
    return write_pfx(path, password if password is not None else pki.client_password, key, cert,
                     [pki.ca_cert] if cas is None else cas)


def expired_ca() -> x509.Certificate:
    """A self-signed CA certificate whose validity ended a year ago."""
    key = _key()
    now = datetime.datetime.now(datetime.UTC)
    return (
        x509.CertificateBuilder()
        .subject_name(_name("AC Antiga Vencida"))
        .issuer_name(_name("AC Antiga Vencida"))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=3650))
        .not_valid_after(now - datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
