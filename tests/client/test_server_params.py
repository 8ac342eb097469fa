"""Statements with the server's own {name:Type} placeholders: the values travel as param_<name>
request parameters in the server's text format and the server binds them; nothing is written into
the statement. 18.16 has no such placeholders: the client learns the server's version (once) and
refuses them there."""
import datetime
import decimal
import urllib.parse
import uuid

import pytest

from vestry.client import ClickHouseClient, ClickHouseError

from .fake_http import response

UTC = datetime.timezone.utc
KOLKATA = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

ROUND_TRIPS = [
    ("String", "plain", "plain"),
    ("String", "tab\there\nnew line\\back\rslash\0nul 'quote' {x:UInt8} %(y)s", None),
    ("String", "", ""),
    ("String", "ünïcödé ✓", None),
    ("UInt8", 255, 255),
    ("Int64", -(2**63), -(2**63)),
    ("UInt64", 2**64 - 1, 2**64 - 1),
    ("Int128", -(2**127), -(2**127)),
    ("UInt256", 2**256 - 1, 2**256 - 1),
    ("Float64", 0.1, 0.1),
    ("Float64", 5e-324, 5e-324),
    ("Float64", float("-inf"), float("-inf")),
    ("Bool", True, True),
    ("UInt8", False, 0),
    ("Decimal(38, 10)", decimal.Decimal("-12345678901234567890.0123456789"), None),
    ("Decimal(9, 2)", decimal.Decimal("1E+3"), decimal.Decimal("1000.00")),
    ("UUID", uuid.UUID("12345678-1234-5678-1234-567812345678"), None),
    ("Date", datetime.date(2024, 2, 29), None),
    ("Date32", datetime.date(1900, 1, 1), None),
    ("DateTime('UTC')", datetime.datetime(2024, 1, 1, 12, 30, 5), None),
    # The same instant whatever the zone of the value or of the type.
    ("DateTime('UTC')", datetime.datetime(2024, 1, 1, 18, 0, 5, tzinfo=KOLKATA),
     datetime.datetime(2024, 1, 1, 12, 30, 5)),
    ("DateTime64(6, 'UTC')", datetime.datetime(1960, 6, 1, 0, 0, 0, 123456), None),
    ("Nullable(String)", None, None),
    ("Array(String)", ["a", "it's", "tab\t", "back\\slash"], None),
    ("Array(Nullable(Int32))", [1, None, -3], None),
    ("Array(Array(UInt8))", [[1], [], [2, 3]], None),
    ("Array(Date)", [datetime.date(2024, 1, 2)], None),
    ("Array(Decimal(9, 2))", [decimal.Decimal("1.25")], None),
    ("Tuple(String, Float64)", ("x", 1.5), None),
    ("Map(String, UInt8)", {"a": 1, "b'": 2}, None),
]


@pytest.mark.parametrize("type_text, value, expected", ROUND_TRIPS, ids=[f"{t}-{i}" for i, (t, *_) in enumerate(ROUND_TRIPS)])
def test_values_bound_by_the_current_server(current_server, type_text, value, expected):
    c = ClickHouseClient(current_server.config())
    try:
        ((got, type_name),) = c.execute(f"SELECT {{v:{type_text}}} AS v, toTypeName(v)", {"v": value})
    finally:
        c.close()
    assert same_instant(got) == (value if expected is None else expected)
    assert type_name == type_text


def same_instant(value):
    """A datetime read from a zoned column as naive UTC, the form the cases write: whether the zone
    comes back with it is the codec's business, not the binding's."""
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        return value.astimezone(UTC).replace(tzinfo=None)
    return value


def fake_version(version):
    def reply(request):
        # A one-row Native block: version() String.
        if request.endswith(b"SELECT version()"):
            text = version.encode()
            block = b"\x01\x01\x09version()\x06String" + bytes([len(text)]) + text
            return response(200, block)
        return response(200, b"")
    return reply


def test_nothing_is_written_into_the_statement(fake_server):
    server = fake_server(fake_version("24.8.1.1"))
    c = ClickHouseClient(server.config())
    sql = "SELECT {a:String}, {b: Array(UInt8)}, {a:String}, '{c:String}' -- {d:String}\n, 100 % 7"
    c.execute(sql, {"a": "x\ty", "b": [1, 2], "unused": 3})
    # The version comes first (asked once), then the statement as written.
    assert [r.split(b"\r\n\r\n", 1)[1] for r in server.requests] == [b"SELECT version()", sql.encode()]
    query = urllib.parse.parse_qs(server.requests[-1].split(b" ")[1].decode().split("?", 1)[1])
    assert query["param_a"] == ["x\\ty"] and query["param_b"] == ["[1,2]"]
    assert "param_c" not in query and "param_d" not in query and "param_unused" not in query


def test_the_version_is_asked_once_and_only_when_needed(fake_server):
    server = fake_server(fake_version("24.8.1.1"))
    c = ClickHouseClient(server.config())
    c.execute("SELECT 1")
    c.execute("SELECT %(x)s", {"x": 1})
    c.execute("SELECT '{x:UInt8}'", {})
    assert len(server.requests) == 3  # no version asked for these
    c.execute("SELECT {x:UInt8}", {"x": 1})
    c.execute("SELECT {x:UInt8}", {"x": 2})
    assert sum(r.endswith(b"SELECT version()") for r in server.requests) == 1
    assert len(server.requests) == 6
    c.close()


def test_18_16_refuses_server_placeholders_before_sending_them(old_server):
    c = ClickHouseClient(old_server.config())
    try:
        with pytest.raises(ValueError, match=r"version 18\.16.*does not bind \{name:Type\}"):
            c.execute("SELECT {x:UInt8}", {"x": 1})
        # %(name)s keeps working there, and braces without params are sent as they are.
        assert c.execute("SELECT %(x)s", {"x": 1}) == [(1,)]
        assert c.execute("SELECT '{x:UInt8}'") == [("{x:UInt8}",)]
    finally:
        c.close()


@pytest.mark.parametrize("sql", [
    "SELECT {x:UInt8}, %(y)s",
    "SELECT %(y)s + {x:UInt8}",
])
def test_the_two_forms_do_not_mix(fake_server, sql):
    server = fake_server(fake_version("24.8.1.1"))
    c = ClickHouseClient(server.config())
    with pytest.raises(ValueError, match="mixes"):
        c.execute(sql, {"x": 1, "y": 2})
    assert server.requests == []
    c.close()


def test_a_missing_or_unwritable_value_is_refused(current_server):
    c = ClickHouseClient(current_server.config())
    try:
        with pytest.raises(KeyError, match="'y' is used in the statement but not given"):
            c.execute("SELECT {x:UInt8}, {y:UInt8}", {"x": 1})
        with pytest.raises(TypeError, match="parameter 'x' has type object"):
            c.execute("SELECT {x:String}", {"x": object()})
        with pytest.raises(ValueError, match="not a finite number"):
            c.execute("SELECT {x:Decimal(9, 2)}", {"x": decimal.Decimal("NaN")})
        # The server's own error for a value it cannot read as the type.
        with pytest.raises(ClickHouseError) as info:
            c.execute("SELECT {x:UInt8}", {"x": "abc"})
        assert info.value.name == "BAD_QUERY_PARAMETER"
    finally:
        c.close()


def test_percent_signs_stay_as_written(current_server):
    c = ClickHouseClient(current_server.config())
    try:
        assert c.execute("SELECT 7 % 3, {s:String} LIKE 'a%'", {"s": "abc"}) == [(1, 1)]
    finally:
        c.close()
