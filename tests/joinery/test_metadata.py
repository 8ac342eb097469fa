import gc
import inspect
import subprocess
import sys
import typing

import pytest

from vestry import joinery

FUNCTIONS = [
    "create_table_initializer",
    "create_materialized_view_sql",
    "create_projection_sql",
    "get_table_schema",
    "optimize_table",
    "truncate_table",
    "drop_table",
    "get_table_info",
]


# The same signatures written as Python code: what the compiled functions must look like to
# inspect, help() and the interpreter's own argument errors.
def create_table_initializer(
    table_name: "str",
    columns: "Dict[str, str]",
    engine: "str" = "MergeTree()",
    order_by: "Union[str, List[str]]" = None,
    partition_by: "Optional[str]" = None,
    primary_key: "Optional[Union[str, List[str]]]" = None,
    ttl: "Optional[str]" = None,
    settings: "Optional[Dict[str, Any]]" = None,
    if_not_exists: "bool" = True,
    comment: "Optional[str]" = None,
) -> "str": ...
def create_materialized_view_sql(
    view_name: "str",
    target_table: "str",
    select_query: "str",
    engine: "Optional[str]" = None,
    populate: "bool" = False,
    if_not_exists: "bool" = True,
) -> "str": ...
def create_projection_sql(
    table_name: "str", projection_name: "str", select_query: "str", order_by: "Optional[Union[str, List[str]]]" = None
) -> "str": ...
def get_table_schema(client, table_name: "str") -> "Dict[str, str]": ...
def optimize_table(client, table_name: "str", partition: "Optional[str]" = None, final: "bool" = False): ...
def truncate_table(client, table_name: "str"): ...
def drop_table(client, table_name: "str", if_exists: "bool" = True): ...
def get_table_info(client, table_name: "str") -> "Dict[str, Any]": ...


MODELS = {name: globals()[name] for name in FUNCTIONS}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata_matches_the_python_model(name):
    fn, model = getattr(joinery, name), MODELS[name]
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "vestry.joinery"
    assert fn.__defaults__ == model.__defaults__
    assert fn.__kwdefaults__ is None
    assert fn.__annotations__ == model.__annotations__
    assert all(type(v) is str for v in fn.__annotations__.values())
    assert inspect.signature(fn) == inspect.signature(model)
    assert fn.__doc__.startswith("\n    ") and fn.__doc__.endswith("\n    ")


def test_help_shows_the_real_signature():
    text = subprocess.run(
        [sys.executable, "-c", "import vestry.joinery as j; help(j.drop_table)"],
        capture_output=True, text=True, check=True, env={"PAGER": "cat", **__import__("os").environ},
    ).stdout
    assert "drop_table(client, table_name: 'str', if_exists: 'bool' = True)" in text
    assert "Drop a ClickHouse table." in text


BAD_CALLS = [
    ("create_table_initializer", ("t",), {}),
    ("create_table_initializer", (), {}),
    ("create_table_initializer", tuple(range(11)), {}),
    ("create_table_initializer", ("t", {}), {"x": 1}),
    ("create_table_initializer", ("t", {}), {"table_name": "u"}),
    ("create_projection_sql", (), {"order_by": 1}),
    ("get_table_schema", (1, 2, 3), {}),
    ("get_table_info", (1,), {}),
    ("truncate_table", (), {}),
    ("drop_table", (1, 2, 3, 4), {}),
    ("optimize_table", (1,), {"client": 2}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_argument_binding_errors_read_as_the_interpreters_own(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        MODELS[name](*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        getattr(joinery, name)(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


def test_module_namespace_and_docstring():
    public = {k for k in vars(joinery) if not k.startswith("__")}
    assert public == set(FUNCTIONS) | {"Any", "Dict", "List", "Optional", "Union"}
    for name in ("Any", "Dict", "List", "Optional", "Union"):
        assert getattr(joinery, name) is getattr(typing, name)
    assert joinery.__doc__ == (
        "\nClickHouse Table Creation Utilities\n\nLow-level SQL generation for ClickHouse DDL statements.\n"
        "This module provides utilities for creating tables, materialized views,\nand managing table schemas.\n"
    )


def test_projection_docstring_is_exact():
    assert joinery.create_projection_sql.__doc__ == (
        "\n    Generate ALTER TABLE ADD PROJECTION SQL for ClickHouse.\n    \n"
        "    Projections are like materialized views but stored within the base table,\n"
        "    providing faster query performance for specific query patterns.\n    \n"
        "    Args:\n        table_name: Name of the table to add projection to\n"
        "        projection_name: Name of the projection\n"
        "        select_query: SELECT query for the projection (typically aggregation)\n"
        "        order_by: Optional ORDER BY for the projection\n    \n"
        "    Returns:\n        ALTER TABLE ADD PROJECTION SQL string\n        \n"
        "    Example:\n        sql = create_projection_sql(\n"
        '            table_name="events",\n            projection_name="user_summary",\n'
        '            select_query="SELECT user_id, count() as cnt GROUP BY user_id",\n'
        '            order_by="user_id"\n        )\n    '
    )


def test_importing_joinery_loads_nothing_else_of_the_package():
    code = "import sys, vestry.joinery; print(sorted(m for m in sys.modules if m.startswith('vestry')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['vestry', 'vestry.joinery']"


def test_functions_pickle_by_reference_and_do_not_leak():
    import pickle

    assert pickle.loads(pickle.dumps(joinery.drop_table)) is joinery.drop_table
    name, columns = "leak_check_table", {"a": "String"}
    gc.collect()
    before = sys.getrefcount(name), sys.getrefcount(columns)
    for _ in range(1000):
        joinery.create_table_initializer(name, columns, order_by=["a"])
        with pytest.raises(TypeError):
            joinery.create_table_initializer(name, columns, partition_by=1)
    gc.collect()
    assert (sys.getrefcount(name), sys.getrefcount(columns)) == before
