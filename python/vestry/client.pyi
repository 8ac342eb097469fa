import threading
from typing import Any, Iterable, Optional, Sequence

from vestry.config import ClickHouseConfig

class ClickHouseError(Exception):
    code: int
    message: str

class OutcomeUnknownError(ConnectionError):
    """The connection failed after a statement that may change data was sent."""

class ClickHouseClient:
    config: ClickHouseConfig
    _lock: threading.Lock
    def __init__(self, config: ClickHouseConfig) -> None: ...
    def execute(self, sql: str, params: Optional[dict[str, Any]] = None) -> list[tuple[Any, ...]]: ...
    def query(self, sql: str, params: Optional[dict[str, Any]] = None) -> list[dict[str, Any]]: ...
    def fetch_all(self, sql: str, params: Optional[dict[str, Any]] = None) -> list[dict[str, Any]]: ...
    def fetch_one(self, sql: str, params: Optional[dict[str, Any]] = None) -> Optional[dict[str, Any]]: ...
    def insert(
        self, table: str, rows: Iterable[Sequence[Any]], columns: Optional[Sequence[str]] = None
    ) -> None: ...
    def close(self) -> None: ...
