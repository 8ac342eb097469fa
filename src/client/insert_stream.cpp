#include "insert_stream.hpp"

#include "failover.hpp"
#include "native/codec.hpp"
#include "operations.hpp"

namespace client {
namespace {

using native::RowsEncoder;

// The blocks after the first, encoded as curl asks for more of the body.
class RowsSource final : public BodySource {
public:
    explicit RowsSource(RowsEncoder& encoder) : encoder_(encoder) {}

    int next(std::string_view& piece) override {
        if (ended_) return 0;
        // The previous block is all with curl: its memory serves the next one.
        block_.clear();
        if (!encoder_.next_block(block_, RowsEncoder::kBlockRows, ended_)) {
            failed_ = true;
            return -1;
        }
        if (block_.empty()) return 0;
        piece = block_;
        return 1;
    }

    bool failed() const { return failed_; }

private:
    RowsEncoder& encoder_;
    std::string block_;
    bool ended_ = false;
    bool failed_ = false;
};

// The error of a block that could not be encoded, once earlier blocks went out: it says so.
void note_rows_sent(size_t sent) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    char text[200];
    snprintf(text, sizeof text,
             "the insert was abandoned after %zu rows had been sent (blocks of %zu rows); the server may have "
             "stored some or all of them",
             sent, RowsEncoder::kBlockRows);
    const bool ours = value && (PyErr_GivenExceptionMatches(value, PyExc_TypeError) ||
                                PyErr_GivenExceptionMatches(value, PyExc_ValueError) ||
                                PyErr_GivenExceptionMatches(value, PyExc_OverflowError));
    vs::Ref args = ours ? vs::Ref::steal(PyObject_GetAttrString(value, "args")) : nullptr;
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
        // A conversion error says it in its own message.
        vs::Ref message = vs::Ref::steal(PyUnicode_FromFormat("%U; %s", PyTuple_GET_ITEM(args.get(), 0), text));
        vs::Ref new_args = message ? vs::Ref::steal(PyTuple_Pack(1, message.get())) : nullptr;
        if (!new_args || PyObject_SetAttrString(value, "args", new_args.get()) < 0) PyErr_Clear();
    } else if (value) {
        // Any other error (one of the rows' iterator) carries it as a note.
        PyErr_Clear();
        vs::Ref note = vs::Ref::steal(PyUnicode_FromString(text));
        vs::Ref done = note ? vs::Ref::steal(PyObject_CallMethodOneArg(value, VS_ID("add_note"), note.get())) : nullptr;
        if (!done) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

bool insert_rows(Client* c, Busy& busy, const std::string& statement, PyObject* rows,
                 const std::vector<std::string>& names, const std::vector<std::string>& types,
                 std::string_view url_params) {
    RowsEncoder encoder(names, types, c->state->classes);
    std::string first;
    bool ended = false;
    if (!encoder.start(rows) || !encoder.next_block(first, RowsEncoder::kBlockRows, ended)) return false;
    RowsSource source(encoder);
    Request request;
    request.url_query = statement;
    request.url_params = url_params;
    request.body = first;
    request.repeatable = false;
    if (!ended) request.source = &source;
    // Encoding ran the caller's code, which may have closed the client.
    Connection* conn = busy.connection();
    if (!conn) return false;
    const Connection::Outcome outcome = perform_on_hosts(c, *conn, request);
    c->session->last_summary = conn->headers().summary;
    c->session->last_query_id = conn->headers().query_id;
    if (check_outcome(c, *conn, outcome, request)) return true;
    if (source.failed()) note_rows_sent(encoder.rows_written());
    return false;
}

}  // namespace client
