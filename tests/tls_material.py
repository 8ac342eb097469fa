"""Certificates for TLS tests, made at run time with the system's ``openssl``: a test CA, a server
certificate for 127.0.0.1 and localhost signed by it, a client certificate from the same CA, and a
foreign CA with a client certificate of its own (one the server must refuse). No pytest here, so
scripts can use it too::

    files = TlsMaterial.make(Path(tempfile.mkdtemp()))
    server = ClickHouseServer(tls=files)

Keys are EC (P-256): quick to make, and read by every OpenSSL the server or the client may link.
"""
from __future__ import annotations

import dataclasses
import shutil
import subprocess
from pathlib import Path

# The names the server certificate carries. 127.0.0.2 is loopback too but not among them: connecting
# by that address must fail the host name check.
SERVER_NAMES = "DNS:localhost,IP:127.0.0.1"

SERVER_EXTENSIONS = (
    f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
    f"subjectAltName={SERVER_NAMES}\n"
)
CLIENT_EXTENSIONS = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"


def _openssl(*args: str, cwd: Path) -> None:
    binary = shutil.which("openssl")
    if not binary:
        raise RuntimeError("openssl is not installed; the TLS tests make their certificates with it")
    done = subprocess.run([binary, *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{done.stderr}")


def _key(folder: Path, name: str) -> Path:
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=folder)
    return folder / f"{name}.key"


def _ca(folder: Path, name: str, subject: str) -> tuple[Path, Path]:
    key = _key(folder, name)
    _openssl("req", "-new", "-x509", "-key", key.name, "-subj", f"/CN={subject}", "-days", "3",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-out", f"{name}.pem", cwd=folder)
    return folder / f"{name}.pem", key


def _signed(folder: Path, name: str, subject: str, extensions: str, ca: tuple[Path, Path]) -> tuple[Path, Path]:
    key = _key(folder, name)
    (folder / f"{name}.ext").write_text(extensions)
    _openssl("req", "-new", "-key", key.name, "-subj", f"/CN={subject}", "-out", f"{name}.csr", cwd=folder)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", str(ca[0]), "-CAkey", str(ca[1]), "-CAcreateserial",
             "-days", "3", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=folder)
    return folder / f"{name}.pem", key


@dataclasses.dataclass(frozen=True)
class TlsMaterial:
    folder: Path
    ca_file: Path            # the test CA: trusted by the client and, for client certificates, the server
    server_cert: Path
    server_key: Path
    client_cert: Path        # signed by the test CA
    client_key: Path
    foreign_ca_file: Path    # a CA nobody here trusts
    foreign_client_cert: Path
    foreign_client_key: Path

    @classmethod
    def make(cls, folder: Path) -> "TlsMaterial":
        folder.mkdir(parents=True, exist_ok=True)
        ca = _ca(folder, "ca", "vestry test CA")
        server = _signed(folder, "server", "localhost", SERVER_EXTENSIONS, ca)
        client = _signed(folder, "client", "vestry test client", CLIENT_EXTENSIONS, ca)
        foreign_ca = _ca(folder, "foreign-ca", "someone else's CA")
        foreign = _signed(folder, "foreign-client", "vestry test client", CLIENT_EXTENSIONS, foreign_ca)
        return cls(folder, ca[0], *server, *client, foreign_ca[0], *foreign)

    def ca_folder(self) -> Path:
        """A CA folder as OpenSSL reads one (the CA under its subject hash), for tls_ca_path."""
        folder = self.folder / "ca-folder"
        if not folder.exists():
            folder.mkdir()
            done = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(self.ca_file)],
                                  capture_output=True, text=True, check=True)
            shutil.copy(self.ca_file, folder / f"{done.stdout.strip()}.0")
        return folder
