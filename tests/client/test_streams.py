"""iter_rows and iter_blocks against the real server: the same rows as execute, errors where the stream
reaches them, and a client that is busy while a stream is open and free again once it ends, however
it ends; ending early stops the server's statement."""
import datetime
import threading
import time
import uuid

import pytest

from vestry import pool
from vestry.client import ClickHouseClient, ClickHouseError

# The current engine's front answers once a statement has ended, one statement at a time: it can
# show neither rows streamed while a statement runs nor a statement its client stopped. Streams
# against it are covered by test_stream_basics.py.
pytestmark = pytest.mark.old_server_only("needs rows streamed while the statement runs, and a statement stopped by its client")

# Each block of numbers() holds 65,536 rows; these results span several.
QUERIES = {
    "empty": "SELECT number FROM numbers(10) WHERE number > 100",
    "one row": "SELECT 1, 'a'",
    "several blocks": "SELECT number, toString(number), if(number % 3 = 0, NULL, number / 7) FROM numbers(200000)",
    "nested types": "SELECT range(toUInt32(number % 4)), toDateTime(1700000000 + number, 'UTC'), "
                    "(number, toString(number)) FROM numbers(70000)",
}


def marker():
    return f"stream_{uuid.uuid4().hex}"


def running(clickhouse_server, mark):
    """Whether the server still runs a statement whose text holds `mark` (this query's own text aside)."""
    return int(clickhouse_server.query(
        f"SELECT count() FROM system.processes WHERE query LIKE '%{mark}%' AND query NOT LIKE '%system.processes%'"
    )) > 0


def wait_until_stopped(clickhouse_server, mark, deadline=30.0):
    end = time.monotonic() + deadline
    while running(clickhouse_server, mark):
        assert time.monotonic() < end, "the server still runs the abandoned statement"
        time.sleep(0.05)


def is_idle(client):
    if not client._lock.acquire(blocking=False):
        return False
    client._lock.release()
    return True


@pytest.mark.parametrize("sql", QUERIES.values(), ids=QUERIES.keys())
def test_rows_and_blocks_are_what_execute_returns(client, sql):
    expected = client.execute(sql)
    assert list(client.iter_rows(sql)) == expected
    blocks = list(client.iter_blocks(sql))
    assert all(type(b) is list and 0 < len(b) <= 65536 for b in blocks)
    assert [row for b in blocks for row in b] == expected
    assert is_idle(client)


def test_params_fill_placeholders_as_for_execute(client):
    sql = "SELECT number, %(label)s FROM numbers(%(n)s)"
    params = {"n": 3, "label": "x'y"}
    assert list(client.iter_rows(sql, params)) == client.execute(sql, params) == [(i, "x'y") for i in range(3)]


def test_a_large_result_comes_in_many_blocks(client):
    sizes = [len(b) for b in client.iter_blocks("SELECT number FROM numbers(1000000)")]
    assert len(sizes) > 10 and sum(sizes) == 1000000


@pytest.mark.parametrize("bad", [("sql", 1, None), ("params", "SELECT 1", [1])])
def test_arguments_are_checked_as_for_execute(client, bad):
    name, sql, params = bad
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        client.iter_rows(sql, params)
    assert is_idle(client)


def test_an_error_before_the_first_rows_is_raised_by_the_call(client):
    with pytest.raises(ClickHouseError) as info:
        client.iter_rows("SELECT no_such_column FROM numbers(10)")
    assert info.value.code == 47
    assert is_idle(client)
    assert client.execute("SELECT 1") == [(1,)]


@pytest.mark.parametrize("method", ["iter_rows", "iter_blocks"])
def test_an_error_after_the_first_blocks_comes_after_the_rows_before_it(client, method):
    # The server sends what it has made before the error (in buffers of about 1 MiB): the stream gives
    # those rows, in order, and then raises the error where it reached it.
    fail_at = 3_000_000
    sql = f"SELECT number, throwIf(number = {fail_at}) FROM numbers(10000000)"
    got = []
    with pytest.raises(ClickHouseError) as info:
        for item in getattr(client, method)(sql):
            got.extend(item if method == "iter_blocks" else [item])
    assert info.value.code == 395
    assert 0 < len(got) <= fail_at
    assert got[0] == (0, 0) and got[-1] == (len(got) - 1, 0)
    assert is_idle(client)
    assert client.execute("SELECT 2") == [(2,)]


def test_execute_stays_all_or_nothing_on_the_same_statement(client):
    with pytest.raises(ClickHouseError):
        client.execute("SELECT number, throwIf(number = 3000000) FROM numbers(10000000)")


def stop_by_break(open_stream):
    # The loop's iterator is dropped when the loop is left.
    for _ in open_stream():
        break


def stop_by_close(open_stream):
    stream = open_stream()
    next(stream)
    stream.close()
    stream.close()  # a second close does nothing
    return stream


def stop_by_with(open_stream):
    with open_stream() as stream:
        next(stream)
    return stream


ENDINGS = {"break": stop_by_break, "close": stop_by_close, "with": stop_by_with}


@pytest.mark.parametrize("end", ENDINGS.values(), ids=ENDINGS.keys())
@pytest.mark.parametrize("method", ["iter_rows", "iter_blocks"])
def test_stopping_early_frees_the_client_and_stops_the_statement(clickhouse_server, client, end, method):
    mark = marker()

    def open_stream():
        stream = getattr(client, method)(f"SELECT number, '{mark}' FROM numbers(10000000)")
        assert not is_idle(client)
        assert running(clickhouse_server, mark)
        return stream

    stream = end(open_stream)
    assert is_idle(client)
    wait_until_stopped(clickhouse_server, mark)
    if stream is not None:
        assert list(stream) == []  # an ended stream gives nothing more
    assert client.execute("SELECT 3") == [(3,)]


def test_a_dropped_stream_ends_its_request(clickhouse_server, client):
    mark = marker()
    stream = client.iter_rows(f"SELECT number, '{mark}' FROM system.numbers")
    assert next(stream) == (0, mark)
    assert not is_idle(client)
    del stream
    assert is_idle(client)
    wait_until_stopped(clickhouse_server, mark)
    assert client.execute("SELECT 4") == [(4,)]


def test_a_stream_read_to_its_end_frees_the_client(client):
    stream = client.iter_rows("SELECT number FROM numbers(100000)")
    assert not is_idle(client)
    assert sum(1 for _ in stream) == 100000
    assert is_idle(client)


def test_another_operation_on_the_same_thread_raises_instead_of_waiting(client):
    stream = client.iter_rows("SELECT number FROM numbers(1000000)")
    next(stream)
    for operation in (lambda: client.execute("SELECT 1"), lambda: client.iter_rows("SELECT 1"),
                      lambda: client.insert("t", [])):
        with pytest.raises(RuntimeError, match="stream of the same client is open on this thread"):
            operation()
    # The stream goes on where it was.
    assert next(stream) == (1,)
    stream.close()
    assert client.execute("SELECT 1") == [(1,)]


def test_another_thread_waits_for_the_stream_to_end(client):
    stream = client.iter_rows("SELECT number FROM numbers(1000000)")
    next(stream)
    results = []
    worker = threading.Thread(target=lambda: results.append(client.execute("SELECT 5")))
    worker.start()
    worker.join(0.5)
    assert worker.is_alive() and results == []
    stream.close()
    worker.join(30)
    assert results == [[(5,)]]


def test_a_stream_can_be_read_on_another_thread(client):
    stream = client.iter_rows("SELECT number FROM numbers(300000)")
    counted = []
    worker = threading.Thread(target=lambda: counted.append(sum(1 for _ in stream)))
    worker.start()
    worker.join(60)
    assert counted == [300000]
    assert is_idle(client)


def test_closing_the_client_ends_its_open_stream(clickhouse_server):
    c = ClickHouseClient(clickhouse_server.config())
    mark = marker()
    stream = c.iter_rows(f"SELECT number, '{mark}' FROM system.numbers")
    next(stream)
    c.close()
    assert is_idle(c)
    with pytest.raises(RuntimeError, match="ended by close"):
        next(stream)
    wait_until_stopped(clickhouse_server, mark)
    with pytest.raises(RuntimeError, match="closed"):
        c.iter_rows("SELECT 1")


def test_values_decode_as_in_execute(client):
    row = next(client.iter_rows(
        "SELECT toDate('2024-01-02'), toDateTime('2024-01-02 03:04:05', 'UTC'), [1, 2], CAST(NULL AS Nullable(Int8))"
    ))
    assert row == (datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4, 5), [1, 2], None)


@pytest.fixture
def one_client_pool(clickhouse_server):
    clickhouse_server.query("CREATE DATABASE IF NOT EXISTS stream_pool")
    manager = pool.ClickHousePoolManager(clickhouse_server.config(), {"stream_pool": 1}, max_overflow=1)
    yield manager
    manager.close_all()


def test_the_pool_never_lends_a_client_with_an_open_stream_as_idle(one_client_pool):
    with one_client_pool.acquire("stream_pool") as first:
        stream = first.iter_rows("SELECT number FROM numbers(1000000)")
        next(stream)
        with one_client_pool.acquire("stream_pool") as second:
            assert second is not first  # an overflow client: the permanent one is busy
            assert second.execute("SELECT 1") == [(1,)]
        stream.close()
    with one_client_pool.acquire("stream_pool") as again:
        assert again is first


def test_a_stream_left_open_in_an_acquire_block_ends_with_the_block(clickhouse_server, one_client_pool):
    mark = marker()
    with one_client_pool.acquire("stream_pool") as client:
        stream = client.iter_rows(f"SELECT number, '{mark}' FROM system.numbers")
        next(stream)
    assert is_idle(client)
    wait_until_stopped(clickhouse_server, mark)
    with pytest.raises(RuntimeError, match="acquire\\(\\) block"):
        next(stream)
    with one_client_pool.acquire("stream_pool") as again:
        assert again is client and again.execute("SELECT 1") == [(1,)]


def test_leaving_an_acquire_block_leaves_another_threads_stream_alone(one_client_pool):
    client = one_client_pool._pools["stream_pool"].clients[0]
    opened, leave = threading.Event(), threading.Event()
    counted = []

    def reader():
        stream = client.iter_rows("SELECT number FROM numbers(300000)")
        opened.set()
        leave.wait(30)
        counted.append(sum(1 for _ in stream))

    worker = threading.Thread(target=reader)
    worker.start()
    assert opened.wait(30)
    # All permanent clients busy and the overflow slot taken: round robin lends the streaming client.
    with one_client_pool.acquire("stream_pool"):
        with one_client_pool.acquire("stream_pool") as shared:
            assert shared is client
    leave.set()
    worker.join(60)
    assert counted == [300000]


class Marker:
    pass


KEEPINGS = {
    "read on past its block": lambda stream: sum(1 for _ in stream),
    "closed": lambda stream: stream.close(),
    "dropped": lambda stream: None,
}


@pytest.mark.parametrize("then", KEEPINGS.values(), ids=KEEPINGS.keys())
def test_rows_kept_by_the_caller_are_collected_in_cycles(client, then):
    # Rows are given out before the collector sees them; those the caller keeps must reach it, or a
    # cycle through them would never be freed.
    import gc
    import weakref

    stream = client.iter_rows("SELECT number, [number] FROM numbers(100000)")
    row = next(stream)
    assert row == (0, [0])
    marker = Marker()
    marker.row = row
    row[1].append(marker)
    ref = weakref.ref(marker)
    then(stream)
    del stream, row, marker
    gc.collect()
    assert ref() is None


def test_a_stream_runs_on_the_host_the_client_failed_over_to(clickhouse_server):
    from tests.clickhouse_server import free_port
    from vestry.config import ClickHouseConfig

    c = ClickHouseClient(ClickHouseConfig(host=f"127.0.0.1:{free_port()},127.0.0.1:{clickhouse_server.http_port}"))
    assert c.execute("SELECT 1") == [(1,)]  # moves the client to the second host
    assert list(c.iter_rows("SELECT number FROM numbers(3)")) == [(0,), (1,), (2,)]
    c.close()
