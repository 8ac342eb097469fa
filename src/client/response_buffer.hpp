// The bytes of one HTTP response that its decoder has not taken yet. They live in a memory mapping of
// their own: what the decoder has consumed is dropped from the front, so a large result is never held
// whole, and a buffer grown large by one response can be unmapped instead of kept for the next.
#pragma once
#include <cstddef>
#include <string_view>

namespace client {

class ResponseBuffer {
public:
    ResponseBuffer() = default;
    ResponseBuffer(const ResponseBuffer&) = delete;
    ResponseBuffer& operator=(const ResponseBuffer&) = delete;
    ~ResponseBuffer();

    // Throws std::bad_alloc when the system refuses the memory.
    void append(const char* data, size_t bytes);

    void clear() noexcept { start_ = size_ = 0; }
    std::string_view view() const noexcept { return {data_ + start_, size_ - start_}; }
    size_t size() const noexcept { return size_ - start_; }

    // The first `bytes` of view() are done with.
    void consume(size_t bytes) noexcept;

    // Unmaps a buffer grown past `keep` bytes, so an idle client does not hold its largest result.
    void trim(size_t keep) noexcept;

private:
    void reserve(size_t bytes);

    char* data_ = nullptr;
    size_t start_ = 0;  // view() begins here
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace client
