// The docstrings of vestry.pool, exactly as the module publishes them.
#pragma once

namespace pool {

// Published as PoolEntry._free_client.__doc__; the trailing newline and eight spaces belong to the
// value and must stay for the text to match.
inline constexpr const char kFreeClientDoc[] =
    "Return a client that is not currently busy (lock is not held).\n"
    "        Does NOT acquire the lock. The client's methods will acquire it as needed.\n"
    "        ";

// Same trailing whitespace rule as above; the newlines and indentation are part of the value.
inline constexpr const char kNextClientDoc[] =
    "Get next client in round-robin order (legacy method for compatibility).\n"
    "        Returns the next pooled client without acquiring lock.\n"
    "        NOTE: Caller is responsible for acquiring/releasing the lock.\n"
    "        ";

// Published as PoolEntry.acquire.__doc__; both the leading "\n" and the trailing indentation
// belong to the value.
inline constexpr const char kEntryAcquireDoc[] =
    "\n"
    "        Yield a client for one operation:\n"
    "          1. Try to get a free permanent client (non-blocking check).\n"
    "          2. If all permanent clients are busy and overflow slots remain,\n"
    "             create a temporary client, use it, then close it.\n"
    "          3. If overflow is full too, fall back to round-robin (waits on lock).\n"
    "        ";

inline constexpr const char kAcquireDoc[] =
    "Context manager \u2014 acquires a client, yields it, releases/closes it after.";

// Starts with a newline and ends with indentation, like the acquire text.
inline constexpr const char kGetClientDoc[] =
    "\n"
    "        Returns the next round-robin client directly (legacy API).\n"
    "        Prefer using acquire() context manager for safe overflow handling.\n"
    "        NOTE: The client's methods (execute, fetch_one, etc.) handle locking internally.\n"
    "        ";

inline constexpr const char kAcquireAsyncDoc[] =
    "Async-friendly context manager \u2014 acquires an AsyncClickHouseClient.";

inline constexpr const char kPoolStatusDoc[] = "Returns current pool status for monitoring.";

// Becomes ClickHousePoolFactory.__doc__ through PyUnicode_FromString, which decodes the bytes as
// UTF-8.
inline constexpr const char kFactoryDoc[] = "Build pools using config + dbPoolMap from marrow.";

}  // namespace pool
