import datetime
import decimal
import math
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vestry.client import ClickHouseClient

UTC = datetime.timezone.utc


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, 1),
        (False, 0),
        (0, 0),
        (-5, -5),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (1.5, 1.5),
        (-0.1, -0.1),
        (1e100, 1e100),
        (5e-324, 5e-324),
        (-1e-310, -1e-310),
        (2.2250738585072014e-308, 2.2250738585072014e-308),
        (1.7976931348623157e308, 1.7976931348623157e308),
        (math.inf, math.inf),
        (-math.inf, -math.inf),
        ("", ""),
        ("plain", "plain"),
        ("naïve ☃ 𝄞", "naïve ☃ 𝄞"),
        (b"bytes", "bytes"),
        (b"\xff\x00\xfe", b"\xff\x00\xfe"),
        (bytearray(b"ab"), "ab"),
        (datetime.date(2024, 2, 29), datetime.date(2024, 2, 29)),
        (decimal.Decimal("1.23"), decimal.Decimal("1.23")),
        (decimal.Decimal("-0.000001"), decimal.Decimal("-0.000001")),
        (decimal.Decimal("1E+5"), decimal.Decimal("100000")),
        (decimal.Decimal("12345678901234567890123456789.123456789"), decimal.Decimal("12345678901234567890123456789.123456789")),
        (uuid.UUID("12345678-1234-5678-1234-567812345678"), uuid.UUID("12345678-1234-5678-1234-567812345678")),
        ([1, 2, 3], [1, 2, 3]),
        ([], []),
        (["a", None], ["a", None]),
        ([[1], [2, 3]], [[1], [2, 3]]),
        ((1, "a"), (1, "a")),
        ((7,), (7,)),
        ([(1, "x"), (2, "y")], [(1, "x"), (2, "y")]),
    ],
)
def test_values_come_back_unchanged(client, value, expected):
    (result,) = client.execute("SELECT %(v)s", {"v": value})[0]
    assert result == expected
    assert type(result) is type(expected)


def test_nan_comes_back_as_nan(client):
    (result,) = client.execute("SELECT %(v)s", {"v": math.nan})[0]
    assert math.isnan(result)


@pytest.mark.parametrize(
    "value, instant",
    [
        (datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)),
        (
            datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=5))),
            datetime.datetime(2024, 1, 1, 22, 4, 5, tzinfo=UTC),
        ),
    ],
)
def test_datetimes_keep_their_instant(client, value, instant):
    # A naive datetime means UTC; an aware one is the instant it names, whatever the server's zone.
    (seconds,) = client.execute("SELECT toUnixTimestamp(%(v)s)", {"v": value})[0]
    assert seconds == int(instant.timestamp())


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("SELECT 1 - %(v)s", {"v": -5}, 6),
        ("SELECT 1 -%(v)s", {"v": -5}, 6),
        ("SELECT 2 -%(v)s", {"v": -1.5}, 3.5),
        ("SELECT '100%%'", {}, "100%"),
        ("SELECT concat(%(a)s, '%%', %(b)s)", {"a": "x", "b": "y"}, "x%y"),
        ("SELECT %(v)s IN %(set)s", {"v": 2, "set": (1, 2, 3)}, 1),
        ("SELECT %(v)s IN %(set)s", {"v": 2, "set": (2,)}, 1),
        ("SELECT '%%(v)s'", {"v": "unused"}, "%(v)s"),
        ("SELECT %(ünï)s", {"ünï": 3}, 3),
    ],
)
def test_placeholders(client, sql, params, expected):
    assert client.execute(sql, params) == [(expected,)]


def test_percent_signs_are_left_alone_without_params(client):
    assert client.execute("SELECT '100%'") == [("100%",)]
    assert client.execute("SELECT '%(v)s'") == [("%(v)s",)]


HOSTILE = [
    "'",
    "\\",
    "\\'",
    "'; DROP TABLE keep; --",
    "x' OR '1'='1",
    "-- comment",
    "/* open comment",
    "*/",
    "a\0b",
    "\0",
    "`backtick`",
    '"double"',
    "line\nbreak\r\n",
    "tab\there",
    "%(v)s",
    "%%",
    "\\x27",
    "\\0",
    "é'\\",
    "\x7f\x1b[0m",
]


@pytest.mark.parametrize("value", HOSTILE + [v.encode() for v in HOSTILE])
def test_hostile_values_stay_inside_their_literal(client, database, value):
    client.execute(f"CREATE TABLE {database}.keep (x UInt8) ENGINE = Memory")
    rows = client.execute("SELECT %(v)s, 'after'", {"v": value})
    expected = value.decode() if isinstance(value, bytes) else value
    assert rows == [(expected, "after")]
    assert client.execute(f"EXISTS TABLE {database}.keep") == [(1,)]


@pytest.mark.parametrize("value", [["'; --", "\\"], ("a'", ("b\\'", None)), [b"\x00'"]])
def test_hostile_values_inside_lists_and_tuples(client, value):
    (result,) = client.execute("SELECT %(v)s", {"v": value})[0]
    normalise = lambda v: (  # noqa: E731
        v.decode() if isinstance(v, bytes) else type(v)(normalise(x) for x in v) if isinstance(v, (list, tuple)) else v
    )
    assert result == normalise(value)


def test_hostile_values_in_a_where_clause_match_only_themselves(client, database):
    client.execute(f"CREATE TABLE {database}.users (name String) ENGINE = Memory")
    client.insert(f"{database}.users", [(n,) for n in ["alice", "bob", "x' OR '1'='1"]])
    found = client.execute(f"SELECT name FROM {database}.users WHERE name = %(n)s", {"n": "x' OR '1'='1"})
    assert found == [("x' OR '1'='1",)]
    assert client.execute(f"SELECT name FROM {database}.users WHERE name = %(n)s", {"n": "' OR 1 --"}) == []


class NastyStr(str):
    def __str__(self):
        return "'; DROP TABLE keep; --"


class NastyInt(int):
    def __repr__(self):
        return "1; DROP TABLE keep"

    __str__ = __repr__


class NastyFloat(float):
    def __repr__(self):
        return "1); DROP TABLE keep"

    __str__ = __repr__


class NastyDecimal(decimal.Decimal):
    def __str__(self):
        return "1'); DROP TABLE keep; --"


@pytest.mark.parametrize(
    "value, expected",
    [
        (NastyStr("safe"), "safe"),
        (NastyInt(5), 5),
        (NastyFloat(2.5), 2.5),
        (NastyDecimal("1.5"), decimal.Decimal("1.5")),
    ],
)
def test_subclasses_cannot_rewrite_their_literal(client, database, value, expected):
    client.execute(f"CREATE TABLE {database}.keep (x UInt8) ENGINE = Memory")
    assert client.execute("SELECT %(v)s", {"v": value}) == [(expected,)]
    assert client.execute(f"EXISTS TABLE {database}.keep") == [(1,)]


@pytest.mark.parametrize(
    "sql, params, error, fragment",
    [
        ("SELECT %(missing)s", {"v": 1}, KeyError, "'missing'"),
        ("SELECT %(v)s", {"v": {1: 2}}, TypeError, "parameter 'v' has type dict"),
        ("SELECT %(v)s", {"v": {1, 2}}, TypeError, "parameter 'v' has type set"),
        ("SELECT %(v)s", {"v": [1, object()]}, TypeError, "parameter 'v' has type object"),
        ("SELECT %(v)s", {"v": decimal.Decimal("NaN")}, ValueError, "finite"),
        ("SELECT %(v)s", {"v": decimal.Decimal("Infinity")}, ValueError, "finite"),
        ("SELECT %(v)s", {"v": decimal.Decimal("1E+100")}, ValueError, "more digits"),
        ("SELECT %s", {"v": 1}, ValueError, "unsupported placeholder"),
        ("SELECT %(v)d", {"v": 1}, ValueError, "unsupported placeholder"),
        ("SELECT %(v", {"v": 1}, ValueError, "unsupported placeholder"),
        ("SELECT 1 LIKE '1%'", {}, ValueError, "unsupported placeholder"),
        ("SELECT %", {}, ValueError, "unsupported placeholder"),
        ("SELECT %(v)s", {"v": "\ud800"}, UnicodeEncodeError, "surrogate"),
    ],
)
def test_bad_parameters_fail_before_anything_is_sent(client, sql, params, error, fragment):
    client_calls_before = client.execute("SELECT 1")
    with pytest.raises(error, match=fragment):
        client.execute(sql, params)
    assert client_calls_before == client.execute("SELECT 1")
    assert not client._lock.locked()


@pytest.mark.parametrize(
    "sql, at, near",
    [
        ("SELECT 1 LIKE '1%'", 16, "%'"),
        ("SELECT %(v)d and the rest", 7, "%(v)d and th"),
    ],
)
def test_an_unsupported_placeholder_is_shown_in_a_readable_message(client, sql, at, near):
    with pytest.raises(ValueError) as info:
        client.execute(sql, {"v": 1})
    assert str(info.value) == (f"unsupported placeholder at position {at} ({near}...): with params, use %(name)s "
                               "for a value and %% for a literal percent sign")


def test_bad_parameters_do_not_reach_the_server(fake_server):
    server = fake_server(lambda request: pytest.fail("a request was sent"))
    c = ClickHouseClient(server.config())
    with pytest.raises(KeyError):
        c.execute("SELECT %(nope)s", {})
    with pytest.raises(TypeError):
        c.execute("SELECT %(v)s", {"v": object()})
    assert server.requests == []
    c.close()


def test_deeply_nested_parameters_raise_instead_of_crashing(client):
    value = []
    for _ in range(100000):
        value = [value]
    with pytest.raises(RecursionError):
        client.execute("SELECT %(v)s", {"v": value})


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=st.one_of(st.text(), st.binary()))
def test_any_str_or_bytes_comes_back_unchanged(client, value):
    (result,) = client.execute("SELECT %(v)s", {"v": value})[0]
    if isinstance(value, bytes):
        try:
            expected = value.decode("utf-8")
        except UnicodeDecodeError:
            expected = value
    else:
        expected = value
    assert result == expected


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=st.one_of(st.integers(min_value=-(2**63), max_value=2**64 - 1), st.floats(allow_nan=False)))
def test_any_number_comes_back_unchanged(client, value):
    (result,) = client.execute("SELECT %(v)s", {"v": value})[0]
    assert result == value
