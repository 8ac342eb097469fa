// The client's _lock as operations hold it: for one call (Busy), or, by a stream, from one call to
// another until the stream ends.
#pragma once
#include "client_type.hpp"

namespace client {

// Drops a closed client's connection; curl may say goodbye to the server, which must not hold the GIL.
void drop_connection(Client* c);

// Lets go of a client held by the calling operation or stream: a close() that came meanwhile takes
// effect here. false with an exception set if the lock refused.
bool let_go(Client* c);

// Holds the client's _lock for one operation. The lock is taken through its own acquire(), which
// waits without the GIL. The owning thread is noted so that an operation started from inside another
// one on the same thread (say, by the rows generator of insert, or while a stream of the client is
// open) fails instead of waiting forever.
class Busy {
public:
    explicit Busy(Client* c) : c_(c) {}
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy();

    // false with an exception set.
    bool acquire();

    // Releases early; false with an exception set if the lock refused. A close() that came while the
    // operation ran takes effect here.
    bool release();

    // The lock stays held after this object is gone: a stream now holds it, and let_go() ends that.
    void keep() { held_ = false; }

    // The open connection, or nullptr with RuntimeError set when the client was closed.
    Connection* connection();

private:
    Client* c_;
    bool held_ = false;
};

}  // namespace client
