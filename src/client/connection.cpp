#include "connection.hpp"

#include <support.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace client {
namespace {

// Past this size a response buffer is freed after use instead of kept for the next request, so an
// idle pooled client does not hold on to the memory of its largest result.
constexpr size_t kKeptBufferBytes = 8u << 20;

// A send/receive time-out this long (about 31 years; float('inf') too) is no limit at all, and a
// longer one would not fit the clock's duration type.
constexpr double kUnlimitedSeconds = 1e9;

// How often the main thread looks for pending signals while it waits: Ctrl-C is felt within this.
constexpr auto kSignalInterval = std::chrono::milliseconds(100);
constexpr int kPollMillis = 100;

// The sink is first fed once this much has arrived, and then whenever what is buffered has doubled:
// a block that arrives in many pieces is looked at a logarithmic number of times.
constexpr size_t kFirstFeed = 256u << 10;

// A write only goes out on a kept-alive connection that was in use this recently. An older one may
// have been dropped by the server (its keep-alive time-out is 3 s and more) or silently by a load
// balancer; a write sent into such a connection could not be told apart from one that reached the
// server, and would fail with an unknown outcome instead of simply running.
constexpr auto kFreshForWrites = std::chrono::seconds(2);

// The thread that runs signal handlers is a fact of the process, not of a module object.
unsigned long g_main_thread = 0;

std::string escape(CURL* curl, std::string_view text) {
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    if (!escaped) return {};
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

long to_millis(double seconds) {
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2e9 ? 2000000000L : static_cast<long>(ms);
}

}  // namespace

void note_main_thread() {
    vs::Ref threading = vs::Ref::steal(PyImport_ImportModule("threading"));
    vs::Ref main = threading ? vs::Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : nullptr;
    vs::Ref ident = main ? vs::Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : nullptr;
    if (ident && PyLong_Check(ident.get())) g_main_thread = PyLong_AsUnsignedLong(ident.get());
    // Without it, signals are simply looked at when the request ends, as curl alone would.
    PyErr_Clear();
}

bool Connection::open(const Endpoint& e) {
    curl_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!curl_ || !multi_) {
        snprintf(error_, sizeof error_, "libcurl could not create a handle");
        return false;
    }
    limit_ = e.max_response_bytes;
    const bool bracket = e.host.find(':') != std::string::npos && e.host.front() != '[';
    base_url_ = e.secure ? "https://" : "http://";
    if (bracket) base_url_ += '[';
    base_url_ += e.host;
    if (bracket) base_url_ += ']';
    base_url_ += ':';
    base_url_ += std::to_string(e.port);
    base_url_ += "/?database=";
    base_url_ += escape(curl_, e.database);
    // Native results carry their column names and types; wait_end_of_query makes the server finish
    // the statement before it sends a status, so an error after the first rows comes back as an error
    // instead of as a 200 with the exception text pasted after the rows.
    base_url_ += "&default_format=Native&wait_end_of_query=1";
    if (e.compression) base_url_ += "&enable_http_compression=1";

    headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip for large inserts
    headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");

    // One connection is all a client uses; a newer one replaces the older in the cache.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);  // several clients run on several threads
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, e.secure ? "https" : "http");
#else
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS, e.secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP);
#endif
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Connection::on_data);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Connection::on_read);
    curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    curl_easy_setopt(curl_, CURLOPT_SEEKFUNCTION, &Connection::on_seek);
    curl_easy_setopt(curl_, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // Credentials go as basic authentication, never into the URL, where logs and errors would show them.
    curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl_, CURLOPT_USERNAME, e.username.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, e.password.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, e.verify ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, e.verify ? 2L : 0L);
    if (e.compression) curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, e.connect_timeout > 0 ? to_millis(e.connect_timeout) : 2000000000L);
    if (e.send_receive_timeout > 0 && e.send_receive_timeout < kUnlimitedSeconds) {
        // A socket-style time-out: the request fails when no byte has moved for that long, however
        // long the whole transfer of a large result takes. (curl's low-speed limit averages over
        // several seconds, so it would let short time-outs run long.)
        idle_limit_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(e.send_receive_timeout));
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Connection::on_progress);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    }
    return true;
}

Connection::~Connection() {
    if (curl_) curl_easy_cleanup(curl_);
    if (multi_) curl_multi_cleanup(multi_);  // closes the cached connection
    curl_slist_free_all(headers_);
}

// The response body as curl hands it over (decompressed), without the GIL.
size_t Connection::on_data(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<Connection*>(self);
    const size_t bytes = size * count;
    try {
        return c->take_body(data, bytes) ? bytes : 0;  // any count but `bytes` makes curl fail the transfer
    } catch (...) {
        // No exception may unwind through curl, and none can be raised without the GIL: perform()
        // throws it again once it holds the GIL.
        c->failure_.keep();
        return 0;
    }
}

bool Connection::take_body(const char* data, size_t bytes) {
    if (first_chunk_) {
        first_chunk_ = false;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
    }
    received_ += bytes;
    if (limit_ && received_ > limit_) {
        too_large_ = true;
        return false;
    }
    if (status_ != 200) {
        // Only the start of an error text is kept; a peer that sends more is cut off rather than read
        // to its end.
        const size_t room = kErrorTextBytes - std::min(kErrorTextBytes, response_.size());
        response_.append(data, std::min(room, bytes));
        if (bytes <= room) return true;
        error_text_cut_ = true;
        return false;
    }
    response_.append(data, bytes);
    if (request_->sink && response_.size() >= feed_at_) return feed_sink(false);
    return true;
}

bool Connection::feed_sink(bool last) {
    // Let go of the GIL again however feed() ends, an exception included.
    struct Held {
        PyThreadState*& state;
        const bool released = state != nullptr;
        explicit Held(PyThreadState*& s) : state(s) {
            if (released) PyEval_RestoreThread(state);
        }
        ~Held() {
            if (released) state = PyEval_SaveThread();
        }
    };
    Py_ssize_t used;
    {
        Held held(thread_state_);
        used = request_->sink->feed(response_.view(), last);
    }
    if (used < 0) {
        sink_failed_ = true;
        return false;
    }
    response_.consume(static_cast<size_t>(used));
    feed_at_ = std::max(response_.size() * 2, kFirstFeed);
    return true;
}

size_t Connection::on_read(char* buffer, size_t size, size_t count, void* self) {
    auto* c = static_cast<Connection*>(self);
    const std::string_view body = c->request_->body;
    const size_t n = std::min(size * count, body.size() - c->upload_at_);
    std::memcpy(buffer, body.data() + c->upload_at_, n);
    c->upload_at_ += n;
    c->request_sent_ = true;
    return n;
}

// curl rewinds the body to send the request again on a new connection when a kept-alive one died
// before any answer came. For a statement that may change data that is refused once its bytes went
// out: the first copy may have been applied, and the transfer fails instead.
int Connection::on_seek(void* self, curl_off_t offset, int origin) {
    auto* c = static_cast<Connection*>(self);
    if (origin != SEEK_SET || offset != 0 || c->request_sent_) return CURL_SEEKFUNC_FAIL;
    c->upload_at_ = 0;
    return CURL_SEEKFUNC_OK;
}

int Connection::on_progress(void* self, curl_off_t, curl_off_t dl_now, curl_off_t, curl_off_t ul_now) {
    auto* c = static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    // Until the first byte of the request is out, the connect time-out is the one that applies.
    if (dl_now != c->last_dl_ || ul_now != c->last_ul_ || (dl_now == 0 && ul_now == 0)) {
        c->last_dl_ = dl_now;
        c->last_ul_ = ul_now;
        c->last_activity_ = now;
        return 0;
    }
    if (now - c->last_activity_ < c->idle_limit_) return 0;
    c->idle_expired_ = true;
    return 1;
}

Connection::Outcome Connection::perform(const Request& r) {
    if (r.url_query.empty()) {
        curl_easy_setopt(curl_, CURLOPT_URL, base_url_.c_str());
    } else {
        url_ = base_url_ + "&query=" + escape(curl_, r.url_query);
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    }
    const auto started = std::chrono::steady_clock::now();
    if (r.repeatable) {
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, r.body.data());
    } else {
        // Sent through on_read, so that on_seek can refuse a second copy.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, started - last_used_ > kFreshForWrites ? 1L : 0L);
    }
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    request_ = &r;
    response_.clear();
    upload_at_ = 0;
    request_sent_ = false;
    status_ = 0;
    first_chunk_ = true;
    received_ = 0;
    feed_at_ = kFirstFeed;
    too_large_ = sink_failed_ = error_text_cut_ = false;
    error_[0] = 0;
    last_dl_ = last_ul_ = 0;
    last_activity_ = started;
    idle_expired_ = false;
    main_thread_ = g_main_thread != 0 && PyThread_get_thread_ident() == g_main_thread;
    next_signal_check_ = started + kSignalInterval;

    Outcome stopped = Outcome::kOk;  // why we abandoned the transfer, if we did
    CURLcode rc = CURLE_OK;
    if (curl_multi_add_handle(multi_, curl_) != CURLM_OK) {
        snprintf(error_, sizeof error_, "libcurl could not start the request");
        request_ = nullptr;
        return Outcome::kNetworkError;
    }
    thread_state_ = PyEval_SaveThread();
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc == CURLM_OK && running == 0) {
            int queued;
            while (CURLMsg* m = curl_multi_info_read(multi_, &queued))
                if (m->msg == CURLMSG_DONE) rc = m->data.result;
            break;
        }
        if (mc == CURLM_OK && main_thread_ && std::chrono::steady_clock::now() >= next_signal_check_) {
            PyEval_RestoreThread(thread_state_);
            const int raised = PyErr_CheckSignals();
            thread_state_ = PyEval_SaveThread();
            next_signal_check_ = std::chrono::steady_clock::now() + kSignalInterval;
            if (raised < 0) {
                stopped = Outcome::kPythonError;
                break;
            }
        }
        if (mc == CURLM_OK) mc = curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
        if (mc != CURLM_OK) {
            snprintf(error_, sizeof error_, "%s", curl_multi_strerror(mc));
            rc = CURLE_FAILED_INIT;
            break;
        }
    }
    // Removing an unfinished transfer closes its connection: the server sees the client go.
    curl_multi_remove_handle(multi_, curl_);
    PyEval_RestoreThread(thread_state_);
    thread_state_ = nullptr;
    last_used_ = std::chrono::steady_clock::now();
    if (!r.repeatable) curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 0L);

    if (failure_) {
        // on_data could not take the body (the response buffer could not grow): the exception goes
        // on to the operation's guard.
        request_ = nullptr;
        response_.clear();
        response_.trim(kKeptBufferBytes);
        failure_.rethrow();
    }
    Outcome outcome = stopped;
    if (stopped == Outcome::kOk) {
        if (sink_failed_) {
            outcome = Outcome::kPythonError;
        } else if (too_large_) {
            outcome = Outcome::kTooLarge;
        } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && error_text_cut_)) {
            if (status_ == 0) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
            if (status_ != 200) {
                outcome = Outcome::kServerError;
            } else if (r.sink && !feed_sink(true)) {
                outcome = Outcome::kPythonError;
            }
        } else if (idle_expired_) {
            snprintf(error_, sizeof error_, "nothing sent or received for %.3g s (send_receive_timeout)",
                     std::chrono::duration<double>(idle_limit_).count());
            outcome = Outcome::kTimeout;
        } else {
            if (!error_[0]) snprintf(error_, sizeof error_, "%s", curl_easy_strerror(rc));
            outcome = rc == CURLE_OPERATION_TIMEDOUT ? Outcome::kTimeout : Outcome::kNetworkError;
        }
    }
    request_ = nullptr;
    if (outcome != Outcome::kServerError) response_.clear();
    response_.trim(kKeptBufferBytes);
    if (url_.capacity() > kKeptBufferBytes) std::string().swap(url_);
    return outcome;
}

}  // namespace client
