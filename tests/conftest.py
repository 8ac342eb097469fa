"""Session-wide fixtures: one real ClickHouse 18.16 server and one current engine for every test that
needs them."""
import pytest

from tests.clickhouse_server import ClickHouseServer
from tests.current_server import CurrentServer


@pytest.fixture(scope="session")
def old_server():
    """A started ClickHouseServer (tests/clickhouse_server.py, Debian's 18.16), stopped at the end of
    the session.

    Started on first use only, so test runs that never touch a server do not pay for one. It never
    skips: a missing server binary is an error."""
    server = ClickHouseServer().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def current_server():
    """A started CurrentServer (tests/current_server.py: the current engine behind a loopback HTTP
    front), stopped at the end of the session. Never skips: missing chdb is an error."""
    server = CurrentServer().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def clickhouse_server(old_server):
    """The 18.16 server; tests/client runs its tests against the current engine as well."""
    return old_server
