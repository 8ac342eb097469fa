"""With compression=True request bodies of 4 KiB and more go out compressed, encoded as they are
sent: the data of an insert in ClickHouse's own compressed blocks (ZSTD, each with a CityHash128
checksum, URL parameter decompress=1), a statement sent in the body gzip-encoded; shorter ones (the
text of a usual SELECT) as they are. The write-once rule holds for encoded bodies, and a read sent
again starts its encoding over."""
import gzip
import http.client
import struct
import zlib

import pytest

from vestry.client import ClickHouseClient, OutcomeUnknownError, _block_checksum

from tests.relays import TcpRelay


# A Native body of about 2.5 MiB: two whole blocks and a shorter last one.
ROWS = [(i, f"name_{i % 100}", "x" * (i % 50)) for i in range(65_000)]
BLOCK_INPUT = 1 << 20


@pytest.fixture
def table(clickhouse_server, database):
    name = f"{database}.t"
    clickhouse_server.query(f"CREATE TABLE {name} (id UInt64, name String, pad String) ENGINE = Memory")
    return name


@pytest.fixture
def proxy(cutting_proxy):
    return cutting_proxy


def head_and_body(request: bytes) -> tuple[bytes, bytes]:
    """The head, and the body with any chunked framing taken off."""
    head, _, body = request.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return head, body
    data = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return head, data
        data, body = data + body[:size], body[size + 2:]


def request_line(request: bytes) -> bytes:
    return request.split(b"\r\n", 1)[0]


def blocks(body: bytes) -> list[tuple[int, int]]:
    """(compressed size with header, uncompressed size) of each block of a compressed body, after
    checking each block's framing and checksum."""
    found = []
    while body:
        checksum, method, size, plain = body[:16], body[16], *struct.unpack_from("<II", body, 17)
        assert method == 0x90  # ZSTD
        assert 9 < size <= len(body) - 16
        assert checksum == _block_checksum(body[16:16 + size])
        found.append((size, plain))
        body = body[16 + size:]
    return found


# CityHash128 v1.0.2 of (i * 31 + 7) % 251 for i below the length, as the clickhouse-cityhash package
# (CityHash's own C++) gives them, written as a block's checksum is: the low word, then the high one,
# each little-endian. The lengths reach every branch: under 8 bytes, 8 to 15, 16 to 143 (under 128
# after the first 16, with and without the 16-byte loop), and the 128-byte loop with 0 to 127 bytes
# left over, taken in one to four 32-byte pieces.
CITYHASH128_V102 = [
    (0, "2b9ac064fc9df03d291ee592c340b53c"),
    (1, "400ece9c375be58bba1c8b474447ab05"),
    (3, "94f2b07bdade07e4bdf1276e140d3a0a"),
    (4, "4f12ae6320cb5d90c593a554595bfd57"),
    (7, "13297cab5924bad760a43c510b43dd53"),
    (8, "a036812047caa4f5abe5463d5b57d43d"),
    (9, "2b9470279dc01af4668ebf10d9268dc3"),
    (15, "987d04d3bb16d10ad8f79a9e60eed46f"),
    (16, "ebdcac65f6f7c15dc0d5fc4028304ad2"),
    (17, "97b6732755336f281931d5c31edbcc5e"),
    (31, "242580ccba2b00649e56706179ae223d"),
    (32, "82f59eca80d40fcc08d7ddd1ff7157c1"),
    (33, "f8f1ade7ee28b7cae9b5a638e9183c72"),
    (64, "fba23c9fe5b80748939d5fb253037981"),
    (100, "aada6514d608d319cda855c1318dedd6"),
    (143, "83ea2b366a2d649d5826576be4fce29a"),
    (144, "e78050dc26a62164bbc43a9aa0e04e09"),
    (145, "cfb167973e773ed501e65d2ffa1d83e9"),
    (200, "34be7be004941b9f2d27be2ba9700f4c"),
    (271, "54a884064330664a5dabaf169f8fc37d"),
    (272, "3159a281694d163ee9dd55ecc35c68af"),
    (273, "4ed27c4b6730483642d3bf66ce052393"),
    (300, "bfb63ebc3cf79db62aa3c365a3671fb7"),
    (1000, "341c29e3286eeb2e1c6092034fe1c0b7"),
    (4096, "57e27d6d8c0b8d4674e95e6ef3e0016b"),
]


@pytest.mark.parametrize("length, expected", CITYHASH128_V102)
def test_the_block_checksum_is_cityhash128_v1_0_2(length, expected):
    assert _block_checksum(bytes((i * 31 + 7) % 251 for i in range(length))).hex() == expected


def test_an_insert_goes_out_in_checked_zstd_blocks_and_arrives_whole(clickhouse_server, table, proxy):
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    c.insert(table, ROWS)
    assert c.execute(f"SELECT count(), sum(id), sum(length(name)), sum(length(pad)) FROM {table}") == [
        (len(ROWS), sum(r[0] for r in ROWS), sum(len(r[1]) for r in ROWS), sum(len(r[2]) for r in ROWS))
    ]
    (insert,) = [r for r in p.requests if b"INSERT" in request_line(r)]
    head, body = head_and_body(insert)
    # The query stays readable in the URL; only the body is compressed, and no Content-Encoding says so.
    assert b"decompress=1" in request_line(insert) and b"Content-Encoding" not in head
    found = blocks(body)
    assert len(found) == 3
    assert [plain for _, plain in found[:-1]] == [BLOCK_INPUT] * 2 and 0 < found[-1][1] < BLOCK_INPUT
    assert sum(size for size, _ in found) * 3 < sum(plain for _, plain in found)
    c.close()


@pytest.mark.parametrize("compression", [False, True])
def test_the_sql_of_a_usual_select_goes_as_it_is(clickhouse_server, proxy, compression):
    # Compressing ~100 bytes would add gzip's 18 bytes of framing and save nothing.
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=compression))
    assert c.execute("SELECT number FROM system.numbers LIMIT 3") == [(0,), (1,), (2,)]
    head, body = head_and_body(p.requests[-1])
    assert b"decompress" not in request_line(p.requests[-1]) and b"Content-Encoding" not in head
    assert body == b"SELECT number FROM system.numbers LIMIT 3"
    c.close()


def long_select(n=3000):
    return "SELECT count() FROM numbers(5000) WHERE number IN (" + ", ".join(map(str, range(n))) + ")"


def test_a_long_select_goes_out_gzip_encoded(clickhouse_server, proxy):
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    assert c.execute(long_select()) == [(3000,)]
    head, body = head_and_body(p.requests[-1])
    assert b"Content-Encoding: gzip" in head and gzip.decompress(body) == long_select().encode()
    assert b"decompress" not in request_line(p.requests[-1])
    c.close()


@pytest.mark.parametrize("statement, rows", [
    ("INSERT INTO {t} SELECT number, 'n', '' FROM numbers(5000) WHERE number IN ({listed})", 3000),
    ("INSERT INTO {t} VALUES {values}", 1000),
], ids=["insert-select", "insert-values"])
def test_a_long_write_statement_goes_out_gzip_encoded_and_is_applied(clickhouse_server, table, proxy, statement, rows):
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    sql = statement.format(t=table, listed=", ".join(map(str, range(rows))),
                           values=", ".join(f"({i}, 'n', 'p')" for i in range(rows)))
    c.execute(sql)
    assert c.execute(f"SELECT count(), sum(id) FROM {table}") == [(rows, rows * (rows - 1) // 2)]
    write = p.requests[0]
    head, body = head_and_body(write)
    assert b"Content-Encoding: gzip" in head and gzip.decompress(body) == sql.encode()
    c.close()


def test_a_compressed_read_sent_again_starts_its_encoding_over(clickhouse_server, proxy):
    # The first compressed request's answer is lost on a kept-alive connection: curl rewinds the body
    # and sends it again on a new one, which must be the whole gzip stream from its start.
    p = proxy(lambda request: b"Content-Encoding: gzip" in request)
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    c.execute("SELECT 1")
    assert c.execute(long_select()) == [(3000,)]
    sent = [head_and_body(r)[1] for r in p.requests if b"Content-Encoding: gzip" in r]
    assert len(sent) == 2 and sent[0] == sent[1]
    assert zlib.decompress(sent[1], 16 + 15) == long_select().encode()
    c.close()


def test_a_compressed_insert_whose_answer_is_lost_is_stored_once(clickhouse_server, table, proxy):
    p = proxy(lambda request: b"INSERT" in request)
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    c.execute("SELECT 1")
    with pytest.raises(OutcomeUnknownError, match="may or may not have been applied"):
        c.insert(table, ROWS)
    assert int(clickhouse_server.query(f"SELECT count() FROM {table}")) == len(ROWS)
    assert sum(b"INSERT" in r for r in p.requests) == 1
    c.close()


def test_compression_shrinks_what_an_insert_sends(clickhouse_server, table):
    sent = {}
    for compression in (False, True):
        with TcpRelay(clickhouse_server.http_port) as relay:
            c = ClickHouseClient(clickhouse_server.config(port=relay.port, compression=compression))
            c.insert(table, ROWS)
            c.close()
            sent[compression] = relay.sent_up
    assert sent[True] * 3 < sent[False]
    assert int(clickhouse_server.query(f"SELECT count() FROM {table}")) == 2 * len(ROWS)


@pytest.mark.parametrize("damage, refused", [
    pytest.param(lambda body: body, False, id="as sent"),
    pytest.param(lambda body: bytes([body[0] ^ 1]) + body[1:], True, id="checksum changed"),
    pytest.param(lambda body: body[:100] + bytes([body[100] ^ 1]) + body[101:], True, id="data changed"),
])
def test_the_server_checks_each_block(clickhouse_server, table, proxy, damage, refused):
    # The insert's own request, sent again straight to the server: as it was, it is stored again, so
    # the server takes our checksums; with one bit changed in the first block it is refused before a
    # row is stored, so the server does compare them.
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    c.insert(table, ROWS)
    c.close()
    (insert,) = [r for r in p.requests if b"INSERT" in request_line(r)]
    path = request_line(insert).split(b" ")[1].decode()
    connection = http.client.HTTPConnection(clickhouse_server.host, clickhouse_server.http_port, timeout=60)
    connection.request("POST", path, damage(head_and_body(insert)[1]))
    answer = connection.getresponse()
    text = answer.read()
    connection.close()
    count = int(clickhouse_server.query(f"SELECT count() FROM {table}"))
    if refused:
        assert answer.status == 500 and b"Code: 40" in text and b"Checksum doesn't match" in text
        assert count == len(ROWS)
    else:
        assert (answer.status, count) == (200, 2 * len(ROWS))
