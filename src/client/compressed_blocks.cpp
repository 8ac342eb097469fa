#include "compressed_blocks.hpp"

#include "cityhash102.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace client {
namespace {

constexpr size_t kChecksumBytes = 16;
constexpr size_t kHeaderBytes = 9;  // method byte, compressed size, uncompressed size
constexpr unsigned char kMethodZstd = 0x90;
// ZSTD's first fast level. On the benchmark's 1,000,000-row insert: level 1 sends 6.0x fewer bytes
// but costs 1.25x to 1.29x on loopback, too close to the 1.3x limit; -1 sends 4.4x fewer at about
// 1.1x; -2 falls to 3.5x fewer.
constexpr int kLevel = -1;

constexpr size_t kBlockBytes =
    kChecksumBytes + kHeaderBytes + ZSTD_COMPRESSBOUND(BlockEncoder::kBlockInput);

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

void BlockEncoder::FreeContext::operator()(ZSTD_CCtx_s* context) const {
    ZSTD_freeCCtx(context);
}

bool BlockEncoder::start(std::string_view body) {
    if (!block_) block_.reset(new (std::nothrow) char[kBlockBytes]);
    if (!context_) {
        context_.reset(ZSTD_createCCtx());
        if (context_ && ZSTD_isError(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, kLevel)))
            context_.reset();
    }
    body_ = body;
    encoded_ = block_size_ = block_at_ = 0;
    failed_ = false;
    return block_ != nullptr && context_ != nullptr;
}

bool BlockEncoder::encode_next() {
    const size_t input = std::min(kBlockInput, body_.size() - encoded_);
    char* header = block_.get() + kChecksumBytes;
    char* data = header + kHeaderBytes;
    // With a destination of ZSTD_COMPRESSBOUND the only failure left is memory for the context's
    // tables, on its first block.
    const size_t compressed = ZSTD_compress2(context_.get(), data, ZSTD_COMPRESSBOUND(kBlockInput),
                                             body_.data() + encoded_, input);
    if (ZSTD_isError(compressed)) {
        failed_ = true;
        return false;
    }
    header[0] = static_cast<char>(kMethodZstd);
    put_u32(header + 1, static_cast<uint32_t>(kHeaderBytes + compressed));
    put_u32(header + 5, static_cast<uint32_t>(input));
    // The server checks this before it decompresses and refuses the body on a mismatch (Code: 40).
    write_block_checksum(block_.get(), std::string_view(header, kHeaderBytes + compressed));
    encoded_ += input;
    block_size_ = kChecksumBytes + kHeaderBytes + compressed;
    block_at_ = 0;
    return true;
}

size_t BlockEncoder::read(char* out, size_t room) {
    size_t n = 0;
    while (n < room) {
        if (block_at_ == block_size_) {
            if (encoded_ == body_.size() || failed_ || !encode_next()) break;
        }
        const size_t step = std::min(room - n, block_size_ - block_at_);
        std::memcpy(out + n, block_.get() + block_at_, step);
        block_at_ += step;
        n += step;
    }
    return n;
}

}  // namespace client
