#include "connection.hpp"

#include <support.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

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

// With compression=True a request body this large or larger goes out compressed; a smaller one (the
// text of almost every SELECT) as it is. Under this size compression saves at most a few hundred
// bytes, less than one packet, while gzip's header and trailer add 18 (a block's framing 25) and a
// fresh gzip stream costs a reset of the compressor's tables; see docs/client.md for the figures.
constexpr size_t kCompressFrom = 4u << 10;

// zlib's fastest level, for statements sent in the body: on a slow link the higher levels save only a
// few per cent more.
constexpr int kGzipLevel = 1;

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
    compression_ = e.compression;
    secure_ = e.secure;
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
    gzip_headers_ = curl_slist_append(gzip_headers_, "Expect:");
    gzip_headers_ = curl_slist_append(gzip_headers_, "Content-Type: application/octet-stream");
    // Every server version reads gzip request bodies (18.16 also deflate; zstd, br, xz and lz4 only
    // newer ones), so this one encoding needs no probing of the server.
    gzip_headers_ = curl_slist_append(gzip_headers_, "Content-Encoding: gzip");
    if (!headers_ || !gzip_headers_) {
        snprintf(error_, sizeof error_, "libcurl could not create a header list");
        return false;
    }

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
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &ResponseHeaders::on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &response_headers_);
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
    if (e.secure) {
        // Given CA settings replace the system's store rather than add to it: naming one's own CA
        // means trusting that CA, not also every public one (curl would otherwise keep its built-in
        // default for the setting not given). The key files are read by OpenSSL, never by us.
        own_ca_ = !e.tls_ca_file.empty() || !e.tls_ca_path.empty();
        if (own_ca_) {
            curl_easy_setopt(curl_, CURLOPT_CAINFO, e.tls_ca_file.empty() ? nullptr : e.tls_ca_file.c_str());
            curl_easy_setopt(curl_, CURLOPT_CAPATH, e.tls_ca_path.empty() ? nullptr : e.tls_ca_path.c_str());
        }
        if (!e.tls_cert_file.empty()) curl_easy_setopt(curl_, CURLOPT_SSLCERT, e.tls_cert_file.c_str());
        if (!e.tls_key_file.empty()) curl_easy_setopt(curl_, CURLOPT_SSLKEY, e.tls_key_file.c_str());
    }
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
    curl_slist_free_all(gzip_headers_);
    if (deflater_ready_) deflateEnd(&deflater_);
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
    if (c->in_blocks_) {
        const size_t n = c->encoder_.read(buffer, size * count);
        if (n) c->request_sent_ = true;
        // Ending the chunked body here would hand the server a shorter body that parses as whole.
        if (!n && c->encoder_.failed()) return CURL_READFUNC_ABORT;
        return n;
    }
    if (c->compressing_) return c->read_compressed(buffer, size * count);
    const std::string_view body = c->request_->body;
    const size_t n = std::min(size * count, body.size() - c->upload_at_);
    std::memcpy(buffer, body.data() + c->upload_at_, n);
    c->upload_at_ += n;
    c->request_sent_ = true;
    return n;
}

// Compresses the body straight into curl's upload buffer, one buffer at a time: no encoded copy of
// the whole body is ever made, and a write that fails half-way has not paid for compressing the rest.
size_t Connection::read_compressed(char* buffer, size_t room) {
    const std::string_view body = request_->body;
    deflater_.next_out = reinterpret_cast<Bytef*>(buffer);
    deflater_.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
    while (deflater_.avail_out > 0 && !deflate_done_) {
        const size_t left = body.size() - upload_at_;
        const size_t step = std::min<size_t>(left, 1u << 30);  // avail_in is 32 bits wide
        deflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + upload_at_));
        deflater_.avail_in = static_cast<uInt>(step);
        const int rc = deflate(&deflater_, step == left ? Z_FINISH : Z_NO_FLUSH);
        upload_at_ += step - deflater_.avail_in;
        if (rc == Z_STREAM_END) {
            deflate_done_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return CURL_READFUNC_ABORT;  // cannot happen with a stream set up by start_compressor
        }
    }
    const size_t n = static_cast<size_t>(reinterpret_cast<char*>(deflater_.next_out) - buffer);
    if (n) request_sent_ = true;
    return n;
}

// Readies the gzip stream for a new body (or the same body again). false: zlib had no memory, and the
// body goes as it is.
bool Connection::start_compressor() {
    deflate_done_ = false;
    if (deflater_ready_) return deflateReset(&deflater_) == Z_OK;
    // windowBits 15 + 16: a gzip wrapper, what "Content-Encoding: gzip" names.
    deflater_ready_ = deflateInit2(&deflater_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return deflater_ready_;
}

// curl rewinds the body to send the request again on a new connection when a kept-alive one died
// before any answer came. For a statement that may change data that is refused once its bytes went
// out: the first copy may have been applied, and the transfer fails instead. A read starts over,
// its encoder too.
int Connection::on_seek(void* self, curl_off_t offset, int origin) {
    auto* c = static_cast<Connection*>(self);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_FAIL;
    if (c->request_sent_ && !c->request_->repeatable) return CURL_SEEKFUNC_FAIL;
    if (c->in_blocks_ ? !c->encoder_.start(c->request_->body) : c->compressing_ && !c->start_compressor())
        return CURL_SEEKFUNC_FAIL;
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
    // The data of an insert (its statement is in the URL) goes in ClickHouse's ZSTD blocks: a fast ZSTD
    // level keeps pace with loopback where zlib does not, and shrinks Native data more than LZ4. A
    // statement in the body is gzipped: it is seldom large enough for zlib's speed to matter. Without
    // memory for the block buffer or the ZSTD context the data is gzipped too.
    const bool compress = compression_ && r.body.size() >= kCompressFrom;
    in_blocks_ = compress && !r.url_query.empty() && encoder_.start(r.body);
    compressing_ = in_blocks_ || (compress && start_compressor());
    if (r.url_query.empty() && r.url_params.empty()) {
        curl_easy_setopt(curl_, CURLOPT_URL, base_url_.c_str());
    } else {
        url_ = base_url_;
        url_ += r.url_params;
        // decompress=1 applies to the body alone: the statement in the URL stays plain text.
        if (!r.url_query.empty())
            url_ += (in_blocks_ ? "&decompress=1&query=" : "&query=") + escape(curl_, r.url_query);
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    }
    const auto started = std::chrono::steady_clock::now();
    if (r.repeatable && !compressing_) {
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, r.body.data());
    } else {
        // Sent through on_read, so that on_seek can refuse a second copy of a write, and a compressed
        // body is encoded as it goes out.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    }
    if (!r.repeatable)
        curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, started - last_used_ > kFreshForWrites ? 1L : 0L);
    // A compressed body's size is known only at its end: it goes out chunked.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     compressing_ ? static_cast<curl_off_t>(-1) : static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, compressing_ && !in_blocks_ ? gzip_headers_ : headers_);
    request_ = &r;
    response_.clear();
    response_headers_.clear();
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
            explain_tls_failure(rc);
            outcome = rc == CURLE_OPERATION_TIMEDOUT ? Outcome::kTimeout : Outcome::kNetworkError;
        }
    }
    request_ = nullptr;
    if (outcome != Outcome::kServerError) response_.clear();
    response_.trim(kKeptBufferBytes);
    if (url_.capacity() > kKeptBufferBytes) std::string().swap(url_);
    return outcome;
}

// Puts a TLS failure in terms of the settings that fix it; curl's text (kept in parentheses) says what
// OpenSSL saw. It names paths at most, never what the files hold.
void Connection::explain_tls_failure(CURLcode rc) {
    const char* what = nullptr;
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION:
            what = own_ca_ ? "TLS: the server's certificate is not signed by the CA of tls_ca_file/tls_ca_path, or "
                             "does not name the host connected to"
                           : "TLS: the server's certificate is not trusted by the system's store, or does not name "
                             "the host connected to (a private CA goes into tls_ca_file or tls_ca_path)";
            break;
        case CURLE_SSL_CACERT_BADFILE: what = "TLS: tls_ca_file or tls_ca_path cannot be read as CA certificates"; break;
        case CURLE_SSL_CERTPROBLEM:
            what = "TLS: tls_cert_file or tls_key_file cannot be read, or the key does not match the certificate";
            break;
        case CURLE_SSL_CONNECT_ERROR: what = "TLS: the handshake failed"; break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            // With TLS 1.3 a server checks the client's certificate after the handshake and, refusing
            // it, simply drops the connection (ClickHouse sends no alert): curl sees a reset.
            if (!secure_ || received_ != 0) break;
            if (std::strstr(error_, "alert") && (std::strstr(error_, "certificate") || std::strstr(error_, "unknown ca"))) {
                // Whether the alert or a bare reset arrives is a race on the server's side; either way a
                // write may have been sent already and keeps its unknown outcome.
                what = "TLS: the server refused the client certificate (tls_cert_file)";
            } else {
                what = "TLS: the server closed the connection without answering, as a server that requires a "
                       "client certificate does when none (tls_cert_file) or one it does not trust is sent";
            }
            break;
        default: break;
    }
    if (!what) return;
    const std::string text = std::string(what) + " (" + error_ + ")";
    snprintf(error_, sizeof error_, "%s", text.c_str());
}

}  // namespace client
