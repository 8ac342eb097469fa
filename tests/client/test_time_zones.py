"""Time zones of DateTime and DateTime64 columns, on both servers.

Over HTTP a server names the zone of a top-level DateTime('Zone') column only to a client that asks:
the client asks current servers for the column types in their binary encoding, which keeps it, and so
gets aware values in every position there. 18.16 cannot be asked: its top-level DateTime values come
back naive, meaning UTC, and a naive value written is UTC as well, so that whatever the client read
and writes back is the same instant on every server.
"""
import datetime
import zoneinfo

import pytest

from vestry.client import ClickHouseClient

from .fake_http import FakeHttpServer, response
from .test_types import ScriptedTable, block, create, server_text

KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")
UTC = datetime.timezone.utc

# Columns of one table, each holding the instant 2024-01-01 00:00:00 UTC (05:30 in Kolkata) in another
# position.
COLUMNS = [
    ("top", "DateTime('Asia/Kolkata')", "toDateTime('2024-01-01 05:30:00', 'Asia/Kolkata')"),
    ("nullable", "Nullable(DateTime('Asia/Kolkata'))", "toDateTime('2024-01-01 05:30:00', 'Asia/Kolkata')"),
    ("array", "Array(DateTime('Asia/Kolkata'))", "[toDateTime('2024-01-01 05:30:00', 'Asia/Kolkata')]"),
    ("tuple", "Tuple(DateTime('Asia/Kolkata'), UInt8)", "(toDateTime('2024-01-01 05:30:00', 'Asia/Kolkata'), 1)"),
    ("map", "Map(String, DateTime('Asia/Kolkata'))", "map('k', toDateTime('2024-01-01 05:30:00', 'Asia/Kolkata'))"),
    ("ms", "DateTime64(3, 'Asia/Kolkata')", "toDateTime64('2024-01-01 05:30:00.250', 3, 'Asia/Kolkata')"),
]
INSTANT = datetime.datetime(2024, 1, 1, tzinfo=UTC)
# Map and DateTime64 are newer than 18.16.
OLD_SERVER_COLUMNS = ("top", "nullable", "array", "tuple")
PICK = {"top": lambda v: v, "nullable": lambda v: v, "array": lambda v: v[0], "tuple": lambda v: v[0],
        "map": lambda v: v["k"], "ms": lambda v: v}
IN_UTC = {"top": "{}", "nullable": "{}", "array": "{}[1]", "tuple": "{}.1", "map": "{}['k']", "ms": "{}"}


def columns_of(server):
    return [c for c in COLUMNS if server.current or c[0] in OLD_SERVER_COLUMNS]


def instants(server, row):
    """The datetimes of a row of the table's columns, in column order."""
    return [PICK[name](v) for (name, _, _), v in zip(columns_of(server), row)]


@pytest.fixture
def zoned_table(clickhouse_server, database):
    columns = ", ".join(f"{name} {type_text}" for name, type_text, _ in columns_of(clickhouse_server))
    create(clickhouse_server, database, f"CREATE TABLE {database}.src ({columns}) ENGINE = Memory")
    create(clickhouse_server, database, f"CREATE TABLE {database}.dst ({columns}) ENGINE = Memory")
    values = ", ".join(expression for _, _, expression in columns_of(clickhouse_server))
    clickhouse_server.query(f"INSERT INTO {database}.src VALUES ({values})")
    return database


def test_zoned_values_come_back_aware_in_every_position_on_current_servers(clickhouse_server, client, zoned_table):
    [row] = client.execute(f"SELECT * FROM {zoned_table}.src")
    got = instants(clickhouse_server, row)
    if not clickhouse_server.current:
        # 18.16 names the zone inside other types only; the top-level value is naive UTC.
        assert got[0] == INSTANT.replace(tzinfo=None)
        got = got[1:]
    assert all(v.tzinfo is not None and v.tzinfo.key == "Asia/Kolkata" for v in got), got
    assert [v - datetime.timedelta(microseconds=v.microsecond) for v in got] == [INSTANT] * len(got)
    assert got[0].hour == 5 and got[0].minute == 30
    if clickhouse_server.current:
        assert got[-1].microsecond == 250000


def test_what_is_read_and_written_back_is_the_same_instant(clickhouse_server, client, zoned_table):
    rows = client.execute(f"SELECT * FROM {zoned_table}.src")
    client.insert(f"{zoned_table}.dst", rows)
    utc = ", ".join(f"toString({IN_UTC[name].format(name)}, 'UTC')" for name, _, _ in columns_of(clickhouse_server))
    assert server_text(clickhouse_server, f"SELECT {utc} FROM {zoned_table}.dst") == \
        server_text(clickhouse_server, f"SELECT {utc} FROM {zoned_table}.src")
    assert server_text(clickhouse_server, f"SELECT toString(top, 'UTC') FROM {zoned_table}.dst") == \
        ["2024-01-01 00:00:00"]


@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 1, 1, 0, 0),  # naive: UTC, in a zoned column too
    datetime.datetime(2024, 1, 1, 5, 30, tzinfo=KOLKATA),
    datetime.datetime(2023, 12, 31, 19, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
], ids=["naive", "kolkata", "fixed-offset"])
def test_a_datetime_written_into_a_zoned_column_is_its_instant(clickhouse_server, client, database, value):
    create(clickhouse_server, database, f"CREATE TABLE {database}.t (v DateTime('Asia/Kolkata')) ENGINE = Memory")
    client.insert(f"{database}.t", [(value,)])
    assert server_text(clickhouse_server, f"SELECT toString(v, 'UTC') FROM {database}.t") == ["2024-01-01 00:00:00"]


def test_a_server_that_refuses_binary_types_is_asked_once_per_connection(fake_server):
    # The scripted peer refuses the setting as 18.16 does and does not count that request.
    body = block(1, ("v", "UInt8", b"\x07"))
    peer = ScriptedTable(fake_server, [], select_body=body)
    assert peer.client.execute("SELECT 7") == [(7,)]
    assert peer.client.execute("SELECT 7") == [(7,)]
    heads = [r.split(b"\r\n", 1)[0] for r in peer.server.requests]
    assert len(heads) == 2 and not any(b"binary_format" in h for h in heads)
    assert peer.server.refused_binary_types == 1


def test_types_in_the_binary_encoding_are_read():
    # What a current server sends when asked: DateTime('Asia/Kolkata') as code 0x12 and the zone.
    zone = b"Asia/Kolkata"
    body = b"\x01\x01\x01v" + b"\x12" + bytes([len(zone)]) + zone + (1704067200).to_bytes(4, "little")
    server = FakeHttpServer(lambda request: response(200, body), takes_binary_types=True)
    client = ClickHouseClient(server.config())
    try:
        [(value,)] = client.execute("SELECT v")
    finally:
        client.close()
        server.close()
    assert value == INSTANT and value.tzinfo.key == "Asia/Kolkata"
    assert b"output_format_native_encode_types_in_binary_format=1" in server.requests[0].split(b"\r\n", 1)[0]
