"""The HTTP side: errors and their codes, authentication, time-outs, cut-short results, reconnects,
compression and TLS."""
import base64
import socket
import threading
import time
import urllib.parse

import pytest

from tests.clickhouse_server import free_port
from vestry.client import ClickHouseClient, ClickHouseError
from vestry.config import ClickHouseConfig

from .fake_http import chunked, response

OLD_MISSING_TABLE = (
    b"Code: 60, e.displayText() = DB::Exception: Table default.nope doesn't exist., e.what() = DB::Exception\n"
)
CURRENT_MISSING_TABLE = b"Code: 60. DB::Exception: Table default.nope does not exist. (UNKNOWN_TABLE) (version 23.8.1.1)\n"
OLD_THROW = (
    b"Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, "
    b"e.what() = DB::Exception\n"
)
CURRENT_THROW = (
    b"Code: 395. DB::Exception: Value passed to 'throwIf' function is non-zero: while executing "
    b"'FUNCTION throwIf(equals(number, 900000) :: 2) -> throwIf(equals(number, 900000)) UInt8 : 1'. "
    b"(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 23.8.1.1)\n"
)


def make_client(server, **overrides):
    return ClickHouseClient(server.config(**overrides))


def test_server_error_carries_code_and_message(clickhouse_server, client):
    with pytest.raises(ClickHouseError) as info:
        client.execute("SELECT * FROM default.nope")
    assert info.value.code == 60
    assert "default.nope" in info.value.message
    said = "Unknown table expression identifier 'default.nope'" if clickhouse_server.current else "Table default.nope"
    assert str(info.value).startswith("Code: 60. DB::Exception: " + said)
    assert isinstance(info.value, Exception)
    assert client.execute("SELECT 1") == [(1,)]


@pytest.mark.parametrize(
    "status, body, code, message",
    [
        (500, OLD_MISSING_TABLE, 60, "DB::Exception: Table default.nope doesn't exist."),
        (404, CURRENT_MISSING_TABLE, 60,
         "DB::Exception: Table default.nope does not exist. (UNKNOWN_TABLE) (version 23.8.1.1)"),
        (516, b"Code: 516. DB::Exception: vestry_app: Authentication failed. (AUTHENTICATION_FAILED)", 516,
         "DB::Exception: vestry_app: Authentication failed. (AUTHENTICATION_FAILED)"),
        (502, b"<html>Bad Gateway</html>", 0, "<html>Bad Gateway</html>"),
    ],
)
def test_error_formats_of_old_and_current_servers(fake_server, status, body, code, message):
    server = fake_server(lambda request: response(status, body))
    c = ClickHouseClient(server.config())
    with pytest.raises(ClickHouseError) as info:
        c.execute("SELECT * FROM nope")
    assert info.value.code == code
    assert info.value.message == message
    if code == 0:
        assert f"HTTP {status} from ClickHouse at 127.0.0.1:{server.port}" in str(info.value)
    c.close()


# Servers from 25.11 name a tag in X-ClickHouse-Exception-Tag and write a streamed error between
# markers holding it: __exception__<tag>, the error text, its size and the tag again.
TAG = "K3XQ9PZT2LMW7RVA"
TAGGED_THROW = (
    b"\r\n__exception__" + TAG.encode() + b"\r\n" + CURRENT_THROW + b"%d " % len(CURRENT_THROW) + TAG.encode()
    + b"__exception__\r\n"
)


@pytest.mark.parametrize("trailer, headers, name", [
    pytest.param(OLD_THROW, "", None, id="old"),
    pytest.param(CURRENT_THROW, "", "FUNCTION_THROW_IF_VALUE_IS_NON_ZERO", id="current"),
    pytest.param(TAGGED_THROW, f"X-ClickHouse-Exception-Tag: {TAG}\r\n", "FUNCTION_THROW_IF_VALUE_IS_NON_ZERO",
                 id="tagged"),
])
def test_an_error_after_streamed_rows_raises_instead_of_returning_them(fake_server, native_body, trailer, headers,
                                                                       name):
    rows = native_body("SELECT number FROM numbers(1000)")
    server = fake_server(lambda request: chunked(200, rows, trailer, headers=headers))
    c = ClickHouseClient(server.config())
    with pytest.raises(ClickHouseError) as info:
        c.execute("SELECT number, throwIf(number = 900000) FROM numbers(1000000)")
    assert (info.value.code, info.value.name) == (395, name)
    assert info.value.message.startswith("DB::Exception: Value passed to 'throwIf' function is non")
    assert "__exception__" not in info.value.message
    c.close()


def test_an_error_after_many_rows_on_the_real_server(client):
    with pytest.raises(ClickHouseError) as info:
        client.execute(
            "SELECT number, throwIf(number = 900000) FROM numbers(1000000) SETTINGS max_block_size = 1000"
        )
    assert info.value.code == 395
    assert client.execute("SELECT 1") == [(1,)]


@pytest.mark.parametrize(
    "cut",
    [
        # The announced length is never reached.
        lambda rows: b"HTTP/1.1 200 X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (len(rows) + 100) + rows,
        # The chunked body never gets its last chunk.
        lambda rows: chunked(200, rows, finish=False),
    ],
)
def test_a_response_cut_short_raises(fake_server, native_body, cut):
    rows = native_body("SELECT number FROM numbers(1000)")
    server = fake_server(lambda request: cut(rows))
    c = ClickHouseClient(server.config())
    with pytest.raises(ConnectionError, match=f"127.0.0.1:{server.port}"):
        c.execute("SELECT number FROM numbers(1000)")
    c.close()


def test_a_native_body_that_stops_mid_block_raises(fake_server, native_body):
    rows = native_body("SELECT number, toString(number) FROM numbers(1000)")
    server = fake_server(lambda request: response(200, rows[: len(rows) // 2]))
    c = ClickHouseClient(server.config())
    with pytest.raises(Exception) as info:
        c.execute("SELECT 1")
    assert not isinstance(info.value, AssertionError)
    c.close()


def test_wrong_password_is_refused_without_showing_it(clickhouse_server):
    wrong = "Wr0ng-" + clickhouse_server.secret_password[::-1]
    c = ClickHouseClient(clickhouse_server.app_config(password=wrong))
    with pytest.raises(ClickHouseError) as info:
        c.execute("SELECT 1")
    assert info.value.code in (192, 193, 516)
    text = " ".join([str(info.value), repr(info.value), info.value.message, repr(info.value.args), repr(c)])
    assert wrong not in text and clickhouse_server.secret_password not in text
    c.close()


@pytest.mark.parametrize("field", ["password", "username"])
def test_credentials_that_utf8_cannot_encode_are_refused_without_showing_them(field):
    secret = "s3cret-\udcff"  # what os.getenv gives for a non-UTF-8 byte
    with pytest.raises(ValueError, match=f"config.{field} holds characters that UTF-8 cannot encode") as info:
        ClickHouseClient(ClickHouseConfig(**{field: secret}))
    assert info.value.__context__ is None
    assert "s3cret" not in str(info.value) + repr(info.value) + repr(info.value.args)


def test_right_password_with_url_special_characters_works(clickhouse_server):
    c = ClickHouseClient(clickhouse_server.app_config())
    assert c.execute("SELECT 1") == [(1,)]
    assert clickhouse_server.secret_password not in repr(c) + repr(c.config)
    c.close()


def test_credentials_travel_as_basic_auth_never_in_the_url(fake_server):
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config(username="app user", password="p@ss:w/rd?#", database="my db"))
    c.execute("SELECT 1")
    c.close()
    (request,) = server.requests
    head = request.split(b"\r\n\r\n")[0].decode()
    request_line, *header_lines = head.split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in header_lines)}
    assert "p@ss" not in request_line and "app user" not in urllib.parse.unquote(request_line)
    assert base64.b64decode(headers["authorization"].split()[1]) == b"app user:p@ss:w/rd?#"
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(request_line.split()[1]).query)
    assert query["database"] == ["my db"]
    assert query["default_format"] == ["Native"]
    assert request.endswith(b"\r\n\r\nSELECT 1")


def test_an_unreachable_port_fails_with_connection_error_naming_it():
    port = free_port()
    c = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port=port, connect_timeout=2))
    with pytest.raises(ConnectionError, match=f"127.0.0.1:{port}"):
        c.execute("SELECT 1")
    c.close()


@pytest.fixture
def unanswered_port():
    """A port whose listen queue is full, so a new connection attempt is never answered."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    yield port
    for s in fillers + [listener]:
        s.close()


def test_connect_timeout_applies(unanswered_port):
    c = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port=unanswered_port, connect_timeout=1, password="s3cret"))
    with pytest.raises(TimeoutError, match=f"127.0.0.1:{unanswered_port}") as info:
        c.execute("SELECT 1")
    assert "s3cret" not in str(info.value)
    c.close()


def test_send_receive_timeout_applies_to_a_silent_server(fake_server):
    server = fake_server(lambda request: None)
    c = ClickHouseClient(server.config(send_receive_timeout=1))
    with pytest.raises(TimeoutError, match=f"127.0.0.1:{server.port}"):
        c.execute("SELECT 1")
    c.close()


@pytest.mark.old_server_only("the current engine's front runs one statement at a time and does not stop the one "
                              "whose client gave up, so the next statement waits for it")
def test_send_receive_timeout_applies_to_a_slow_query(clickhouse_server):
    c = make_client(clickhouse_server, send_receive_timeout=1)
    with pytest.raises(TimeoutError, match=f"{clickhouse_server.host}:{clickhouse_server.http_port}"):
        c.execute("SELECT sleep(3)")
    # The next operation gets a fresh connection.
    assert c.execute("SELECT 1") == [(1,)]
    c.close()


@pytest.mark.parametrize("limit", [float("inf"), 1e12, 1e300])
def test_a_send_receive_timeout_too_long_for_the_clock_is_no_limit(fake_server, limit):
    def slow_reply(request):
        time.sleep(1)  # long enough for the transfer to look idle to the time-out check
        return response(200, b"")

    server = fake_server(slow_reply)
    c = ClickHouseClient(server.config(send_receive_timeout=limit))
    assert c.execute("SELECT 1") == []
    c.close()


def test_the_connection_is_kept_alive_between_operations(fake_server):
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config())
    for _ in range(5):
        c.execute("SELECT 1")
    c.close()
    assert len(server.requests) == 5
    assert len(server._conns) == 1


def test_a_dropped_connection_is_reopened(fake_server):
    server = fake_server(lambda request: response(200, b"", close=True))
    c = ClickHouseClient(server.config())
    for _ in range(3):
        assert c.execute("SELECT 1") == []
    assert len(server._conns) == 3
    c.close()


def test_server_restart_between_two_operations(clickhouse_server):
    c = make_client(clickhouse_server)
    assert c.execute("SELECT 1") == [(1,)]
    clickhouse_server.restart()
    assert c.execute("SELECT 2") == [(2,)]
    c.close()


def test_an_operation_while_the_server_is_down_fails_and_the_client_recovers(clickhouse_server):
    c = make_client(clickhouse_server)
    assert c.execute("SELECT 1") == [(1,)]
    clickhouse_server.stop(remove_data=False)
    try:
        with pytest.raises(ConnectionError, match=f":{clickhouse_server.http_port}"):
            c.execute("SELECT 1")
    finally:
        clickhouse_server.start()
    assert c.execute("SELECT 3") == [(3,)]
    c.close()


def test_compression_asks_for_compressed_results(fake_server):
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config(compression=True))
    c.execute("SELECT 1")
    c.close()
    head = server.requests[0].split(b"\r\n\r\n")[0].lower()
    assert b"enable_http_compression=1" in head
    assert b"accept-encoding:" in head and b"gzip" in head


def test_compressed_results_are_the_same(clickhouse_server):
    sql = "SELECT number, toString(number), [number, 1] FROM numbers(50000)"
    plain, packed = make_client(clickhouse_server), make_client(clickhouse_server, compression=True)
    assert packed.execute(sql) == plain.execute(sql)
    plain.close()
    packed.close()


def test_secure_speaks_tls():
    # A peer that only records what arrives and hangs up: the first bytes must open a TLS handshake,
    # and the cut-off handshake is reported as a connection failure naming the address.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    received = []

    def answer():
        peer, _ = listener.accept()
        with peer:
            received.append(peer.recv(5))

    thread = threading.Thread(target=answer)
    thread.start()
    c = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port=port, secure=True, connect_timeout=5))
    try:
        with pytest.raises(ConnectionError, match=f"127.0.0.1:{port}"):
            c.execute("SELECT 1")
    finally:
        thread.join(10)
        listener.close()
        c.close()
    # TLS record type 22 (handshake), protocol major version 3.
    assert received and received[0][:2] == b"\x16\x03"


@pytest.mark.parametrize("verify", [True, False])
def test_certificates_are_verified_unless_disabled(fake_server, native_body, verify):
    body = native_body("SELECT 1")
    server = fake_server(lambda request: response(200, body), tls=True)
    c = ClickHouseClient(server.config(secure=True, http_verify=verify))
    if verify:
        with pytest.raises(ConnectionError, match=f"127.0.0.1:{server.port}"):
            c.execute("SELECT 1")
        assert server.requests == []
    else:
        assert c.execute("SELECT 1") == [(1,)]
    c.close()
