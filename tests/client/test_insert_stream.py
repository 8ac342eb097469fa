"""insert with inputs longer than one block (65,536 rows): sent block by block as they are encoded,
whole and in order; a bad value after the first block abandons the request and says how many rows
went out; inputs that fit in one block keep sending nothing on a bad value; never sent twice."""
import time

import pytest

from vestry.client import ClickHouseClient, OutcomeUnknownError

BLOCK = 65536


@pytest.fixture
def table(client, database):
    name = f"{database}.events"
    client.execute(f"CREATE TABLE {name} (id UInt32, small UInt8, label String) ENGINE = MergeTree ORDER BY id")
    return name


def rows(count, bad_at=None):
    for i in range(count):
        yield (i, 300 if i == bad_at else i % 200, f"label {i}")


def stored(client, table):
    return client.execute(f"SELECT count(), sum(id), sum(small), countIf(label = concat('label ', toString(id))) "
                          f"FROM {table}")[0]


@pytest.mark.parametrize("compression", [False, True])
@pytest.mark.parametrize("count", [BLOCK, BLOCK + 1, 3 * BLOCK + 123])
def test_a_long_generator_is_stored_whole(clickhouse_server, table, count, compression):
    c = ClickHouseClient(clickhouse_server.config(compression=compression))
    c.insert(table, rows(count))
    assert stored(c, table) == (count, count * (count - 1) // 2, sum(i % 200 for i in range(count)), count)
    c.close()


@pytest.mark.parametrize("compression", [False, True])
@pytest.mark.parametrize("bad_at, sent", [(BLOCK, BLOCK), (2 * BLOCK + 5, 2 * BLOCK), (3 * BLOCK - 1, 2 * BLOCK)])
def test_a_bad_value_after_the_first_block_says_how_many_rows_went_out(clickhouse_server, table, bad_at, sent,
                                                                        compression):
    c = ClickHouseClient(clickhouse_server.config(compression=compression))
    with pytest.raises(OverflowError) as info:
        c.insert(table, rows(4 * BLOCK, bad_at))
    message = str(info.value)
    assert f"row {bad_at}, column 'small'" in message
    assert f"abandoned after {sent} rows had been sent" in message
    # The request was cut short: the server took at most the blocks that went out before it.
    assert stored(c, table)[0] <= sent
    assert c.execute("SELECT 1") == [(1,)]
    c.close()


@pytest.mark.parametrize("count, bad_at", [(BLOCK, BLOCK - 1), (10, 0), (BLOCK, 0)])
def test_a_bad_value_in_an_input_of_one_block_sends_nothing(client, table, count, bad_at):
    with pytest.raises(OverflowError) as info:
        client.insert(table, rows(count, bad_at))
    assert "abandoned" not in str(info.value)
    assert stored(client, table)[0] == 0


def test_an_error_of_the_rows_iterator_after_the_first_block_carries_the_count_as_a_note(client, table):
    def failing():
        yield from rows(BLOCK + 10)
        raise KeyError("the source went away")

    with pytest.raises(KeyError, match="the source went away") as info:
        client.insert(table, failing())
    assert any(f"abandoned after {BLOCK} rows had been sent" in note for note in info.value.__notes__)
    assert client.execute("SELECT 1") == [(1,)]


@pytest.mark.old_server_only("the current engine's front runs an insert once its whole body has come")
def test_the_first_blocks_are_on_the_server_while_the_generator_still_runs(clickhouse_server, client, table):
    # The body is not encoded whole first: the server is already running the INSERT (it has read the
    # statement and the first blocks) while the generator has more rows to give.
    seen = []

    def tracked():
        for row in rows(3 * BLOCK):
            if row[0] == 2 * BLOCK + 1:
                deadline = time.monotonic() + 30
                while not seen and time.monotonic() < deadline:
                    seen.extend(clickhouse_server.query(
                        f"SELECT query FROM system.processes WHERE query LIKE 'INSERT INTO%{table.split('.')[1]}%'"
                    ).split())
                    time.sleep(0.02)
            yield row

    client.insert(table, tracked())
    assert seen
    assert stored(client, table)[0] == 3 * BLOCK


def test_using_the_client_from_a_long_generator_fails_instead_of_hanging(client, table):
    def rows_then_reentry():
        yield from rows(BLOCK + 1)
        client.execute("SELECT 1")

    with pytest.raises(RuntimeError, match="same client"):
        client.insert(table, rows_then_reentry())
    assert client.execute("SELECT 1") == [(1,)]


def test_a_streamed_insert_whose_answer_is_lost_is_not_sent_again(clickhouse_server, cutting_proxy, table):
    p = cutting_proxy(lambda request: b"INSERT" in request)
    c = ClickHouseClient(p.config(clickhouse_server.config()))
    c.execute("SELECT 1")
    with pytest.raises(OutcomeUnknownError, match="may or may not have been applied"):
        c.insert(table, rows(3 * BLOCK))
    assert sum(b"INSERT" in r for r in p.requests) == 1
    assert int(clickhouse_server.query(f"SELECT count() FROM {table}")) == 3 * BLOCK
    c.close()
