"""Each module object owns its types and caches (PEP 489 module state): executing a module a second
time from its spec gives a module that shares none of them with the first, and a module object that
is dropped is freed with everything it owns."""
import gc
import importlib.util
import os
import subprocess
import sys
import textwrap
import weakref

import pytest


def fresh(name):
    """A new module object for `name`, outside sys.modules, as a second interpreter would load it."""
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def coroutine_type(tandem):
    coroutine = tandem._to_thread(print)
    coroutine.close()
    return type(coroutine)


def context_type(pool):
    # Calling acquire() makes the context object without entering it.
    return type(pool.PoolEntry.acquire(object()))


def client_error(client):
    return client.ClickHouseError


# (module, what the module owns)
OWNED = [
    pytest.param("vestry.config", lambda m: m.ClickHouseConfig, id="config-type"),
    pytest.param("vestry.client", lambda m: m.ClickHouseClient, id="client-type"),
    pytest.param("vestry.client", client_error, id="client-error-class"),
    pytest.param("vestry.tandem", coroutine_type, id="tandem-coroutine-type"),
    pytest.param("vestry.pool", context_type, id="pool-context-type"),
]


@pytest.mark.parametrize("name, owned", OWNED)
def test_a_module_executed_again_owns_its_own_types(name, owned):
    imported = sys.modules.get(name) or importlib.import_module(name)
    first, second = fresh(name), fresh(name)
    assert first is not second
    assert len({id(owned(imported)), id(owned(first)), id(owned(second))}) == 3


@pytest.mark.parametrize("name, owned", OWNED)
def test_a_dropped_module_is_freed_with_what_it_owns(name, owned):
    module = fresh(name)
    held = weakref.ref(owned(module))
    del module
    gc.collect()
    assert held() is None


def test_objects_freed_while_the_collector_takes_their_module_apart_leave_its_state_alone():
    # A context object and its bound methods in a cycle with a module of their own: the collector
    # frees them together, in an order of its choosing. The debug allocator fills freed memory, so
    # a touch of the freed module state, or of a freed type, shows.
    code = textwrap.dedent(
        """
        import gc, importlib.util
        import vestry.pool
        spec = importlib.util.find_spec("vestry.pool")
        for _ in range(20):
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            context = module.PoolEntry.acquire(object())
            module.kept = [context, context.__enter__, context.__exit__]
            del module, context
            gc.collect()
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONMALLOC="debug")
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, errors="replace", timeout=120, env=env)
    assert (child.returncode, child.stdout.strip(), child.stderr) == (0, "ok", "")


def test_each_client_type_checks_its_own_module_state():
    import vestry.client
    from vestry.config import ClickHouseConfig

    other = fresh("vestry.client")
    config = ClickHouseConfig(port=1)
    for module in (vestry.client, other):
        client = module.ClickHouseClient(config)
        with pytest.raises(ConnectionError):
            client.execute("SELECT 1")
        client.close()


def test_a_subclass_of_a_fresh_client_type_reaches_its_state():
    other = fresh("vestry.client")
    from vestry.config import ClickHouseConfig

    class Sub(other.ClickHouseClient):
        pass

    client = Sub(ClickHouseConfig(port=1))
    with pytest.raises(ConnectionError):
        client.execute("SELECT 1")
    client.close()


def test_the_modules_import_and_work_in_a_subinterpreter():
    # In a child process: a failure in a subinterpreter must not take the test run with it. The
    # modules support interpreters that share the main one's GIL, not ones with a GIL of their own
    # (the function type and libcurl's set-up belong to the process).
    script = textwrap.dedent(
        """
        import itertools, os
        import vestry.client, vestry.config, vestry.joinery, vestry.pool, vestry.tandem
        assert type(vestry.joinery.drop_table) is type(vestry.pool.PoolEntry.acquire)
        config = vestry.config.ClickHouseConfig(port=1)
        client = vestry.client.ClickHouseClient(config)
        entry = vestry.pool.PoolEntry("d", 1, 0, [client], config, itertools.cycle([client]))
        with entry.acquire() as got:
            assert got is client
        try:
            client.execute("SELECT %(x)s", {"x": 1})
        except ConnectionError:
            pass
        client.close()
        os.write(1, b"worked\\n")
        """
    )
    code = textwrap.dedent(
        f"""
        try:
            import _interpreters as interpreters
            make = lambda: interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            make = lambda: interpreters.create(isolated=False)
        for _ in range(2):
            interp = make()
            failed = interpreters.run_string(interp, {script!r})  # 3.13 returns what failed
            if failed:
                print(failed)
            interpreters.destroy(interp)
        """
    )
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout.split()) == (0, ["worked", "worked"]), child.stdout + child.stderr
