"""A client of several hosts: which host it uses, when it moves on to the next one, when it does not
(server errors, writes that may have been applied), and how it comes back to a host that failed.

The hosts are loopback relays in front of the one real server (tests/relays.py): each counts the
connections it is asked for, and one pointed at a port where nothing listens plays a dead host."""
import logging
import socket
import threading
import time

import pytest

from vestry.client import ClickHouseClient, ClickHouseError, OutcomeUnknownError
from vestry.config import ClickHouseConfig

from tests.clickhouse_server import free_port
from tests.relays import TcpRelay

from .fake_http import chunked


@pytest.fixture
def relay(clickhouse_server):
    """relay(up=True): a TcpRelay to the real server, or (up=False) to a port where nothing listens;
    closed after the test."""
    made = []

    def start(up=True):
        r = TcpRelay(clickhouse_server.http_port if up else free_port())
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()


@pytest.fixture
def unanswered():
    """unanswered(accepting): a loopback port that never answers. accepting=False: its backlog is
    full, so a connection is never made (a connect time-out); True: connections are taken and read,
    but no answer ever comes (a time-out once the request is out). Closed after the test."""
    made = []

    def start(accepting):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        made.append(listener)
        if accepting:
            def take():
                while True:
                    try:
                        conn, _ = listener.accept()
                    except OSError:
                        return
                    made.append(conn)
            threading.Thread(target=take, daemon=True).start()
        else:
            for _ in range(3):  # fill the backlog: later connection attempts are left unanswered
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(listener.getsockname())
                made.append(s)
        return listener.getsockname()[1]

    yield start
    for s in made:
        s.close()


def set_up(r, clickhouse_server, up):
    r.target = ("127.0.0.1", clickhouse_server.http_port if up else free_port())


def hosts(*relays_or_ports):
    return ",".join(f"127.0.0.1:{getattr(x, 'port', x)}" for x in relays_or_ports)


def client_for(*relays_or_ports, **settings):
    return ClickHouseClient(ClickHouseConfig(host=hosts(*relays_or_ports), **settings))


def count(clickhouse_server, table):
    return int(clickhouse_server.query(f"SELECT count() FROM {table}"))


def test_a_single_host_with_its_own_port_is_used_as_given(clickhouse_server):
    c = ClickHouseClient(ClickHouseConfig(host=f"127.0.0.1:{clickhouse_server.http_port}", port=1))
    assert c.execute("SELECT 7") == [(7,)]
    assert f"127.0.0.1:{clickhouse_server.http_port} " in repr(c)
    c.close()


def test_hosts_without_a_port_take_the_configs_port(clickhouse_server):
    dead = free_port()
    c = ClickHouseClient(ClickHouseConfig(host=f"127.0.0.1:{dead},127.0.0.1", port=clickhouse_server.http_port))
    assert c.execute("SELECT 1") == [(1,)]
    assert f"127.0.0.1:{clickhouse_server.http_port} " in repr(c)
    c.close()


def test_an_ipv6_item_in_brackets_is_connected_to(clickhouse_server):
    # The server listens on 127.0.0.1 only: [::1] is refused, and the client moves on.
    c = ClickHouseClient(ClickHouseConfig(host=f"[::1]:{free_port()},127.0.0.1:{clickhouse_server.http_port}"))
    assert c.execute("SELECT 1") == [(1,)]
    c.close()
    with pytest.raises(ConnectionError, match=r"\[::1\]:1 \("):
        ClickHouseClient(ClickHouseConfig(host="[::1]:1,[::1]:2")).execute("SELECT 1")


def test_a_read_moves_on_to_the_next_host_and_stays_there_for_the_cooldown(relay):
    dead, good = relay(up=False), relay()
    c = client_for(dead, good, failover_cooldown=3600)
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{dead.port} ")
    assert c.execute("SELECT 1") == [(1,)]
    assert (dead.connections, good.connections) == (1, 1)
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{good.port} ")
    for _ in range(5):
        assert c.execute("SELECT 2") == [(2,)]
    assert dead.connections == 1  # passed over while cooling down
    c.close()


def test_the_client_goes_back_to_the_preferred_host_once_the_cooldown_is_over(relay, clickhouse_server):
    first, second = relay(up=False), relay()
    c = client_for(first, second, failover_cooldown=0.3)
    c.execute("SELECT 1")
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{second.port} ")
    time.sleep(0.4)
    c.execute("SELECT 1")  # tried again, still down: back to the second host
    assert first.connections == 2
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{second.port} ")
    set_up(first, clickhouse_server, up=True)
    time.sleep(0.4)
    assert c.execute("SELECT 3") == [(3,)]
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{first.port} ")
    seen = second.connections
    for _ in range(3):
        c.execute("SELECT 4")
    assert second.connections == seen
    c.close()


def test_with_no_cooldown_every_request_starts_at_the_preferred_host(relay, clickhouse_server):
    first, second = relay(up=False), relay()
    c = client_for(first, second, failover_cooldown=0)
    for _ in range(3):
        c.execute("SELECT 1")
    assert first.connections == 3
    set_up(first, clickhouse_server, up=True)
    c.execute("SELECT 1")
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{first.port} ")
    c.close()


WRITES = {
    "insert": lambda c, t: c.insert(t, [(i,) for i in range(1000)]),
    "insert select": lambda c, t: c.execute(f"INSERT INTO {t} SELECT number FROM numbers(1000)"),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_write_that_could_not_connect_is_sent_to_the_next_host_once(clickhouse_server, database, relay, write):
    table = f"{database}.t"
    clickhouse_server.query(f"CREATE TABLE {table} (x UInt64) ENGINE = MergeTree ORDER BY x")
    refused, good = free_port(), relay()
    c = client_for(refused, good)
    write(c, table)
    assert count(clickhouse_server, table) == 1000
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{good.port} ")
    c.close()


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_write_lost_after_it_went_out_is_not_sent_to_another_host(clickhouse_server, database, cutting_proxy,
                                                                     relay, write):
    table = f"{database}.t"
    clickhouse_server.query(f"CREATE TABLE {table} (x UInt64) ENGINE = MergeTree ORDER BY x")
    cutting = cutting_proxy(lambda request: b"INSERT" in request)
    other = relay()
    c = client_for(cutting, other)
    c.execute("SELECT 1")
    with pytest.raises(OutcomeUnknownError, match=f"ClickHouse at 127.0.0.1:{cutting.port} failed after"):
        write(c, table)
    assert count(clickhouse_server, table) == 1000
    assert other.connections == 0
    # The host that failed is passed over from now on.
    assert c.execute(f"SELECT count() FROM {table}") == [(1000,)]
    assert other.connections == 1
    c.close()


@pytest.mark.parametrize("statement", ["SELECT 1", "INSERT INTO vestry_no_such_table VALUES (1)"])
def test_a_connect_time_out_moves_reads_and_writes_to_the_next_host(relay, unanswered, statement):
    silent, good = unanswered(accepting=False), relay()
    c = client_for(silent, good, connect_timeout=0.3)
    try:
        c.execute(statement)
    except ClickHouseError as e:  # the write reached the live server, which has no such table
        assert e.code == 60
    assert good.connections == 1
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{good.port} ")
    c.close()


def test_every_host_timing_out_to_connect_is_a_time_out(unanswered):
    first, second = unanswered(accepting=False), unanswered(accepting=False)
    c = client_for(first, second, connect_timeout=0.3)
    with pytest.raises(TimeoutError, match=f"any of its 2 hosts: 127.0.0.1:{first} .*; 127.0.0.1:{second} "):
        c.execute("SELECT 1")
    c.close()


def test_no_answer_once_the_request_is_out_is_not_failed_over(relay, unanswered):
    silent, other = unanswered(accepting=True), relay()
    c = client_for(silent, other, send_receive_timeout=0.5)
    with pytest.raises(TimeoutError, match=f"ClickHouse at 127.0.0.1:{silent} timed out"):
        c.execute("SELECT 1")
    assert other.connections == 0
    c.close()


@pytest.mark.parametrize(
    "rows, sent_again",
    [
        (10_000, True),    # half the answer is 40 KB: nothing of it was decoded yet
        (200_000, False),  # 800 KB: decoding had begun, and the rows taken cannot be taken back
    ],
)
def test_a_read_cut_off_mid_answer_moves_on_only_if_none_of_the_answer_was_taken(fake_server, native_body, relay,
                                                                                 rows, sent_again):
    sql = f"SELECT number FROM numbers({rows})"
    body = native_body(sql)
    cut_short = fake_server(lambda request: chunked(200, body[: len(body) // 2], finish=False))
    other = relay()
    c = client_for(cut_short, other)
    if sent_again:
        assert c.execute(sql) == [(i,) for i in range(rows)]
        assert other.connections == 1
    else:
        with pytest.raises(ConnectionError, match=f"ClickHouse at 127.0.0.1:{cut_short.port}") as info:
            c.execute(sql)
        assert not isinstance(info.value, OutcomeUnknownError)
        assert other.connections == 0
    c.close()


def test_a_server_error_does_not_move_the_client(relay):
    first, second = relay(), relay()
    c = client_for(first, second)
    with pytest.raises(ClickHouseError) as info:
        c.execute("SELECT no_such_function()")
    assert info.value.code == 46
    assert second.connections == 0
    assert repr(c).startswith(f"<ClickHouseClient 127.0.0.1:{first.port} ")
    assert c.execute("SELECT 1") == [(1,)]
    assert second.connections == 0
    c.close()


@pytest.mark.parametrize(
    "statement, first_hangs_up",
    [
        ("SELECT 1", True),
        ("SELECT 1", False),
        # A write sent to a host that hangs up may have been applied there: see the test above.
        ("INSERT INTO t VALUES (1)", False),
    ],
)
def test_when_every_host_fails_the_error_names_each_host_and_its_failure(relay, statement, first_hangs_up):
    first, refused = relay(up=False) if first_hangs_up else free_port(), free_port()
    c = client_for(first, refused)
    with pytest.raises(ConnectionError) as info:
        c.execute(statement)
    text = str(info.value)
    assert not isinstance(info.value, OutcomeUnknownError)
    assert text.startswith("cannot reach ClickHouse at any of its 2 hosts: ")
    assert f"{hosts(first)} (" in text and f"127.0.0.1:{refused} (" in text
    assert "Couldn't connect" in text or "refused" in text
    c.close()


def test_hosts_that_are_cooling_down_are_still_tried_when_no_other_answers(relay, clickhouse_server):
    first, second = relay(up=False), relay(up=False)
    c = client_for(first, second, failover_cooldown=3600)
    with pytest.raises(ConnectionError):
        c.execute("SELECT 1")
    set_up(second, clickhouse_server, up=True)
    assert c.execute("SELECT 1") == [(1,)]
    c.close()


def test_a_failover_is_logged_on_the_settings_logger(relay, caplog):
    dead, good = relay(up=False), relay()
    c = client_for(dead, good, log_name="app.db")
    with caplog.at_level(logging.WARNING, logger="app.db"):
        c.execute("SELECT 1")
    (record,) = [r for r in caplog.records if r.name == "app.db"]
    assert record.levelno == logging.WARNING
    assert record.args[0] == f"127.0.0.1:{dead.port}" and record.args[2] == f"127.0.0.1:{good.port}"
    assert record.getMessage().startswith(f"ClickHouse at 127.0.0.1:{dead.port} failed (")
    c.close()


@pytest.mark.parametrize("order, both_used", [("in_order", False), ("random", True)])
def test_host_order_picks_the_first_host_of_each_client(relay, order, both_used):
    first, second = relay(), relay()
    clients = [client_for(first, second, host_order=order) for _ in range(40)]
    for c in clients:
        c.execute("SELECT 1")
    assert first.connections + second.connections == 40
    assert (first.connections > 0 and second.connections > 0) == both_used
    for c in clients:
        c.close()


def test_a_random_first_host_still_fails_over_to_the_others(relay):
    dead, good = relay(up=False), relay()
    for _ in range(10):
        c = client_for(dead, good, host_order="random")
        assert c.execute("SELECT 1") == [(1,)]
        c.close()
    assert good.connections == 10
