"""With compression=True request bodies of 4 KiB and more go out gzip-encoded, encoded as they are
sent; shorter ones (the text of a usual SELECT) as they are. The write-once rule holds for encoded
bodies, and a read sent again starts its encoding over."""
import gzip
import zlib

import pytest

from vestry.client import ClickHouseClient, OutcomeUnknownError

from tests.relays import TcpRelay


ROWS = [(i, f"name_{i % 100}", "x" * (i % 50)) for i in range(20_000)]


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


def test_an_insert_goes_out_gzip_encoded_and_arrives_whole(clickhouse_server, table, proxy):
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    c.insert(table, ROWS)
    assert c.execute(f"SELECT count(), sum(id), sum(length(pad)) FROM {table}") == [
        (len(ROWS), sum(r[0] for r in ROWS), sum(len(r[2]) for r in ROWS))
    ]
    (insert,) = [r for r in p.requests if b"INSERT" in r.split(b"\r\n", 1)[0]]
    head, body = head_and_body(insert)
    assert b"Content-Encoding: gzip" in head
    plain = gzip.decompress(body)
    assert len(body) * 3 < len(plain)
    c.close()


@pytest.mark.parametrize("compression", [False, True])
def test_the_sql_of_a_usual_select_goes_as_it_is(clickhouse_server, proxy, compression):
    # Compressing ~100 bytes would add gzip's 18 bytes of framing and save nothing.
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=compression))
    assert c.execute("SELECT number FROM system.numbers LIMIT 3") == [(0,), (1,), (2,)]
    head, body = head_and_body(p.requests[-1])
    assert b"Content-Encoding" not in head and body == b"SELECT number FROM system.numbers LIMIT 3"
    c.close()


def long_select(n=3000):
    return "SELECT count() FROM numbers(5000) WHERE number IN (" + ", ".join(map(str, range(n))) + ")"


def test_a_long_select_goes_out_gzip_encoded(clickhouse_server, proxy):
    p = proxy()
    c = ClickHouseClient(p.config(clickhouse_server.config(), compression=True))
    assert c.execute(long_select()) == [(3000,)]
    head, body = head_and_body(p.requests[-1])
    assert b"Content-Encoding: gzip" in head and gzip.decompress(body) == long_select().encode()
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
