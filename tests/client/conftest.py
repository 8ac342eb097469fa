import itertools
import urllib.request

import pytest

from vestry.client import ClickHouseClient

from .fake_http import FakeHttpServer

_database_numbers = itertools.count()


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
    started = []

    def start(reply, tls=False):
        server = FakeHttpServer(reply, tls)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


@pytest.fixture
def native_body(clickhouse_server):
    """native_body(sql) is the raw Native-format response of the real server to `sql`."""

    def fetch(sql):
        request = urllib.request.Request(clickhouse_server.url, data=f"{sql} FORMAT Native".encode())
        with urllib.request.urlopen(request) as response:
            return response.read()

    return fetch
