"""Writes the committed seed corpus under fuzz/corpus/<target>/: Native bodies from the real server
(Debian's clickhouse-server, started as the tests start it), statements and parameter values.

    python -m fuzz.make_corpus        (from the repository root)

A Native seed is two bytes (where the streaming pass cuts the body) and the body."""
import struct
import urllib.request
from pathlib import Path

from tests.clickhouse_server import ClickHouseServer

CORPUS = Path(__file__).parent / "corpus"

# One column family or shape per query; small, so that the fuzzer mutates them fast.
NATIVE_QUERIES = {
    "ints": "SELECT toInt8(-1), toUInt16(65535), toInt32(-7), toUInt64(18446744073709551615), toInt64(-9223372036854775808)",
    "floats": "SELECT toFloat32(1.5), toFloat64(nan), -inf, 1e308",
    "strings": "SELECT 'a\\'b', toFixedString('xy', 3), '' FROM numbers(2)",
    "nullable": "SELECT if(number = 1, NULL, number) AS n, CAST(NULL AS Nullable(String)) FROM numbers(3)",
    "arrays": "SELECT [number, 2], [[toString(number)], []], emptyArrayUInt8() FROM numbers(2)",
    "tuples": "SELECT (number, 'x', [toNullable(1.5)]) FROM numbers(2)",
    "dates": "SELECT toDate('2020-02-29'), toDateTime('2020-01-01 00:00:00', 'UTC'), toDateTime(0, 'Europe/Moscow')",
    "decimals": "SELECT toDecimal32('-1.5', 2), toDecimal64('123456789.123', 3), toDecimal128('-1', 30)",
    "uuid_enum": "SELECT toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0'), CAST('b' AS Enum8('a' = -1, 'b' = 2)), CAST('a' AS Enum16('a' = 1000))",
    "nothing": "SELECT NULL, [], [NULL]",
    "empty": "SELECT number FROM numbers(10) WHERE number > 100",
    "blocks": "SELECT number, toString(number) FROM numbers(10) SETTINGS max_block_size = 3",
    "low_cardinality": "SELECT toLowCardinality(toString(number % 2)) FROM numbers(4) SETTINGS allow_experimental_low_cardinality_type = 1",
}



def varint(n):
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def text(s):
    return varint(len(s)) + s.encode()


def one_column(type_text, rows, data):
    return varint(1) + varint(rows) + text("c") + text(type_text) + data


# Types that this server version cannot produce, written by hand: one block each.
CRAFTED = {
    "int128": one_column("Int128", 1, (-(2**100)).to_bytes(16, "little", signed=True)),
    "uint256": one_column("UInt256", 1, (2**255 + 1).to_bytes(32, "little")),
    "date32": one_column("Date32", 2, struct.pack("<ii", -25567, 120000)),
    "datetime64": one_column("DateTime64(3, 'Asia/Kolkata')", 1, struct.pack("<q", 1_600_000_000_123)),
    "ipv4_ipv6": varint(2) + varint(1) + text("a") + text("IPv4") + struct.pack("<I", 0x7F000001)
    + text("b") + text("IPv6") + bytes(15) + b"\x01",
    "bool": one_column("Bool", 2, b"\x00\x01"),
    "map": one_column("Map(String, Nullable(UInt8))", 1, struct.pack("<Q", 2) + text("k") + text("l") + b"\x00\x01" + b"\x07\x00"),
}

STATEMENTS = {
    "plain": "SELECT %(a)s",
    "percent": "SELECT 5 %% 3, %(ab)s",
    "quoted": "SELECT '%(a)s', `%(bb)s`, \"x\" -- %(c)s\n, %(dddd)s",
    "comments": "SELECT /* /* nested */ %(a)s */ 1, 2 -%(abcd)s",
    "heredoc": "SELECT $tag$ %(a)s $tag$, $$x$$, %(abc)s # c\n",
    "escapes": "SELECT 'it\\'s', 'a''b', %(aaaaaaaaaaaa)s, %(b)s%(c)s",
}

# First byte: the kind of value (see fuzz/literal.cpp); the rest feeds it.
LITERALS = {
    "int": bytes([2]) + struct.pack(">q", -5),
    "uint": bytes([3]) + b"\xff" * 8,
    "edge": bytes([4, 2, 1]),
    "float": bytes([5]) + struct.pack(">d", 1.5),
    "str": bytes([6, 9]) + "it's \u00e9".encode(),
    "surrogate": bytes([6, 3]) + b"\xed\xa0\x80",
    "bytes": bytes([7, 4]) + b"\x00'\\\x80",
    "date": bytes([9, 7, 228, 1, 28]),
    "datetime": bytes([10, 7, 228, 0, 0, 1, 2, 3]) + bytes(8) + bytes([1]),
    "datetime_offset": bytes([10, 7, 228, 0, 0, 1, 2, 3]) + bytes(7) + bytes([5, 200]) + bytes(7) + bytes([60]),
    "decimal": bytes([11, 5, 10, 1, 11, 2, 3]),
    "uuid": bytes([12]) + bytes(range(16)),
    "list": bytes([17, 3, 2]) + bytes(8) + bytes([0, 6, 1]) + b"'",
    "tuple": bytes([18, 1, 0]),
}


def native_body(server, sql):
    request = urllib.request.Request(server.url, data=(sql + " FORMAT Native").encode(), method="POST")
    with urllib.request.urlopen(request, timeout=60) as response:
        body = response.read(1 << 20)
    # Seeds are small; a query that returns more is a mistake (numbers(0) is endless on 18.16).
    assert len(body) < 1 << 20, sql
    return body


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    with ClickHouseServer() as server:
        for name, sql in NATIVE_QUERIES.items():
            body = native_body(server, sql)
            write("native_decode", name, struct.pack(">H", len(body) // 2) + body)
    for name, body in CRAFTED.items():
        write("native_decode", name, struct.pack(">H", len(body) // 2) + body)
    for name, text in STATEMENTS.items():
        write("params_text", name, text.encode())
    for name, data in LITERALS.items():
        write("literal", name, data)


if __name__ == "__main__":
    main()
