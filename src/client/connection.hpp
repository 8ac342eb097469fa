// One keep-alive HTTP connection to a ClickHouse server, through a libcurl easy handle driven by a
// multi handle of its own, both kept for the life of the client: the TCP (or TLS) connection, the URL
// and the buffers are reused by every request. Driving the transfer ourselves (instead of
// curl_easy_perform) lets a request look at pending signals and hand the response to its decoder as
// the bytes arrive.
#pragma once
#include "compressed_blocks.hpp"
#include "hosts.hpp"
#include "response_buffer.hpp"
#include "response_headers.hpp"

#include <Python.h>
#include <curl/curl.h>
#include <guard.hpp>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace client {

struct Endpoint {
    std::string host;
    long port = 0;
    std::string database;
    std::string username;
    std::string password;
    bool secure = false;
    bool verify = true;
    bool compression = false;
    double connect_timeout = 0;       // seconds; 0: no limit of ours
    double send_receive_timeout = 0;  // seconds without a byte moving; 0: no limit
    uint64_t max_response_bytes = 0;  // 0: no limit
    // Paths the TLS library reads; "" for unset. The CA settings replace the system's trust store.
    std::string tls_ca_file;
    std::string tls_ca_path;
    std::string tls_cert_file;
    std::string tls_key_file;
    // Every host of the settings; `host` and `port` above are the one in use (failover.cpp).
    HostRing ring;
};

// Takes the body of a successful response as it arrives.
class BodySink {
public:
    // Called with the GIL held with the bytes not consumed so far. Returns how many leading bytes it
    // has consumed (they are dropped), or -1 with a Python exception set, which abandons the request.
    // `last`: the response is complete and nothing follows these bytes.
    virtual Py_ssize_t feed(std::string_view bytes, bool last) = 0;

    // A streamed request's sink holds something its caller has not taken yet: the transfer pauses
    // (the server then waits on a full socket) until it is taken.
    virtual bool holding() const { return false; }

protected:
    ~BodySink() = default;
};

// Gives the rest of a request body whose length is not known in advance, after Request::body.
class BodySource {
public:
    // Called with the GIL held, once the bytes of the previous piece were handed to curl. Sets `piece`
    // to the next bytes (valid until the next call) and returns 1; 0 at the end of the body; -1 with a
    // Python exception set, which abandons the request with the body cut short.
    virtual int next(std::string_view& piece) = 0;

protected:
    ~BodySource() = default;
};

struct Request {
    std::string_view url_query;  // travels as the URL's query parameter, ahead of the body (an INSERT's data)
    std::string_view url_params;  // more URL parameters, "&name=value..." already escaped (settings, query id)
    std::string_view body;
    // The statement cannot change data: it may be sent again when a kept-alive connection turns out to
    // be dead.
    bool repeatable = true;
    BodySink* sink = nullptr;
    // The body goes on with what this gives (chunked): never rewound, so never sent twice.
    BodySource* source = nullptr;
    // The response is read through begin()/pull()/end(), and the server sends rows as it makes them
    // (no wait_end_of_query): an error after the first rows comes at the end of a successful body.
    bool streamed = false;
    // Set (by its owner, from another thread) to end a streamed request that waits in pull(): pull()
    // then returns false within the poll interval, and end() abandons it.
    const std::atomic<bool>* cancelled = nullptr;
};

class Connection {
public:
    enum class Outcome {
        kOk,
        kServerError,   // a status other than 200; error_text() holds the start of its body
        kTimeout,
        kNetworkError,
        kTooLarge,      // the response passed max_response_bytes
        kPythonError,   // the sink failed or a signal handler raised: the exception is set
    };

    // false if curl could not even make a handle (out of memory); see error().
    bool open(const Endpoint& endpoint);

    // Whether to ask the server for the column types of Native results in the binary encoding, which
    // keeps the zone of a DateTime column (servers name it only inside Nullable, Array... otherwise).
    // Cleared for good once the server has refused the setting: it predates it.
    bool binary_types = true;
    ~Connection();

    // Sends one request and waits for its response. Must be called with the GIL held: the GIL is
    // released for the exchange with the server and taken back to feed the sink and to run signal
    // handlers (main thread only, about every 100 ms), which may abandon the request. An abandoned
    // request's connection is closed, so the server sees the client go.
    Outcome perform(const Request& request);

    // A streamed request (Request::streamed), driven by its caller, with the GIL held: begin() starts
    // it (false: it could not start; end() says why). Each pull() moves it on, with the GIL released
    // while it waits, until the sink holds something (true) or the request is over (false). end()
    // finishes it and tells its outcome; called while the response still comes, it abandons the
    // request and closes the connection, so the server stops the statement.
    bool begin(const Request& request);
    bool pull();
    Outcome end();
    // A request begun and not yet ended.
    bool active() const { return request_ != nullptr; }

    // Whether any byte of the last request may have reached the server (false when it failed before
    // a connection was made): what decides whether a failed write may have been applied.
    bool request_sent() const { return request_sent_; }
    long status() const { return status_; }
    // The start of an error response's body, cut at kErrorTextBytes; error_text_cut() says if it was.
    std::string_view error_text() const { return response_.view(); }
    bool error_text_cut() const { return error_text_cut_; }
    // curl's description of the last failure.
    const char* error() const { return error_; }
    uint64_t response_limit() const { return limit_; }
    // The ClickHouse headers of the last response (empty ones when it had none).
    const ResponseHeaders& headers() const { return response_headers_; }

    // Defined with the failover between hosts (failover.cpp). aim() points later requests at another
    // host; never_connected() says whether the last request failed before any byte of it went out.
    void aim(const std::string& host, long port);
    bool never_connected() const;

    static constexpr size_t kErrorTextBytes = 8 << 10;

private:
    static size_t on_data(char* data, size_t size, size_t count, void* self);
    static size_t on_read(char* buffer, size_t size, size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static int on_progress(void* self, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now);

    bool take_body(const char* data, size_t bytes);
    bool start(const Request& request);
    void drive(bool pulling);
    void detach();
    Outcome conclude(bool feed_last);
    void forget_response(Outcome outcome);
    size_t read_source(char* buffer, size_t room);
    bool next_piece();
    bool hold_back();
    void resume();
    void move_on();
    size_t read_compressed(char* buffer, size_t room);
    bool start_compressor();
    void explain_tls_failure(CURLcode rc);
    bool feed_sink(bool last);
    void check_signals();

    CURL* curl_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* gzip_headers_ = nullptr;  // headers_ and the body's Content-Encoding
    bool compression_ = false;
    bool secure_ = false;
    bool own_ca_ = false;  // tls_ca_file or tls_ca_path given
    // The gzip stream of a compressed request body, made on the first such request and reset for each
    // one (and for each rewind of a read that curl sends again).
    z_stream deflater_{};
    bool deflater_ready_ = false;
    // Encodes insert data into compressed blocks; started for each such body (and for each rewind).
    BlockEncoder encoder_;
    std::string base_url_;
    std::string url_;
    ResponseBuffer response_;
    ResponseHeaders response_headers_;
    uint64_t limit_ = 0;

    // Per request.
    const Request* request_ = nullptr;
    PyThreadState* thread_state_ = nullptr;  // while the GIL is released by perform()
    size_t upload_at_ = 0;       // bytes of the body handed to curl, or to the compressor
    bool compressing_ = false;  // the body goes out encoded through on_read: gzip, or
    bool in_blocks_ = false;    // in compressed blocks (decompress=1)
    bool deflate_done_ = false;
    bool request_sent_ = false;
    long status_ = 0;
    bool first_chunk_ = true;
    uint64_t received_ = 0;
    size_t feed_at_ = 0;  // feed the sink once this many bytes are buffered
    bool too_large_ = false;
    bool sink_failed_ = false;
    bool error_text_cut_ = false;
    vs::HeldException failure_;  // thrown inside on_data, where it cannot be raised
    bool main_thread_ = false;
    std::chrono::steady_clock::time_point next_signal_check_;
    Outcome stopped_ = Outcome::kOk;  // why we abandoned the transfer, if we did
    CURLcode rc_ = CURLE_OK;
    bool over_ = false;     // the transfer has ended (or was abandoned)
    bool paused_ = false;   // on_data paused it: the sink was holding, with enough read ahead
    bool fed_last_ = false;
    Outcome outcome_ = Outcome::kOk;  // of a streamed request whose transfer is over
    // A body that goes on from a BodySource: the piece being sent, and whether the source failed.
    std::string_view piece_;
    size_t piece_at_ = 0;
    bool source_done_ = false;
    bool source_failed_ = false;

    // The send/receive time-out: no byte moved either way for idle_limit_ once the request started.
    std::chrono::steady_clock::duration idle_limit_{};
    std::chrono::steady_clock::time_point last_activity_;
    curl_off_t last_dl_ = 0, last_ul_ = 0;
    bool idle_expired_ = false;
    std::chrono::steady_clock::time_point last_used_;  // when the last request ended
    char error_[2 * CURL_ERROR_SIZE] = {};  // curl's text and our explanation around it
};

// Notes the interpreter's main thread (the one that runs signal handlers). Called at import.
void note_main_thread();

}  // namespace client
