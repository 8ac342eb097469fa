// The parts of Connection that streams use: a response pulled block by block by its caller (pausing
// the transfer while the caller holds a block, so the server waits instead of the client buffering),
// and a request body that goes on from a BodySource as curl asks for it.
#include "connection.hpp"

#include <algorithm>
#include <cstring>

namespace client {
namespace {

// Bytes a streamed response may bring in beyond the block its caller holds. Taking them off the
// socket lets the server go on making rows while the caller works through its block (the socket's
// own buffers hold less than a block); past this the transfer pauses and the server waits.
constexpr size_t kReadAhead = 8u << 20;

// Holds the GIL for the life of a scope inside a transfer that released it; also right when the
// caller still holds it (`state` is then nullptr).
class GilFor {
public:
    explicit GilFor(PyThreadState*& state) : state_(state), released_(state != nullptr) {
        if (released_) PyEval_RestoreThread(state_);
    }
    ~GilFor() {
        if (released_) state_ = PyEval_SaveThread();
    }
    GilFor(const GilFor&) = delete;
    GilFor& operator=(const GilFor&) = delete;

private:
    PyThreadState*& state_;
    const bool released_;
};

}  // namespace

bool Connection::begin(const Request& r) {
    outcome_ = Outcome::kOk;
    if (start(r)) return true;
    outcome_ = Outcome::kNetworkError;
    return false;
}

bool Connection::pull() {
    while (request_) {
        BodySink& sink = *request_->sink;
        if (sink.holding()) return true;
        if (over_) {
            // The body is complete: what is left is fed as its last bytes, a piece per call.
            if (outcome_ != Outcome::kOk || (fed_last_ && response_.size() == 0)) return false;
            const size_t before = response_.size();
            if (!feed_sink(true)) {
                outcome_ = Outcome::kPythonError;
                return false;
            }
            if (sink.holding()) return true;
            if (fed_last_ && response_.size() == before) return false;
            fed_last_ = true;
            continue;
        }
        // Bytes already received may hold another whole block: no need to wait for the network.
        if (status_ == 200 && response_.size() > 0) {
            if (!feed_sink(false)) {
                detach();
                outcome_ = conclude(false);
                return false;
            }
            if (sink.holding()) {
                // Whatever has arrived meanwhile is taken off the socket, without waiting for more.
                if (response_.size() < kReadAhead) move_on();
                return true;
            }
        }
        if (request_->cancelled->load()) return false;
        move_on();
    }
    return false;
}

// Drives the transfer until the sink holds something (at once when it already does: what the socket
// has is read, up to kReadAhead) or the transfer is over, which then sets outcome_.
void Connection::move_on() {
    drive(true);
    if (!over_) return;
    detach();
    if (failure_) {
        forget_response(Outcome::kPythonError);
        failure_.rethrow();
    }
    outcome_ = conclude(false);
}

Connection::Outcome Connection::end() {
    if (!request_) return outcome_;
    if (!over_) detach();  // abandoned while the response still comes: the connection is closed
    forget_response(outcome_);
    return outcome_;
}

// Pauses the transfer (curl keeps the bytes and hands them over again on resume) while the sink of a
// streamed request holds what its caller has not taken and kReadAhead bytes wait behind it.
bool Connection::hold_back() {
    if (!request_->streamed || !request_->sink->holding() || response_.size() < kReadAhead) return false;
    paused_ = true;
    return true;
}

// Without the GIL, before a pulled transfer goes on.
void Connection::resume() {
    // The caller's time with its rows is not the server's silence.
    last_activity_ = std::chrono::steady_clock::now();
    if (!paused_) return;
    paused_ = false;
    // May hand the kept bytes to on_data at once.
    curl_easy_pause(curl_, CURLPAUSE_CONT);
}

size_t Connection::read_source(char* buffer, size_t room) {
    for (;;) {
        size_t n;
        if (in_blocks_) {
            n = encoder_.read(buffer, room);
            // Ending the chunked body here would hand the server a shorter body that parses as whole.
            if (!n && encoder_.failed()) return CURL_READFUNC_ABORT;
        } else {
            n = std::min(room, piece_.size() - piece_at_);
            // An empty piece may have no storage at all, which memcpy must not be handed.
            if (n) std::memcpy(buffer, piece_.data() + piece_at_, n);
            piece_at_ += n;
        }
        if (n) {
            request_sent_ = true;
            return n;
        }
        if (source_done_) return 0;
        if (!next_piece()) return CURL_READFUNC_ABORT;
    }
}

// The previous piece is all with curl (or encoded): the source may reuse its memory.
bool Connection::next_piece() {
    GilFor gil(thread_state_);
    std::string_view piece;
    const int got = request_->source->next(piece);
    if (got < 0) {
        source_failed_ = true;
        return false;
    }
    piece_ = got ? piece : std::string_view();
    piece_at_ = 0;
    source_done_ = got == 0;
    if (!source_done_ && in_blocks_ && !encoder_.start(piece_)) {
        PyErr_NoMemory();
        source_failed_ = true;
        return false;
    }
    return true;
}

}  // namespace client
