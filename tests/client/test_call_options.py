"""Per-call settings and query id, the config's default settings, and the server's summary of the
last operation."""
import pickle

import pytest

from vestry.client import ClickHouseClient, ClickHouseError
from vestry.config import ClickHouseConfig

from .fake_http import response

SETTING = "SELECT value FROM system.settings WHERE name = 'max_threads'"


def test_settings_of_one_call(client):
    assert client.execute(SETTING, settings={"max_threads": 3}) == [("3",)]
    # For that call only.
    assert client.execute(SETTING) != [("3",)]


def test_settings_of_the_config_and_of_the_call(clickhouse_server):
    c = ClickHouseClient(clickhouse_server.config(settings={"max_threads": 2, "max_block_size": 1234}))
    try:
        assert c.execute(SETTING) == [("2",)]
        assert c.execute(SETTING, settings={"max_threads": 5}) == [("5",)]
        assert c.query("SELECT name, value FROM system.settings WHERE name IN ('max_threads', 'max_block_size') "
                       "ORDER BY name", settings={"max_threads": 4}) == [
            {"name": "max_block_size", "value": "1234"}, {"name": "max_threads", "value": "4"}]
    finally:
        c.close()


def test_an_insert_takes_settings_and_a_query_id(clickhouse_server, client, database):
    clickhouse_server.query(f"CREATE TABLE {database}.t (x UInt8) ENGINE = Memory")
    # A setting the server refuses shows that it was sent.
    # A setting the server does not know shows that the settings were sent.
    with pytest.raises(ClickHouseError) as refused:
        client.insert(f"{database}.t", [(1,)], settings={"no_such_setting_here": 1})
    assert refused.value.code == 115
    client.insert(f"{database}.t", [(1,), (2,)], settings={"max_threads": 1}, query_id="insert-of-two")
    assert clickhouse_server.query(f"SELECT count() FROM {database}.t") == "2\n"
    if clickhouse_server.current:
        assert client.last_query_id == "insert-of-two"
        assert client.last_summary["written_rows"] == 2


@pytest.mark.old_server_only("the current engine's front cannot hand a query id to chdb; it only echoes it in "
                              "X-ClickHouse-Query-Id, which test_summary_of_the_last_operation checks")
def test_the_query_id_reaches_the_server(client):
    # The statement finds itself among the running ones by a marker in its text.
    rows = client.execute("SELECT query_id FROM system.processes WHERE query LIKE '%marker-7781%'",
                          query_id="my-query-7781")
    assert rows == [("my-query-7781",)]


def test_summary_of_the_last_operation(clickhouse_server, client):
    assert client.last_summary is None
    client.execute("SELECT sum(number) FROM numbers(1000)")
    if not clickhouse_server.current:
        # 18.16 sends neither header.
        assert (client.last_summary, client.last_query_id) == (None, None)
        return
    summary = client.last_summary
    assert summary["read_rows"] == 1000 and summary["written_rows"] == 0
    assert all(isinstance(v, int) for v in summary.values())
    assert client.last_query_id
    client.execute("SELECT 1", query_id="the-next-one")
    assert client.last_query_id == "the-next-one"
    assert client.last_summary["read_rows"] == 1


@pytest.mark.parametrize("header, expected", [
    ('{"read_rows":"5","read_bytes":"40","written_rows":"0","written_bytes":"0","elapsed_ns":"123"}',
     {"read_rows": 5, "read_bytes": 40, "written_rows": 0, "written_bytes": 0, "elapsed_ns": 123}),
    ('{"read_rows": 7, "memory_usage":"-12", "note":"x.y"}', {"read_rows": 7, "memory_usage": -12, "note": "x.y"}),
    ("{}", {}),
    ("not json", None),
    ('{"read_rows":"5"', None),
    ('{"read_rows":"a\\"b"}', None),
])
def test_summary_header_forms(fake_server, header, expected):
    server = fake_server(lambda request: response(200, b"", headers=f"X-ClickHouse-Summary: {header}\r\n"))
    c = ClickHouseClient(server.config())
    c.execute("SELECT 1")
    assert c.last_summary == expected
    c.close()


def test_settings_and_query_id_travel_as_request_parameters(fake_server):
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config(settings={"max_threads": 2, "readonly": True}))
    c.execute("SELECT 1", settings={"max_threads": 8, "max_execution_time": 1.5, "log_comment": "a b&c=d"},
              query_id="q/1")
    line = server.requests[-1].split(b"\r\n")[0].decode()
    assert "max_threads=8" in line and "max_threads=2" not in line
    assert "readonly=1" in line and "max_execution_time=1.5" in line
    assert "log_comment=a%20b%26c%3Dd" in line and "query_id=q%2F1" in line
    c.close()


@pytest.mark.parametrize("settings, error, text", [
    ([("max_threads", 1)], TypeError, "must be a dict"),
    ({1: 2}, TypeError, "setting names must be str"),
    ({"max threads": 1}, ValueError, "is not a setting name"),
    ({"": 1}, ValueError, "is not a setting name"),
    ({"1x": 1}, ValueError, "is not a setting name"),
    ({"max_threads": None}, TypeError, "must be str, int, float or bool, not NoneType"),
    ({"max_threads": [1]}, TypeError, "must be str, int, float or bool, not list"),
    ({"max_execution_time": float("nan")}, ValueError, "finite"),
    ({"log_comment": "a\0b"}, ValueError, "NUL"),
    ({"query": "DROP TABLE x"}, ValueError, "set by the client itself"),
    ({"database": "other"}, ValueError, "set by the client itself"),
    ({"default_format": "JSON"}, ValueError, "set by the client itself"),
    ({"user": "admin"}, ValueError, "set by the client itself"),
    ({"password": "x"}, ValueError, "set by the client itself"),
    ({"query_id": "x"}, ValueError, "use the query_id argument"),
    ({"param_x": "1"}, ValueError, "query parameter"),
])
def test_bad_settings_are_refused_before_anything_is_sent(fake_server, settings, error, text):
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config())
    with pytest.raises(error, match=text):
        c.execute("SELECT 1", settings=settings)
    with pytest.raises(error, match=text):
        c.insert("t", [(1,)], settings=settings)
    assert server.requests == []
    with pytest.raises(error, match=text):
        ClickHouseConfig(settings=settings)
    c.close()


@pytest.mark.parametrize("query_id, error", [(5, TypeError), (b"x", TypeError), ("", ValueError), ("a\0b", ValueError)])
def test_bad_query_ids_are_refused(fake_server, query_id, error):
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config())
    with pytest.raises(error, match="query_id"):
        c.execute("SELECT 1", query_id=query_id)
    assert server.requests == []
    c.close()


def test_options_are_keyword_only(fake_server):
    server = fake_server(lambda request: response(200, b""))
    c = ClickHouseClient(server.config())
    with pytest.raises(TypeError, match="positional"):
        c.execute("SELECT 1", None, {"max_threads": 1})
    with pytest.raises(TypeError, match="unexpected keyword argument 'setting'"):
        c.execute("SELECT 1", setting={"max_threads": 1})
    c.close()


def test_config_settings_are_a_read_only_value():
    given = {"max_threads": 2, "log_comment": "x"}
    config = ClickHouseConfig(settings=given)
    given["max_threads"] = 99
    assert config.settings == {"max_threads": 2, "log_comment": "x"}
    with pytest.raises(TypeError):
        config.settings["max_threads"] = 3
    same = ClickHouseConfig(settings={"log_comment": "x", "max_threads": 2})
    assert config == same and hash(config) == hash(same)
    assert config != ClickHouseConfig(settings={"max_threads": 3, "log_comment": "x"})
    assert pickle.loads(pickle.dumps(config)) == config
    assert "settings={'max_threads': 2, 'log_comment': 'x'}" in repr(config)
    assert ClickHouseConfig().settings == {}
    assert ClickHouseConfig(settings=config.settings) == config
