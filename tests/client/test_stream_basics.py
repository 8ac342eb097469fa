"""Streams against both servers: what iter_rows, iter_blocks and aiter_rows give is what execute gives,
with the same settings, query id and summary."""
import asyncio

import pytest

QUERIES = {
    "empty": "SELECT number FROM numbers(10) WHERE number > 100",
    "several blocks": "SELECT number, toString(number), if(number % 3 = 0, NULL, number / 7) FROM numbers(200000)",
    "nested types": "SELECT range(toUInt32(number % 4)), toDateTime(1700000000 + number, 'UTC'), "
                    "(number, toString(number)) FROM numbers(70000)",
}


async def read_async(client, sql, **kwargs):
    return [row async for row in client.aiter_rows(sql, **kwargs)]


@pytest.mark.parametrize("sql", QUERIES.values(), ids=QUERIES.keys())
def test_rows_and_blocks_are_what_execute_returns(client, sql):
    expected = client.execute(sql)
    assert list(client.iter_rows(sql)) == expected
    assert [row for block in client.iter_blocks(sql) for row in block] == expected
    assert asyncio.run(read_async(client, sql)) == expected


@pytest.mark.parametrize("method", ["iter_rows", "iter_blocks", "aiter_rows"])
def test_settings_reach_the_server_as_for_execute(client, method):
    sql = "SELECT value FROM system.settings WHERE name = 'max_threads'"
    if method == "aiter_rows":
        rows = asyncio.run(read_async(client, sql, settings={"max_threads": 3}))
    else:
        rows = list(getattr(client, method)(sql, settings={"max_threads": 3}))
    assert rows in ([("3",)], [[("3",)]])
    with pytest.raises(ValueError, match="query"):
        if method == "aiter_rows":  # sends nothing until its first step
            asyncio.run(read_async(client, "SELECT 1", settings={"query": "SELECT 2"}))
        else:
            getattr(client, method)("SELECT 1", settings={"query": "SELECT 2"})
    assert client._lock.acquire(blocking=False)
    client._lock.release()


def test_max_block_size_shapes_the_blocks(client):
    sizes = [len(b) for b in client.iter_blocks("SELECT number FROM numbers(100)", settings={"max_block_size": 10})]
    assert sizes == [10] * 10


def test_a_stream_sends_its_query_id_and_leaves_the_summary(clickhouse_server, client):
    list(client.iter_rows("SELECT number FROM numbers(10)", query_id="stream-id-1"))
    if clickhouse_server.current:
        assert client.last_query_id == "stream-id-1"
        assert client.last_summary["read_rows"] == 10
    else:  # 18.16 sends neither header
        assert (client.last_query_id, client.last_summary) == (None, None)


def test_a_server_error_is_raised_by_the_call(client):
    from vestry.client import ClickHouseError

    with pytest.raises(ClickHouseError) as info:
        client.iter_rows("SELECT * FROM no_such_table_anywhere")
    assert info.value.code == 60
