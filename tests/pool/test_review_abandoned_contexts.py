"""A borrowing context that is entered and then dropped without being left is finished the way a
generator-based context manager is when its generator is collected: the release step still runs, so a
temporary or one-time client is closed and an overflow slot is never lost."""
import gc
import sys

import pytest

from .fakes import busy


@pytest.fixture
def manager(make_manager):
    return make_manager({"a": 1}, max_overflow=1)


def overflow_of_entry(manager):
    return manager._pools["a"].acquire()


def overflow_of_manager(manager):
    return manager.acquire("a")


def on_demand(manager):
    return manager.acquire("elsewhere")


def on_demand_async(manager):
    return manager.acquire_async("elsewhere")


@pytest.mark.parametrize("open_context", [overflow_of_entry, overflow_of_manager, on_demand, on_demand_async])
def test_a_dropped_entered_context_still_releases_its_client(manager, fakes, open_context):
    entry = manager._pools["a"]
    with busy(*entry.clients):
        cm = open_context(manager)
        lent = cm.__enter__()
        client = getattr(lent, "_client", lent)  # the adapter of acquire_async wraps the client
        assert client not in entry.clients and client.closed == 0
        del cm, lent
        gc.collect()
        assert client.closed == 1
        assert entry._overflow_count == 0
        # The slot is free again: the next borrow while every client is busy gets a new overflow client.
        with manager.acquire("a") as again:
            assert again not in entry.clients


def test_a_dropped_context_whose_close_fails_reports_it_as_unraisable(manager, fakes):
    fakes.fail_close.add("elsewhere")
    seen = []
    hook, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        cm = manager.acquire("elsewhere")
        client = cm.__enter__()
        del cm
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert client.closed == 1
    assert [type(u.exc_value).__name__ for u in seen] == ["ProbeError"]
    assert isinstance(seen[0].exc_value.__context__, GeneratorExit)


def test_contexts_left_normally_or_never_entered_close_nothing_more(manager, fakes):
    entry = manager._pools["a"]
    with busy(*entry.clients):
        with manager.acquire("a") as overflow:
            pass
        manager.acquire("a")  # made and dropped without entering: no client at all
        gc.collect()
    assert overflow.closed == 1
    assert entry._overflow_count == 0


def test_a_dropped_context_in_a_reference_cycle_is_released_by_the_collector(make_manager, fakes):
    entry = None
    for _ in range(3):
        manager = make_manager({"a": 1}, max_overflow=1)
        entry = manager._pools["a"]
        with busy(*entry.clients):
            cm = manager.acquire("a")
            client = cm.__enter__()
            manager.context = cm  # manager -> context -> manager: only the collector frees them
            del manager, cm
            assert entry._overflow_count == 1 and client.closed == 0
            gc.collect()
            assert client.closed == 1 and entry._overflow_count == 0
