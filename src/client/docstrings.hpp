// The documented interface of vestry.client: class and method docstrings and signatures.
#pragma once
#include "operations.hpp"

namespace client {

inline constexpr const char* kModuleDoc =
    "A synchronous ClickHouse client over the HTTP interface (libcurl), with results decoded from the\n"
    "Native format straight into Python objects.";

// The leading "ClickHouseClient(config)\n--\n\n" follows CPython's docstring convention: the line
// before "--" becomes the text signature (inspect.signature) and the rest the docstring.
inline constexpr const char* kClientDoc =
    "ClickHouseClient(config)\n--\n\n"
    "One keep-alive HTTP connection to a ClickHouse server, set up from a ClickHouseConfig.\n\n"
    "Operations run one at a time: each holds the client's `_lock` while it runs, and releases the GIL\n"
    "while it waits on the network. The connection is opened by the first operation and re-opened\n"
    "when the server has dropped it.";

// Every operation but close() takes these keyword-only arguments.
inline const std::vector<vs::Param> kCallOptions = {{"settings", "Optional[dict]"}, {"query_id", "Optional[str]"}};

// Per the text, the summary is None until an operation has run and also when the server sends no
// X-ClickHouse-Summary header.
inline constexpr const char* kLastSummaryDoc =
    "The server's summary of the last operation's last request (X-ClickHouse-Summary) as a dict of\n"
    "int: read_rows, read_bytes, written_rows, written_bytes, total_rows_to_read and, from newer\n"
    "servers, result_rows, result_bytes, elapsed_ns and others. None before the first operation and\n"
    "when the server sends no summary (18.16 sends none).";

// Per the text, a given query_id argument is what this reports, and None comes back when the
// server sends no X-ClickHouse-Query-Id.
inline constexpr const char* kLastQueryIdDoc =
    "The id the server gave the last operation's last request (X-ClickHouse-Query-Id), the query_id\n"
    "argument when one was given; None when the server sends none (18.16).";

// Each Spec ties a method's name, qualname, docstring, positional params (self first, untyped),
// the shared keyword-only options and a return annotation to the C function in impl.
inline const vs::Spec kExecute = {
    .name = "execute",
    .qualname = "ClickHouseClient.execute",
    .doc = "Run one statement and return its rows as a list of tuples in column order ([] for a\n"
           "statement that returns no rows). `params` fills %(name)s placeholders with SQL literals;\n"
           "with params, %% stands for a literal percent sign. A statement written with the server's\n"
           "{name:Type} placeholders instead sends `params` for the server to bind (not on 18.16).\n"
           "`settings` (keyword-only): server settings for this call, over the config's; `query_id`: the\n"
           "id the server gives the statement.",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "list",
    .impl = op_execute,
};

// Shared by query and fetch_all, which are one operation under two names: both Specs have the same
// parameters and point impl at op_query.
inline constexpr const char* kRowsAsDictsDoc =
    "Run one statement and return its rows as a list of dicts (column name to value).";

inline const vs::Spec kQuery = {
    .name = "query",
    .qualname = "ClickHouseClient.query",
    .doc = kRowsAsDictsDoc,
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "list",
    .impl = op_query,
};

inline const vs::Spec kFetchAll = {
    .name = "fetch_all",
    .qualname = "ClickHouseClient.fetch_all",
    .doc = kRowsAsDictsDoc,
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "list",
    .impl = op_query,
};

// Unlike query, has its own impl and may return None, when the statement gives no rows.
inline const vs::Spec kFetchOne = {
    .name = "fetch_one",
    .qualname = "ClickHouseClient.fetch_one",
    .doc = "Run one statement and return its first row as a dict, or None when it has no rows.",
    .params = {{"self"}, {"sql", "str"}, {"params", "Optional[dict]"}},
    .kwonly = kCallOptions,
    .returns = "Optional[dict]",
    .impl = op_fetch_one,
};

// The one Spec with three arguments after self; columns is optional, and a None value fills every
// column in table order.
inline const vs::Spec kInsert = {
    .name = "insert",
    .qualname = "ClickHouseClient.insert",
    .doc = "Insert `rows` (an iterable of sequences, consumed once) into `table` (\"name\" or\n"
           "\"database.name\"). `columns` names the columns to fill, in the order of each row's values;\n"
           "None fills all of them in table order. Values are converted by the columns' real types; a\n"
           "value that does not fit raises an error naming its row and column, and then nothing is sent.",
    .params = {{"self"}, {"table", "str"}, {"rows", "Iterable[Sequence]"}, {"columns", "Optional[Sequence[str]]"}},
    .kwonly = kCallOptions,
    .returns = "None",
    .impl = op_insert,
};

// The one Spec without kwonly, as the kCallOptions comment states.
inline const vs::Spec kClose = {
    .name = "close",
    .qualname = "ClickHouseClient.close",
    .doc = "Close the connection. Closing again does nothing; other operations then raise RuntimeError.",
    .params = {{"self"}},
    .returns = "None",
    .impl = op_close,
};

}  // namespace client
