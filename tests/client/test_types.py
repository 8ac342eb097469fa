"""Values of every column type through the client's Native codec.

Types this server version has are written with `insert` and read back with `execute` on the real
server, and checked against the server's own text of each value (so a fault that encoding and
decoding share, such as a wrong byte order, cannot hide). Types that only newer servers have are
checked byte for byte: a scripted HTTP peer serves hand-built Native bodies and records the body
that `insert` sends.
"""
import datetime
import decimal
import enum
import gc
import ipaddress
import itertools
import math
import struct
import sys
import urllib.parse
import urllib.request
import uuid
import zoneinfo

import pytest

from vestry.client import ClickHouseClient

from .fake_http import FakeHttpServer, response

D = decimal.Decimal
UTC = datetime.timezone.utc


# -- hand-built Native bodies ---------------------------------------------------------------------


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(b):
    if isinstance(b, str):
        b = b.encode()
    return varint(len(b)) + b


def block(nrows, *columns):
    """One Native block; `columns` are (name, type, data bytes)."""
    out = varint(len(columns)) + varint(nrows)
    for name, type_text, data in columns:
        out += text(name) + text(type_text) + data
    return out


def u64s(*values):
    return struct.pack(f"<{len(values)}Q", *values)


def strings(*values):
    return b"".join(text(v) for v in values)


def describe_body(columns):
    """What DESCRIBE TABLE answers for (name, type) pairs."""
    n = len(columns)
    return block(
        n,
        ("name", "String", strings(*(c[0] for c in columns))),
        ("type", "String", strings(*(c[1] for c in columns))),
        ("default_type", "String", strings(*([""] * n))),
        ("default_expression", "String", strings(*([""] * n))),
    )


class ScriptedTable:
    """A peer that describes one table with the given columns and records what is inserted."""

    def __init__(self, fake_server, columns, select_body=b""):
        self.columns = columns
        self.select_body = select_body
        self.server = fake_server(self.reply)
        self.client = ClickHouseClient(self.server.config())

    def reply(self, request):
        body = request.partition(b"\r\n\r\n")[2]
        if body.startswith(b"DESCRIBE"):
            return response(200, describe_body(self.columns))
        if b"INSERT" in request.split(b"\r\n", 1)[0]:
            return response(200, b"")
        return response(200, self.select_body)

    def inserted(self):
        bodies = [r.partition(b"\r\n\r\n")[2] for r in self.server.requests if b"INSERT" in r.split(b"\r\n", 1)[0]]
        return bodies


# -- the real server ------------------------------------------------------------------------------


def create(server, database, sql):
    """CREATE TABLE with LowCardinality allowed (experimental on 18.16; current servers know the
    setting no longer)."""
    params = {"database": database}
    if not server.current:
        params["allow_experimental_low_cardinality_type"] = 1
    request = urllib.request.Request(server.url + "?" + urllib.parse.urlencode(params), data=sql.encode())
    with urllib.request.urlopen(request, timeout=60):
        pass


@pytest.fixture
def table(clickhouse_server, database, client):
    """table(type) makes `<database>.t (i UInt32, v <type>)` and returns its name."""

    def make(type_text):
        create(clickhouse_server, database, f"CREATE TABLE {database}.t (i UInt32, v {type_text}) ENGINE = Memory")
        return f"{database}.t"

    return make


def server_text(server, sql):
    """The server's own text of a result, one str per row, unescaped."""
    # Current servers leave out a Decimal's trailing zeros unless asked; 18.16 always writes them.
    keep_zeros = " SETTINGS output_format_decimal_trailing_zeros = 1" if server.current else ""
    lines = server.query(sql + keep_zeros + " FORMAT TabSeparatedRaw")
    return lines[:-1].split("\n") if lines else []


tokyo = zoneinfo.ZoneInfo("Asia/Tokyo")

# type, values inserted, values read back (None: the same), the server's text of each value
# (the expression `{v}` is the column), as TSV lines.
ROUND_TRIPS = [
    ("Int8", [-128, 0, 127], None, "toString({v})", ["-128", "0", "127"]),
    ("Int16", [-32768, 32767], None, "toString({v})", ["-32768", "32767"]),
    ("Int32", [-(2**31), 2**31 - 1], None, "toString({v})", ["-2147483648", "2147483647"]),
    ("Int64", [-(2**63), 2**63 - 1], None, "toString({v})", ["-9223372036854775808", "9223372036854775807"]),
    ("UInt8", [0, 255, True], [0, 255, 1], "toString({v})", ["0", "255", "1"]),
    ("UInt16", [65535], None, "toString({v})", ["65535"]),
    ("UInt32", [2**32 - 1], None, "toString({v})", ["4294967295"]),
    ("UInt64", [2**64 - 1, 0], None, "toString({v})", ["18446744073709551615", "0"]),
    ("Float32", [1.5, -0.25, math.inf, 3], [1.5, -0.25, math.inf, 3.0], "toString({v})", ["1.5", "-0.25", "inf", "3"]),
    ("Float64", [0.1, -1e300, 7], [0.1, -1e300, 7.0], "toString({v})", ["0.1", "-1e300", "7"]),
    (
        "String",
        ["", "plain", "h\u00e9llo \u2603", b"\xff\xfe raw", "nul\x00inside", bytearray(b"ba")],
        ["", "plain", "h\u00e9llo \u2603", b"\xff\xfe raw", "nul\x00inside", "ba"],
        "hex({v})",
        ["", "706C61696E", "68C3A96C6C6F20E29883", "FFFE20726177", "6E756C00696E73696465", "6261"],
    ),
    ("FixedString(4)", ["ab", b"abcd", "", b"\xff"], ["ab", "abcd", "", b"\xff"], "hex({v})",
     ["61620000", "61626364", "00000000", "FF000000"]),
    (
        "Date",
        [datetime.date(1970, 1, 2), datetime.date(2024, 2, 29), datetime.date(2100, 12, 31)],
        None,
        "toString({v})",
        ["1970-01-02", "2024-02-29", "2100-12-31"],
    ),
    (
        "DateTime",
        [
            datetime.datetime(1970, 1, 1, 0, 0, 1),
            datetime.datetime(2024, 2, 29, 23, 59, 59, 999999),
            datetime.datetime(2024, 3, 1, 2, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
            1700000000,
            datetime.date(2000, 1, 2),
        ],
        [
            datetime.datetime(1970, 1, 1, 0, 0, 1),
            datetime.datetime(2024, 2, 29, 23, 59, 59),
            datetime.datetime(2024, 3, 1, 0, 0),
            datetime.datetime(2023, 11, 14, 22, 13, 20),
            datetime.datetime(2000, 1, 2),
        ],
        "toString({v}, 'UTC')",
        ["1970-01-01 00:00:01", "2024-02-29 23:59:59", "2024-03-01 00:00:00", "2023-11-14 22:13:20",
         "2000-01-02 00:00:00"],
    ),
    (
        "Decimal(9, 2)",
        [D("-1234567.89"), 0, "12.5", 7, D("1.500")],
        [D("-1234567.89"), D("0.00"), D("12.50"), D("7.00"), D("1.50")],
        "{v}",
        ["-1234567.89", "0.00", "12.50", "7.00", "1.50"],
    ),
    ("Decimal(18, 4)", [D("99999999999999.9999"), D("-0.0001")], None, "toString({v})",
     ["99999999999999.9999", "-0.0001"]),
    (
        "Decimal(38, 10)",
        [D("-98765432109876543210.0123456789"), D("1E-10"), 10**19],
        [D("-98765432109876543210.0123456789"), D("0.0000000001"), D("10000000000000000000.0000000000")],
        "{v}",
        ["-98765432109876543210.0123456789", "0.0000000001", "10000000000000000000.0000000000"],
    ),
    (
        "UUID",
        [uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), "01234567-89ab-cdef-0123-456789abcdef"],
        [uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), uuid.UUID("01234567-89ab-cdef-0123-456789abcdef")],
        "toString({v})",
        ["00112233-4455-6677-8899-aabbccddeeff", "01234567-89ab-cdef-0123-456789abcdef"],
    ),
    ("Enum8('a' = 1, 'b\\'s' = -2)", ["a", "b's", 1], ["a", "b's", "a"], "toString({v})", ["a", "b's", "a"]),
    ("Enum16('x' = 1000, 'y' = -1000)", ["y", 1000], ["y", "x"], "toString({v})", ["y", "x"]),
    ("Nullable(Int32)", [None, -5], None, "ifNull(toString({v}), 'NULL')", ["NULL", "-5"]),
    ("Nullable(String)", ["x", None, b"\xc3"], None, "concat(toString(isNull({v})), ':', hex(ifNull({v}, '')))",
     ["0:78", "1:", "0:C3"]),
    ("Nullable(DateTime)", [None, datetime.datetime(2001, 1, 1)], None, "ifNull(toString({v}, 'UTC'), 'NULL')",
     ["NULL", "2001-01-01 00:00:00"]),
    ("Array(UInt32)", [[], [1, 2, 3], (4,)], [[], [1, 2, 3], [4]], "toString({v})", ["[]", "[1,2,3]", "[4]"]),
    ("Array(Array(String))", [[["a"], []], [], [["b", "c"]]], None, "toString({v})",
     ["[['a'],[]]", "[]", "[['b','c']]"]),
    ("Array(Nullable(Int8))", [[None, 1], [None]], None, "toString({v})", ["[NULL,1]", "[NULL]"]),
    ("Tuple(UInt8, String, Array(Int16))", [(1, "a", [-1]), [2, "b", []]], [(1, "a", [-1]), (2, "b", [])],
     "toString({v})", ["(1,'a',[-1])", "(2,'b',[])"]),
    ("LowCardinality(String)", ["a", "b", "a", ""], None, "toString({v})", ["a", "b", "a", ""]),
    ("LowCardinality(Nullable(String))", [None, "q", "q", None, ""], None, "ifNull(toString({v}), 'NULL')",
     ["NULL", "q", "q", "NULL", ""]),
    ("Array(LowCardinality(String))", [["p", "q"], [], ["q"]], None, "toString({v})",
     ["['p','q']", "[]", "['q']"]),
]


@pytest.mark.parametrize("type_text, values, expected, expression, server_lines", ROUND_TRIPS,
                         ids=[case[0] for case in ROUND_TRIPS])
def test_round_trip_on_the_server(clickhouse_server, client, table, type_text, values, expected, expression,
                                  server_lines):
    name = table(type_text)
    client.insert(name, [(i, v) for i, v in enumerate(values)])
    back = [row[0] for row in client.execute(f"SELECT v FROM {name} ORDER BY i")]
    expected = values if expected is None else expected
    assert back == expected
    assert [type(v) for v in back] == [type(v) for v in expected]
    column = expression.format(v="v")
    assert server_text(clickhouse_server, f"SELECT {column} FROM {name} ORDER BY i") == server_lines


def test_columns_argument_and_many_blocks(clickhouse_server, client, database):
    create(clickhouse_server, database,
           f"CREATE TABLE {database}.m (a UInt64, b String, c Array(Nullable(String))) ENGINE = Memory")
    n = 200_000  # more than one block each way
    client.insert(f"{database}.m", ((i, [None, str(i)]) for i in range(n)), columns=["a", "c"])
    rows = client.execute(f"SELECT a, b, c FROM {database}.m ORDER BY a")
    assert len(rows) == n
    assert rows[0] == (0, "", [None, "0"])
    assert rows[-1] == (n - 1, "", [None, str(n - 1)])
    assert server_text(clickhouse_server, f"SELECT count(), sum(a), countIf(c[2] = toString(a)) FROM {database}.m") == [
        f"{n}\t{n * (n - 1) // 2}\t{n}"
    ]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT NULL AS x", [(None,)]),
        ("SELECT [] AS x", [([],)]),
        ("SELECT [NULL, NULL] AS x", [([None, None],)]),
        ("SELECT toLowCardinality('abc') AS x", [("abc",)]),
        ("SELECT CAST(number AS Enum8('z' = 0, 'o' = 1)) FROM system.numbers LIMIT 2", [("z",), ("o",)]),
        ("SELECT toFixedString('a\\0b', 4) AS x", [("a\x00b",)]),
        ("SELECT (1, ('x', [toDecimal32(-2.5, 1)])) AS x", [((1, ("x", [D("-2.5")])),)]),
    ],
)
def test_results_of_expressions(client, sql, expected):
    assert client.execute(sql) == expected


# -- byte for byte: types of newer servers ---------------------------------------------------------

berlin = zoneinfo.ZoneInfo("Europe/Berlin")


def le(value, width, signed=True):
    return value.to_bytes(width, "little", signed=signed)


# type, values, their column bytes (both directions: insert sends these bytes, and these bytes read back
# give these values).
BYTE_CASES = [
    ("Bool", [True, False], b"\x01\x00"),
    ("Int128", [-1, 2**100, -(2**127)], le(-1, 16) + le(2**100, 16) + le(-(2**127), 16)),
    ("UInt128", [2**128 - 1], le(2**128 - 1, 16, False)),
    ("Int256", [-(2**255), 12345], le(-(2**255), 32) + le(12345, 32)),
    ("UInt256", [2**256 - 1, 0], le(2**256 - 1, 32, False) + le(0, 32, False)),
    ("Date32", [datetime.date(1900, 1, 1), datetime.date(2299, 12, 31), datetime.date(1969, 12, 31)],
     struct.pack("<3i", -25567, 120529, -1)),
    (
        "DateTime64(3)",
        [datetime.datetime(2023, 11, 14, 22, 13, 20, 123000), datetime.datetime(1969, 12, 31, 23, 59, 59, 999000)],
        struct.pack("<2q", 1700000000123, -1),
    ),
    (
        "DateTime64(6, 'Europe/Berlin')",
        [datetime.datetime(2023, 11, 14, 23, 13, 20, 123456, tzinfo=berlin),
         datetime.datetime(2023, 7, 1, 2, 0, tzinfo=berlin)],
        struct.pack("<2q", 1700000000123456, 1688169600000000),
    ),
    ("DateTime('Asia/Tokyo')", [datetime.datetime(1970, 1, 1, 9, 0, tzinfo=tokyo)], struct.pack("<I", 0)),
    ("IPv4", [ipaddress.IPv4Address("1.2.3.4"), ipaddress.IPv4Address("255.0.0.1")],
     struct.pack("<2I", 0x01020304, 0xFF000001)),
    ("IPv6", [ipaddress.IPv6Address("2001:db8::1")], ipaddress.IPv6Address("2001:db8::1").packed),
    (
        "Map(String, UInt64)",
        [{"a": 1, "b": 2}, {}, {"c": 3}],
        u64s(2, 2, 3) + strings("a", "b", "c") + u64s(1, 2, 3),
    ),
    ("Map(UInt8, Array(String))", [{7: ["x"]}], u64s(1) + b"\x07" + u64s(1) + strings("x")),
    (
        "Decimal256(10)",
        [D("-1234567890123456789.0123456789")],
        le(-12345678901234567890123456789, 32),
    ),
    ("Decimal(76, 0)", [D(10**75)], le(10**75, 32)),
    ("Decimal(38, 10)", [D("-9999999999999999999999999999.9999999999")], le(-(10**38 - 1), 16)),
    ("Nullable(Bool)", [None, True], b"\x01\x00" + b"\x00\x01"),
    ("Tuple(a UInt8, b Nullable(IPv4))", [(1, None)], b"\x01" + b"\x01" + struct.pack("<I", 0)),
    ("LowCardinality(Nullable(String))", [None, "q", "q"],
     u64s(1) + u64s(0x600, 2) + strings("", "q") + u64s(3) + b"\x00\x01\x01"),
]


@pytest.mark.parametrize("type_text, values, data", BYTE_CASES, ids=[case[0] for case in BYTE_CASES])
def test_insert_sends_exact_bytes(fake_server, type_text, values, data):
    peer = ScriptedTable(fake_server, [("v", type_text)])
    peer.client.insert("t", [(v,) for v in values])
    assert peer.inserted() == [block(len(values), ("v", type_text, data))]


class Level(int, enum.Enum):
    HIGH = 5  # str() is "Level.HIGH", not the number


class DecimalWithOddTuple(decimal.Decimal):
    def as_tuple(self):
        return (0, 5, 0)


class DecimalWithOddDigits(decimal.Decimal):
    def as_tuple(self):
        return decimal.DecimalTuple(0, (12,), 0)


@pytest.mark.parametrize("value", [Level.HIGH, DecimalWithOddTuple(5), DecimalWithOddDigits(5)],
                         ids=["int-enum", "as_tuple-not-digits", "as_tuple-digit-12"])
def test_subclasses_of_int_and_decimal_insert_their_value(fake_server, value):
    peer = ScriptedTable(fake_server, [("v", "Decimal(9, 2)")])
    peer.client.insert("t", [(value,)])
    assert peer.inserted() == [block(1, ("v", "Decimal(9, 2)", le(500, 4)))]


def test_an_ipv4_address_without_four_packed_bytes_is_refused_for_ipv6(fake_server):
    class OddAddress(ipaddress.IPv4Address):
        @property
        def packed(self):
            return "1.2.3.4"

    peer = ScriptedTable(fake_server, [("v", "IPv6")])
    with pytest.raises(TypeError, match=r"row 0, column 'v' \(IPv6\): expected an IPv4 address, got OddAddress"):
        peer.client.insert("t", [(OddAddress("1.2.3.4"),)])
    assert peer.inserted() == []


@pytest.mark.parametrize("type_text, values, data", BYTE_CASES, ids=[case[0] for case in BYTE_CASES])
def test_execute_reads_exact_bytes(fake_server, type_text, values, data):
    peer = ScriptedTable(fake_server, [], select_body=block(len(values), ("v", type_text, data)))
    back = [row[0] for row in peer.client.execute("SELECT v")]
    assert back == values
    assert [type(v) for v in back] == [type(v) for v in values]
    for got, want in zip(back, values):
        if isinstance(want, datetime.datetime):
            assert got.tzinfo == want.tzinfo and got.utcoffset() == want.utcoffset()


def test_low_cardinality_as_the_server_writes_it(fake_server):
    # Bytes the server sent for LowCardinality(Nullable(String)) [NULL, 'q']: index 0 is NULL, index 1
    # the default value, then the distinct values.
    data = u64s(1) + u64s(0x600, 3) + strings("", "", "q") + u64s(2) + b"\x00\x02"
    peer = ScriptedTable(fake_server, [], select_body=block(2, ("v", "LowCardinality(Nullable(String))", data)))
    assert peer.client.execute("SELECT v") == [(None,), ("q",)]


def test_names_and_types_come_from_the_first_block_even_without_rows(fake_server):
    body = block(0, ("a", "UInt8", b""), ("b", "String", b"")) + block(
        2, ("a", "UInt8", b"\x01\x02"), ("b", "String", strings("x", "y"))
    )
    peer = ScriptedTable(fake_server, [], select_body=body)
    assert peer.client.query("SELECT a, b") == [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}]


def test_datetime64_finer_than_microseconds_drops_the_extra_digits(fake_server):
    body = block(2, ("v", "DateTime64(9)", struct.pack("<2q", 1_999_999_999, -1)))
    peer = ScriptedTable(fake_server, [], select_body=body)
    assert peer.client.execute("SELECT v") == [
        (datetime.datetime(1970, 1, 1, 0, 0, 1, 999999),),
        (datetime.datetime(1969, 12, 31, 23, 59, 59, 999999),),
    ]


# -- errors ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, named",
    [
        ("SELECT sumState(1) AS s", "AggregateFunction(sum, UInt8)"),
        ("SELECT uniqState('a') AS s", "AggregateFunction(uniq, String)"),
    ],
)
def test_unsupported_result_type_is_named(client, sql, named):
    with pytest.raises(TypeError, match=r"unsupported ClickHouse type: " + named.replace("(", r"\(").replace(")", r"\)")):
        client.execute(sql)


@pytest.mark.parametrize("type_text", ["Object('json')", "AggregateFunction(sum, UInt64)", "QBit(Float32, 8)",
                                       "Array(Tuple(a UInt8, b Object('json')))"])
def test_unsupported_types_by_bytes(fake_server, type_text):
    peer = ScriptedTable(fake_server, [("v", type_text)], select_body=block(1, ("v", type_text, b"\x00" * 8)))
    with pytest.raises(TypeError, match="unsupported ClickHouse type"):
        peer.client.execute("SELECT v")
    with pytest.raises(TypeError, match="unsupported ClickHouse type") as info:
        peer.client.insert("t", [(1,)])
    assert "column 'v'" in str(info.value)
    assert peer.inserted() == []


def test_insert_into_unsupported_column_sends_nothing(clickhouse_server, client, table):
    name = table("AggregateFunction(sum, UInt64)")
    with pytest.raises(TypeError, match=r"column 'v'.*AggregateFunction\(sum, UInt64\)"):
        client.insert(name, [(1, None)])
    assert server_text(clickhouse_server, f"SELECT count() FROM {name}") == ["0"]


@pytest.fixture(scope="module")
def sample_body():
    """Two columns over three blocks, so cuts can fall inside the first, middle and last block."""
    parts = [block(2, ("n", "UInt64", u64s(i, i + 1)), ("a", "Array(String)", u64s(1, 3) + strings("x", "y", "z")))
             for i in range(3)]
    return b"".join(parts), [len(p) for p in parts]


def cut_points(sizes):
    total = sum(sizes)
    boundaries = {0, sizes[0], sizes[0] + sizes[1], total}
    return sorted(set(range(1, total)) - boundaries)


def test_every_truncation_inside_a_block_raises(fake_server, sample_body):
    body, sizes = sample_body
    current = {"body": body}
    server = fake_server(lambda request: response(200, current["body"]))
    client = ClickHouseClient(server.config())
    assert len(client.execute("SELECT whole")) == 6
    for cut in cut_points(sizes):
        current["body"] = body[:cut]
        with pytest.raises(ValueError, match="truncated|malformed"):
            client.execute("SELECT cut")


@pytest.mark.parametrize(
    "data, message",
    [
        (block(2, ("v", "Array(UInt8)", u64s(5, 2) + b"\x00" * 5)), "offsets decrease"),
        (block(1, ("v", "Enum8('a' = 1)", b"\x07")), "7 is not an element"),
        (block(1, ("v", "LowCardinality(String)", u64s(1, 0x200, 1) + strings("a") + u64s(1) + b"\x05")),
         "index out of range"),
        (block(1, ("v", "Map(String, UInt8)", u64s(1) + strings("a"))), "truncated"),
        (block(1, ("a", "UInt8", b"\x01")) + block(1, ("a", "String", strings("x"))), "differ in their column types"),
        (block(1, ("v", "DateTime('No/Such_Zone')", b"\x00" * 4)), "No/Such_Zone"),
        (block(1, ("v", "Decimal(9, 2", b"\x00" * 4)), "malformed ClickHouse type"),
        (varint(1) + varint(2**62) + text("v") + text("UInt8"), "truncated"),
    ],
)
def test_malformed_bodies_raise_and_return_nothing(fake_server, data, message):
    peer = ScriptedTable(fake_server, [], select_body=data)
    with pytest.raises((ValueError, TypeError), match=message):
        peer.client.execute("SELECT v")


BAD_VALUES = [
    ("UInt8", 256, OverflowError, "256 is out of range for UInt8"),
    ("UInt8", -1, OverflowError, "out of range"),
    ("Int8", -129, OverflowError, "out of range"),
    ("UInt64", 2**64, OverflowError, "out of range"),
    ("Int64", -(2**63) - 1, OverflowError, "out of range"),
    ("Int32", "5", TypeError, "expected int, got str"),
    ("Int32", 1.0, TypeError, "expected int, got float"),
    ("Float32", 1e300, OverflowError, "out of range for Float32"),
    ("Float64", "1.5", TypeError, "expected float or int"),
    ("String", 5, TypeError, "expected str or bytes, got int"),
    ("String", "\ud800", ValueError, "surrogates"),
    ("FixedString(2)", "abc", ValueError, "3 bytes do not fit in FixedString"),
    ("Date", datetime.date(1969, 12, 31), OverflowError, "out of range for Date"),
    ("Date", "2024-01-01", TypeError, "expected datetime.date"),
    ("DateTime", datetime.datetime(1960, 1, 1), OverflowError, "out of range for DateTime"),
    ("DateTime", 2**32, OverflowError, "out of range"),
    ("Decimal(9, 2)", D("1.234"), ValueError, "more than 2 decimal places"),
    ("Decimal(9, 2)", D("12345678.9"), OverflowError, "out of range for Decimal"),
    ("Decimal(9, 2)", 1.5, TypeError, "expected decimal.Decimal, int or str"),
    ("Decimal(9, 2)", "abc", ValueError, "not a decimal number"),
    ("Decimal(9, 2)", D("NaN"), ValueError, "not a finite number"),
    ("UUID", "not-a-uuid", ValueError, "hexadecimal UUID"),
    ("UUID", 5, TypeError, "expected uuid.UUID or str"),
    ("Enum8('a' = 1)", "b", ValueError, "'b' is not an element of Enum8"),
    ("Enum8('a' = 1)", 2, ValueError, "not an element"),
    ("Int32", None, TypeError, "None is not allowed"),
    ("Array(UInt8)", "abc", TypeError, "expected a list or tuple, got str"),
    ("Array(UInt8)", [1, 300], OverflowError, "300 is out of range for UInt8"),
    ("Tuple(UInt8, String)", (1,), ValueError, "expected 2 items"),
    ("Nullable(UInt8)", 999, OverflowError, "out of range"),
    ("LowCardinality(String)", 3, TypeError, "expected str or bytes"),
    ("LowCardinality(String)", None, TypeError, "None is not allowed"),
]


@pytest.mark.parametrize("type_text, bad, error, message", BAD_VALUES, ids=[f"{c[0]}-{c[1]!r}" for c in BAD_VALUES])
def test_value_that_does_not_fit_names_row_and_column_and_sends_nothing(clickhouse_server, client, table,
                                                                        type_text, bad, error, message):
    name = table(type_text)
    good = {"Array(UInt8)": [1], "Tuple(UInt8, String)": (1, "x"), "Enum8('a' = 1)": "a", "LowCardinality(String)": "x",
            "Decimal(9, 2)": 1, "UUID": uuid.UUID(int=1), "String": "x", "FixedString(2)": "x",
            "Date": datetime.date(2000, 1, 1), "DateTime": datetime.datetime(2000, 1, 1)}.get(type_text, 1)
    bad_row = (2, bad)
    rows = [(0, good), (1, good), bad_row, (3, good)]
    before = sys.getrefcount(bad_row)
    with pytest.raises(error) as info:
        client.insert(name, rows)
    assert f"row 2, column 'v' ({type_text})" in str(info.value)
    assert message in str(info.value)
    del info
    assert sys.getrefcount(bad_row) == before
    assert server_text(clickhouse_server, f"SELECT count() FROM {name}") == ["0"]


@pytest.mark.parametrize(
    "rows, error, message",
    [
        ([(0, 1), (1,)], ValueError, "row 1 has 1 values for 2 columns"),
        ([(0, 1), "ab"], TypeError, "row 1: expected a sequence of 2 values, got str"),
        ([(0, 1), {"i": 1, "v": 2}], TypeError, "row 1: expected a sequence"),
        ([(0, 1), 7], TypeError, "row 1: expected a sequence"),
        (5, TypeError, "rows must be an iterable"),
    ],
)
def test_malformed_rows_send_nothing(clickhouse_server, client, table, rows, error, message):
    name = table("UInt8")
    with pytest.raises(error, match=message):
        client.insert(name, rows)
    assert server_text(clickhouse_server, f"SELECT count() FROM {name}") == ["0"]


def test_a_failing_generator_sends_nothing(clickhouse_server, client, table):
    name = table("UInt8")

    def rows():
        yield (0, 1)
        raise RuntimeError("source failed")

    with pytest.raises(RuntimeError, match="source failed"):
        client.insert(name, rows())
    assert server_text(clickhouse_server, f"SELECT count() FROM {name}") == ["0"]


def test_a_bad_value_in_a_later_block_abandons_the_request(fake_server):
    # Inputs longer than one block (65,536 rows) go out block by block: the first block is sent
    # before the bad value is reached, so the request is abandoned with its body cut short, and the
    # error says how many rows went out.
    peer = ScriptedTable(fake_server, [("v", "UInt8")])
    rows = ((i % 200,) for i in range(100_000))
    bad = ((300,),)
    with pytest.raises(OverflowError, match=r"row 100000, column 'v'.*abandoned after 65536 rows had been sent"):
        peer.client.insert("t", itertools.chain(rows, bad))
    # No whole body (100,001 values of one byte each, at least) reached the peer.
    assert all(len(body) < 100_000 for body in peer.inserted())


# -- references -----------------------------------------------------------------------------------


def test_decoding_leaks_no_references(client):
    marker_sql = "SELECT if(number % 2 = 0, NULL, number) AS v, [NULL, 1] AS a, number % 2 = 0 AS b " \
                 "FROM system.numbers LIMIT 1000"
    client.execute(marker_sql)
    gc.collect()
    before = sys.getrefcount(None), sys.getrefcount(True)
    for _ in range(20):
        rows = client.execute(marker_sql)
    del rows
    gc.collect()
    assert (sys.getrefcount(None), sys.getrefcount(True)) == before


def test_encoding_leaks_no_references(fake_server):
    peer = ScriptedTable(fake_server, [("s", "String"), ("d", "Decimal(9, 2)"), ("a", "Array(LowCardinality(String))"),
                                       ("m", "Map(String, Nullable(UInt8))"), ("t", "DateTime('Europe/Berlin')")])
    s, d, item = "text-\u00e9", D("1.50"), "lc-item"
    moment = datetime.datetime(2024, 5, 1, 12, 0)
    rows = [(s, d, [item, item], {item: None}, moment)] * 50
    peer.client.insert("t", rows)
    before = [sys.getrefcount(x) for x in (s, d, item, moment, rows[0])]
    for _ in range(20):
        peer.client.insert("t", rows)
    assert [sys.getrefcount(x) for x in (s, d, item, moment, rows[0])] == before
    assert len(set(peer.inserted())) == 1


def test_rows_changed_while_converting_still_send_the_values_read(clickhouse_server, client, table):
    """A value's own Python code (here __index__) may change the row list it came from; the values
    already taken from the row must stay alive and be the ones sent."""
    name = table("Array(String)")

    class Meddler:
        def __init__(self, row):
            self.row = row

        def __index__(self):
            self.row[1] = None
            self.row[1:] = [["replaced"]]
            return 7

    rows = []
    for i in range(3):
        row = [None, ["original-" + str(i) * 50]]
        row[0] = Meddler(row)
        rows.append(row)
    client.insert(name, rows)
    assert client.execute(f"SELECT i, v FROM {name} ORDER BY v") == [
        (7, ["original-" + str(i) * 50]) for i in range(3)
    ]


# -- any value of these types survives insert and execute unchanged -------------------------------

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

PROPERTY_COLUMNS = [
    ("i", "Int64", st.integers(-(2**63), 2**63 - 1)),
    ("u", "UInt256", st.integers(0, 2**256 - 1)),
    ("f", "Float64", st.floats(allow_nan=False)),
    ("s", "String", st.one_of(st.text(), st.binary())),
    ("d", "Decimal(18, 4)", st.decimals(min_value=D("-99999999999999.9999"), max_value=D("99999999999999.9999"),
                                        places=4, allow_nan=False, allow_infinity=False)),
    ("a", "Array(Nullable(String))", st.lists(st.one_of(st.none(), st.text(max_size=40)), max_size=5)),
    ("t", "DateTime64(6)", st.datetimes(min_value=datetime.datetime(1900, 1, 1),
                                        max_value=datetime.datetime(2200, 1, 1))),
]


def canonical(value):
    """What reading gives back for a written value: bytes that are valid UTF-8 come back as str."""
    if isinstance(value, bytes):
        try:
            return value.decode()
        except UnicodeDecodeError:
            return value
    return value


@pytest.fixture(scope="module")
def property_peer():
    peer = ScriptedTable(FakeHttpServer, [(name, type_text) for name, type_text, _ in PROPERTY_COLUMNS])
    yield peer
    peer.client.close()
    peer.server.close()


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rows=st.lists(st.tuples(*(strategy for _, _, strategy in PROPERTY_COLUMNS)), max_size=30))
def test_any_rows_come_back_as_written(property_peer, rows):
    property_peer.server.requests.clear()
    property_peer.client.insert("t", rows)
    sent = property_peer.inserted()
    assert len(sent) == 1
    property_peer.select_body = sent[0]
    assert property_peer.client.execute("SELECT *") == [tuple(canonical(v) for v in row) for row in rows]
