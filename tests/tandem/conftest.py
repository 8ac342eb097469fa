import logging

import pytest

from vestry import tandem

from .fakes import RecordingClient

LOG_NAME = "vestry.tests.tandem"


@pytest.fixture
def client():
    return RecordingClient(LOG_NAME)


@pytest.fixture
def adapter(client):
    return tandem.AsyncClickHouseClient(client)


@pytest.fixture
def debug_records(caplog):
    """The records written on the test client's logger, captured at DEBUG level."""
    caplog.set_level(logging.DEBUG, logger=LOG_NAME)

    def records():
        return [r for r in caplog.records if r.name == LOG_NAME]

    return records
