"""Ctrl-C (and any other signal whose handler raises) reaches the main thread within a fraction of a
second while it waits for the server, however long the query and its time-out."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The current engine's front runs one statement at a time and cannot stop one whose client went away;
# these tests need a server that does both.
pytestmark = pytest.mark.old_server_only("needs a server that stops a statement whose client went away")

LONG_READ = "SELECT sleepEachRow(0.5) FROM numbers(40) SETTINGS max_block_size = 1"


def start_child(server, sql, handler=""):
    script = textwrap.dedent(
        f"""
        import json, signal, sys
        from vestry.client import ClickHouseClient
        from vestry.config import ClickHouseConfig
        HANDLER
        c = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port={server.http_port}, send_receive_timeout=0))
        c.execute("SELECT 1")
        print("ready", flush=True)
        try:
            c.execute({sql!r})
            print(json.dumps({{"outcome": "finished"}}))
        except BaseException as e:
            print(json.dumps({{"outcome": type(e).__name__, "notes": getattr(e, "__notes__", [])}}))
        print(json.dumps({{"after": c.execute("SELECT 2")}}))
        """
    ).replace("HANDLER", handler)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready", child.stderr.read()
    time.sleep(0.7)  # the statement is now running on the server
    return child


def interrupt(child, signum):
    started = time.monotonic()
    os.kill(child.pid, signum)
    out, err = child.communicate(timeout=60)
    elapsed = time.monotonic() - started
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) == 2, err
    return lines[0], lines[1], elapsed


@pytest.mark.parametrize(
    "signum, handler, raised",
    [
        (signal.SIGINT, "", "KeyboardInterrupt"),
        (
            signal.SIGUSR1,
            "def stop(*_): raise TimeoutError('deadline')\nsignal.signal(signal.SIGUSR1, stop)",
            "TimeoutError",
        ),
    ],
    ids=["ctrl-c", "own handler"],
)
def test_a_signal_interrupts_a_long_read(clickhouse_server, signum, handler, raised):
    child = start_child(clickhouse_server, LONG_READ, handler)
    result, after, elapsed = interrupt(child, signum)
    assert result == {"outcome": raised, "notes": []}
    assert elapsed < 3  # the query has 19 s to go; within about half a second is what is asked
    assert after == {"after": [[2]]}  # the client works on


def test_an_interrupted_read_stops_on_the_server(clickhouse_server):
    child = start_child(clickhouse_server, LONG_READ + " -- interrupted read")
    interrupt(child, signal.SIGINT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        running = clickhouse_server.query(
            "SELECT count() FROM system.processes WHERE query LIKE '%interrupted read%' AND query NOT LIKE '%processes%'"
        )
        if int(running) == 0:
            break
        time.sleep(0.2)
    assert int(running) == 0


def test_an_interrupted_write_says_its_outcome_is_unknown(clickhouse_server, database):
    clickhouse_server.query(f"CREATE TABLE {database}.t (x UInt8) ENGINE = Memory")
    sql = f"INSERT INTO {database}.t SELECT sleepEachRow(0.5) FROM numbers(40) SETTINGS max_block_size = 1"
    child = start_child(clickhouse_server, sql)
    result, _, elapsed = interrupt(child, signal.SIGINT)
    assert result == {"outcome": "KeyboardInterrupt", "notes": ["the statement may or may not have been applied"]}
    assert elapsed < 3
