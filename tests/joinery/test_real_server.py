"""The joinery's statements run on a real ClickHouse server through vestry's own client.

The packaged server (18.16) knows neither TTL nor COMMENT in CREATE TABLE nor projections; those
clauses are covered by text in the builder tests."""
import datetime

import pytest

from vestry.client import ClickHouseClient, ClickHouseError
from vestry.joinery import (
    create_materialized_view_sql,
    create_table_initializer,
    drop_table,
    get_table_info,
    get_table_schema,
    optimize_table,
    truncate_table,
)

EVENT_COLUMNS = {
    "event_id": "String",
    "user_id": "String",
    "event_type": "Enum8('click' = 1, 'view' = 2)",
    "timestamp": "DateTime",
    "amount": "Float64 DEFAULT 0",
}


@pytest.fixture
def databases(clickhouse_server):
    names = ["vestry_joinery_a", "vestry_joinery_b"]
    for name in names:
        clickhouse_server.query(f"DROP DATABASE IF EXISTS {name}")
        clickhouse_server.query(f"CREATE DATABASE {name}")
    yield names
    for name in names:
        clickhouse_server.query(f"DROP DATABASE IF EXISTS {name}")


@pytest.fixture
def db(databases):
    return databases[0]


@pytest.fixture
def client(clickhouse_server, db):
    c = ClickHouseClient(clickhouse_server.config(database=db))
    yield c
    c.close()


def create_events(client, name="events", **options):
    sql = create_table_initializer(
        name,
        EVENT_COLUMNS,
        engine=options.pop("engine", "ReplacingMergeTree(timestamp)"),
        order_by=options.pop("order_by", ["user_id", "timestamp"]),
        **options,
    )
    assert client.execute(sql) == []
    return name


def event(i, user="u1", day=1, month=1):
    return (f"e{i}", user, "click", datetime.datetime(2024, month, day, 12, 0, i % 60), float(i))


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"partition_by": "toYYYYMM(timestamp)"},
        {"partition_by": "toYYYYMM(timestamp)", "primary_key": ["user_id"], "settings": {"index_granularity": 8192}},
        {"primary_key": "user_id", "order_by": "user_id, timestamp"},
        {"engine": "MergeTree()", "order_by": ["event_id"], "if_not_exists": False},
        {"engine": "AggregatingMergeTree()", "order_by": ["user_id"]},
    ],
)
def test_created_tables_are_accepted_and_described(client, options):
    create_events(client, **options)
    schema = get_table_schema(client, "events")
    assert schema == {name: kind.split(" DEFAULT")[0] for name, kind in EVENT_COLUMNS.items()}
    assert list(schema) == list(EVENT_COLUMNS)
    engine = client.execute("SELECT engine FROM system.tables WHERE database = currentDatabase() AND name = 'events'")
    assert engine == [(options.get("engine", "ReplacingMergeTree(timestamp)").split("(")[0],)]


def test_if_not_exists_allows_creating_twice(client):
    create_events(client)
    create_events(client)
    with pytest.raises(ClickHouseError) as info:
        client.execute(create_table_initializer("events", EVENT_COLUMNS, order_by=["user_id"], if_not_exists=False))
    assert info.value.code == 57  # table already exists


def test_engines_without_sorting_key(client):
    client.execute(create_table_initializer("mem", {"x": "UInt8"}, engine="Memory"))
    client.insert("mem", [(1,)])
    assert client.execute("SELECT x FROM mem") == [(1,)]


@pytest.fixture
def sources(client):
    create_events(client, "events", engine="MergeTree()")
    client.execute(
        create_table_initializer(
            "user_totals",
            {"user_id": "String", "events": "UInt64", "amount": "Float64"},
            engine="SummingMergeTree()",
            order_by=["user_id"],
        )
    )
    client.insert("events", [event(1, "u1"), event(2, "u2"), event(3, "u1")])


SELECT_TOTALS = """
    SELECT
        user_id,
        count() AS events,
        sum(amount) AS amount
    FROM events
    GROUP BY user_id
"""


def totals(client, table):
    return client.execute(f"SELECT user_id, sum(events), sum(amount) FROM {table} GROUP BY user_id ORDER BY user_id")


def test_materialized_view_writing_to_a_target_table(client, sources):
    sql = create_materialized_view_sql("user_totals_mv", "user_totals", SELECT_TOTALS)
    assert "TO user_totals" in sql
    client.execute(sql)
    client.insert("events", [event(4, "u1"), event(5, "u3")])
    # Only rows inserted after the view exists reach the target table.
    assert totals(client, "user_totals") == [("u1", 1, 4.0), ("u3", 1, 5.0)]


def test_materialized_view_with_its_own_engine_and_populate(client, sources):
    sql = create_materialized_view_sql(
        "user_totals_inline", "ignored", SELECT_TOTALS, engine="SummingMergeTree() ORDER BY user_id", populate=True
    )
    assert "ignored" not in sql
    client.execute(sql)
    client.insert("events", [event(4, "u2")])
    assert totals(client, "user_totals_inline") == [("u1", 2, 4.0), ("u2", 2, 6.0)]


def test_materialized_view_if_not_exists(client, sources):
    sql = create_materialized_view_sql("mv", "user_totals", SELECT_TOTALS)
    client.execute(sql)
    client.execute(sql)
    with pytest.raises(ClickHouseError):
        client.execute(create_materialized_view_sql("mv", "user_totals", SELECT_TOTALS, if_not_exists=False))


def active_parts(client, table, partition=None):
    sql = "SELECT count() FROM system.parts WHERE database = currentDatabase() AND table = %(t)s AND active = 1"
    params = {"t": table}
    if partition is not None:
        sql += " AND partition LIKE %(p)s"
        params["p"] = f"%{partition}%"
    return client.execute(sql, params)[0][0]


@pytest.fixture
def partitioned(client):
    # A string partition key: the packaged server compares a PARTITION '...' literal by type.
    create_events(client, engine="MergeTree()", partition_by="toString(toYYYYMM(timestamp))")
    for batch in range(3):
        client.insert("events", [event(batch * 10 + k, month=1) for k in range(3)])
        client.insert("events", [event(batch * 10 + k, month=2) for k in range(3)])
    assert active_parts(client, "events") == 6
    return "events"


def test_optimize_final_merges_all_parts(client, partitioned):
    assert optimize_table(client, partitioned, final=True) is None
    assert active_parts(client, partitioned) == 2  # one per partition
    assert client.execute("SELECT count() FROM events") == [(18,)]


def test_optimize_one_partition(client, partitioned):
    optimize_table(client, partitioned, partition="202401", final=True)
    assert active_parts(client, partitioned, "202401") == 1
    assert active_parts(client, partitioned, "202402") == 3


def test_optimize_without_options_is_accepted(client, partitioned):
    assert optimize_table(client, partitioned) is None
    assert client.execute("SELECT count() FROM events") == [(18,)]


def test_truncate_empties_the_table(client, partitioned):
    assert truncate_table(client, partitioned) is None
    assert client.execute("SELECT count() FROM events") == [(0,)]
    assert get_table_schema(client, "events") != {}


def test_drop_table(client):
    create_events(client)
    assert drop_table(client, "events") is None
    assert client.execute("EXISTS TABLE events") == [(0,)]
    drop_table(client, "events")  # IF EXISTS by default
    with pytest.raises(ClickHouseError) as info:
        drop_table(client, "events", if_exists=False)
    assert info.value.code == 60


def test_get_table_info_of_a_fresh_table(client):
    create_events(client)
    info = get_table_info(client, "events")
    assert info["table_name"] == "events"
    assert info["row_count"] == 0
    assert info["columns"] == list(EVENT_COLUMNS)
    assert info["column_types"]["event_type"] == "Enum8('click' = 1, 'view' = 2)"


def sizes_of(clickhouse_server, database, table):
    text = clickhouse_server.query(
        "SELECT sum(bytes_on_disk), sum(data_compressed_bytes), sum(data_uncompressed_bytes) FROM system.parts "
        f"WHERE database = '{database}' AND table = '{table}' AND active = 1 FORMAT TSV"
    )
    return tuple(int(x) for x in text.split())


def test_get_table_info_in_two_databases_with_equally_named_tables(clickhouse_server, databases):
    first, second = databases
    clients = {db: ClickHouseClient(clickhouse_server.config(database=db)) for db in databases}
    try:
        create_events(clients[first])
        create_events(clients[second])
        clients[first].insert("events", [event(i) for i in range(10)])
        clients[second].insert("events", [event(i, user=f"user-{i}") for i in range(5000)])
        clients[second].insert("events", [event(i) for i in range(100)])

        expected = {db: sizes_of(clickhouse_server, db, "events") for db in databases}
        assert expected[first] != expected[second]

        by_default_db = {db: get_table_info(clients[db], "events") for db in databases}
        qualified = {db: get_table_info(clients[first], f"{db}.events") for db in databases}
        for db, rows in [(first, 10), (second, 5100)]:
            for info in (by_default_db[db], qualified[db]):
                assert info["row_count"] == rows
                assert (info["total_bytes"], info["compressed_bytes"], info["uncompressed_bytes"]) == expected[db]
                assert info["columns"] == list(EVENT_COLUMNS)
    finally:
        for c in clients.values():
            c.close()


def test_a_quote_in_a_partition_stays_inside_its_literal(client):
    create_events(client, engine="MergeTree()", partition_by="user_id")
    client.insert("events", [event(1, "u1")])
    client.insert("events", [event(2, "u1")])
    # Were the quote to end the literal, this would read PARTITION 'u1' FINAL and merge u1's parts.
    try:
        optimize_table(client, "events", partition="u1' FINAL --")
    except ClickHouseError:
        pass
    assert active_parts(client, "events", "u1") == 2
    assert client.execute("SELECT count() FROM events") == [(2,)]
