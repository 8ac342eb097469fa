import itertools as itertools
import logging as logging
import os as os
import threading as threading
from contextlib import contextmanager as contextmanager
from dataclasses import dataclass as dataclass, field as field
from typing import Dict as Dict, Generic, Iterator as Iterator, Literal, Optional as Optional, TypeVar

from vestry.client import ClickHouseClient as ClickHouseClient
from vestry.config import ClickHouseConfig as ClickHouseConfig
from vestry.tandem import AsyncClickHouseClient as AsyncClickHouseClient

_T = TypeVar("_T")

class _ClientContext(Generic[_T]):
    """The single-use context object that the acquire methods return; it never suppresses."""

    def __enter__(self) -> _T: ...
    def __exit__(self, exc_type: object, exc: object, tb: object) -> Literal[False]: ...

@dataclass
class PoolEntry:
    name: str
    size: int
    max_overflow: int
    clients: list[ClickHouseClient]
    config: ClickHouseConfig
    _round_robin: itertools.cycle[ClickHouseClient]
    _overflow_count: int = field(default=0, init=False)
    _overflow_lock: threading.Lock = field(default_factory=threading.Lock, init=False)
    def _free_client(self) -> Optional[ClickHouseClient]: ...
    def next_client(self) -> ClickHouseClient: ...
    def acquire(self) -> _ClientContext[ClickHouseClient]: ...

class ClickHousePoolManager:
    _logger: logging.Logger
    _config: ClickHouseConfig
    _db_pool_map: Dict[str, int]
    _allow_on_demand: bool
    _max_overflow: int
    _pools: Dict[str, PoolEntry]
    def __init__(
        self,
        config: ClickHouseConfig,
        db_pool_map: Dict[str, int],
        allow_on_demand: bool = True,
        max_overflow: int = 5,
    ) -> None: ...
    def _build_db_config(self, db_name: str) -> ClickHouseConfig: ...
    def _can_connect(self, db_name: str, config: ClickHouseConfig) -> bool: ...
    def _build_pools(self) -> None: ...
    def acquire(self, db_name: str) -> _ClientContext[ClickHouseClient]: ...
    def get_client(self, db_name: str) -> ClickHouseClient: ...
    def get_tandem(self, db_name: str) -> AsyncClickHouseClient: ...
    def acquire_async(self, db_name: str) -> _ClientContext[AsyncClickHouseClient]: ...
    def pool_status(self, db_name: str) -> dict[str, object]: ...
    def close_all(self) -> None: ...

class ClickHousePoolFactory:
    _base_config: ClickHouseConfig
    _db_pool_map: Dict[str, int]
    _allow_on_demand: bool
    _max_overflow: int
    def __init__(
        self,
        base_config: ClickHouseConfig,
        db_pool_map: Dict[str, int],
        allow_on_demand: bool = True,
        max_overflow: int = 5,
    ) -> None: ...
    def build(self) -> ClickHousePoolManager: ...
