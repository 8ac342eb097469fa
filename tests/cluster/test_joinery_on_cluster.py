"""The table utilities on a cluster: the builders' statements make ReplicatedMergeTree tables (the
engine given as text, with the servers' macros) and a Distributed table over both shards, and the
inspection functions answer for the server they ask."""
import time

import pytest

from vestry.client import ClickHouseClient
from vestry.joinery import (
    create_table_initializer,
    drop_table,
    get_table_info,
    get_table_schema,
    optimize_table,
    truncate_table,
)

COLUMNS = {"id": "UInt64", "source": "String", "at": "DateTime"}
PATIENCE = 60.0


@pytest.fixture
def clients(cluster, cluster_database):
    """One client per server of the cluster, on the test's database."""
    made = [ClickHouseClient(node.config(database=cluster_database)) for node in cluster.nodes]
    yield made
    for c in made:
        c.close()


@pytest.fixture
def tables(cluster, cluster_database, clients):
    """`parts` (ReplicatedMergeTree, one replica pair per shard) and `parts_all` (Distributed over
    them), made on every server from the builders' text. Gives their names."""
    db = cluster_database
    local = create_table_initializer(
        "parts", COLUMNS, engine=f"ReplicatedMergeTree('/clickhouse/tables/{{shard}}/{db}/parts', '{{replica}}')",
        order_by=["id"], partition_by="toYYYYMM(at)",
    )
    spread = create_table_initializer("parts_all", COLUMNS, engine=f"Distributed(test_cluster, {db}, parts, id)")
    for c in clients:
        c.execute(local)
        c.execute(spread)
    return "parts", "parts_all"


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen within {PATIENCE} s"
        time.sleep(0.1)


def sync(cluster, db, table):
    for node in cluster.nodes:
        cluster.query(f"SYSTEM SYNC REPLICA {table}", database=db, node=node)


def parts_row(cluster, node, db, table):
    text = cluster.query(
        f"SELECT sum(rows), sum(bytes_on_disk), sum(data_compressed_bytes), sum(data_uncompressed_bytes) "
        f"FROM system.parts WHERE database = '{db}' AND table = '{table}' AND active FORMAT TSV",
        node=node,
    )
    return [int(x) for x in text.split()]


def test_the_builders_tables_hold_rows_written_through_the_distributed_table(cluster, cluster_database, clients,
                                                                           tables):
    local, spread = tables
    first = clients[0]
    rows = [(i, f"s{i % 3}", 1_700_000_000 + i) for i in range(1000)]
    first.insert(spread, rows)
    # A Distributed insert reaches the shards in the background.
    wait_for(lambda: first.execute(f"SELECT count() FROM {spread}") == [(1000,)], "the Distributed insert")
    sync(cluster, cluster_database, local)
    per_node = [c.execute(f"SELECT count() FROM {local}")[0][0] for c in clients]
    # Replicas of a shard agree; the shards split the rows by the sharding key.
    assert per_node[0] == per_node[1] and per_node[2] == per_node[3]
    assert per_node[0] + per_node[2] == 1000 and 0 < per_node[0] < 1000
    for c in clients:
        assert c.execute(f"SELECT count(), sum(id) FROM {spread}") == [(1000, sum(range(1000)))]
        assert get_table_schema(c, spread) == COLUMNS
        assert get_table_schema(c, local) == COLUMNS


def test_get_table_info_reports_the_sizes_of_the_replica_it_asked(cluster, cluster_database, clients, tables):
    local, spread = tables
    db = cluster_database
    # Different amounts on each shard, written to its first replica.
    clients[0].insert(local, [(i, "a" * 50, 1_700_000_000) for i in range(3000)])
    clients[2].insert(local, [(i, "b", 1_700_000_000) for i in range(200)])
    sync(cluster, db, local)
    infos = [get_table_info(c, local) for c in clients]
    for node, info in zip(cluster.nodes, infos):
        row_count, total, compressed, uncompressed = parts_row(cluster, node, db, local)
        assert (info["row_count"], info["total_bytes"], info["compressed_bytes"], info["uncompressed_bytes"]) == (
            row_count, total, compressed, uncompressed)
        assert info["columns"] == list(COLUMNS)
    assert [info["row_count"] for info in infos] == [3000, 3000, 200, 200]
    assert infos[0]["uncompressed_bytes"] > infos[2]["uncompressed_bytes"]
    # The Distributed table has no parts of its own: its count is the cluster's, its sizes are zero.
    spread_info = get_table_info(clients[1], spread)
    assert spread_info["row_count"] == 3200
    assert (spread_info["total_bytes"], spread_info["compressed_bytes"], spread_info["uncompressed_bytes"]) == (0, 0, 0)


def test_maintenance_statements_on_a_replicated_table(cluster, cluster_database, clients, tables):
    local, spread = tables
    db = cluster_database
    for k in range(3):
        clients[0].insert(local, [(i, f"batch{k}", 1_700_000_000) for i in range(k * 100, k * 100 + 100)])
    sync(cluster, db, local)
    assert parts_row(cluster, cluster.nodes[1], db, local)[0] == 300
    # OPTIMIZE runs on one replica per shard (ON CLUSTER fails on a non-leader replica in this version);
    # the merge reaches the other replica by replication.
    optimize_table(clients[0], local, final=True)
    wait_for(lambda: cluster.query(
        f"SELECT count() FROM system.parts WHERE database = '{db}' AND table = '{local}' AND active",
        node=cluster.nodes[1]).strip() == "1", "the merged part reaching the second replica")
    assert clients[1].execute(f"SELECT count() FROM {local}") == [(300,)]
    truncate_table(clients[0], local)
    wait_for(lambda: clients[1].execute(f"SELECT count() FROM {local}") == [(0,)], "the truncation reaching ch2")
    for c in clients:
        drop_table(c, spread)
        drop_table(c, local)
        assert c.execute(f"EXISTS TABLE {local}") == [(0,)]
