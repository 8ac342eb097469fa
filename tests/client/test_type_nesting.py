"""Column types nested deeply: the codec takes them up to 1000 levels, as the server's own parser does,
and refuses deeper ones with a ValueError instead of overflowing the stack, in memory that grows with
the length of the type text only (a copy of each level's sub-text would make it grow with its square).

A result names its column types in the header of its Native body, and an insert learns them from
DESCRIBE TABLE: both paths are fed hand-built answers by the scripted peer.
"""
import json
import subprocess
import sys

import pytest

from .test_types import ScriptedTable, block, create, server_text, strings, u64s

MOST_LEVELS = 1000

# How each compound type wraps an inner one: its text, what it puts ahead of its inner column for one
# row that holds one element, and the value it makes of the inner value.
WRAPPERS = {
    "Array": ("Array({})", u64s(1), lambda v: [v]),
    "Tuple": ("Tuple({})", b"", lambda v: (v,)),
    "Map": ("Map(String, {})", u64s(1) + strings("k"), lambda v: {"k": v}),
    "Nullable": ("Nullable({})", b"\x00", lambda v: v),
    "LowCardinality": ("LowCardinality({})", None, None),
}


def nested_text(kind, levels):
    """`levels` types in all: UInt8 inside levels - 1 of `kind`."""
    head, _, tail = WRAPPERS[kind][0].partition("{}")
    return head * (levels - 1) + "UInt8" + tail * (levels - 1)


def nested_row(kind, levels):
    """The column bytes of one row holding 7 at the bottom, and its value."""
    _, prefix, wrap = WRAPPERS[kind]
    value = 7
    for _ in range(levels - 1):
        value = wrap(value)
    return prefix * (levels - 1) + b"\x07", value


def same(got, want):
    """got == want for values nested deeper than == can compare before Python's recursion limit."""
    pending = [(got, want)]
    while pending:
        a, b = pending.pop()
        if type(a) is not type(b):
            return False
        if isinstance(a, dict):
            if a.keys() != b.keys():
                return False
            pending.extend((a[k], b[k]) for k in a)
        elif isinstance(a, (list, tuple)):
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
        elif a != b:
            return False
    return True


@pytest.mark.parametrize("kind", ["Array", "Tuple", "Map", "Nullable"])
def test_the_deepest_type_allowed_is_read(fake_server, kind):
    type_text = nested_text(kind, MOST_LEVELS)
    data, value = nested_row(kind, MOST_LEVELS)
    peer = ScriptedTable(fake_server, [], select_body=block(1, ("v", type_text, data)))
    ((got,),) = peer.client.execute("SELECT v")
    assert same(got, value)


@pytest.mark.parametrize("kind", ["Array", "Tuple", "Map"])
def test_the_deepest_type_allowed_is_written(fake_server, kind):
    type_text = nested_text(kind, MOST_LEVELS)
    data, value = nested_row(kind, MOST_LEVELS)
    peer = ScriptedTable(fake_server, [("v", type_text)])
    peer.client.insert("t", [(value,)])
    assert peer.inserted() == [block(1, ("v", type_text, data))]


@pytest.mark.parametrize("kind", list(WRAPPERS))
@pytest.mark.parametrize("path", ["execute", "insert"])
def test_one_level_more_is_refused(fake_server, kind, path):
    type_text = nested_text(kind, MOST_LEVELS + 1)
    peer = ScriptedTable(fake_server, [("a", "UInt8"), ("v", type_text)],
                         select_body=block(0, ("a", "UInt8", b""), ("v", type_text, b"")))
    with pytest.raises(ValueError) as info:
        if path == "execute":
            peer.client.execute("SELECT a, v")
        else:
            peer.client.insert("t", [(1, None)])
    message = str(info.value)
    assert message.startswith("column 'v': ClickHouse type nests too deeply (more than 1000 levels): ")
    assert len(message) < 400  # the start of the type text, not all of it
    if path == "insert":
        assert peer.inserted() == []


# Run in a child process: before the limit, such a type overflowed the stack and took the process
# down, and the peak memory of a process is only seen from inside it.
CHILD = r"""
import json, re, sys
from vestry.client import ClickHouseClient
from vestry.config import ClickHouseConfig

def peak_kib():
    # VmHWM starts afresh at exec; ru_maxrss would carry the forking parent's size over.
    return int(re.search(r"VmHWM:\s*(\d+)", open("/proc/self/status").read()).group(1))

client = ClickHouseClient(ClickHouseConfig(host="127.0.0.1", port=int(sys.argv[1])))
before = peak_kib()
try:
    if sys.argv[2] == "execute":
        client.execute("SELECT v")
    else:
        client.insert("t", [])
    error = None
except Exception as e:
    error = f"{type(e).__name__}: {e}"[:300]
grown = peak_kib() - before
print(json.dumps({"error": error, "grown_mb": grown / 1024}))
"""

TOO_DEEP = "ValueError: column 'v': ClickHouse type nests too deeply (more than 1000 levels): "


def named_tuples(levels, name_length):
    """Tuple(nnn Tuple(nnn ... UInt8)): as deep as allowed, and long (element names make no values)."""
    text = "UInt8"
    for _ in range(levels - 1):
        text = f"Tuple({'n' * name_length} {text})"
    return text


# type text, the start of the error (None: none)
LARGE_TYPES = {
    "Array-30000": (nested_text("Array", 30_000), TOO_DEEP + "Array(Array("),
    "Nullable-30000": (nested_text("Nullable", 30_000), TOO_DEEP + "Nullable(Nullable("),
    "Tuple-30000": (nested_text("Tuple", 30_000), TOO_DEEP + "Tuple(Tuple("),
    "Array-26000": (nested_text("Array", 26_000), TOO_DEEP + "Array(Array("),
    "1000-levels-1MB": (named_tuples(MOST_LEVELS, 1000), None),
}


@pytest.mark.parametrize("name", list(LARGE_TYPES))
@pytest.mark.parametrize("path", ["execute", "insert"])
def test_large_type_texts_neither_crash_nor_take_memory_by_their_square(fake_server, name, path):
    type_text, error = LARGE_TYPES[name]
    peer = ScriptedTable(fake_server, [("v", type_text)], select_body=block(0, ("v", type_text, b"")))
    child = subprocess.run([sys.executable, "-c", CHILD, str(peer.server.port), path],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    outcome = json.loads(child.stdout)
    if error is None:
        assert outcome["error"] is None
    else:
        assert outcome["error"].startswith(error)
    # A copy of every level's sub-text took 2.3 GB at 26,000 levels and 480 MB for the 1 MB text.
    assert outcome["grown_mb"] < 100


def test_deep_arrays_on_the_server(clickhouse_server, client, database):
    # 18.16 refuses types much deeper than 400 levels ("AST is too deep"); the current engine reads
    # the type names of inserted Native data only to an AST depth of 300, two per Array level.
    levels = 140 if clickhouse_server.current else 400
    type_text = nested_text("Array", levels)
    create(clickhouse_server, database, f"CREATE TABLE {database}.deep (v {type_text}) ENGINE = Memory")
    _, value = nested_row("Array", levels)
    client.insert(f"{database}.deep", [(value,)])
    ((got,),) = client.execute(f"SELECT v FROM {database}.deep")
    assert same(got, value)
    assert server_text(clickhouse_server, f"SELECT toString(v) FROM {database}.deep") == [
        "[" * (levels - 1) + "7" + "]" * (levels - 1)
    ]
