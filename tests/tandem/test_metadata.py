import asyncio
import inspect
import subprocess
import sys
import typing

import pytest

from vestry import client as client_module
from vestry import tandem

from .fakes import RecordingClient

METHODS = ["execute", "query", "fetch_one", "fetch_all", "insert", "close"]


# The same class and function written as Python code: what the compiled ones must look like to
# inspect and the interpreter's own argument errors.
class AsyncClickHouseClient:
    def __init__(self, client: "ClickHouseClient"): ...
    async def execute(self, sql: "str", params: "Optional[Dict[str, Any]]" = None) -> "Any": ...
    async def query(self, sql: "str", params: "Optional[Dict[str, Any]]" = None) -> "List[Dict[str, Any]]": ...
    async def fetch_one(self, sql: "str", params: "Optional[Dict[str, Any]]" = None) -> "Optional[Dict[str, Any]]": ...
    async def fetch_all(self, sql: "str", params: "Optional[Dict[str, Any]]" = None) -> "List[Dict[str, Any]]": ...
    async def insert(
        self, table: "str", rows: "Sequence[Sequence[Any]]", columns: "Optional[Sequence[str]]" = None
    ) -> "None": ...
    async def close(self) -> "None": ...


async def _to_thread(func, *args, **kwargs): ...


MODEL = AsyncClickHouseClient


def test_module_namespace_has_exactly_the_documented_names():
    public = [k for k in vars(tandem) if not k.startswith("__")]
    assert public == ["Any", "Dict", "List", "Optional", "Sequence", "asyncio", "logging", "ClickHouseClient",
                      "AsyncClickHouseClient", "_to_thread"]
    for name in ("Any", "Dict", "List", "Optional", "Sequence"):
        assert getattr(tandem, name) is getattr(typing, name)
    assert tandem.asyncio is asyncio
    assert tandem.logging is __import__("logging")
    assert tandem.ClickHouseClient is client_module.ClickHouseClient
    assert tandem.__doc__ is None


def test_class_is_plain_with_exactly_seven_members_in_order():
    cls = tandem.AsyncClickHouseClient
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "vestry.tandem" and cls.__qualname__ == "AsyncClickHouseClient"
    assert cls.__doc__ is None
    assert not hasattr(cls, "__slots__")
    members = [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__", "__doc__")]
    assert members == ["__init__"] + METHODS


@pytest.mark.parametrize("name", ["__init__"] + METHODS)
def test_method_metadata_matches_the_python_model(name):
    fn, model = vars(tandem.AsyncClickHouseClient)[name], vars(MODEL)[name]
    assert fn.__name__ == name
    assert fn.__qualname__ == f"AsyncClickHouseClient.{name}"
    assert fn.__module__ == "vestry.tandem"
    assert fn.__doc__ is None
    assert fn.__defaults__ == model.__defaults__
    assert fn.__annotations__ == model.__annotations__
    assert inspect.signature(fn) == inspect.signature(model)


def test_to_thread_metadata_matches_the_python_model():
    fn = tandem._to_thread
    assert fn.__name__ == fn.__qualname__ == "_to_thread"
    assert fn.__module__ == "vestry.tandem"
    assert fn.__doc__ is None and fn.__defaults__ is None and fn.__annotations__ == {}
    assert inspect.signature(fn) == inspect.signature(_to_thread)


@pytest.mark.parametrize("name", METHODS)
def test_methods_are_coroutine_functions_bound_or_not(name):
    adapter = tandem.AsyncClickHouseClient(RecordingClient())
    assert asyncio.iscoroutinefunction(getattr(tandem.AsyncClickHouseClient, name))
    assert asyncio.iscoroutinefunction(getattr(adapter, name))


def test_to_thread_is_a_coroutine_function_and_init_is_not():
    assert asyncio.iscoroutinefunction(tandem._to_thread)
    assert not asyncio.iscoroutinefunction(tandem.AsyncClickHouseClient.__init__)


BAD_CALLS = [
    ("__init__", (), {}),
    ("__init__", (1, 2), {}),
    ("__init__", (), {"config": 1}),
    ("__init__", (1,), {"client": 1}),
    ("execute", (), {}),
    ("execute", ("a", None, None), {}),
    ("execute", ("a",), {"sql": "b"}),
    ("execute", ("a",), {"parameters": {}}),
    ("query", (), {"params": None}),
    ("fetch_one", ("a", None, 1), {}),
    ("fetch_all", (), {"sql": "a", "x": 1}),
    ("insert", ("t",), {}),
    ("insert", (), {}),
    ("insert", ("t", [], None, 1), {}),
    ("insert", ("t", []), {"cols": []}),
    ("close", (1,), {}),
    ("close", (), {"force": True}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_argument_binding_errors_read_as_the_interpreters_own(name, args, kwargs):
    # __init__ is called unbound so that `self` is part of what is bound, as for the methods.
    instance = object.__new__(tandem.AsyncClickHouseClient)
    with pytest.raises(TypeError) as expected:
        coro = getattr(MODEL, name)(instance, *args, **kwargs)
        coro.close()
    with pytest.raises(TypeError) as actual:
        getattr(tandem.AsyncClickHouseClient, name)(instance, *args, **kwargs)
    assert str(actual.value) == str(expected.value)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((), {"args": 1}), ((1,), {"func": 2})])
def test_to_thread_binding_errors_read_as_the_interpreters_own(args, kwargs):
    with pytest.raises(TypeError) as expected:
        _to_thread(*args, **kwargs).close()
    with pytest.raises(TypeError) as actual:
        tandem._to_thread(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


def test_importing_tandem_loads_the_client_and_starts_nothing():
    code = (
        "import sys, threading, logging, asyncio.events as e; before = set(logging.Logger.manager.loggerDict)\n"
        "import vestry.tandem\n"
        "print(sorted(m for m in sys.modules if m.startswith('vestry.')))\n"
        "print(threading.active_count(), set(logging.Logger.manager.loggerDict) - before, e._get_running_loop())"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert "'vestry.client'" in out[0] and "'vestry.tandem'" in out[0] and "'vestry.pool'" not in out[0]
    assert out[1] == "1 set() None"


def test_import_fails_when_the_client_module_has_no_client_class():
    code = (
        "import sys, types; sys.modules['vestry.client'] = types.ModuleType('vestry.client')\n"
        "try:\n    import vestry.tandem\nexcept ImportError as e:\n    print(type(e).__name__, e)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError cannot import name 'ClickHouseClient'")


def test_stub_declares_the_same_signatures():
    import ast
    import pathlib

    stub = ast.parse(pathlib.Path(tandem.__file__).with_name("tandem.pyi").read_text())
    declared = {node.name: node for node in stub.body if isinstance(node, (ast.ClassDef, ast.AsyncFunctionDef))}

    def params(node):
        a = node.args
        return [p.arg for p in a.args] + [f"*{v.arg}" for v in [a.vararg] if v] + [f"**{v.arg}" for v in [a.kwarg] if v]

    def actual(fn):
        kinds = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
        return [kinds.get(p.kind, "") + p.name for p in inspect.signature(fn).parameters.values()]

    assert params(declared["_to_thread"]) == actual(tandem._to_thread)
    methods = {n.name: n for n in declared["AsyncClickHouseClient"].body if isinstance(n, ast.FunctionDef | ast.AsyncFunctionDef)}
    assert list(methods) == ["__init__"] + METHODS
    assert all(isinstance(methods[m], ast.AsyncFunctionDef) for m in METHODS)
    for name, node in methods.items():
        assert params(node) == actual(vars(tandem.AsyncClickHouseClient)[name])
