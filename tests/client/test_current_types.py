"""Types that only current servers have, read and written through the client against the current engine.

Each type is read in one block, over several blocks (each Dynamic or JSON block states its structure
anew) and as an empty result; the values are what the engine made of SQL, so a fault that the
client's reading and writing share cannot hide. Writing goes through a table of the type and back,
checked against the engine's own text of the values.
"""
import datetime
import gc
import sys
import decimal
import ipaddress
import re
import uuid
import zoneinfo

import pytest

from vestry.client import ClickHouseClient

from .test_types import create, server_text

D = decimal.Decimal
KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")
TIME = " SETTINGS enable_time_time64_type = 1"


@pytest.fixture
def current(current_server):
    client = ClickHouseClient(current_server.config())
    yield client
    client.close()


@pytest.fixture
def current_database(current_server):
    current_server.query("CREATE DATABASE IF NOT EXISTS vestry_current_types")
    yield "vestry_current_types"
    current_server.query("DROP DATABASE IF EXISTS vestry_current_types")


# SQL of one value, the value the client gives, and the settings its type needs.
READS = [
    ("toInt8(-128)", -128, ""),
    ("toUInt256('115792089237316195423570985008687907853269984665640564039457584007913129639935')", 2**256 - 1, ""),
    ("toInt128('-170141183460469231731687303715884105728')", -(2**127), ""),
    ("toBFloat16(1.5)", 1.5, ""),
    ("toBFloat16(-0.0078125)", -0.0078125, ""),
    ("true", True, ""),
    ("unhex('ff00')", b"\xff\x00", ""),
    ("toFixedString('ab', 4)", "ab", ""),
    ("toDate32('1900-01-01')", datetime.date(1900, 1, 1), ""),
    ("toDate32('2299-12-31')", datetime.date(2299, 12, 31), ""),
    ("toTime('12:34:56')", datetime.timedelta(hours=12, minutes=34, seconds=56), TIME),
    ("toTime('-01:00:01')", -datetime.timedelta(hours=1, seconds=1), TIME),
    ("toTime64('-01:00:00.123', 3)", -datetime.timedelta(hours=1, milliseconds=123), TIME),
    ("toTime64('999:59:59.123456789', 9)", datetime.timedelta(hours=999, minutes=59, seconds=59, microseconds=123456),
     TIME),
    ("toIntervalDay(3)", 3, ""),
    ("toIntervalNanosecond(-5)", -5, ""),
    ("toIntervalYear(2)", 2, ""),
    ("toDecimal32('-1.5', 2)", D("-1.50"), ""),
    ("toDecimal256('1' || repeat('0', 70), 3)", D("1" + "0" * 70 + ".000"), ""),
    ("toUUID('01234567-89ab-cdef-0123-456789abcdef')", uuid.UUID("01234567-89ab-cdef-0123-456789abcdef"), ""),
    ("toIPv4('1.2.3.4')", ipaddress.IPv4Address("1.2.3.4"), ""),
    ("toIPv6('2001:db8::1')", ipaddress.IPv6Address("2001:db8::1"), ""),
    ("CAST('b', 'Enum16(\\'a\\' = -1000, \\'b\\' = 1000)')", "b", ""),
    ("NULL", None, ""),
    ("[]", [], ""),
    ("toLowCardinality(toNullable('x'))", "x", ""),
    ("CAST(NULL, 'LowCardinality(Nullable(String))')", None, ""),
    ("[toLowCardinality('a'), toLowCardinality('b')]", ["a", "b"], ""),
    ("map(toLowCardinality('k'), [toLowCardinality('v')])", {"k": ["v"]}, ""),
    ("CAST((1, ('x', 2.5)), 'Tuple(a UInt8, b Tuple(c String, d Float64))')", (1, ("x", 2.5)), ""),
    ("(1.5, 2.5)::Point", (1.5, 2.5), ""),
    ("[(1, 2), (3, 4)]::Ring", [(1.0, 2.0), (3.0, 4.0)], ""),
    ("[(1, 2), (3, 4)]::LineString", [(1.0, 2.0), (3.0, 4.0)], ""),
    ("[[(1, 2)], [(3, 4)]]::MultiLineString", [[(1.0, 2.0)], [(3.0, 4.0)]], ""),
    ("[[(0, 0), (1, 0), (1, 1)]]::Polygon", [[(0.0, 0.0), (1.0, 0.0), (1.0, 1.0)]], ""),
    ("[[[(0, 0), (1, 1)]], [[(2, 2)]]]::MultiPolygon", [[[(0.0, 0.0), (1.0, 1.0)]], [[(2.0, 2.0)]]], ""),
    ("CAST([(1, 'a'), (2, 'b')], 'Nested(x UInt8, y String)')", [{"x": 1, "y": "a"}, {"x": 2, "y": "b"}],
     " SETTINGS flatten_nested = 0"),
    ("CAST(7, 'SimpleAggregateFunction(sum, UInt64)')", 7, ""),
    ("CAST('a', 'SimpleAggregateFunction(anyLast, Nullable(String))')", "a", ""),
    ("CAST(5, 'Variant(UInt8, String)')", 5, ""),
    ("CAST('five', 'Variant(UInt8, String, Array(UInt8))')", "five", ""),
    ("CAST([5], 'Variant(UInt8, String, Array(UInt8))')", [5], ""),
    ("CAST(NULL, 'Variant(UInt8, String)')", None, ""),
    ("42::Int64::Dynamic", 42, ""),
    ("'text'::Dynamic", "text", ""),
    ("[1, 2]::Array(Int64)::Dynamic", [1, 2], ""),
    ("toDate('2020-01-02')::Dynamic", datetime.date(2020, 1, 2), ""),
    ("NULL::Dynamic", None, ""),
    # Beyond max_types, values go to the shared variant, each with its type.
    ("CAST([1, 2]::Array(Nullable(Int64))::Dynamic, 'Dynamic(max_types=0)')", [1, 2], ""),
    ("CAST(toDecimal64('3.25', 2)::Dynamic, 'Dynamic(max_types=0)')", D("3.25"), ""),
    ("CAST(map('k', 1.5)::Dynamic, 'Dynamic(max_types=0)')", {"k": 1.5}, ""),
    ("'{\"a\": {\"b\": 1}, \"c\": \"x\"}'::JSON", {"a": {"b": 1}, "c": "x"}, ""),
    ("'{\"a\": 1, \"x\": {\"y\": [1, 2]}}'::JSON(a UInt32)", {"a": 1, "x": {"y": [1, 2]}}, ""),
    ("'{}'::JSON(a Nullable(String))", {"a": None}, ""),
    ("'{\"a\": 1, \"b\": \"x\", \"c\": [1, 2], \"d\": 1.5, \"e\": true, \"f\": \"2020-01-01\", \"g\": null}'"
     "::JSON(max_dynamic_paths=0)",
     {"a": 1, "b": "x", "c": [1, 2], "d": 1.5, "e": True, "f": datetime.date(2020, 1, 1)}, ""),
]


@pytest.mark.parametrize("sql, value, settings", READS, ids=[case[0][:60] for case in READS])
def test_values_in_one_block_many_blocks_and_none(current, sql, value, settings):
    assert current.execute(f"SELECT {sql} AS v{settings}") == [(value,)]
    many = f" max_block_size = 1" if not settings else ", max_block_size = 1"
    rows = current.execute(f"SELECT {sql} AS v FROM numbers(3){settings or ' SETTINGS'}{many}")
    assert rows == [(value,)] * 3
    assert current.execute(f"SELECT {sql} AS v FROM numbers(0){settings}") == []


@pytest.mark.parametrize("precision", range(10))
@pytest.mark.parametrize("zone", [None, "Asia/Kolkata"])
def test_datetime64_of_every_precision(current, precision, zone):
    args = f"{precision}, '{zone}'" if zone else f"{precision}"
    [(got,)] = current.execute(f"SELECT toDateTime64('2024-01-02 03:04:05.123456789', {args}) AS v")
    fraction = int("123456789"[:precision] or 0) * 10 ** (9 - precision) // 1000
    want = datetime.datetime(2024, 1, 2, 3, 4, 5, fraction, tzinfo=zoneinfo.ZoneInfo(zone) if zone else None)
    if zone is None:
        assert got.tzinfo is None
    else:
        assert got.tzinfo.key == zone
    assert got == (want if zone else want)


def test_an_aggregate_function_state_is_refused_naming_it(current):
    with pytest.raises(TypeError, match=r"column 'v'.*unsupported ClickHouse type: AggregateFunction\(sum, UInt8\)"):
        current.execute("SELECT sumState(toUInt8(1)) AS v")


# Column type, values inserted, values read back (None: the same), the engine's text of each.
WRITES = [
    ("BFloat16", [1.5, -2.0, 0.0078125], None, ["1.5", "-2", "0.0078125"]),
    ("Time", [datetime.timedelta(hours=1, minutes=2, seconds=3), -datetime.timedelta(seconds=5),
              datetime.time(23, 59, 58)],
     [datetime.timedelta(hours=1, minutes=2, seconds=3), -datetime.timedelta(seconds=5),
      datetime.timedelta(hours=23, minutes=59, seconds=58)],
     ["01:02:03", "-00:00:05", "23:59:58"]),
    ("Time64(3)", [datetime.timedelta(seconds=1, microseconds=250000), -datetime.timedelta(milliseconds=1500)],
     None, ["00:00:01.250", "-00:00:01.500"]),
    ("Date32", [datetime.date(1900, 1, 1), datetime.date(1969, 12, 31), datetime.date(2299, 12, 31)], None,
     ["1900-01-01", "1969-12-31", "2299-12-31"]),
    ("Point", [(1.5, -2.5)], None, ["(1.5,-2.5)"]),
    ("Ring", [[(0, 0), (1, 1)]], [[(0.0, 0.0), (1.0, 1.0)]], ["[(0,0),(1,1)]"]),
    ("MultiPolygon", [[[[(0.0, 0.0)]]]], None, ["[[[(0,0)]]]"]),
    ("Nested(x UInt8, y String)", [[{"x": 1, "y": "a"}], []], None, ["[(1,'a')]", "[]"]),
    ("SimpleAggregateFunction(sum, UInt64)", [7, 0], None, ["7", "0"]),
    ("LowCardinality(Nullable(String))", ["a", None, "a"], None, ["a", "\\N", "a"]),
    ("Map(LowCardinality(String), Array(LowCardinality(String)))", [{"k": ["v", "w"]}], None, ["{'k':['v','w']}"]),
    ("JSON", [{"a": {"b": 1}, "c": "x"}, '{"d": [1, 2]}'], [{"a": {"b": 1}, "c": "x"}, {"d": [1, 2]}],
     ['{"a":{"b":1},"c":"x"}', '{"d":[1,2]}']),
]


@pytest.mark.parametrize("type_text, values, expected, server_lines", WRITES, ids=[case[0] for case in WRITES])
def test_written_values_come_back(current_server, current, current_database, type_text, values, expected,
                                  server_lines):
    create(current_server, current_database,
           f"CREATE TABLE {current_database}.t (i UInt32, v {type_text}) ENGINE = Memory"
           + (" SETTINGS flatten_nested = 0" if type_text.startswith("Nested") else ""))
    try:
        current.insert(f"{current_database}.t", [(i, v) for i, v in enumerate(values)])
        back = [row[0] for row in current.execute(f"SELECT v FROM {current_database}.t ORDER BY i")]
        assert back == (values if expected is None else expected)
        assert server_text(current_server, f"SELECT v FROM {current_database}.t ORDER BY i") == server_lines
    finally:
        current_server.query(f"DROP TABLE {current_database}.t")


@pytest.fixture
def typed_table(current_server, current_database):
    """typed_table(type) makes `t (i UInt32, v <type>)` on the current engine and returns its name."""
    made = []

    def make(type_text):
        create(current_server, current_database, f"CREATE TABLE {current_database}.t{len(made)} "
                                                  f"(i UInt32, v {type_text}) ENGINE = Memory")
        made.append(f"{current_database}.t{len(made)}")
        return made[-1]

    yield make
    for name in made:
        current_server.query(f"DROP TABLE {name}")


UUID = uuid.UUID("01234567-89ab-cdef-0123-456789abcdef")

# Column type, values written, and the engine's name of the type each value went to.
VARIANT_WRITES = [
    ("Variant(String, UInt8, Array(UInt8))", [5, "five", [1, 2], None], ["UInt8", "String", "Array(UInt8)", "None"]),
    # 1 is an int: it goes to Int64, though Float64 (first by name) would take it too.
    ("Variant(Float64, Int64)", [1, 1.5], ["Int64", "Float64"]),
    ("Dynamic", [1, "a", 2.5, None, [1, 2], True, datetime.date(2020, 1, 2), D("1.25"), UUID, 2**64 - 1,
                 datetime.datetime(2024, 1, 1, 5, 30, tzinfo=KOLKATA), ipaddress.IPv4Address("1.2.3.4")],
     ["Int64", "String", "Float64", "None", "Array(Int64)", "Bool", "Date32", "Decimal(3, 2)", "UUID", "UInt64",
      "DateTime64(6, 'Asia/Kolkata')", "IPv4"]),
]


@pytest.mark.parametrize("type_text, values, types", VARIANT_WRITES, ids=[case[0] for case in VARIANT_WRITES])
def test_variant_and_dynamic_values_are_written_as_the_type_they_are(current_server, current, typed_table,
                                                                      type_text, values, types):
    name = typed_table(type_text)
    current.insert(name, [(i, v) for i, v in enumerate(values)])
    back = [row[0] for row in current.execute(f"SELECT v FROM {name} ORDER BY i")]
    assert back == values
    of = "dynamicType" if type_text == "Dynamic" else "variantType"
    assert server_text(current_server, f"SELECT {of}(v) FROM {name} ORDER BY i") == types


@pytest.mark.parametrize("type_text, value, error, message", [
    ("Variant(String, UInt8)", {"x": 1}, TypeError, "is a value of none of the variants"),
    ("Variant(String, UInt8)", 300, TypeError, "is a value of none of the variants"),
    ("Dynamic", object(), TypeError, "a object value cannot be written to Dynamic"),
    ("Dynamic", [1, "a"], TypeError, "must all be of one type"),
    ("Array(Dynamic)", [1], TypeError, "cannot write Dynamic inside another type"),
])
def test_values_variant_and_dynamic_cannot_take_are_refused(current_server, current, typed_table, type_text, value,
                                                             error, message):
    name = typed_table(type_text)
    with pytest.raises(error, match=r"row 1, column 'v' \(" + re.escape(type_text) + r"\): .*" + re.escape(message)):
        current.insert(name, [(0, None if type_text != "Array(Dynamic)" else []), (1, value)])
    assert server_text(current_server, f"SELECT count() FROM {name}") == ["0"]


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="None is immortal from 3.12: its count says nothing")
def test_decoding_leaks_no_references(current):
    sql = ("SELECT CAST([(NULL, NULL), (1, 'a')], 'Nested(x Nullable(UInt8), y Nullable(String))') AS n, "
           "CAST(if(number % 2 = 0, NULL, number), 'Variant(UInt64, String)') AS v, "
           "if(number % 3 = 0, NULL, number)::Dynamic AS d, "
           "'{\"a\": null, \"b\": [null, 1]}'::JSON(a Nullable(String)) AS j "
           "FROM numbers(500) SETTINGS flatten_nested = 0")
    counts = []
    for _ in range(3):  # the first round settles what is made once (imports, caches)
        for _ in range(10):
            rows = current.execute(sql)
        del rows
        gc.collect()
        counts.append(sys.getrefcount(None))
    assert counts[1] == counts[2]
