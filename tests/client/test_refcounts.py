"""Objects that cross into the client are neither leaked nor freed early, on success and error paths."""
import gc
import sys
import time

import pytest

from vestry.client import ClickHouseClient, ClickHouseError

from .fake_http import response as fake_response

ROUNDS = 200


def fresh(text):
    """An equal str that is a new object of its own (literals are shared and interned)."""
    return text[:1] + text[1:]


def assert_stable(objects, action):
    action()  # first use may cache interned names and the like
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(ROUNDS):
        action()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before


def swallow(error, call):
    def action():
        with pytest.raises(error):
            call()

    return action


def test_server_params_settings_and_query_ids_are_not_leaked(clickhouse_server, client):
    value, name, query_id = fresh("value"), fresh("max_threads"), fresh("query-7")
    params = {"v": value, "w": [value, None]}
    settings = {name: 2}
    if clickhouse_server.current:
        call = lambda: client.execute("SELECT {v:String}, {w:Array(Nullable(String))}", params, settings=settings,
                                      query_id=query_id)
    else:
        call = lambda: client.execute("SELECT %(v)s", params, settings=settings, query_id=query_id)
    assert_stable([value, name, query_id, params, settings], call)
    assert_stable([], lambda: client.last_summary)


def test_params_and_sql_are_not_leaked(client):
    sql, value, params = fresh("SELECT %(v)s, %(w)s"), fresh("value"), None
    nested = [(value, 1), (value, 2)]
    params = {"v": value, "w": nested}
    assert_stable([sql, value, nested, params], lambda: client.execute(sql, params))


@pytest.mark.parametrize("method", ["execute", "query", "fetch_all", "fetch_one"])
def test_results_own_their_objects(client, method):
    call = getattr(client, method)
    sql = fresh("SELECT 'x' AS a, [1, 2] AS b")
    assert_stable([sql], lambda: call(sql, None))
    result = call(sql, None)
    row = result if method == "fetch_one" else result[0]
    values = list(row.values()) if isinstance(row, dict) else list(row)
    assert values == ["x", [1, 2]]
    assert all(sys.getrefcount(v) >= 2 for v in values)


def test_insert_rows_and_columns_are_not_leaked(client, database):
    client.execute(f"CREATE TABLE {database}.t (a String, b UInt8) ENGINE = Memory")
    table = fresh(f"{database}.t")
    value = fresh("row")
    row = (value, 1)
    rows = [row, row]
    columns = ["a", "b"]
    assert_stable([value, row, rows, columns], lambda: client.insert(table, rows, columns))


@pytest.mark.parametrize(
    "error, make_call",
    [
        (ClickHouseError, lambda c, v: c.execute("SELECT * FROM nope_" + "x", {"v": v})),
        (KeyError, lambda c, v: c.execute("SELECT %(missing)s", {"v": v})),
        (TypeError, lambda c, v: c.execute("SELECT %(v)s, %(bad)s", {"v": v, "bad": object()})),
        (TypeError, lambda c, v: c.insert("system.one", [(v,)])),
        (RuntimeError, lambda c, v: ClickHouseClient.__new__(ClickHouseClient).execute("SELECT %(v)s", {"v": v})),
        (RuntimeError, lambda c, v: ClickHouseClient.__new__(ClickHouseClient).execute("SELECT 1", settings={"x": v})),
        (RuntimeError, lambda c, v: ClickHouseClient.__new__(ClickHouseClient).insert("t", [(v,)], query_id="q")),
        (TypeError, lambda c, v: c.execute("SELECT 1", settings={"max_threads": [v]})),
        (ValueError, lambda c, v: c.execute("SELECT {x:String}, %(y)s", {"x": v, "y": v})),
        (KeyError, lambda c, v: c.execute("SELECT {x:String}, {missing:String}", {"x": v})),
    ],
)
def test_error_paths_do_not_leak(client, error, make_call):
    value = fresh("param")
    assert_stable([value], swallow(error, lambda: make_call(client, value)))
    assert not client._lock.locked()


def test_clients_and_configs_are_freed(clickhouse_server):
    config = clickhouse_server.config()
    import weakref

    def make_and_use():
        c = ClickHouseClient(config)
        c.execute("SELECT 1")
        c.close()
        return weakref.ref(c)

    assert_stable([config], make_and_use)
    ref = make_and_use()
    gc.collect()
    assert ref() is None


def test_an_unclosed_client_is_freed_with_its_connection(clickhouse_server):
    import weakref

    c = ClickHouseClient(clickhouse_server.config())
    c.execute("SELECT 1")
    c.self_reference = c  # a cycle through the instance dict
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None


def test_failed_responses_free_what_they_built(fake_server, native_body):
    # Rows decoded before an error, the decoding error held while the body's end is awaited, and the
    # error texts: all of it goes with the exception.
    rows = native_body("SELECT number, toString(number) FROM numbers(5000)")
    trailer = b"Code: 395. DB::Exception: Value passed to 'throwIf' function is non zero"
    answers = {
        "trailing": fake_response(200, rows + trailer),
        "broken": fake_response(200, rows + b"\xff" * 100),
        "cut error": fake_response(500, b"Code: 1. DB::Exception: " + b"x" * 100_000),
        "too large": fake_response(200, rows),
    }
    for name, answer in answers.items():
        server = fake_server(lambda request, answer=answer: answer)
        c = ClickHouseClient(server.config(max_response_bytes=50_000 if name == "too large" else 0))
        action = swallow(Exception, lambda: c.execute("SELECT 1"))
        action()

        def forget():  # the peer keeps every request and connection it saw
            server.requests.clear()
            server._conns.clear()
            time.sleep(0.2)  # its handler threads for dropped connections end
            gc.collect()

        forget()
        before = sys.getallocatedblocks()
        for _ in range(ROUNDS):
            action()
        forget()
        assert sys.getallocatedblocks() - before < ROUNDS // 4, name
        c.close()
