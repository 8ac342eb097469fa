"""Session-wide fixtures: one real ClickHouse server for every test that needs one."""
import pytest

from tests.clickhouse_server import ClickHouseServer


@pytest.fixture(scope="session")
def clickhouse_server():
    """A started ClickHouseServer (tests/clickhouse_server.py), stopped at the end of the session.

    Started on first use only, so test runs that never touch a server do not pay for one. It never
    skips: a missing server binary is an error."""
    server = ClickHouseServer().start()
    try:
        yield server
    finally:
        server.stop()
