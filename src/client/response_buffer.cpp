#include "response_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace client {
namespace {

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

ResponseBuffer::~ResponseBuffer() {
    if (data_) munmap(data_, capacity_);
}

void ResponseBuffer::reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    const size_t capacity = round_up(bytes, page_size());
    void* p = data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                    : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
}

void ResponseBuffer::append(const char* data, size_t bytes) {
    if (size_ + bytes > capacity_ && start_ > 0) {
        // The decoder took the front: move what is left down before growing, so the buffer stays
        // about the size of the bytes not yet decoded (one block or two) whatever the response's size.
        const size_t live = size_ - start_;
        std::memmove(data_, data_ + start_, live);
        start_ = 0;
        size_ = live;
    }
    if (size_ + bytes > capacity_) {
        size_t want = capacity_ ? capacity_ * 2 : size_t{64} << 10;
        while (want < size_ + bytes) want *= 2;
        reserve(want);
    }
    std::memcpy(data_ + size_, data, bytes);
    size_ += bytes;
}

void ResponseBuffer::consume(size_t bytes) noexcept {
    start_ += bytes;
    if (start_ >= size_) start_ = size_ = 0;
}

void ResponseBuffer::trim(size_t keep) noexcept {
    if (capacity_ <= keep) return;
    munmap(data_, capacity_);
    data_ = nullptr;
    start_ = size_ = capacity_ = 0;
}

}  // namespace client
