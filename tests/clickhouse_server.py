"""A throw-away ClickHouse server for tests, benchmarks and the demo.

Starts Debian's ``clickhouse-server`` on free local ports with everything (configuration, data,
logs) in a temporary folder, with two users: ``default`` (no password) and ``vestry_app`` (password
in ``secret_password``). No pytest here, so scripts can use it too::

    with ClickHouseServer() as server:
        client = ClickHouseClient(server.config())

There is no fallback: without the server binary, starting fails loudly.
"""
from __future__ import annotations

import atexit
import hashlib
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

PACKAGE_USERS_FILE = Path("/etc/clickhouse-server/users.xml")
APP_USER = "vestry_app"

CONFIG_TEMPLATE = """<?xml version="1.0"?>
<yandex>
    <logger><level>warning</level><log>{root}/log/server.log</log><errorlog>{root}/log/err.log</errorlog><console>0</console></logger>
    <http_port>{http_port}</http_port>
    <tcp_port>{tcp_port}</tcp_port>
    <listen_host>127.0.0.1</listen_host>
    <path>{root}/data/</path>
    <tmp_path>{root}/tmp/</tmp_path>
    <user_files_path>{root}/user_files/</user_files_path>
    <format_schema_path>{root}/format_schemas/</format_schema_path>
    <users_config>{root}/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <mark_cache_size>536870912</mark_cache_size>
    <max_concurrent_queries>100</max_concurrent_queries>
    <keep_alive_timeout>3</keep_alive_timeout>
{tls}</yandex>
"""

# HTTPS next to plain HTTP (which start-up and query() keep using), with the test CA of
# tests/tls_material.py. verificationMode "strict" makes the server require a client certificate from
# that CA; "none" asks for none. 127.0.0.2 is also listened on: a loopback address the certificate
# does not name.
TLS_TEMPLATE = """    <https_port>{https_port}</https_port>
    <listen_host>127.0.0.2</listen_host>
    <openSSL><server>
        <certificateFile>{cert}</certificateFile>
        <privateKeyFile>{key}</privateKeyFile>
        <caConfig>{ca}</caConfig>
        <verificationMode>{mode}</verificationMode>
        <loadDefaultCAFile>false</loadDefaultCAFile>
        <cacheSessions>true</cacheSessions>
        <disableProtocols>sslv2,sslv3</disableProtocols>
        <preferServerCiphers>true</preferServerCiphers>
        <invalidCertificateHandler><name>RejectCertificateHandler</name></invalidCertificateHandler>
    </server></openSSL>
"""

MINIMAL_USERS = """<?xml version="1.0"?>
<yandex>
    <profiles><default><max_memory_usage>10000000000</max_memory_usage></default></profiles>
    <users><default><password></password><networks><ip>::/0</ip></networks>
        <profile>default</profile><quota>default</quota></default></users>
    <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
        <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>
    </interval></default></quotas>
</yandex>
"""


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_binary() -> str:
    path = shutil.which("clickhouse-server") or shutil.which("clickhouse")
    if not path:
        raise RuntimeError(
            "clickhouse-server is not installed; the tests need a real server "
            "(Debian: apt-get install clickhouse-server clickhouse-client, or run scripts/system-deps)"
        )
    return path


class ClickHouseServer:
    host = "127.0.0.1"
    current = False  # Debian's 18.16, not a current release

    def __init__(self, startup_timeout: float = 60.0, tls=None, client_certificates: bool = False):
        """`tls`: a tests.tls_material.TlsMaterial to serve HTTPS on https_port with;
        `client_certificates`: the server then requires one signed by its CA."""
        self.startup_timeout = startup_timeout
        self.tls = tls
        self.client_certificates = client_certificates
        self.http_port = free_port()
        self.tcp_port = free_port()
        while self.tcp_port == self.http_port:
            self.tcp_port = free_port()
        self.https_port = None
        while tls is not None and self.https_port in (None, self.http_port, self.tcp_port):
            self.https_port = free_port()
        # Characters that URLs and basic authentication treat specially, so that a client that
        # forgets to encode them fails the tests.
        self.secret_password = "pw:" + secrets.token_urlsafe(12) + "@/%?#&"
        self.root: Path | None = None
        self.process: subprocess.Popen | None = None
        self._stop_at_exit = False

    # -- lifecycle ---------------------------------------------------------------------------

    def start(self) -> "ClickHouseServer":
        """Starts the server (again, on the same ports and data after stop(remove_data=False))."""
        if self.process is not None and self.process.poll() is None:
            return self
        binary = server_binary()
        if self.root is None:
            self.root = Path(tempfile.mkdtemp(prefix="vestry-clickhouse-"))
            for sub in ("log", "data", "tmp", "user_files", "format_schemas"):
                (self.root / sub).mkdir()
            (self.root / "config.xml").write_text(
                CONFIG_TEMPLATE.format(root=self.root, http_port=self.http_port, tcp_port=self.tcp_port,
                                       tls=self._tls_xml())
            )
            (self.root / "users.xml").write_text(self._users_xml())
        log = open(self.root / "log" / "stdout.log", "ab")
        command = [binary] if binary.endswith("clickhouse-server") else [binary, "server"]
        self.process = subprocess.Popen(
            command + [f"--config-file={self.root / 'config.xml'}"],
            cwd=self.root,
            stdout=log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            start_new_session=True,
            # Under scripts/ci-sanitizers the tests run with the ASan runtime preloaded; the server is
            # not ours to check, and would start with it too.
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
        )
        log.close()
        if not self._stop_at_exit:
            # A test run that dies without its fixture's clean-up must not leave a server behind.
            atexit.register(self.stop)
            self._stop_at_exit = True
        self._wait_until_ready()
        return self

    def stop(self, remove_data: bool = True) -> None:
        """Stops the server; keeps the folder (for a later start()) when remove_data is False."""
        process, self.process = self.process, None
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if remove_data and self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def restart(self) -> None:
        self.stop(remove_data=False)
        self.start()

    def __enter__(self) -> "ClickHouseServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- use -----------------------------------------------------------------------------------

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.http_port}/"

    def config(self, **overrides):
        """A ClickHouseConfig pointed at this server (default user unless overridden)."""
        from vestry.config import ClickHouseConfig

        settings = {"host": self.host, "port": self.http_port}
        settings.update(overrides)
        return ClickHouseConfig(**settings)

    def tls_config(self, **overrides):
        """A ClickHouseConfig for HTTPS, trusting the test CA (default user unless overridden)."""
        settings = {"port": self.https_port, "secure": True, "tls_ca_file": str(self.tls.ca_file)}
        settings.update(overrides)
        return self.config(**settings)

    def app_config(self, **overrides):
        """A ClickHouseConfig for the password-protected user."""
        settings = {"username": APP_USER, "password": self.secret_password}
        settings.update(overrides)
        return self.config(**settings)

    def query(self, sql: str, database: str = "default") -> str:
        """Runs one statement over plain HTTP as the default user and returns the response text."""
        url = self.url + "?" + urllib.parse.urlencode({"database": database})
        request = urllib.request.Request(url, data=sql.encode(), method="POST")
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return response.read().decode()
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{sql!r} failed: {e.read().decode(errors='replace').strip()}") from None

    # -- internals -----------------------------------------------------------------------------

    def _tls_xml(self) -> str:
        if self.tls is None:
            return ""
        return TLS_TEMPLATE.format(https_port=self.https_port, cert=self.tls.server_cert, key=self.tls.server_key,
                                   ca=self.tls.ca_file, mode="strict" if self.client_certificates else "none")

    def _users_xml(self) -> str:
        text = PACKAGE_USERS_FILE.read_text() if PACKAGE_USERS_FILE.exists() else MINIMAL_USERS
        root = ET.fromstring(text)
        users = root.find("users")
        app = ET.SubElement(users, APP_USER)
        ET.SubElement(app, "password_sha256_hex").text = hashlib.sha256(self.secret_password.encode()).hexdigest()
        networks = ET.SubElement(app, "networks")
        ET.SubElement(networks, "ip").text = "127.0.0.1"
        ET.SubElement(networks, "ip").text = "::1"
        ET.SubElement(app, "profile").text = "default"
        ET.SubElement(app, "quota").text = "default"
        return '<?xml version="1.0"?>\n' + ET.tostring(root, encoding="unicode")

    def _wait_until_ready(self) -> None:
        deadline = time.monotonic() + self.startup_timeout
        last_error: Exception | None = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(
                    f"clickhouse-server exited with status {self.process.returncode} during start-up:\n"
                    + self._log_tail()
                )
            try:
                with urllib.request.urlopen(self.url + "?query=SELECT%201", timeout=2) as response:
                    if response.read().strip() == b"1":
                        return
            except (OSError, urllib.error.URLError) as e:
                last_error = e
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"clickhouse-server did not answer within {self.startup_timeout} s ({last_error})")

    def _log_tail(self, lines: int = 40) -> str:
        chunks = []
        for name in ("err.log", "stdout.log"):
            path = self.root / "log" / name
            if path.exists():
                chunks.extend(path.read_text(errors="replace").splitlines()[-lines:])
        return "\n".join(chunks)


if __name__ == "__main__":
    with ClickHouseServer() as server:
        print(f"ClickHouse on {server.url} (tcp {server.tcp_port}); version", server.query("SELECT version()").strip())
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
