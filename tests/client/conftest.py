import itertools
import urllib.request

import pytest

from vestry.client import ClickHouseClient

from tests.clickhouse_server import ClickHouseServer
from tests.tls_material import TlsMaterial

from .cutting_proxy import CuttingProxy
from .fake_http import FakeHttpServer

_database_numbers = itertools.count()


def closing_starter(make):
    """The body of a fixture that gives start(...): each call makes a thing with make(...), and every
    thing made is closed after the test."""
    started = []

    def start(*args, **kwargs):
        thing = make(*args, **kwargs)
        started.append(thing)
        return thing

    yield start
    for thing in started:
        thing.close()


def pytest_generate_tests(metafunc):
    """Every test here that uses a server runs against both: Debian's 18.16 and the current engine
    (ids [18.16] and [current]). A test marked `old_server_only` says why it needs 18.16 itself."""
    if "clickhouse_server" not in metafunc.fixturenames:
        return
    servers = ["18.16"] if metafunc.definition.get_closest_marker("old_server_only") else ["18.16", "current"]
    metafunc.parametrize("clickhouse_server", servers, indirect=True, scope="session")


@pytest.fixture(scope="session")
def clickhouse_server(request):
    return request.getfixturevalue("old_server" if request.param == "18.16" else "current_server")


@pytest.fixture
def client(clickhouse_server):
    c = ClickHouseClient(clickhouse_server.config())
    yield c
    c.close()


@pytest.fixture
def database(clickhouse_server):
    """A fresh database, dropped after the test."""
    name = f"vestry_test_{next(_database_numbers)}"
    clickhouse_server.query(f"CREATE DATABASE {name}")
    yield name
    clickhouse_server.query(f"DROP DATABASE IF EXISTS {name}")


@pytest.fixture
def fake_server():
    """fake_server(reply, tls=False) starts a FakeHttpServer; every one started is closed after the test."""
    yield from closing_starter(lambda reply, tls=False: FakeHttpServer(reply, tls))


@pytest.fixture
def native_body(clickhouse_server):
    """native_body(sql) is the raw Native-format response of the real server to `sql`."""

    def fetch(sql):
        request = urllib.request.Request(clickhouse_server.url, data=f"{sql} FORMAT Native".encode())
        with urllib.request.urlopen(request) as response:
            return response.read()

    return fetch


@pytest.fixture(scope="session")
def tls_material(tmp_path_factory):
    """Certificates made for this run (tests/tls_material.py)."""
    return TlsMaterial.make(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="session")
def tls_server(tls_material):
    """A second real server, serving HTTPS with the test CA's certificate as well as HTTP."""
    server = ClickHouseServer(tls=tls_material).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def mtls_server(tls_material):
    """A real server whose HTTPS port requires a client certificate signed by the test CA."""
    server = ClickHouseServer(tls=tls_material, client_certificates=True).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def cutting_proxy(clickhouse_server):
    """cutting_proxy(cut) starts a CuttingProxy in front of the real server; closed after the test."""
    yield from closing_starter(lambda cut=lambda request: False: CuttingProxy(clickhouse_server.http_port, cut))


@pytest.fixture
def select_once():
    """select_once(config, sql) runs one statement on a new client, closes it, and gives the rows."""

    def run(config, sql="SELECT 1"):
        c = ClickHouseClient(config)
        try:
            return c.execute(sql)
        finally:
            c.close()

    return run
