import collections

import pytest
from hypothesis import given, strategies as st

from vestry import joinery
from vestry.joinery import create_materialized_view_sql, create_projection_sql, create_table_initializer

EVENTS_COLUMNS = {
    "event_id": "String",
    "user_id": "String",
    "event_type": "LowCardinality(String)",
    "timestamp": "DateTime",
    "data": "String",
}
VIEW_QUERY = "SELECT user_id, count() AS event_count FROM events GROUP BY user_id"

WORKED_EXAMPLES = {
    "A": (
        create_table_initializer,
        dict(
            table_name="events",
            columns=EVENTS_COLUMNS,
            engine="ReplacingMergeTree(timestamp)",
            order_by=["user_id", "timestamp"],
            partition_by="toYYYYMM(timestamp)",
            ttl="timestamp + INTERVAL 90 DAY",
            settings={"index_granularity": 8192},
        ),
        [
            "CREATE TABLE IF NOT EXISTS events",
            "(",
            "    event_id String,",
            "    user_id String,",
            "    event_type LowCardinality(String),",
            "    timestamp DateTime,",
            "    data String",
            ")",
            "ENGINE = ReplacingMergeTree(timestamp)",
            "PARTITION BY toYYYYMM(timestamp)",
            "ORDER BY (user_id, timestamp)",
            "TTL timestamp + INTERVAL 90 DAY",
            "SETTINGS index_granularity = 8192",
        ],
    ),
    "B": (
        create_table_initializer,
        dict(
            table_name="events_raw",
            columns={"id": "UInt64"},
            order_by="id",
            primary_key=["id"],
            settings={"index_granularity": 8192, "min_bytes_for_wide_part": 0},
            if_not_exists=False,
            comment="raw events",
        ),
        [
            "CREATE TABLE events_raw",
            "(",
            "    id UInt64",
            ")",
            "ENGINE = MergeTree()",
            "PRIMARY KEY (id)",
            "ORDER BY (id)",
            "SETTINGS index_granularity = 8192, min_bytes_for_wide_part = 0",
            "COMMENT 'raw events'",
        ],
    ),
    "C": (
        create_table_initializer,
        dict(table_name="events_buffer", columns={}, engine="Memory"),
        ["CREATE TABLE IF NOT EXISTS events_buffer", "(", "", ")", "ENGINE = Memory"],
    ),
    "D": (
        create_materialized_view_sql,
        dict(view_name="user_stats_mv", target_table="user_stats", select_query=VIEW_QUERY),
        ["CREATE MATERIALIZED VIEW IF NOT EXISTS user_stats_mv", "TO user_stats", "AS", VIEW_QUERY],
    ),
    "E": (
        create_materialized_view_sql,
        dict(
            view_name="user_stats_mv",
            target_table="user_stats",
            select_query=VIEW_QUERY,
            engine="SummingMergeTree() ORDER BY user_id",
            populate=True,
            if_not_exists=False,
        ),
        [
            "CREATE MATERIALIZED VIEW user_stats_mv",
            "ENGINE = SummingMergeTree() ORDER BY user_id",
            "POPULATE",
            "AS",
            VIEW_QUERY,
        ],
    ),
    "F": (
        create_projection_sql,
        dict(
            table_name="events",
            projection_name="user_summary",
            select_query="SELECT user_id, count() as cnt GROUP BY user_id",
            order_by="user_id",
        ),
        [
            "ALTER TABLE events",
            "ADD PROJECTION IF NOT EXISTS user_summary",
            "(SELECT user_id, count() as cnt GROUP BY user_id",
            "ORDER BY (user_id)",
            ")",
        ],
    ),
}


@pytest.mark.parametrize("example", sorted(WORKED_EXAMPLES))
def test_worked_examples(example):
    builder, kwargs, lines = WORKED_EXAMPLES[example]
    assert builder(**kwargs) == "\n".join(lines)


@pytest.mark.parametrize("example", ["C", "D", "F"])
def test_worked_examples_by_position(example):
    builder, kwargs, lines = WORKED_EXAMPLES[example]
    assert builder(*kwargs.values()) == "\n".join(lines)


def table_lines(**kwargs):
    kwargs.setdefault("table_name", "t")
    kwargs.setdefault("columns", {"id": "UInt64"})
    return create_table_initializer(**kwargs).split("\n")


@pytest.mark.parametrize(
    "engine, order_by",
    [
        ("MergeTree()", None),
        ("ReplacingMergeTree(timestamp)", ""),
        ("AggregatingMergeTree()", []),
        ("xMergeTreey", 0),
    ],
)
def test_merge_tree_engines_need_a_sorting_key(engine, order_by):
    with pytest.raises(ValueError) as info:
        table_lines(engine=engine, order_by=order_by)
    assert info.value.args == ("order_by is required for MergeTree engines",)


@pytest.mark.parametrize("engine", ["Memory", "mergetree()", "Log"])
def test_other_engines_need_no_sorting_key(engine):
    lines = table_lines(engine=engine, order_by=[])
    assert lines[-1] == f"ENGINE = {engine}"
    assert not any(line.startswith("ORDER BY") for line in lines)


@pytest.mark.parametrize(
    "key, text",
    [
        ("id", "(id)"),
        (["a", "b"], "(a, b)"),
        (("a", "b"), "(('a', 'b'))"),
        (collections.UserString("u"), "(u)"),
        (7, "(7)"),
        (type("Keys", (list,), {})(["x", "y"]), "(x, y)"),
    ],
)
def test_key_specifications(key, text):
    assert table_lines(order_by=key)[-1] == "ORDER BY " + text
    assert table_lines(order_by="o", primary_key=key)[-2:] == ["PRIMARY KEY " + text, "ORDER BY (o)"]
    assert create_projection_sql("t", "p", "SELECT 1", key).split("\n")[3] == "ORDER BY " + text


def test_key_list_with_a_non_str_element_is_refused():
    with pytest.raises(TypeError):
        table_lines(order_by=["a", 1])
    with pytest.raises(TypeError):
        create_projection_sql("t", "p", "SELECT 1", [1])


def test_text_forms_and_omitted_clauses():
    lines = create_table_initializer(
        "t",
        {1: 2, "c": "String DEFAULT 'x'"},
        engine="Memory",
        partition_by="",
        ttl="",
        comment="",
        settings={"storage_policy": "default", "flag": True, "none": None},
        if_not_exists=0,
    ).split("\n")
    assert lines == [
        "CREATE TABLE t",
        "(",
        "    1 2,",
        "    c String DEFAULT 'x'",
        ")",
        "ENGINE = Memory",
        "SETTINGS storage_policy = default, flag = True, none = None",
    ]
    assert "SETTINGS" not in create_table_initializer("t", {}, engine="Memory", settings={})


def test_text_form_errors_propagate():
    class Broken:
        def __format__(self, spec):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        create_table_initializer("t", {"a": Broken()}, engine="Memory")
    with pytest.raises(LookupError):
        create_table_initializer("t", {}, engine="Memory", settings={Broken(): 1})


def test_view_options():
    assert create_materialized_view_sql("v", "t", "Q", engine="", populate=True).split("\n") == [
        "CREATE MATERIALIZED VIEW IF NOT EXISTS v",
        "TO t",
        "POPULATE",
        "AS",
        "Q",
    ]
    doc_query = "\n    SELECT x\n    FROM y\n"
    lines = create_materialized_view_sql("v", "t", doc_query, "Memory", 0, 0).split("\n")
    assert lines[:4] == ["CREATE MATERIALIZED VIEW v", "ENGINE = Memory", "AS", ""]
    assert "\n".join(lines[3:]) == doc_query


def test_projection_with_empty_query_and_no_key():
    assert create_projection_sql("t", "p", "").split("\n") == [
        "ALTER TABLE t",
        "ADD PROJECTION IF NOT EXISTS p",
        "(",
        ")",
    ]


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "call, param, expected, got",
    [
        (lambda: create_table_initializer(1, {}), "table_name", "str", "int"),
        (lambda: create_table_initializer(StrSub("t"), {}), "table_name", "str", "StrSub"),
        (lambda: create_table_initializer("t", DictSub()), "columns", "dict", "DictSub"),
        (lambda: create_table_initializer("t", [("a", "b")]), "columns", "dict", "list"),
        (lambda: create_table_initializer("t", {}, None), "engine", "str", "NoneType"),
        (lambda: create_table_initializer("t", {}, partition_by=1), "partition_by", "str or None", "int"),
        (lambda: create_table_initializer("t", {}, ttl=b"x"), "ttl", "str or None", "bytes"),
        (lambda: create_table_initializer("t", {}, settings=[("a", 1)]), "settings", "dict or None", "list"),
        (lambda: create_table_initializer("t", {}, comment=StrSub()), "comment", "str or None", "StrSub"),
        (lambda: create_materialized_view_sql("v", None, "q"), "target_table", "str", "NoneType"),
        (lambda: create_materialized_view_sql("v", "t", "q", 1), "engine", "str or None", "int"),
        (lambda: create_projection_sql("t", "p", None), "select_query", "str", "NoneType"),
    ],
)
def test_argument_types_are_checked_before_anything_else(call, param, expected, got):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"argument '{param}' must be {expected}, not {got}"


def test_type_check_precedes_the_sorting_key_rule():
    with pytest.raises(TypeError):
        create_table_initializer("t", {}, partition_by=5)  # MergeTree without order_by, but the type wins


def read_clickhouse_literal(text: str, start: int) -> tuple[str, int]:
    """Reads a quoted string literal at text[start] by ClickHouse's rules; returns (value, end index)."""
    assert text[start] == "'"
    escapes = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "b": "\b", "f": "\f", "a": "\a", "v": "\v"}
    out, i = [], start + 1
    while True:
        c = text[i]
        if c == "\\":
            nxt = text[i + 1]
            if nxt == "x":
                out.append(chr(int(text[i + 2 : i + 4], 16)))
                i += 4
                continue
            out.append(escapes.get(nxt, nxt))
            i += 2
        elif c == "'":
            if text[i + 1 : i + 2] == "'":
                out.append("'")
                i += 2
                continue
            return "".join(out), i + 1
        else:
            out.append(c)
            i += 1


@given(st.text(min_size=1))
def test_comment_literal_reads_back_unchanged(comment):
    sql = create_table_initializer("t", {}, engine="Memory", comment=comment)
    prefix = "ENGINE = Memory\nCOMMENT "
    start = sql.index(prefix) + len(prefix)
    value, end = read_clickhouse_literal(sql, start)
    assert value == comment
    assert end == len(sql)  # the closing quote is the statement's own, not one from the comment


def test_comment_escaping_is_minimal():
    sql = create_table_initializer("t", {}, engine="Memory", comment="a'b\\c\nd")
    assert sql.endswith("COMMENT 'a\\'b\\\\c\nd'")


def test_builders_do_not_touch_their_inputs():
    columns = {"a": "String"}
    key = ["a"]
    before = (dict(columns), list(key))
    create_table_initializer("t", columns, order_by=key, primary_key=key)
    assert (columns, key) == before
    assert joinery.create_table_initializer is create_table_initializer
