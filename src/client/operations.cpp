#include "operations.hpp"

#include "busy.hpp"
#include "errors.hpp"
#include "failover.hpp"
#include "identifiers.hpp"
#include "insert_stream.hpp"
#include "native/codec.hpp"
#include "params.hpp"
#include "request_params.hpp"
#include "row_stream.hpp"
#include "server_params.hpp"
#include "server_version.hpp"
#include "statement_kind.hpp"

#include <pythread.h>

#include <string>
#include <vector>

namespace client {

// `self` of a method call: a client of this module's type. Called unbound, a method may be given
// anything (ClickHouseClient.execute(x, ...)), which is refused as CPython refuses it for its own
// methods.
Client* as_client(vs::Function* f, PyObject* self) {
    const State* s = vs::state_of<State>(f);
    if (s && s->client_type && PyObject_TypeCheck(self, s->client_type)) return reinterpret_cast<Client*>(self);
    PyErr_Format(PyExc_TypeError, "descriptor '%U' for 'ClickHouseClient' objects doesn't apply to a '%s' object",
                 f->name, vs::type_name(self));
    return nullptr;
}

namespace {

// Adds a note to the pending exception (an interrupt during a write): the statement's fate is unknown.
void note_unknown_outcome() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        vs::Ref note = vs::Ref::steal(PyUnicode_FromString("the statement may or may not have been applied"));
        vs::Ref done = note ? vs::Ref::steal(PyObject_CallMethodOneArg(value, VS_ID("add_note"), note.get())) : nullptr;
        if (!done) PyErr_Clear();  // the original exception matters more than its note
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

// Turns a failed exchange into the matching exception. `request` says whether it could change data.
bool check_outcome(Client* c, Connection& conn, Connection::Outcome outcome, const Request& request) {
    const bool unknown = !request.repeatable && conn.request_sent();
    switch (outcome) {
        case Connection::Outcome::kOk: return true;
        case Connection::Outcome::kServerError: {
            std::string prefix =
                "HTTP " + std::to_string(conn.status()) + " from ClickHouse at " + where(c) + ": ";
            raise_server_error(*c->state, conn.error_text(), prefix, conn.error_text_cut(),
                               conn.headers().exception_code);
            return false;
        }
        case Connection::Outcome::kTimeout:
            PyErr_Format(PyExc_TimeoutError, "ClickHouse at %s timed out: %s%s", where(c).c_str(), conn.error(),
                         unknown ? "; the statement may or may not have been applied" : "");
            return false;
        case Connection::Outcome::kNetworkError:
            if (unknown) {
                PyErr_Format(c->state->unknown_outcome_class,
                             "the connection to ClickHouse at %s failed after the statement was sent (%s); it may or "
                             "may not have been applied",
                             where(c).c_str(), conn.error());
            } else {
                PyErr_Format(PyExc_ConnectionError, "cannot reach ClickHouse at %s: %s", where(c).c_str(), conn.error());
            }
            return false;
        case Connection::Outcome::kTooLarge:
            PyErr_Format(PyExc_ValueError,
                         "the response of ClickHouse at %s is larger than max_response_bytes (%llu); the request was "
                         "abandoned",
                         where(c).c_str(), static_cast<unsigned long long>(conn.response_limit()));
            return false;
        case Connection::Outcome::kPythonError:
            if (unknown) note_unknown_outcome();
            return false;
    }
    return false;
}

namespace {

struct Result {
    vs::Ref rows, names, types;
};

// Decodes a successful response into rows as it arrives. A body that stops decoding, but ends in the
// text of a server exception (between the markers of the response's exception tag, or bare), is an
// error that came after rows were already sent: that error is raised, never the rows before it.
class ResultSink final : public BodySink {
public:
    ResultSink(State& s, PyObject* rows, const ResponseHeaders& headers, bool binary_types)
        : state_(s), headers_(headers), decoder_(rows, s.classes) {
        decoder_.set_binary_types(binary_types);
    }

    Py_ssize_t feed(std::string_view bytes, bool last) override {
        if (!failed_) {
            size_t used;
            if (decoder_.feed(bytes, last, used)) return static_cast<Py_ssize_t>(used);
            failed_ = true;
            PyErr_Fetch(&type_, &value_, &tb_);
            if (!last) return static_cast<Py_ssize_t>(used);  // what follows may be the server's exception text
            bytes = bytes.substr(used);
        } else if (!last) {
            // An exception text is short; a body that goes on past this is simply broken.
            if (bytes.size() <= kTrailingWindow) return 0;
            return restore();
        }
        return raise_error_in_body(state_, bytes, headers_.exception_tag) ? -1 : restore();
    }

    bool header(PyObject* names, PyObject* types) const { return decoder_.header(names, types); }

    ~ResultSink() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }

private:
    static constexpr size_t kTrailingWindow = 64 << 10;

    Py_ssize_t restore() {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
        return -1;
    }

    const State& state_;
    const ResponseHeaders& headers_;
    native::StreamDecoder decoder_;
    bool failed_ = false;
    // The decoding error, kept until the end of the body shows whether the server wrote an exception.
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// Sends one statement and decodes its Native result as it arrives. `url_params`: settings and the
// like, already in URL form ("&name=value..."). `from_current`: the host the connection is on is
// tried first.
bool run(Client* c, Connection& conn, std::string_view url_query, std::string_view body, bool repeatable,
         Result& result, std::string_view url_params = {}, bool from_current = false) {
    result.rows = vs::Ref::steal(PyList_New(0));
    result.names = vs::Ref::steal(PyList_New(0));
    result.types = vs::Ref::steal(PyList_New(0));
    if (!result.rows || !result.names || !result.types) return false;
    const bool binary_types = conn.binary_types;
    ResultSink sink(*c->state, result.rows.get(), conn.headers(), binary_types);
    std::string params;
    if (binary_types) {
        params = kBinaryTypes;
        params += url_params;
    }
    Request request;
    request.url_query = url_query;
    request.url_params = binary_types ? std::string_view(params) : url_params;
    request.body = body;
    request.repeatable = repeatable;
    request.sink = &sink;
    const Connection::Outcome outcome = perform_on_hosts(c, conn, request, from_current);
    if (binary_types && refused_binary_types(conn, outcome)) {
        // A server older than the setting refuses it before it runs anything: ask again without it,
        // the host that answered first.
        conn.binary_types = false;
        return run(c, conn, url_query, body, repeatable, result, url_params, true);
    }
    c->session->last_summary = conn.headers().summary;
    c->session->last_query_id = conn.headers().query_id;
    if (!check_outcome(c, conn, outcome, request)) return false;
    return sink.header(result.names.get(), result.types.get());
}

}  // namespace

bool check_statement_args(PyObject* sql, PyObject* params) {
    return vs::expect_str(sql, "sql") && vs::expect_dict_or_none(params, "params");
}

namespace {

// The server's version, asked once per client when something depends on it; false with an exception
// set.
bool learn_server_version(Client* c, Connection& conn) {
    if (c->session->server_major >= 0) return true;
    Result answer;
    if (!run(c, conn, {}, "SELECT version()", true, answer)) return false;
    PyObject* rows = answer.rows.get();
    PyObject* row = PyList_GET_SIZE(rows) == 1 ? PyList_GET_ITEM(rows, 0) : nullptr;
    PyObject* text = row && PyTuple_Check(row) && PyTuple_GET_SIZE(row) == 1 ? PyTuple_GET_ITEM(row, 0) : nullptr;
    const char* version = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
    if (!version && PyErr_Occurred()) return false;
    if (!version || !parse_server_version(version, c->session->server_major, c->session->server_minor)) {
        PyErr_Format(PyExc_ValueError, "ClickHouse at %s answered SELECT version() with something that is no version",
                     where(c).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool prepare_statement(Client* c, Busy& busy, PyObject* sql, PyObject* params, PyObject* settings,
                       PyObject* query_id, std::string& storage, std::string_view& text, std::string& url_params) {
    if (!append_settings(url_params, c->session->default_settings, settings) || !append_query_id(url_params, query_id))
        return false;
    bool server_form = false;
    if (params != Py_None) {
        Py_ssize_t size;
        const char* data = PyUnicode_AsUTF8AndSize(sql, &size);
        if (!data) return false;
        text = std::string_view(data, static_cast<size_t>(size));
        if (!find_server_placeholders(text, server_form)) return false;
    }
    // Filled under the lock: rendering may run Python code, which must see the client busy.
    if (server_form) {
        if (!append_server_params(*c->state, url_params, text, params)) return false;
        Connection* conn = busy.connection();
        if (!conn || !learn_server_version(c, *conn)) return false;
        if (!binds_query_parameters(c->session->server_major)) {
            PyErr_Format(PyExc_ValueError,
                         "ClickHouse at %s is version %d.%d, which does not bind {name:Type} placeholders (servers "
                         "before 19 do not); use %%(name)s placeholders",
                         where(c).c_str(), c->session->server_major, c->session->server_minor);
            return false;
        }
        return true;
    }
    return statement_text(*c->state, sql, params, storage, text);
}

namespace {

// Runs sql (with params) under the lock; the decoded result is left in `result`. Statements with
// {name:Type} placeholders send their params for the server to bind; others get %(name)s filled.
bool run_statement(vs::Function* f, PyObject* self, PyObject* sql, PyObject* params, PyObject* settings,
                   PyObject* query_id, Result& result) {
    Client* c = as_client(f, self);
    if (!c || !check_statement_args(sql, params)) return false;
    std::string storage, url_params;
    std::string_view text;
    Busy busy(c);
    if (!busy.acquire()) return false;
    if (!prepare_statement(c, busy, sql, params, settings, query_id, storage, text, url_params)) return false;
    Connection* conn = busy.connection();
    if (!conn || !run(c, *conn, {}, text, cannot_change_data(text), result, url_params)) return false;
    return busy.release();
}

PyObject* row_dict(PyObject* row, PyObject* names) {
    const Py_ssize_t n = PyList_GET_SIZE(names);
    vs::Ref d = vs::Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < n && i < PyTuple_GET_SIZE(row); ++i)
        if (PyDict_SetItem(d.get(), PyList_GET_ITEM(names, i), PyTuple_GET_ITEM(row, i)) < 0) return nullptr;
    return d.release();
}

std::string_view utf8(PyObject* str) {
    Py_ssize_t size;
    const char* text = PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
    return text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
}

// The names and real types of the columns to fill, from DESCRIBE TABLE (a SELECT ... LIMIT 0 would
// say the same, but older servers send no header for an empty result). Without a column list these
// are the columns an INSERT takes: every column but MATERIALIZED, ALIAS and EPHEMERAL ones, in table
// order.
// `columns` is None or the list/tuple that column_list_text made.
bool target_columns(Client* c, Connection& conn, const std::string& table, PyObject* columns,
                    std::vector<std::string>& names, std::vector<std::string>& types, std::string_view url_params) {
    Result described;
    if (!run(c, conn, {}, "DESCRIBE TABLE " + table, true, described, url_params)) return false;
    PyObject* rows = described.rows.get();
    auto field = [](PyObject* row, Py_ssize_t i) {
        return PyTuple_Check(row) && PyTuple_GET_SIZE(row) > i ? utf8(PyTuple_GET_ITEM(row, i)) : std::string_view();
    };
    if (columns == Py_None) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows); ++i) {
            PyObject* row = PyList_GET_ITEM(rows, i);
            const std::string_view kind = field(row, 2);
            if (kind == "MATERIALIZED" || kind == "ALIAS" || kind == "EPHEMERAL") continue;
            names.emplace_back(field(row, 0));
            types.emplace_back(field(row, 1));
        }
        if (PyErr_Occurred()) return false;
        return true;
    }
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(columns); ++j) {
        PyObject* wanted = PySequence_Fast_GET_ITEM(columns, j);
        const std::string_view name = utf8(wanted);
        if (PyErr_Occurred()) return false;
        bool found = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows) && !found; ++i) {
            PyObject* row = PyList_GET_ITEM(rows, i);
            if (field(row, 0) != name) continue;
            names.emplace_back(name);
            types.emplace_back(field(row, 1));
            found = true;
        }
        if (PyErr_Occurred()) return false;
        if (!found) {
            PyErr_Format(PyExc_ValueError, "table %s has no column %R", table.c_str(), wanted);
            return false;
        }
    }
    return true;
}

// Checks the caller's column names (a sequence of str, or None) and quotes them into `out`; `names`
// receives the sequence as a list or tuple, so an iterator is read only once.
bool column_list_text(PyObject* columns, std::string& out, vs::Ref& names) {
    names = vs::Ref::borrow(Py_None);
    if (columns == Py_None) return true;
    if (PyUnicode_Check(columns) || PyBytes_Check(columns)) {
        PyErr_SetString(PyExc_TypeError, "argument 'columns' must be a sequence of column names or None, not a str");
        return false;
    }
    names = vs::Ref::steal(PySequence_Fast(columns, "argument 'columns' must be a sequence of str or None"));
    if (!names) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(names.get());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "argument 'columns' names no column");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        if (!append_column(out, PySequence_Fast_GET_ITEM(names.get(), i))) return false;
    }
    return true;
}

}  // namespace

PyObject* op_execute(vs::Function* f, vs::Args a) {
    Result result;
    if (!run_statement(f, a[0], a[1], a[2], a[3], a[4], result)) return nullptr;
    return result.rows.release();
}

PyObject* op_query(vs::Function* f, vs::Args a) {
    Result result;
    if (!run_statement(f, a[0], a[1], a[2], a[3], a[4], result)) return nullptr;
    PyObject* rows = result.rows.get();
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    // Each row's tuple is replaced by its dict as it is built, so the tuples are freed as we go.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* d = row_dict(PyList_GET_ITEM(rows, i), result.names.get());
        if (!d) return nullptr;
        PyList_SetItem(rows, i, d);
    }
    return result.rows.release();
}

PyObject* op_fetch_one(vs::Function* f, vs::Args a) {
    Result result;
    if (!run_statement(f, a[0], a[1], a[2], a[3], a[4], result)) return nullptr;
    if (PyList_GET_SIZE(result.rows.get()) == 0) Py_RETURN_NONE;
    return row_dict(PyList_GET_ITEM(result.rows.get(), 0), result.names.get());
}

PyObject* op_insert(vs::Function* f, vs::Args a) {
    Client* c = as_client(f, a[0]);
    if (!c) return nullptr;
    PyObject *table = a[1], *rows = a[2], *columns = a[3];
    std::string table_text, column_list;
    vs::Ref column_names;
    if (!append_table(table_text, table) || !column_list_text(columns, column_list, column_names)) return nullptr;
    Busy busy(c);
    if (!busy.acquire()) return nullptr;
    // The settings go with both requests; the query id names the INSERT itself.
    std::string settings_params, insert_params;
    if (!append_settings(settings_params, c->session->default_settings, a[4])) return nullptr;
    insert_params = settings_params;
    if (!append_query_id(insert_params, a[5])) return nullptr;
    Connection* conn = busy.connection();
    std::vector<std::string> names, types;
    if (!conn || !target_columns(c, *conn, table_text, column_names.get(), names, types, settings_params))
        return nullptr;
    if (column_list.empty()) {
        // The list is sent even when every column is filled, so the server reads the columns in
        // exactly the order they were encoded.
        for (const std::string& name : names) {
            if (!column_list.empty()) column_list += ", ";
            vs::Ref n = vs::Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
            if (!n || !append_column(column_list, n.get())) return nullptr;
        }
    }
    const std::string statement = "INSERT INTO " + table_text + " (" + column_list + ") FORMAT Native";
    if (!insert_rows(c, busy, statement, rows, names, types, insert_params)) return nullptr;
    if (!busy.release()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* op_close(vs::Function* f, vs::Args a) {
    Client* c = as_client(f, a[0]);
    if (!c) return nullptr;
    if (!c->endpoint) Py_RETURN_NONE;
    c->closing = true;
    if (end_client_stream(c, "the stream was ended by close() of its client", false) < 0) return nullptr;
    if (c->owner_set) {
        // An operation holds the client (on another thread, or further up this one). close() does not
        // wait for it (an event loop calling close() would freeze for the length of a query): the
        // operation ends as it would have, and the connection goes when it lets go of the client.
        Py_RETURN_NONE;
    }
    // Only a pool's lock probe, or an operation in the instant before it notes itself, holds the lock
    // now; the latter sees `closing` and lets go at once.
    vs::Ref taken = vs::Ref::steal(PyObject_CallMethodNoArgs(c->lock, VS_ID("acquire")));
    if (!taken) return nullptr;
    drop_connection(c);
    vs::Ref done = vs::Ref::steal(PyObject_CallMethodNoArgs(c->lock, VS_ID("release")));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace client
