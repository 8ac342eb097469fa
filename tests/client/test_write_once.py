"""A statement that may change data is sent at most once: when the connection dies after it went out,
the client says the outcome is unknown instead of sending it again. Reads are still retried."""
import time

import pytest

from vestry.client import ClickHouseClient, OutcomeUnknownError

from .fake_http import HANG_UP, response


@pytest.fixture
def proxy(cutting_proxy):
    return cutting_proxy


def count(clickhouse_server, table):
    return int(clickhouse_server.query(f"SELECT count() FROM {table}"))


WRITES = {
    "insert": lambda c, t: c.insert(t, [(i,) for i in range(1000)]),
    "insert select": lambda c, t: c.execute(f"INSERT INTO {t} SELECT number FROM numbers(1000)"),
    "insert select after a comment": lambda c, t: c.execute(
        f"/* nightly load */ INSERT INTO {t} SELECT number FROM numbers(1000)"
    ),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_write_whose_answer_is_lost_is_stored_once_and_reported(clickhouse_server, database, proxy, write):
    table = f"{database}.t"
    clickhouse_server.query(f"CREATE TABLE {table} (x UInt64) ENGINE = MergeTree ORDER BY x")
    p = proxy(lambda request: b"INSERT" in request)
    c = ClickHouseClient(p.config(clickhouse_server.config()))
    c.execute("SELECT 1")  # the write then goes out on a kept-alive connection, as in production
    with pytest.raises(OutcomeUnknownError, match="may or may not have been applied") as info:
        write(c, table)
    assert isinstance(info.value, ConnectionError)
    assert count(clickhouse_server, table) == 1000
    assert sum(b"INSERT" in r for r in p.requests) == 1
    # The client goes on working.
    assert c.execute(f"SELECT count() FROM {table}") == [(1000,)]
    c.close()


def test_a_read_whose_answer_is_lost_is_sent_again(clickhouse_server, proxy):
    p = proxy(lambda request: b"SELECT 42" in request)
    c = ClickHouseClient(p.config(clickhouse_server.config()))
    c.execute("SELECT 1")
    assert c.execute("SELECT 42") == [(42,)]
    assert sum(b"SELECT 42" in r for r in p.requests) == 2
    c.close()


@pytest.mark.parametrize(
    "sql, resent",
    [
        ("SELECT 1", True),
        ("  (  select 1)", True),
        ("-- a comment\nWITH 1 AS x SELECT x", True),
        ("# a comment\nSHOW TABLES", True),
        ("/* a /* nested */ comment */ DESCRIBE TABLE t", True),
        ("DESC t", True),
        ("EXISTS TABLE t", True),
        ("ALTER TABLE t DELETE WHERE 1", False),
        ("OPTIMIZE TABLE t FINAL", False),
        ("TRUNCATE TABLE t", False),
        ("CREATE TABLE t (x UInt8) ENGINE = Memory", False),
        ("SELECTED", False),  # not a keyword of its own
        ("/* unterminated SELECT", False),
    ],
)
def test_only_statements_that_cannot_change_data_are_sent_again(fake_server, sql, resent):
    # The first request on the kept-alive connection gets no answer: the peer hangs up.
    answered = []

    def reply(request):
        if len(answered) == 1:
            answered.append(request)
            return HANG_UP
        answered.append(request)
        return response(200, b"")

    server = fake_server(reply)
    c = ClickHouseClient(server.config())
    c.execute("SELECT 0")
    if resent:
        assert c.execute(sql) == []
        assert len(server.requests) == 3
    else:
        with pytest.raises(OutcomeUnknownError, match="may or may not have been applied"):
            c.execute(sql)
        assert len(server.requests) == 2
    c.close()


def test_a_write_after_an_idle_pause_goes_out_on_a_fresh_connection(fake_server):
    # A kept-alive connection idle for a while may have been dropped by the server or a load balancer;
    # a write sent into it could not be told apart from one that was applied.
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config())
    c.execute("SELECT 1")
    c.execute("ALTER TABLE t DELETE WHERE 1")
    assert len(server._conns) == 1
    time.sleep(2.2)
    c.execute("SELECT 1")
    assert len(server._conns) == 1
    time.sleep(2.2)
    c.execute("ALTER TABLE t DELETE WHERE 1")
    assert len(server._conns) == 2
    c.close()
