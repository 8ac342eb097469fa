"""What a response may cost: memory grows with the rows a query returns (plus about one block), not
with the bytes a peer sends; error texts stay short; max_response_bytes caps a response."""
import json
import subprocess
import sys
import textwrap
import zlib

import pytest

from vestry.client import ClickHouseClient, ClickHouseError

from .fake_http import response

MiB = 1 << 20


def gzip_of_zeros(size):
    """A gzip stream of `size` zero bytes, made piece by piece (the whole never sits in memory)."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    piece = bytes(MiB)
    return b"".join(z.compress(piece) for _ in range(size // MiB)) + z.flush()


def run_in_child(port, **config):
    """Runs one execute in a fresh interpreter; its result's length and the child's peak RSS in MiB."""
    script = textwrap.dedent(
        f"""
        import json, re
        from vestry.client import ClickHouseClient
        from vestry.config import ClickHouseConfig
        c = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port={port}, **{config!r}))
        rows = c.execute("SELECT x FROM t")
        # VmHWM starts afresh at exec; ru_maxrss would carry the forking parent's size over.
        peak_kib = int(re.search(r"VmHWM:\\s*(\\d+)", open("/proc/self/status").read()).group(1))
        print(json.dumps([len(rows), peak_kib // 1024]))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# Empty Native blocks (0 columns, 0 rows) are two zero bytes each: a body of zeros is a valid, endless
# stream of nothing.
@pytest.mark.parametrize(
    "body, headers",
    [
        pytest.param(lambda: gzip_of_zeros(512 * MiB), "Content-Encoding: gzip\r\n", id="gzip bomb"),
        pytest.param(lambda: bytes(256 * MiB), "", id="plain"),
    ],
)
def test_memory_does_not_grow_with_the_bytes_received(fake_server, body, headers):
    payload = body()
    server = fake_server(lambda request: response(200, payload, headers=headers))
    rows, peak_mib = run_in_child(server.port, compression=True)
    assert rows == 0
    assert peak_mib < 150


def test_a_huge_error_text_is_cut(fake_server):
    text = b"Code: 999. DB::Exception: " + b"x" * (50 * MiB)
    server = fake_server(lambda request: response(500, text))
    c = ClickHouseClient(server.config())
    with pytest.raises(ClickHouseError) as info:
        c.execute("SELECT 1")
    assert info.value.code == 999
    assert len(str(info.value)) < 5000
    assert str(info.value).endswith("[... error text cut]")
    c.close()


def test_a_short_error_text_is_whole(fake_server):
    text = b"Code: 60. DB::Exception: Table default.nope doesn't exist."
    server = fake_server(lambda request: response(404, text))
    c = ClickHouseClient(server.config())
    with pytest.raises(ClickHouseError, match=r"Table default\.nope doesn't exist\.$"):
        c.execute("SELECT 1")
    c.close()


def test_max_response_bytes_caps_a_response_from_a_peer(fake_server):
    server = fake_server(lambda request: response(200, bytes(64 * MiB)))
    c = ClickHouseClient(server.config(max_response_bytes=MiB))
    with pytest.raises(ValueError, match=r"max_response_bytes \(1048576\)"):
        c.execute("SELECT 1")
    c.close()


def test_max_response_bytes_on_the_real_server(clickhouse_server):
    c = ClickHouseClient(clickhouse_server.config(max_response_bytes=100_000))
    with pytest.raises(ValueError, match="larger than max_response_bytes"):
        c.execute("SELECT number FROM numbers(1000000)")
    # Under the cap everything works, on the same client.
    assert c.execute("SELECT number FROM numbers(1000)") == [(i,) for i in range(1000)]
    c.close()


def test_a_large_result_decodes_block_by_block(clickhouse_server):
    # Many blocks, each fed to the decoder as it arrives: all rows, in order, whole.
    c = ClickHouseClient(clickhouse_server.config(compression=True))
    sql = "SELECT number, toString(number) FROM numbers(300000) SETTINGS max_block_size = 7919"
    rows = c.execute(sql)
    assert len(rows) == 300000
    assert rows[0] == (0, "0") and rows[-1] == (299999, "299999")
    assert all(r[0] == i for i, r in enumerate(rows))
    c.close()
