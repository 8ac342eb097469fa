"""Small stand-ins for the synchronous client: they record what reaches them and answer as told."""
import threading
from types import SimpleNamespace


class RecordingClient:
    """Records every call (method name, positional and keyword arguments, thread) and answers from
    `results`; a BaseException found there is raised instead."""

    def __init__(self, log_name="vestry.tests.tandem", **results):
        self.config = SimpleNamespace(log_name=log_name)
        self.results = results
        self.calls = []

    def _answer(self, name, args, kwargs):
        self.calls.append(SimpleNamespace(name=name, args=args, kwargs=kwargs, thread=threading.current_thread()))
        result = self.results.get(name)
        if isinstance(result, BaseException):
            raise result
        return result

    def execute(self, *args, **kwargs):
        return self._answer("execute", args, kwargs)

    def query(self, *args, **kwargs):
        return self._answer("query", args, kwargs)

    def fetch_one(self, *args, **kwargs):
        return self._answer("fetch_one", args, kwargs)

    def fetch_all(self, *args, **kwargs):
        return self._answer("fetch_all", args, kwargs)

    def insert(self, *args, **kwargs):
        return self._answer("insert", args, kwargs)

    def close(self, *args, **kwargs):
        return self._answer("close", args, kwargs)


class SilentClient:
    """Keeps nothing it is given, so reference counts can be compared around many calls; `answer`
    makes each method's result or exception (a fresh exception each time, so no traceback piles up)."""

    def __init__(self, answer=lambda: None, log_name="vestry.tests.tandem.silent"):
        self.config = SimpleNamespace(log_name=log_name)
        self.answer = answer

    def execute(self, sql, params):
        return self.answer()

    query = fetch_one = fetch_all = execute

    def insert(self, table, rows, columns):
        return self.answer()

    def close(self):
        return self.answer()
