"""An allocation that fails inside C++ (std::bad_alloc) reaches Python as MemoryError, and the process
goes on; it must never end in std::terminate. Each case runs in a child process whose address space
is capped (RLIMIT_AS) a little above what it already uses, so that a 64 MiB buffer cannot be had."""
import os
import subprocess
import sys
import textwrap

import pytest

from .fake_http import response
from .test_types import block, text, varint

BIG = 64 << 20

CHILD = textwrap.dedent(
    """
    import resource, sys
    from vestry.client import ClickHouseClient
    from vestry.config import ClickHouseConfig

    client = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port=int(sys.argv[1])))
    {prepare}
    # The cap leaves room for the interpreter's small allocations, not for a 64 MiB buffer.
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + (32 << 20), hard))
    try:
        {call}
    except MemoryError:
        print("MemoryError")
    else:
        print("no error")
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    # The failed operation let go of the client: it is not left busy.
    print("idle" if client._lock.acquire(blocking=False) else "busy")
    """
)


def run_child(port, prepare, call):
    code = CHILD.format(prepare=prepare, call=call)
    return subprocess.run([sys.executable, "-c", code, str(port)], capture_output=True, text=True, timeout=120)


def one_big_string_body():
    # The decoder waits for the whole block, so the response buffer must hold all 64 MiB at once.
    return block(1, ("s", "String", varint(BIG) + b"x" * BIG))


def describe_body():
    return block(1, ("name", "String", text("s")), ("type", "String", text("String")),
                 ("default_type", "String", text("")))


@pytest.mark.parametrize(
    "where, prepare, call",
    [
        # Rendering happens before anything is sent: no peer is needed.
        pytest.param("render", 's = "x" * (64 << 20)', 'client.execute("SELECT %(s)s", {"s": s})', id="render"),
        pytest.param("decode", "", 'client.execute("SELECT s")', id="decode"),
        pytest.param("insert", 's = "x" * (64 << 20)', 'client.insert("t", [(s,)])', id="insert"),
    ],
)
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory cannot live under an address-space cap; the normal run covers this",
)
def test_a_failed_allocation_raises_memory_error_in_a_process_that_goes_on(fake_server, where, prepare, call):
    port = 1  # nothing listens there
    if where == "decode":
        body = one_big_string_body()
        port = fake_server(lambda request: response(200, body)).port
    elif where == "insert":
        port = fake_server(lambda request: response(200, describe_body())).port
    child = run_child(port, prepare, call)
    assert "terminate called" not in child.stderr
    assert (child.returncode, child.stdout.split()) == (0, ["MemoryError", "idle"]), child.stderr
