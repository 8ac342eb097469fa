"""Parameters at the ends of what the server reads exactly. Just inside, a value must reach the server
as itself; just outside, it must be refused naming the parameter, never sent as a literal that the
server reads as another value (a Float64 for a wide integer, a clamped or wrapped date)."""
import calendar
import datetime
import gc
import re
import sys
import time

import pytest

from vestry.client import ClickHouseClient

from .fake_http import response

UTC = datetime.timezone.utc
EPOCH = datetime.date(1970, 1, 1)
REFUSED = None


def zone(hours):
    return datetime.timezone(datetime.timedelta(hours=hours))


def case_id(value):
    text = "refused" if value is REFUSED else str(value)
    return text if len(text) <= 40 else text[:20] + "..."


def check(client, sql, value, expected, error, message):
    """`sql` with v = value returns `expected`; or, when expected is REFUSED, raises `error`."""
    if expected is REFUSED:
        with pytest.raises(error, match=re.escape(message)):
            client.execute(sql, {"v": value})
    else:
        assert client.execute(sql, {"v": value}) == [(expected,)]


# The server's own text of the number: a Float64 would show fewer or other digits.
INTEGERS = [
    (-(2**63), "-9223372036854775808"),
    (-(2**63) - 1, REFUSED),
    (2**63 - 1, "9223372036854775807"),
    (2**63, "9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (2**64, REFUSED),
    (2**64 + 1, REFUSED),
    (-(2**64), REFUSED),
    (10**40, REFUSED),
    (-(10**4000), REFUSED),
]


@pytest.mark.parametrize("value, shown", INTEGERS, ids=case_id)
def test_integers_at_the_ends_of_int64_and_uint64(client, value, shown):
    check(client, "SELECT toString(%(v)s)", value, shown, OverflowError, "parameter 'v': integer out of range")


@pytest.mark.parametrize("value", [[1, 2**64], (0, -(2**63) - 1), [[2**70]]])
def test_integers_out_of_range_inside_lists_and_tuples(client, value):
    with pytest.raises(OverflowError, match="parameter 'v': integer out of range"):
        client.execute("SELECT %(v)s", {"v": value})


# Days since 1970-01-01 as the server holds them; 18.16 reads toDate('...') only from 1970 to 2105.
DATES = [
    (datetime.date(1970, 1, 1), 0),
    (datetime.date(1969, 12, 31), REFUSED),
    (datetime.date(2105, 12, 31), 49672),
    (datetime.date(2106, 1, 1), REFUSED),
    (datetime.date(2149, 6, 6), REFUSED),
    (datetime.date(2200, 1, 1), REFUSED),
    (datetime.date.min, REFUSED),
    (datetime.date.max, REFUSED),
]


@pytest.mark.parametrize("value, days", DATES, ids=case_id)
def test_dates_at_the_ends_of_the_range(client, value, days):
    check(client, "SELECT toUInt16(%(v)s)", value, days, ValueError,
          f"parameter 'v': date {value.isoformat()} is outside the range ClickHouse reads exactly")


LAST_SECOND = 4291747199  # 2105-12-31 23:59:59 UTC

# Seconds since the epoch as the server holds them; aware values count by their UTC instant.
DATETIMES = [
    (datetime.datetime(1970, 1, 1), 0),
    (datetime.datetime(1969, 12, 31, 23, 59, 59), REFUSED),
    (datetime.datetime(2105, 12, 31, 23, 59, 59), LAST_SECOND),
    (datetime.datetime(2106, 1, 1), REFUSED),
    (datetime.datetime(2106, 2, 7, 6, 28, 15), REFUSED),
    (datetime.datetime(1960, 1, 1), REFUSED),
    (datetime.datetime(1969, 12, 31, 23, tzinfo=zone(-1)), 0),
    (datetime.datetime(1970, 1, 1, 0, 59, 59, tzinfo=zone(1)), REFUSED),
    (datetime.datetime(2106, 1, 1, 0, 59, 59, tzinfo=zone(1)), LAST_SECOND),
    (datetime.datetime(2105, 12, 31, 23, tzinfo=zone(-1)), REFUSED),
    (datetime.datetime.max.replace(tzinfo=zone(-23)), REFUSED),
    (datetime.datetime.min.replace(tzinfo=zone(23)), REFUSED),
    (datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), REFUSED),
    (datetime.datetime(2105, 12, 31, 23, 59, 59, 1, tzinfo=zone(-1)), REFUSED),
]


@pytest.mark.parametrize("value, seconds", DATETIMES, ids=case_id)
def test_datetimes_at_the_ends_of_the_range(client, value, seconds):
    check(client, "SELECT toUnixTimestamp(%(v)s)", value, seconds, ValueError,
          "is outside the range ClickHouse reads exactly (1970-01-01 00:00:00 to 2105-12-31 23:59:59 UTC)")


def test_a_refused_datetime_is_named_by_its_utc_instant(client):
    with pytest.raises(ValueError, match=re.escape("parameter 'when': datetime 1969-12-31 23:30:00 UTC is outside")):
        client.execute("SELECT %(when)s", {"when": datetime.datetime(1970, 1, 1, 1, tzinfo=zone(1.5))})


@pytest.fixture
def peer(fake_server):
    """A scripted peer that answers with no rows; statement(value) is the text sent for SELECT %(v)s."""
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config())

    def statement(value):
        c.execute("SELECT %(v)s", {"v": value})
        return server.requests[-1].split(b"\r\n\r\n", 1)[1].decode()

    yield statement
    c.close()


# Inside the ranges the literals stay as they were; the microsecond form (DateTime64, which 18.16
# lacks) is checked by its text.
LITERALS = [
    (-(2**63), "-9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (datetime.date(2105, 12, 31), "toDate('2105-12-31')"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "toDateTime('2024-01-02 03:04:05', 'UTC')"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zone(5)), "toDateTime('2024-01-01 22:04:05', 'UTC')"),
    (datetime.datetime(1970, 1, 1, 0, 0, 0, 1), "toDateTime64('1970-01-01 00:00:00.000001', 6, 'UTC')"),
    (datetime.datetime(2105, 12, 31, 23, 59, 59, 999999), "toDateTime64('2105-12-31 23:59:59.999999', 6, 'UTC')"),
    (
        datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(seconds=1, microseconds=500000))),
        "toDateTime64('2023-12-31 23:59:58.500000', 6, 'UTC')",
    ),
]


@pytest.mark.parametrize("value, literal", LITERALS, ids=case_id)
def test_values_inside_the_ranges_keep_their_literals(peer, value, literal):
    assert peer(value) == f"SELECT {literal}"


class NoOffset(datetime.tzinfo):
    """A zone that knows no offset: by Python's rule, datetimes in it are naive."""

    def utcoffset(self, dt):
        return None

    def dst(self, dt):
        return None

    def tzname(self, dt):
        return None


@pytest.fixture
def machine_zone_far_from_utc(monkeypatch):
    """The process runs at UTC+05:45, so reading a value in the machine's zone would move it."""
    monkeypatch.setenv("TZ", "XYZ-05:45")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize(
    "value",
    [datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=NoOffset()), datetime.datetime(1970, 1, 1, tzinfo=NoOffset())],
)
def test_a_datetime_whose_zone_gives_no_offset_means_utc_like_any_naive_one(client, machine_zone_far_from_utc, value):
    assert time.timezone == -(5 * 3600 + 45 * 60)
    expected = calendar.timegm(value.replace(tzinfo=None).timetuple())
    assert client.execute("SELECT toUnixTimestamp(%(v)s)", {"v": value}) == [(expected,)]


class BadOffset(datetime.tzinfo):
    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, dt):
        if isinstance(self.offset, Exception):
            raise self.offset
        return self.offset


@pytest.mark.parametrize(
    "offset, error",
    [
        (5, TypeError),
        (datetime.timedelta(days=1), ValueError),
        (LookupError("no such zone"), LookupError),
    ],
)
def test_a_zone_with_a_broken_offset_raises_its_error(client, offset, error):
    with pytest.raises(error):
        client.execute("SELECT %(v)s", {"v": datetime.datetime(2024, 1, 1, tzinfo=BadOffset(offset))})
    assert client.execute("SELECT 1") == [(1,)]


def test_zones_offsets_and_refused_values_are_not_leaked(client):
    offset = datetime.timedelta(hours=1, seconds=1)
    zone_ = BadOffset(offset)
    inside = datetime.datetime(2024, 1, 1, tzinfo=zone_)
    outside = datetime.datetime(1970, 1, 1, tzinfo=zone_)
    big, old = 2**64, datetime.date(1969, 12, 31)
    objects = [offset, zone_, inside, outside, big, old]

    def action():
        client.execute("SELECT %(v)s", {"v": inside})
        for value in (outside, big, [old]):
            with pytest.raises((ValueError, OverflowError)):
                client.execute("SELECT %(v)s", {"v": value})

    action()
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(100):
        action()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before
