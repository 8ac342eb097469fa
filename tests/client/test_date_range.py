"""Dates and times at the ends of what the server's types hold and of what Python's date and datetime
hold (the years 1 to 9999). A DateTime64 spans hundreds of billions of years and a Date32 millions, so
a value beyond Python's years must fail naming its column and its year, never come back as another
date; values up to those ends must come back exact.

This server version has neither DateTime64 nor Date32: the scripted peer serves hand-built Native
bodies, and the real server checks the ends of Date and DateTime.
"""
import datetime
import re
import struct
import zoneinfo

import pytest

from .test_types import ScriptedTable, block

EPOCH = datetime.date(1970, 1, 1)
tokyo = zoneinfo.ZoneInfo("Asia/Tokyo")
new_york = zoneinfo.ZoneInfo("America/New_York")


def day_number(year, month=1, day=1):
    """Days from 1970-01-01 to a date of any year, past Python's: the Gregorian calendar repeats every
    400 years, which are 146097 days."""
    cycles, year_in_cycle = divmod(year - 2000, 400)
    return (datetime.date(2000 + year_in_cycle, month, day) - EPOCH).days + cycles * 146097


def year_of(day):
    """The year of a day number (the inverse of day_number), for any year."""
    cycles, rest = divmod(day - day_number(2000), 146097)
    return (datetime.date(2000, 1, 1) + datetime.timedelta(days=rest)).year + cycles * 400


def q(ticks):
    return struct.pack("<q", ticks)


def i32(days):
    return struct.pack("<i", days)


SECOND = 86400
FAR = 2024 + 2**32  # a year whose low 32 bits are 2024

# type, column bytes, the year named, the class that cannot hold it
BEYOND_PYTHON = [
    ("DateTime64(0)", q(day_number(FAR) * SECOND), FAR, "datetime.datetime"),
    ("DateTime64(1, 'Asia/Tokyo')", q(day_number(FAR) * SECOND * 10), FAR, "datetime.datetime"),
    ("DateTime64(0)", q(day_number(10000) * SECOND), 10000, "datetime.datetime"),
    ("DateTime64(6)", q(day_number(1) * SECOND * 10**6 - 1), 0, "datetime.datetime"),
    ("DateTime64(0)", q(2**63 - 1), year_of((2**63 - 1) // SECOND), "datetime.datetime"),
    ("DateTime64(0)", q(-(2**63)), year_of(-(2**63) // SECOND), "datetime.datetime"),
    # In range as UTC, but not on the zone's clock: 9999-12-31 23:00 UTC is already 10000 in Tokyo,
    # and 0001-01-01 01:00 UTC still year 0 in New York.
    ("DateTime64(3, 'Asia/Tokyo')", q((day_number(10000) * SECOND - 3600) * 1000), 10000, "datetime.datetime"),
    ("DateTime64(3, 'America/New_York')", q((day_number(1) * SECOND + 3600) * 1000), 0, "datetime.datetime"),
    ("Date32", i32(day_number(10000)), 10000, "datetime.date"),
    ("Date32", i32(day_number(1) - 1), 0, "datetime.date"),
    ("Date32", i32(2**31 - 1), year_of(2**31 - 1), "datetime.date"),
    ("Date32", i32(-(2**31)), year_of(-(2**31)), "datetime.date"),
]


@pytest.mark.parametrize("type_text, data, year, cls", BEYOND_PYTHON,
                         ids=[f"{c[0]}-{c[2]}" for c in BEYOND_PYTHON])
def test_a_value_beyond_pythons_years_names_its_column_and_year(fake_server, type_text, data, year, cls):
    # The second row is the one beyond; the first is 1970-01-01.
    body = block(2, ("a", "UInt8", b"\x01\x02"), ("v", type_text, bytes(len(data)) + data))
    peer = ScriptedTable(fake_server, [], select_body=body)
    with pytest.raises(ValueError) as info:
        peer.client.execute("SELECT a, v")
    assert str(info.value) == f"column 'v' ({type_text}): year {year} is outside the years 1 to 9999 that {cls} can hold"


# type, column bytes, value
AT_THE_ENDS = [
    ("DateTime64(0)", q(day_number(1) * SECOND), datetime.datetime.min),
    ("DateTime64(6)", q(day_number(10000) * SECOND * 10**6 - 1), datetime.datetime.max),
    ("DateTime64(9)", q(-(2**63)), datetime.datetime(1677, 9, 21, 0, 12, 43, 145224)),
    ("DateTime64(9)", q(2**63 - 1), datetime.datetime(2262, 4, 11, 23, 47, 16, 854775)),
    ("DateTime64(3, 'Asia/Tokyo')", q((day_number(10000) * SECOND - 9 * 3600 - 1) * 1000),
     datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=tokyo)),
    ("DateTime64(3, 'America/New_York')", q((day_number(1) * SECOND + 4 * 3600 + 56 * 60 + 2) * 1000),
     datetime.datetime(1, 1, 1, tzinfo=new_york)),
    ("Date32", i32(day_number(1)), datetime.date.min),
    ("Date32", i32(day_number(9999, 12, 31)), datetime.date.max),
    ("DateTime", struct.pack("<I", 2**32 - 1), datetime.datetime(2106, 2, 7, 6, 28, 15)),
    ("Date", struct.pack("<H", 2**16 - 1), datetime.date(2149, 6, 6)),
]


@pytest.mark.parametrize("type_text, data, value", AT_THE_ENDS, ids=[f"{c[0]}-{c[2]}" for c in AT_THE_ENDS])
def test_values_at_the_ends_come_back_exact(fake_server, type_text, data, value):
    peer = ScriptedTable(fake_server, [], select_body=block(1, ("v", type_text, data)))
    ((got,),) = peer.client.execute("SELECT v")
    assert got == value and type(got) is type(value)
    if isinstance(value, datetime.datetime):
        assert got.tzinfo is value.tzinfo and got.utcoffset() == value.utcoffset()


# type, value, column bytes (None: the value does not fit)
WRITTEN_AT_THE_ENDS = [
    ("DateTime64(6)", datetime.datetime.max, q(day_number(10000) * SECOND * 10**6 - 1)),
    ("DateTime64(0)", datetime.datetime.min, q(day_number(1) * SECOND)),
    # Values on the zone's clock, whose UTC may lie outside Python's years (Tokyo kept its local mean
    # time, 9:18:59 ahead, before 1888).
    ("DateTime64(3, 'Asia/Tokyo')", datetime.datetime(1, 1, 1, tzinfo=tokyo),
     q((day_number(1) * SECOND - 33539) * 1000)),
    ("DateTime64(3, 'Asia/Tokyo')", datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=tokyo),
     q((day_number(10000) * SECOND - 9 * 3600 - 1) * 1000)),
    # The first and last microseconds that DateTime64(9) holds, and the ones beyond.
    ("DateTime64(9)", datetime.datetime(1677, 9, 21, 0, 12, 43, 145225), q(-(2**63) + 808)),
    ("DateTime64(9)", datetime.datetime(2262, 4, 11, 23, 47, 16, 854775), q(2**63 - 808)),
    ("DateTime64(9)", datetime.datetime(1677, 9, 21, 0, 12, 43, 145224), None),
    ("DateTime64(9)", datetime.datetime(2262, 4, 11, 23, 47, 16, 854776), None),
]


@pytest.mark.parametrize("type_text, value, data", WRITTEN_AT_THE_ENDS,
                         ids=[f"{c[0]}-{c[1]}" for c in WRITTEN_AT_THE_ENDS])
def test_values_at_the_ends_are_written_exact_or_refused(fake_server, type_text, value, data):
    peer = ScriptedTable(fake_server, [("v", type_text)])
    if data is None:
        with pytest.raises(OverflowError, match=re.escape(f"row 0, column 'v' ({type_text}): {value!r} is out of range")):
            peer.client.insert("t", [(value,)])
        assert peer.inserted() == []
    else:
        peer.client.insert("t", [(value,)])
        assert peer.inserted() == [block(1, ("v", type_text, data))]


def test_the_ends_of_date_and_datetime_on_the_server(client):
    # Checked against the calendar, not the server's text: this version prints dates past 2105 wrong.
    sql = "SELECT toDate(65535) AS d, toDateTime(4294967295) AS t, toDate(0) AS d0, toDateTime(0) AS t0"
    assert client.execute(sql) == [
        (datetime.date(2149, 6, 6), datetime.datetime(2106, 2, 7, 6, 28, 15), EPOCH, datetime.datetime(1970, 1, 1))
    ]
