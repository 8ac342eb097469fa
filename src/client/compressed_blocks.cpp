#include "compressed_blocks.hpp"

#include "cityhash102.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace client {
namespace {

constexpr size_t kChecksumBytes = 16;
constexpr size_t kHeaderBytes = 9;  // method byte, compressed size, uncompressed size
constexpr unsigned char kMethodLz4 = 0x82;

constexpr size_t kBlockBytes =
    kChecksumBytes + kHeaderBytes + static_cast<size_t>(LZ4_COMPRESSBOUND(BlockEncoder::kBlockInput));

void put_u32(char* at, uint32_t v) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::memcpy(at, bytes, 4);
}

void put_u64(char* at, uint64_t v) {
    put_u32(at, static_cast<uint32_t>(v));
    put_u32(at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

void write_block_checksum(char* out, std::string_view rest) {
    const cityhash102::Hash128 sum = cityhash102::city_hash128(rest.data(), rest.size());
    put_u64(out, sum.low);
    put_u64(out + 8, sum.high);
}

bool BlockEncoder::start(std::string_view body) {
    if (!block_) block_.reset(new (std::nothrow) char[kBlockBytes]);
    body_ = body;
    encoded_ = block_size_ = block_at_ = 0;
    return block_ != nullptr;
}

void BlockEncoder::encode_next() {
    const size_t input = std::min(kBlockInput, body_.size() - encoded_);
    char* header = block_.get() + kChecksumBytes;
    char* data = header + kHeaderBytes;
    // LZ4's default setting, as ClickHouse's own LZ4 method: about four times zlib level 1's speed on
    // the benchmark's data, fast enough for loopback. It cannot fail with a destination of
    // LZ4_COMPRESSBOUND.
    const int compressed = LZ4_compress_default(body_.data() + encoded_, data, static_cast<int>(input),
                                                LZ4_COMPRESSBOUND(static_cast<int>(kBlockInput)));
    header[0] = static_cast<char>(kMethodLz4);
    put_u32(header + 1, static_cast<uint32_t>(kHeaderBytes + compressed));
    put_u32(header + 5, static_cast<uint32_t>(input));
    // The server checks this before it decompresses and refuses the body on a mismatch (Code: 40).
    write_block_checksum(block_.get(), std::string_view(header, kHeaderBytes + compressed));
    encoded_ += input;
    block_size_ = kChecksumBytes + kHeaderBytes + compressed;
    block_at_ = 0;
}

size_t BlockEncoder::read(char* out, size_t room) {
    size_t n = 0;
    while (n < room) {
        if (block_at_ == block_size_) {
            if (encoded_ == body_.size()) break;
            encode_next();
        }
        const size_t step = std::min(room - n, block_size_ - block_at_);
        std::memcpy(out + n, block_.get() + block_at_, step);
        block_at_ += step;
        n += step;
    }
    return n;
}

}  // namespace client
