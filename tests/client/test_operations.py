import datetime
import inspect
import threading

import pytest

from vestry.client import ClickHouseClient, ClickHouseError
from vestry.config import ClickHouseConfig

ROWS_SQL = "SELECT number AS n, toString(number) AS s FROM system.numbers LIMIT 3"


@pytest.mark.parametrize(
    "method, expected",
    [
        ("execute", [(0, "0"), (1, "1"), (2, "2")]),
        ("query", [{"n": 0, "s": "0"}, {"n": 1, "s": "1"}, {"n": 2, "s": "2"}]),
        ("fetch_all", [{"n": 0, "s": "0"}, {"n": 1, "s": "1"}, {"n": 2, "s": "2"}]),
        ("fetch_one", {"n": 0, "s": "0"}),
    ],
)
def test_result_shapes(client, method, expected):
    result = getattr(client, method)(ROWS_SQL)
    assert result == expected
    assert type(result) is type(expected)
    if method == "execute":
        assert all(type(row) is tuple for row in result)


@pytest.mark.parametrize("method, expected", [("execute", []), ("query", []), ("fetch_all", []), ("fetch_one", None)])
def test_empty_results(client, method, expected):
    assert getattr(client, method)("SELECT 1 AS x WHERE 0") == expected


def test_statements_without_rows_return_an_empty_list(client, database):
    assert client.execute(f"CREATE TABLE {database}.t (x UInt8) ENGINE = Memory") == []
    assert client.execute(f"INSERT INTO {database}.t VALUES (1), (2)") == []
    assert client.execute(f"SELECT x FROM {database}.t ORDER BY x") == [(1,), (2,)]
    assert client.execute(f"DROP TABLE {database}.t") == []


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("DESCRIBE TABLE system.one", [("dummy", "UInt8")]),
        ("EXISTS TABLE system.one", [(1,)]),
        ("SHOW DATABASES", None),
    ],
)
def test_statements_that_return_rows(client, sql, expected):
    rows = client.execute(sql)
    if expected is None:
        assert ("system",) in rows
    else:
        assert [row[: len(expected[0])] for row in rows] == expected


def test_columns_come_in_statement_order(client):
    assert client.execute("SELECT 3 AS c, 1 AS a, 2 AS b") == [(3, 1, 2)]
    assert list(client.fetch_one("SELECT 3 AS c, 1 AS a, 2 AS b")) == ["c", "a", "b"]


@pytest.mark.parametrize("block_size", [65536, 777])
def test_large_result_is_complete_and_in_order(client, block_size):
    # Many blocks: the memory of each decoded block is given back while the next ones are read,
    # which must not disturb a single value.
    rows = client.execute(
        f"SELECT number, toString(number), substring('xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 1, number % 50) FROM numbers(300000) "
        f"SETTINGS max_block_size = {block_size}"
    )
    assert len(rows) == 300000
    assert rows == [(i, str(i), "x" * (i % 50)) for i in range(300000)]
    assert client.execute("SELECT 'again', 1") == [("again", 1)]  # the buffer serves the next request


def test_database_is_the_default_of_every_request(clickhouse_server, database):
    clickhouse_server.query("CREATE TABLE here (x UInt8) ENGINE = Memory", database=database)
    clickhouse_server.query("INSERT INTO here VALUES (7)", database=database)
    c = ClickHouseClient(clickhouse_server.config(database=database))
    try:
        assert c.execute("SELECT currentDatabase()") == [(database,)]
        assert c.execute("SELECT x FROM here") == [(7,)]
        c.insert("here", [(8,)])
        assert c.execute("SELECT x FROM here ORDER BY x") == [(7,), (8,)]
    finally:
        c.close()


@pytest.fixture
def table(client, database):
    name = f"{database}.events"
    client.execute(
        f"CREATE TABLE {name} (id UInt64, name String, at DateTime, note Nullable(String), "
        f"twice UInt64 MATERIALIZED id * 2) ENGINE = MergeTree ORDER BY id"
    )
    return name


ROW_A = (1, "a", datetime.datetime(2024, 1, 2, 3, 4, 5), None)
ROW_B = (2, "b", datetime.datetime(2024, 5, 6, 7, 8, 9), "note")


# Each case makes its arguments when it runs: a generator given at collection would be used up by
# the run against the first server.
@pytest.mark.parametrize(
    "arguments, expected",
    [
        (lambda: ([ROW_A, ROW_B], None), [ROW_A, ROW_B]),
        (lambda: ((r for r in [ROW_A, ROW_B]), None), [ROW_A, ROW_B]),
        (lambda: ([list(ROW_A)], None), [ROW_A]),
        (lambda: ([("x", 5)], ["name", "id"]), [(5, "x", datetime.datetime(1970, 1, 1), None)]),
        (lambda: ([(5, "x")], ("id", "name")), [(5, "x", datetime.datetime(1970, 1, 1), None)]),
        (lambda: ((r for r in [(6,)]), iter(["id"])), [(6, "", datetime.datetime(1970, 1, 1), None)]),
        (lambda: ([], None), []),
    ],
    ids=["list", "generator", "row as list", "columns list", "columns tuple", "generator and iterator", "empty"],
)
def test_insert(client, table, arguments, expected):
    rows, columns = arguments()
    assert client.insert(table, rows, columns) is None
    assert client.execute(f"SELECT id, name, at, note FROM {table} ORDER BY id") == expected


def test_insert_fills_materialized_columns_on_the_server(client, table):
    client.insert(table, [ROW_A, ROW_B])
    assert client.execute(f"SELECT twice FROM {table} ORDER BY id") == [(2,), (4,)]


def test_insert_consumes_a_generator_once(client, table):
    pulled = []

    def rows():
        for row in [ROW_A, ROW_B]:
            pulled.append(row[0])
            yield row

    client.insert(table, rows())
    assert pulled == [1, 2]


@pytest.mark.parametrize(
    "rows, fragment",
    [
        ([ROW_A, (3, "c", "not a date", None)], "row 1"),
        ([ROW_A, ROW_B, (-1, "neg", datetime.datetime(2024, 1, 1), None)], "row 2"),
        ([("wrong", "c", datetime.datetime(2024, 1, 1), None)], "id"),
    ],
)
def test_a_bad_value_names_row_and_column_and_inserts_nothing(client, table, rows, fragment):
    with pytest.raises((TypeError, ValueError, OverflowError), match=fragment):
        client.insert(table, rows)
    assert client.execute(f"SELECT count() FROM {table}") == [(0,)]


@pytest.mark.parametrize(
    "table_name, columns, error, fragment",
    [
        (42, None, TypeError, "table"),
        ("", None, ValueError, "invalid table name"),
        ("a.b.c", None, ValueError, "invalid table name"),
        ("db.", None, ValueError, "invalid table name"),
        ("t", "id", TypeError, "columns"),
        ("t", [], ValueError, "no column"),
        ("t", [1], TypeError, "column names must be str"),
        ("t", 5, TypeError, "columns"),
    ],
)
def test_insert_arguments_are_checked_before_anything_is_sent(client, table_name, columns, error, fragment):
    with pytest.raises(error, match=fragment):
        client.insert(table_name, [(1,)], columns)


def test_insert_into_a_missing_column_fails_before_sending(client, table):
    with pytest.raises(ValueError, match="no column 'nope'"):
        client.insert(table, [(1,)], ["nope"])


def test_insert_into_a_missing_table_is_a_server_error(client, database):
    with pytest.raises(ClickHouseError) as info:
        client.insert(f"{database}.missing", [(1,)])
    assert info.value.code == 60


@pytest.mark.parametrize(
    "name",
    ["weird`name", "x'); DROP TABLE keep; --", 'dq"name', "back\\slash", "sp ace", "naïve", "db.dot"],
)
def test_hostile_identifiers_stay_identifiers(client, database, name):
    client.execute(f"CREATE TABLE {database}.keep (x UInt8) ENGINE = Memory")
    quoted = "`" + name.replace("\\", "\\\\").replace("`", "\\`") + "`"
    client.execute(f"CREATE TABLE {database}.{quoted} ({quoted} UInt8) ENGINE = Memory")
    client.insert(f"{database}.{quoted}", [(9,)], [name])
    assert client.execute(f"SELECT * FROM {database}.{quoted}") == [(9,)]
    assert client.execute(f"EXISTS TABLE {database}.keep") == [(1,)]


@pytest.mark.parametrize("form", ["{db}.t", "`{db}`.`t`", '"{db}"."t"', "`{db}`.t"])
def test_table_names_may_be_qualified_and_quoted(client, database, form):
    client.execute(f"CREATE TABLE {database}.t (x UInt8) ENGINE = Memory")
    client.insert(form.format(db=database), [(1,)])
    assert client.execute(f"SELECT x FROM {database}.t") == [(1,)]


def test_using_the_client_from_inside_its_own_insert_fails_instead_of_hanging(client, table):
    def rows():
        client.execute("SELECT 1")
        yield ROW_A

    with pytest.raises(RuntimeError, match="another one of the same client"):
        client.insert(table, rows())
    assert client.execute("SELECT 1") == [(1,)]
    assert not client._lock.locked()


def test_close_is_idempotent_and_later_operations_fail(clickhouse_server):
    c = ClickHouseClient(clickhouse_server.config())
    assert c.execute("SELECT 1") == [(1,)]
    assert c.close() is None
    assert c.close() is None
    for call in [
        lambda: c.execute("SELECT 1"),
        lambda: c.query("SELECT 1", None),
        lambda: c.fetch_one("SELECT 1", None),
        lambda: c.fetch_all("SELECT 1", None),
        lambda: c.insert("t", [(1,)], None),
    ]:
        with pytest.raises(RuntimeError, match="is closed"):
            call()
    assert not c._lock.locked()


def test_constructor_needs_a_config():
    with pytest.raises(TypeError, match="ClickHouseConfig"):
        ClickHouseClient({"host": "localhost"})
    with pytest.raises(TypeError):
        ClickHouseClient()


def test_constructing_does_not_connect():
    # Nothing listens on port 1; only an operation would find out.
    c = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port=1))
    assert c.config.port == 1
    c.close()


def test_members_that_the_pool_relies_on(clickhouse_server):
    config = clickhouse_server.config()
    c = ClickHouseClient(config)
    assert c.config is config
    assert isinstance(c._lock, type(threading.Lock()))
    assert c._lock.acquire(blocking=False)
    assert not c._lock.acquire(blocking=False)
    assert c._lock.release() is None
    c.close()


@pytest.mark.parametrize(
    "method, params",
    [
        ("execute", ["self", "sql", "params"]),
        ("query", ["self", "sql", "params"]),
        ("fetch_one", ["self", "sql", "params"]),
        ("fetch_all", ["self", "sql", "params"]),
        ("insert", ["self", "table", "rows", "columns"]),
        ("close", ["self"]),
    ],
)
def test_method_signatures(method, params):
    function = getattr(ClickHouseClient, method)
    signature = inspect.signature(function)
    # The positional parameters are those the pool and the asyncio adapter pass; the per-call
    # options come after them, keyword-only.
    options = [] if method == "close" else ["settings", "query_id"]
    assert list(signature.parameters) == params + options
    assert [p.kind for p in signature.parameters.values()] == (
        [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(params) + [inspect.Parameter.KEYWORD_ONLY] * len(options))
    if len(params) > 2:
        assert signature.parameters[params[-1]].default is None
    assert all(signature.parameters[name].default is None for name in options)
    assert function.__kwdefaults__ == (dict.fromkeys(options) or None)


def test_positional_arguments_as_the_adapter_passes_them(client, table):
    assert client.execute("SELECT %(x)s", {"x": 1}) == [(1,)]
    assert client.query("SELECT 1 AS a", None) == [{"a": 1}]
    assert client.fetch_all("SELECT 1 AS a", None) == [{"a": 1}]
    assert client.fetch_one("SELECT 1 AS a", None) == {"a": 1}
    client.insert(table, [ROW_A], None)
    assert client.execute(f"SELECT count() FROM {table}") == [(1,)]


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda c: c.execute(b"SELECT 1"), "argument 'sql' must be str, not bytes"),
        (lambda c: c.execute("SELECT 1", [1]), "argument 'params' must be dict or None, not list"),
        (lambda c: c.query(None), "argument 'sql' must be str, not NoneType"),
    ],
)
def test_argument_types_are_checked(client, call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(client)


def test_a_subclass_can_extend_the_client(clickhouse_server):
    class Tagged(ClickHouseClient):
        def __init__(self, config, tag):
            super().__init__(config)
            self.tag = tag

    c = Tagged(clickhouse_server.config(), "x")
    assert c.tag == "x" and c.execute("SELECT 2") == [(2,)]
    c.close()


def test_an_uninitialised_client_refuses_operations():
    c = ClickHouseClient.__new__(ClickHouseClient)
    with pytest.raises(RuntimeError, match="__init__"):
        c.execute("SELECT 1")
    assert c.close() is None
