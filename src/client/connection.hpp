// One keep-alive HTTP connection to a ClickHouse server, through a libcurl easy handle that is kept
// for the life of the client: the TCP (or TLS) connection, the URL and the buffers are reused by
// every request, and curl re-connects by itself when the server has dropped an idle connection.
#pragma once
#include "response_buffer.hpp"

#include <curl/curl.h>

#include <chrono>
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
};

class Connection {
public:
    enum class Outcome { kOk, kServerError, kTimeout, kNetworkError };

    // false if curl could not even make a handle (out of memory); see error().
    bool open(const Endpoint& endpoint);
    ~Connection();

    // POSTs `body`; `url_query` (may be empty) travels as the URL's query parameter, ahead of the
    // body, which is how an INSERT sends its data. Must be called with the GIL held: it releases the
    // GIL for the whole exchange with the server and takes it back before returning.
    Outcome post(std::string_view url_query, std::string_view body);

    // The response of the last post(): HTTP status and body.
    long status() const { return status_; }
    std::string_view response() const { return response_.view(); }
    // The decoder is done with the response's bytes before `offset`: their memory may go.
    void release_response_before(size_t offset) { response_.release_before(offset); }
    // curl's description of the last failure.
    const char* error() const { return error_; }

    // Gives a large response buffer back to the system rather than keeping it for the next request.
    void trim_buffers();

private:
    static size_t on_data(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now);

    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string base_url_;
    std::string url_;
    ResponseBuffer response_;
    long status_ = 0;
    bool first_chunk_ = true;
    // The send/receive time-out: no byte moved either way for idle_limit_ once the request started.
    std::chrono::steady_clock::duration idle_limit_{};
    std::chrono::steady_clock::time_point last_activity_;
    curl_off_t last_dl_ = 0, last_ul_ = 0;
    bool idle_expired_ = false;
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace client
