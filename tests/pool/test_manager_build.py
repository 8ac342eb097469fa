"""ClickHousePoolManager construction: arguments, per-database settings, the probe and the pools."""
import collections
import logging
import types

import pytest

from vestry import pool
from vestry.config import ClickHouseConfig

from .conftest import LOG_NAME
from .fakes import assert_no_leak, ProbeError

CREATED = "Created ClickHouse pool '%s' with %s permanent + %s overflow clients"
SKIPPING = "Skipping db '%s' due to failed connection check"
FAILED = "Failed to connect to ClickHouse db '%s': %s"


# --- arguments -------------------------------------------------------------------------------------


def test_attributes_in_order_with_defaults(make_manager, config):
    db_pool_map = {"a": 1}
    m = make_manager(db_pool_map)
    assert list(vars(m)) == ["_logger", "_config", "_db_pool_map", "_allow_on_demand", "_max_overflow", "_pools"]
    assert m._logger is logging.getLogger(LOG_NAME)
    assert m._config is config
    assert m._db_pool_map is db_pool_map
    assert m._allow_on_demand is True
    assert m._max_overflow == 5 and type(m._max_overflow) is int
    assert list(m._pools) == ["a"]


@pytest.mark.parametrize(
    "allow_on_demand, max_overflow, stored",
    [(0, 3.0, (False, 3)), ("yes", 2.7, (True, 2)), ([], True, (False, 1)), (None, -2, (False, -2))],
)
def test_flags_are_reduced_and_converted(make_manager, allow_on_demand, max_overflow, stored):
    m = make_manager({}, allow_on_demand=allow_on_demand, max_overflow=max_overflow)
    assert (m._allow_on_demand, m._max_overflow) == stored
    assert type(m._max_overflow) is int


def test_arguments_by_position(make_manager, fakes, config):
    m = pool.ClickHousePoolManager(config, {"a": 1}, False, 3)
    assert (m._allow_on_demand, m._max_overflow) == (False, 3)


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"db_pool_map": collections.OrderedDict(a=1)}, TypeError, "'db_pool_map' must be dict, not OrderedDict"),
        ({"db_pool_map": None}, TypeError, "'db_pool_map' must be dict, not NoneType"),
        ({"db_pool_map": [("a", 1)]}, TypeError, "'db_pool_map' must be dict, not list"),
        ({"max_overflow": "3"}, TypeError, "'max_overflow'"),
        ({"max_overflow": None}, TypeError, "'max_overflow'"),
        ({"allow_on_demand": Falsy()}, ZeroDivisionError, "no truth"),
    ],
)
def test_refused_arguments_set_nothing(fakes, config, kwargs, error, match):
    args = {"config": config, "db_pool_map": {"a": 1}, **kwargs}
    m = pool.ClickHousePoolManager.__new__(pool.ClickHousePoolManager)
    with pytest.raises(error, match=match):
        m.__init__(**args)
    assert vars(m) == {}
    assert fakes.made == []


def test_a_config_without_log_name_fails_before_anything_is_set(fakes):
    class NoLogName:
        host = "h"

    m = pool.ClickHousePoolManager.__new__(pool.ClickHousePoolManager)
    with pytest.raises(AttributeError, match="log_name"):
        m.__init__(NoLogName(), {"a": 1})
    assert vars(m) == {}


# --- pools -----------------------------------------------------------------------------------------


def test_empty_map_probes_nothing_and_logs_nothing(make_manager, fakes, log_records):
    m = make_manager({})
    assert m._pools == {}
    assert fakes.made == []
    assert log_records() == []


@pytest.mark.parametrize("pool_size, size", [(0, 1), (-3, 1), (1, 1), (2.9, 2), ("3", 3), (True, 1), (4, 4)])
def test_pool_sizes_are_clamped_and_reported(make_manager, fakes, log_records, pool_size, size):
    m = make_manager({"a": pool_size}, max_overflow=7)
    entry = m._pools["a"]
    assert entry.size == size and type(entry.size) is int
    assert len(entry.clients) == size
    assert log_records() == [("INFO", CREATED, ("a", size, 7))]


def test_a_pool_holds_fresh_clients_sharing_one_per_database_config(make_manager, fakes, config):
    m = make_manager({"events": 3}, max_overflow=4)
    entry = m._pools["events"]
    probe, *permanent = fakes.of("events")
    assert len(fakes.made) == 4  # size + 1: the probe and three permanent clients
    assert permanent == entry.clients and probe not in entry.clients
    assert probe.executed == [("SELECT 1", None)] and probe.closed == 1
    assert all(c.closed == 0 and c.executed == [] for c in entry.clients)
    assert all(c.config is entry.config for c in fakes.made)
    assert entry.config.database == "events" and entry.config is not config
    assert (entry.name, entry.size, entry.max_overflow, entry._overflow_count) == ("events", 3, 4, 0)
    assert [next(entry._round_robin) for _ in range(4)] == entry.clients + entry.clients[:1]
    assert isinstance(entry, pool.PoolEntry)


def test_pools_follow_map_order_and_failed_probes_are_skipped_with_their_log_lines(make_manager, fakes, log_records):
    fakes.fail_execute.add("first")
    m = make_manager({"first": 2, "second": 1, "third": 2}, max_overflow=0)
    assert list(m._pools) == ["second", "third"]
    records = log_records()
    assert [(level, msg) for level, msg, _ in records] == [
        ("ERROR", FAILED), ("WARNING", SKIPPING), ("INFO", CREATED), ("INFO", CREATED),
    ]
    assert records[0][2][0] == "first" and isinstance(records[0][2][1], ProbeError)
    assert records[1][2] == ("first",)
    assert records[2][2] == ("second", 1, 0)
    assert records[3][2] == ("third", 2, 0)
    assert len(fakes.of("first")) == 1  # only the probe


def test_every_probe_failing_still_builds_a_manager(make_manager, fakes, log_records):
    fakes.fail_construct.update({"a", "b"})
    m = make_manager({"a": 1, "b": 1})
    assert m._pools == {}
    assert [level for level, _, _ in log_records()] == ["ERROR", "WARNING", "ERROR", "WARNING"]


def test_a_bad_size_fails_even_for_an_unreachable_database(make_manager, fakes):
    fakes.fail_construct.add("a")
    with pytest.raises(ValueError, match="invalid literal"):
        make_manager({"a": "abc"})
    assert fakes.made == []


@pytest.mark.parametrize(
    "db_pool_map, closes",
    [
        ({1: 1}, []),  # a name that is not a str: refused before any client exists
        ({"a": 1, "b": None}, [1, 0]),  # a's probe was closed; its permanent client is left as it is
    ],
)
def test_other_errors_stop_construction_without_closing_anything(make_manager, fakes, db_pool_map, closes):
    with pytest.raises(TypeError):
        make_manager(db_pool_map)
    assert [c.closed for c in fakes.made] == closes


def test_a_permanent_client_failing_after_the_probe_stops_construction(make_manager, fakes, monkeypatch):
    made = []

    def flaky(config):
        made.append(config.database)
        if len(made) == 3:
            raise ProbeError("server went away")
        return fakes.Client(config)

    monkeypatch.setattr(pool, "ClickHouseClient", flaky)
    with pytest.raises(ProbeError, match="went away"):
        make_manager({"a": 3, "b": 1})
    assert made == ["a", "a", "a"]  # probe, first permanent client, then the failure; b never reached


def test_map_changes_after_construction_do_not_rebuild(make_manager):
    db_pool_map = {"a": 1}
    m = make_manager(db_pool_map)
    db_pool_map["b"] = 2
    assert m._db_pool_map is db_pool_map and "b" in m._db_pool_map
    assert list(m._pools) == ["a"]


def test_build_pools_goes_through_the_overridable_methods(fakes, config, monkeypatch):
    seen = []

    class Manager(pool.ClickHousePoolManager):
        def _build_db_config(self, db_name):
            seen.append(("config", db_name))
            return super()._build_db_config(db_name)

        def _can_connect(self, db_name, config):
            seen.append(("probe", db_name, config.database))
            return db_name != "down"

    m = Manager(config, {"up": 1, "down": 1})
    assert seen == [("config", "up"), ("probe", "up", "up"), ("config", "down"), ("probe", "down", "down")]
    assert list(m._pools) == ["up"]
    assert len(fakes.made) == 1  # the overridden probe made no client


# --- per-database settings -------------------------------------------------------------------------

KEYWORDS = [
    "host", "port", "database", "username", "password", "secure", "protocol", "connect_timeout",
    "send_receive_timeout", "http_verify", "compression", "log_name",
]


LATER = ["max_response_bytes", "tls_ca_file", "tls_ca_path", "tls_cert_file", "tls_key_file", "settings"]
TLS_FILES = {"tls_ca_file": "/etc/ch/ca.pem", "tls_ca_path": "/etc/ch/cas", "tls_cert_file": "/etc/ch/client.pem",
             "tls_key_file": "/etc/ch/client.key"}


def base_without_the_cap(config):
    """A stand-in base settings object: the twelve fields and nothing else."""
    return types.SimpleNamespace(**{k: getattr(config, k) for k in KEYWORDS})


@pytest.fixture
def recorded_db_config(monkeypatch):
    """ClickHouseConfig replaced on the module by a recorder; gives the (args, keyword items) of each call."""
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return "made"

    monkeypatch.setattr(pool, "ClickHouseConfig", recorder)
    return calls


@pytest.mark.parametrize(
    "make_base, keywords",
    [
        pytest.param(lambda config: config, KEYWORDS + LATER, id="real-config"),
        pytest.param(lambda config: ClickHouseConfig(log_name=LOG_NAME, host="h", max_response_bytes=4096),
                     KEYWORDS + LATER, id="real-config-with-a-cap"),
        pytest.param(lambda config: ClickHouseConfig(log_name=LOG_NAME, host="h", secure=True, **TLS_FILES),
                     KEYWORDS + LATER, id="real-config-with-tls-files"),
        pytest.param(lambda config: types.SimpleNamespace(**vars(base_without_the_cap(config)), tls_cert_file="c.pem"),
                     KEYWORDS + ["tls_cert_file"], id="base-with-only-a-client-certificate"),
        pytest.param(base_without_the_cap, KEYWORDS, id="base-without-the-cap"),
    ],
)
def test_db_config_passes_the_base_fields_by_keyword_in_order(make_manager, recorded_db_config, make_base, keywords):
    m = make_manager({})
    base = m._config = make_base(m._config)
    assert m._build_db_config("events") == "made"
    (args, items), = recorded_db_config
    assert args == ()
    assert [k for k, _ in items] == keywords
    expected = {k: getattr(base, k) for k in keywords}
    expected["database"] = "events"
    assert dict(items) == expected


def test_the_cap_is_read_afresh_and_only_passed_when_the_base_has_one(make_manager, config, recorded_db_config):
    m = make_manager({})
    m._config = base = base_without_the_cap(config)
    m._build_db_config("a")
    base.max_response_bytes = 512
    m._build_db_config("a")
    base.max_response_bytes = 1024
    m._build_db_config("a")
    del base.max_response_bytes
    m._build_db_config("a")
    assert [dict(items).get("max_response_bytes", "absent") for _, items in recorded_db_config] == [
        "absent", 512, 1024, "absent",
    ]
    assert [len(items) for _, items in recorded_db_config] == [12, 13, 13, 12]


class CapNotSet(AttributeError):
    pass


@pytest.mark.parametrize(
    "error, passes_on",
    [
        (AttributeError("no cap"), False),
        (CapNotSet("no cap"), False),
        (ValueError("cap unreadable"), ValueError),
        (KeyboardInterrupt(), KeyboardInterrupt),
    ],
    ids=["attribute-error", "attribute-error-subclass", "other-error", "interrupt"],
)
def test_only_an_attribute_error_reading_the_cap_means_the_base_has_none(
    make_manager, config, recorded_db_config, error, passes_on
):
    class Base(types.SimpleNamespace):
        @property
        def max_response_bytes(self):
            raise error

    m = make_manager({})
    m._config = Base(**vars(base_without_the_cap(config)))
    if passes_on:
        with pytest.raises(passes_on):
            m._build_db_config("a")
        assert recorded_db_config == []
    else:
        m._build_db_config("a")
        (_, items), = recorded_db_config
        assert [k for k, _ in items] == KEYWORDS


def test_the_tls_files_are_read_afresh_and_only_passed_when_the_base_has_them(make_manager, config,
                                                                            recorded_db_config):
    m = make_manager({})
    m._config = base = base_without_the_cap(config)
    base.tls_ca_file = "/a/ca.pem"
    m._build_db_config("a")
    base.tls_ca_file, base.tls_key_file = "/b/ca.pem", "/b/client.key"
    m._build_db_config("a")
    del base.tls_ca_file
    m._build_db_config("a")
    assert [[(k, v) for k, v in items if k.startswith("tls_")] for _, items in recorded_db_config] == [
        [("tls_ca_file", "/a/ca.pem")],
        [("tls_ca_file", "/b/ca.pem"), ("tls_key_file", "/b/client.key")],
        [("tls_key_file", "/b/client.key")],
    ]


def test_per_database_configs_carry_the_tls_files_of_a_real_base(fakes):
    base = ClickHouseConfig(host="db.example", secure=True, log_name=LOG_NAME, **TLS_FILES)
    m = pool.ClickHousePoolManager(base, {"events": 1})
    other = m._build_db_config("other")
    for made in [m._pools["events"].config, other, *(c.config for c in fakes.made)]:
        assert {k: getattr(made, k) for k in TLS_FILES} == TLS_FILES


def test_per_database_configs_carry_the_server_settings_of_a_real_base(fakes):
    settings = {"max_threads": 2, "log_comment": "events"}
    base = ClickHouseConfig(host="db.example", log_name=LOG_NAME, settings=settings)
    m = pool.ClickHousePoolManager(base, {"events": 1})
    other = m._build_db_config("other")
    for made in [m._pools["events"].config, other, *(c.config for c in fakes.made)]:
        assert made.settings == settings


@pytest.mark.parametrize("cap", [1, 10**9])
def test_per_database_configs_carry_the_cap_of_a_real_base(fakes, cap):
    base = ClickHouseConfig(host="db.example", max_response_bytes=cap, log_name=LOG_NAME)
    m = pool.ClickHousePoolManager(base, {"events": 2})
    entry = m._pools["events"]
    assert (entry.config.database, entry.config.max_response_bytes) == ("events", cap)
    assert all(c.config.max_response_bytes == cap for c in fakes.made)
    other = m._build_db_config("other")
    assert (other.host, other.database, other.max_response_bytes) == ("db.example", "other", cap)


def test_db_config_ignores_other_fields_of_the_base(make_manager, monkeypatch):
    m = make_manager({})
    m._config = ClickHouseConfig(host="other", log_name=LOG_NAME)
    cfg = m._build_db_config("x")
    assert isinstance(cfg, ClickHouseConfig)
    assert (cfg.host, cfg.database, cfg.log_name) == ("other", "x", LOG_NAME)


@pytest.mark.parametrize(
    "env, username, password",
    [
        ({}, "base_user", "base_pw"),
        ({"EVENTS_USERNAME": "env_user"}, "env_user", "base_pw"),
        ({"EVENTS_PASSWORD": "env_pw"}, "base_user", "env_pw"),
        ({"EVENTS_USERNAME": "u", "EVENTS_PASSWORD": "p"}, "u", "p"),
        ({"EVENTS_USERNAME": "", "EVENTS_PASSWORD": ""}, "base_user", "base_pw"),
        ({"events_USERNAME": "lower"}, "base_user", "base_pw"),
    ],
)
def test_credentials_from_the_environment(make_manager, monkeypatch, env, username, password):
    for var in ("EVENTS_USERNAME", "EVENTS_PASSWORD", "events_USERNAME"):
        monkeypatch.delenv(var, raising=False)
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    cfg = make_manager({})._build_db_config("events")
    assert (cfg.username, cfg.password) == (username, password)


@pytest.mark.parametrize("db_name, variable", [("sales-eu", "SALES-EU_USERNAME"), ("straße", "STRASSE_USERNAME")])
def test_the_variable_stem_is_the_fully_upper_cased_name(make_manager, monkeypatch, db_name, variable):
    names = []
    m = make_manager({})

    class RecordingOs:
        @staticmethod
        def getenv(name):
            names.append(name)
            return None

    monkeypatch.setattr(pool, "os", RecordingOs)
    m._build_db_config(db_name)
    assert names == [variable, variable.replace("_USERNAME", "_PASSWORD")]


def test_the_environment_is_read_afresh_at_every_call(make_manager, monkeypatch):
    m = make_manager({})
    monkeypatch.setenv("A_USERNAME", "first")
    assert m._build_db_config("a").username == "first"
    monkeypatch.setenv("A_USERNAME", "second")
    assert m._build_db_config("a").username == "second"


class StrSub(str):
    pass


@pytest.mark.parametrize("method, extra", [("_build_db_config", ()), ("_can_connect", (None,))])
@pytest.mark.parametrize("db_name", [StrSub("a"), None, b"a", 1])
def test_internal_methods_refuse_a_name_that_is_not_exactly_str(make_manager, fakes, method, extra, db_name):
    m = make_manager({})
    with pytest.raises(TypeError, match="'db_name' must be str"):
        getattr(m, method)(db_name, *extra)
    assert fakes.made == []


# --- the connection probe --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "failing, result, closes",
    [
        ((), True, 1),
        (("construct",), False, None),
        (("execute",), False, 1),  # closed on this path too
        (("close",), False, 1),  # not closed a second time
        (("execute", "close"), False, 1),  # the close error is ignored; the execute error is logged
    ],
)
def test_probe_paths(make_manager, fakes, log_records, failing, result, closes):
    m = make_manager({})
    for step in failing:
        getattr(fakes, f"fail_{step}").add("db")
    cfg = m._build_db_config("db")
    assert m._can_connect("db", cfg) is result
    if closes is None:
        assert fakes.made == []
    else:
        (probe,) = fakes.made
        assert probe.closed == closes
        assert probe.config is cfg
    records = log_records()
    if result:
        assert records == []
    else:
        ((level, msg, args),) = records
        assert (level, msg, args[0]) == ("ERROR", FAILED, "db")
        expected = {"construct": "cannot reach", "execute": "refused SELECT 1", "close": "close of db failed"}[failing[0]]
        assert isinstance(args[1], ProbeError) and expected in str(args[1])


def test_probe_passes_both_arguments_by_keyword_too(make_manager, fakes):
    m = make_manager({})
    assert m._can_connect(db_name="db", config=m._build_db_config("db")) is True


def test_an_interrupt_during_the_probe_is_not_swallowed_but_the_client_is_closed(make_manager, fakes, log_records):
    m = make_manager({})
    fakes.interrupt_execute.add("db")
    with pytest.raises(KeyboardInterrupt):
        m._can_connect("db", m._build_db_config("db"))
    (probe,) = fakes.made
    assert probe.closed == 1
    assert log_records() == []


def test_probe_client_built_from_the_given_config_unchecked(make_manager, fakes, monkeypatch):
    m = make_manager({})
    received = []

    class Probe:
        def __init__(self, config):
            received.append(config)

        def execute(self, sql):
            received.append(sql)

        def close(self):
            received.append("closed")

    monkeypatch.setattr(pool, "ClickHouseClient", Probe)
    marker = object()
    assert m._can_connect("db", marker) is True
    assert received == [marker, "SELECT 1", "closed"]


# --- reference counts ------------------------------------------------------------------------------


def test_no_references_leak_through_construction_probes_and_getters(fakes, monkeypatch):
    quiet = logging.getLogger(LOG_NAME + ".quiet")  # records are dropped, so they hold nothing
    monkeypatch.setattr(quiet, "propagate", False)
    monkeypatch.setattr(quiet, "handlers", [logging.NullHandler()])
    cfg = ClickHouseConfig(log_name=LOG_NAME + ".quiet")
    fakes.fail_execute.add("down")
    fakes.fail_close.add("badclose")
    fakes.fail_construct.add("gone")
    db_pool_map = {"up": 2, "down": 1, "badclose": 1, "gone": 1}
    watched = [cfg, db_pool_map, *db_pool_map, ProbeError, fakes.Client, pool.PoolEntry]

    def once():
        m = pool.ClickHousePoolManager(cfg, db_pool_map, max_overflow=2.5)
        m.get_client("up")
        m.get_client("other").close()
        for name in ("down", "gone"):
            with pytest.raises(KeyError):
                m.get_client(name)
        m.pool_status("up")
        m.close_all()
        fakes.made.clear()

    assert_no_leak(watched, once, rounds=200)
