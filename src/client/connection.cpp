#include "connection.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace client {
namespace {

// Past this size a response buffer is freed after use instead of kept for the next request, so an
// idle pooled client does not hold on to the memory of its largest result.
constexpr size_t kKeptBufferBytes = 8u << 20;

// A send/receive time-out this long (about 31 years; float('inf') too) is no limit at all, and a
// longer one would not fit the clock's duration type.
constexpr double kUnlimitedSeconds = 1e9;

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

bool Connection::open(const Endpoint& e) {
    curl_ = curl_easy_init();
    if (!curl_) {
        snprintf(error_, sizeof error_, "libcurl could not create a handle");
        return false;
    }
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
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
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
    curl_slist_free_all(headers_);
}

size_t Connection::on_data(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<Connection*>(self);
    const size_t bytes = size * count;
    try {
        if (c->first_chunk_) {
            c->first_chunk_ = false;
            // A hint only: an announced length above this is not trusted with an allocation up front.
            constexpr curl_off_t kMaxReserve = curl_off_t{1} << 30;
            curl_off_t length = -1;
            if (curl_easy_getinfo(c->curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
                c->response_.reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
        }
        c->response_.append(data, bytes);
    } catch (...) {
        return 0;  // out of memory: any count but `bytes` makes curl fail the transfer
    }
    return bytes;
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

Connection::Outcome Connection::post(std::string_view url_query, std::string_view body) {
    if (url_query.empty()) {
        curl_easy_setopt(curl_, CURLOPT_URL, base_url_.c_str());
    } else {
        url_ = base_url_ + "&query=" + escape(curl_, url_query);
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    response_.clear();
    status_ = 0;
    first_chunk_ = true;
    error_[0] = 0;
    last_dl_ = last_ul_ = 0;
    last_activity_ = std::chrono::steady_clock::now();
    idle_expired_ = false;
    CURLcode rc;
    Py_BEGIN_ALLOW_THREADS
    rc = curl_easy_perform(curl_);
    Py_END_ALLOW_THREADS
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
        return status_ == 200 ? Outcome::kOk : Outcome::kServerError;
    }
    if (idle_expired_) {
        snprintf(error_, sizeof error_, "nothing sent or received for %.3g s (send_receive_timeout)",
                 std::chrono::duration<double>(idle_limit_).count());
        return Outcome::kTimeout;
    }
    if (!error_[0]) snprintf(error_, sizeof error_, "%s", curl_easy_strerror(rc));
    return rc == CURLE_OPERATION_TIMEDOUT ? Outcome::kTimeout : Outcome::kNetworkError;
}

void Connection::trim_buffers() {
    response_.trim(kKeptBufferBytes);
    if (url_.capacity() > kKeptBufferBytes) std::string().swap(url_);
}

}  // namespace client
