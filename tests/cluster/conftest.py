"""The local cluster (tests/cluster/cluster.py), started once for the session on first use and
stopped at its end, also when tests fail; a test that kills a server gets it back afterwards."""
import itertools

import pytest

from .cluster import ClickHouseCluster

_database_numbers = itertools.count()


@pytest.fixture(scope="session")
def cluster():
    c = ClickHouseCluster().start()
    try:
        yield c
    finally:
        c.stop()


@pytest.fixture
def cluster_database(cluster):
    """A fresh database on every server of the cluster; every server is running again after the test,
    and the database is dropped everywhere."""
    name = f"vestry_cluster_{next(_database_numbers)}"
    cluster.on_cluster(f"CREATE DATABASE {name} ON CLUSTER test_cluster")
    try:
        yield name
    finally:
        cluster.restart_killed()
        cluster.on_cluster(f"DROP DATABASE IF EXISTS {name} ON CLUSTER test_cluster")
