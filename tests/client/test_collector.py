"""Decoding leaves the cyclic garbage collector alone: other threads never see it switched off, and every
container of a result that could take part in a cycle is known to it when the result is returned."""
import gc
import threading

import pytest


def containers_untracked(value):
    """Lists, dicts and tuples holding containers, anywhere in `value`, that the collector does not know."""
    found = []

    def walk(v):
        if isinstance(v, list):
            if not gc.is_tracked(v):
                found.append(v)
            for item in v:
                walk(item)
        elif isinstance(v, dict):
            if v and any(isinstance(x, (list, dict, tuple)) for x in (*v.keys(), *v.values())) and not gc.is_tracked(v):
                found.append(v)
            for k, item in v.items():
                walk(k)
                walk(item)
        elif isinstance(v, tuple):
            if any(isinstance(x, (list, dict)) for x in v) and not gc.is_tracked(v):
                found.append(v)
            for item in v:
                walk(item)

    walk(value)
    return found


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT number, [number, 1] FROM numbers(3000)",
        "SELECT (number, [toString(number)]) FROM numbers(3000)",
        "SELECT [[number], []], ([1], (2, [3])) FROM numbers(3000)",
        "SELECT CAST(([1, 2], [[3]]) AS Tuple(Array(UInt8), Array(Array(UInt8))))",
        "SELECT [toNullable(number), NULL], toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0') FROM numbers(10)",
        "SELECT [toLowCardinality(toString(number % 3))] FROM numbers(3000)",
        "SELECT [number] FROM numbers(100000) SETTINGS max_block_size = 1000",
    ],
)
def test_every_container_of_a_result_is_tracked(client, sql):
    rows = client.execute(sql)
    assert rows
    assert containers_untracked(rows) == []


def test_a_cycle_made_from_a_result_is_collected(client):
    rows = client.execute("SELECT [number] FROM numbers(10)")
    inner = rows[0][0]
    inner.append(inner)
    marker = []
    inner.append(marker)
    del rows, inner
    gc.collect()
    assert not any(marker is r for r in gc.get_referrers(marker) if isinstance(r, list))


def test_another_thread_never_sees_the_collector_switched_off(client):
    # UUIDs are made by calling uuid.UUID: Python code runs during the decode, so other
    # threads get the GIL in the middle of it and would see a collector switched off for the process.
    seen = {"on": 0, "off": 0}
    done = threading.Event()

    def watch():
        while not done.is_set():
            seen["on" if gc.isenabled() else "off"] += 1

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        rows = client.execute("SELECT toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0'), [number] FROM numbers(200000)")
    finally:
        done.set()
        watcher.join()
    assert len(rows) == 200000
    assert seen["off"] == 0
    assert seen["on"] > 0
