// The bytes of one HTTP response. They live in a memory mapping of their own, so that the part a
// decoder has finished with can go back to the system while the rest is still being decoded: a
// large result then never holds its whole body and all of its Python objects at the same time.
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

    // Throw std::bad_alloc when the system refuses the memory.
    void reserve(size_t bytes);
    void append(const char* data, size_t bytes);

    void clear() noexcept;
    std::string_view view() const noexcept { return {data_, size_}; }

    // Nothing before `offset` will be read again: the whole pages there are returned to the system
    // (they read as zeros afterwards).
    void release_before(size_t offset) noexcept;

    // Unmaps a buffer grown past `keep` bytes, so an idle client does not hold its largest result.
    void trim(size_t keep) noexcept;

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t released_ = 0;  // bytes at the front already returned to the system
};

}  // namespace client
