"""ClickHousePoolFactory."""
import pytest

from vestry import pool


def test_class_shape():
    cls = pool.ClickHousePoolFactory
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == "Build pools using config + dbPoolMap from marrow."
    assert [k for k in vars(cls) if k not in ("__dict__", "__weakref__")] == [
        "__module__", "__doc__", "__init__", "build",
    ]
    assert cls.__init__.__defaults__ == (True, 5)


def test_defaults_and_identity_of_what_it_keeps(config):
    db_pool_map = {"a": 1}
    f = pool.ClickHousePoolFactory(config, db_pool_map)
    assert list(vars(f)) == ["_base_config", "_db_pool_map", "_allow_on_demand", "_max_overflow"]
    assert f._base_config is config and f._db_pool_map is db_pool_map
    assert (f._allow_on_demand, f._max_overflow) == (True, 5)


@pytest.mark.parametrize(
    "allow_on_demand, max_overflow, stored",
    [(0, 2.9, (False, 2)), ("no", True, (True, 1)), ("", 7, (False, 7)), (None, -1.5, (False, -1))],
)
def test_conversions(config, allow_on_demand, max_overflow, stored):
    f = pool.ClickHousePoolFactory(config, {}, allow_on_demand, max_overflow=max_overflow)
    assert (f._allow_on_demand, f._max_overflow) == stored
    assert type(f._max_overflow) is int


class Untruthful:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"max_overflow": "3"}, TypeError, "'max_overflow'"),
        ({"max_overflow": None}, TypeError, "'max_overflow'"),
        ({"max_overflow": 1j}, TypeError, "complex"),
        ({"max_overflow": float("nan")}, ValueError, "NaN"),
        ({"db_pool_map": dict.fromkeys("a").items()}, TypeError, "'db_pool_map' must be dict"),
        ({"db_pool_map": type("D", (dict,), {})()}, TypeError, "'db_pool_map' must be dict"),
        ({"allow_on_demand": Untruthful()}, RuntimeError, "no truth value"),
    ],
)
def test_refused_arguments_store_nothing(config, kwargs, error, match):
    f = pool.ClickHousePoolFactory.__new__(pool.ClickHousePoolFactory)
    with pytest.raises(error, match=match):
        f.__init__(**{"base_config": config, "db_pool_map": {}, **kwargs})
    assert vars(f) == {}


def test_build_makes_a_new_manager_each_time(config, fakes):
    f = pool.ClickHousePoolFactory(config, {"a": 2}, allow_on_demand=0, max_overflow=3)
    m1, m2 = f.build(), f.build()
    assert type(m1) is pool.ClickHousePoolManager and m1 is not m2
    assert (m1._allow_on_demand, m1._max_overflow) == (False, 3)
    assert m1._config is m2._config is config
    assert m1._db_pool_map is m2._db_pool_map is f._db_pool_map
    assert set(map(id, m1._pools["a"].clients)).isdisjoint(map(id, m2._pools["a"].clients))
    assert len(fakes.made) == 6  # two managers: a probe and two permanent clients each


def test_build_passes_two_positional_and_two_keyword_arguments(config, monkeypatch):
    calls = []
    monkeypatch.setattr(pool, "ClickHousePoolManager", lambda *a, **k: calls.append((a, k)) or "manager")
    db_pool_map = {}
    assert pool.ClickHousePoolFactory(config, db_pool_map, "yes", 4).build() == "manager"
    assert calls == [((config, db_pool_map), {"allow_on_demand": True, "max_overflow": 4})]


def test_databases_added_to_the_map_later_get_pools_in_later_builds(config, fakes):
    db_pool_map = {"a": 1}
    f = pool.ClickHousePoolFactory(config, db_pool_map)
    assert list(f.build()._pools) == ["a"]
    db_pool_map["b"] = 1
    fakes.fail_execute.add("c")
    db_pool_map["c"] = 1
    assert list(f.build()._pools) == ["a", "b"]


def test_build_lets_manager_errors_through(config, fakes):
    f = pool.ClickHousePoolFactory(config, {"a": "many"})
    with pytest.raises(ValueError):
        f.build()
