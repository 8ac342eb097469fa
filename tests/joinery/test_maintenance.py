import pytest
from hypothesis import given, strategies as st

from vestry import joinery
from vestry.joinery import drop_table, get_table_info, get_table_schema, optimize_table, truncate_table

from .recording_client import RecordingClient
from .test_builders import read_clickhouse_literal

PARTS_HEAD = (
    "\n        SELECT \n            sum(rows) as row_count,\n            sum(bytes_on_disk) as total_bytes,\n"
    "            sum(data_compressed_bytes) as compressed_bytes,\n"
    "            sum(data_uncompressed_bytes) as uncompressed_bytes\n        FROM system.parts\n"
)


@pytest.mark.parametrize(
    "call, statement",
    [
        (lambda c: get_table_schema(c, "events"), "DESCRIBE TABLE events"),
        (lambda c: optimize_table(c, "events"), "OPTIMIZE TABLE events"),
        (lambda c: optimize_table(c, "events", final=True), "OPTIMIZE TABLE events FINAL"),
        (lambda c: optimize_table(c, "events", "202401", True), "OPTIMIZE TABLE events PARTITION '202401' FINAL"),
        (lambda c: optimize_table(c, "events", partition=""), "OPTIMIZE TABLE events"),
        (lambda c: optimize_table(c, "events", final="yes"), "OPTIMIZE TABLE events FINAL"),
        (lambda c: optimize_table(c, "e", "it's\\"), "OPTIMIZE TABLE e PARTITION 'it\\'s\\\\'"),
        (lambda c: truncate_table(c, "events"), "TRUNCATE TABLE events"),
        (lambda c: drop_table(c, "events"), "DROP TABLE IF EXISTS events"),
        (lambda c: drop_table(c, "events", if_exists=False), "DROP TABLE events"),
        (lambda c: drop_table(c, "events", 0), "DROP TABLE events"),
    ],
)
def test_statements(call, statement):
    client = RecordingClient([("x", "String")], ["ignored"])
    result = call(client)
    assert client.statements == [statement]
    if not statement.startswith("DESCRIBE"):
        assert result is None


def test_schema_keeps_server_order_and_accepts_list_rows():
    rows = [("b", "String", ""), ["a", "UInt8", "DEFAULT"], ("b", "Int64")]
    assert list(get_table_schema(RecordingClient(rows), "t").items()) == [("b", "Int64"), ("a", "UInt8")]
    assert get_table_schema(RecordingClient([]), "t") == {}


@pytest.mark.parametrize(
    "result, error",
    [(None, TypeError), (5, TypeError), ([("only-name",)], IndexError), ([()], IndexError)],
)
def test_schema_result_shape_errors_propagate(result, error):
    with pytest.raises(error):
        get_table_schema(RecordingClient(result), "t")


def parts_where(table_name):
    client = RecordingClient([(0,)], [], [])
    get_table_info(client, table_name)
    sql = client.statements[2]
    assert sql.startswith(PARTS_HEAD) and sql.endswith(" AND active = 1\n    ")
    return sql[len(PARTS_HEAD) :]


@pytest.mark.parametrize(
    "table_name, where",
    [
        ("events", "        WHERE database = currentDatabase() AND table = 'events' AND active = 1\n    "),
        ("sales.events", "        WHERE database = 'sales' AND table = 'events' AND active = 1\n    "),
        ("`sales`.\"events\"", "        WHERE database = 'sales' AND table = 'events' AND active = 1\n    "),
        ("a.b.c", "        WHERE database = 'a' AND table = 'b.c' AND active = 1\n    "),
        ("o'k\\", "        WHERE database = currentDatabase() AND table = 'o\\'k\\\\' AND active = 1\n    "),
        ("d'.t", "        WHERE database = 'd\\'' AND table = 't' AND active = 1\n    "),
    ],
)
def test_parts_query_is_restricted_to_the_tables_database(table_name, where):
    assert parts_where(table_name) == where


@given(st.text(min_size=1).filter(lambda s: "." not in s))
def test_parts_query_table_literal_reads_back_unchanged(name):
    where = parts_where(name)
    start = where.index("table = ") + len("table = ")
    value, end = read_clickhouse_literal(where, start)
    assert value == name
    assert where[end:] == " AND active = 1\n    "


def test_table_info_worked_example():
    client = RecordingClient(
        [(700,)],
        [("event_id", "String", ""), ("timestamp", "DateTime", "")],
        [(700, 520, 480, 960)],
    )
    info = get_table_info(client, "events")
    assert list(info.items()) == [
        ("table_name", "events"),
        ("row_count", 700),
        ("columns", ["event_id", "timestamp"]),
        ("column_types", {"event_id": "String", "timestamp": "DateTime"}),
        ("total_bytes", 520),
        ("compressed_bytes", 480),
        ("uncompressed_bytes", 960),
    ]
    assert client.statements[:2] == ["SELECT count() FROM events", "DESCRIBE TABLE events"]
    assert client.statements[2].startswith(PARTS_HEAD)


@pytest.mark.parametrize(
    "count, parts, expected",
    [
        ([], [], {"row_count": 0}),
        ([("42",)], [()], {"row_count": "42"}),
        ([(0,)], [(0, None, 5, 0)], {"row_count": 0, "total_bytes": 0, "compressed_bytes": 5, "uncompressed_bytes": 0}),
        ([(3,)], None, {"row_count": 3}),
    ],
)
def test_table_info_edge_results(count, parts, expected):
    client = RecordingClient(count, [], parts)
    info = get_table_info(client, "t")
    assert info == {"table_name": "t", "columns": [], "column_types": {}, **expected}
    assert len(client.statements) == 3


def test_table_info_short_parts_row_fails_after_all_statements():
    client = RecordingClient([(1,)], [], [(1,)])
    with pytest.raises(IndexError):
        get_table_info(client, "t")
    assert len(client.statements) == 3


def test_table_info_stops_at_the_first_failing_statement():
    client = RecordingClient([(1,)], RuntimeError("describe failed"))
    with pytest.raises(RuntimeError, match="describe failed"):
        get_table_info(client, "t")
    assert len(client.statements) == 2


def test_table_info_uses_the_module_binding_of_get_table_schema(monkeypatch):
    calls = []
    schema = {"x": "UInt8"}

    def replacement(client, table_name):
        calls.append((client, table_name))
        return schema

    monkeypatch.setattr(joinery, "get_table_schema", replacement)
    client = RecordingClient([(1,)], [])
    info = get_table_info(client, "t")
    assert calls == [(client, "t")]
    assert info["column_types"] is schema and info["columns"] == ["x"]
    assert len(client.statements) == 2  # count and parts; DESCRIBE came from the replacement


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: get_table_schema(c, None), "argument 'table_name' must be str, not NoneType"),
        (lambda c: optimize_table(c, "events", 202401), "argument 'partition' must be str or None, not int"),
        (lambda c: truncate_table(c, b"t"), "argument 'table_name' must be str, not bytes"),
        (lambda c: drop_table(c, 1), "argument 'table_name' must be str, not int"),
        (lambda c: get_table_info(c, ["t"]), "argument 'table_name' must be str, not list"),
    ],
)
def test_argument_types_are_checked_before_sending(call, message):
    client = RecordingClient()
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value) == message
    assert client.statements == []


def test_client_errors_and_missing_execute_propagate():
    error = ConnectionError("gone")
    with pytest.raises(ConnectionError) as info:
        truncate_table(RecordingClient(error), "t")
    assert info.value is error
    with pytest.raises(AttributeError):
        drop_table(object(), "t")
