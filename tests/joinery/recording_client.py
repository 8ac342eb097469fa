class RecordingClient:
    """Answers execute() from a list of canned results and records every statement it was given."""

    def __init__(self, *results):
        self.results = list(results)
        self.statements = []

    def execute(self, *args, **kwargs):
        assert not kwargs and len(args) == 1, (args, kwargs)
        self.statements.append(args[0])
        result = self.results.pop(0) if self.results else None
        if isinstance(result, BaseException):
            raise result
        return result
