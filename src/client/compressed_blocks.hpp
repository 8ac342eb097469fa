// A request body in ClickHouse's own compressed-block format, which the server reads when the URL
// carries decompress=1 (every version since long before 18.16). Each block is a 16-byte CityHash128
// v1.0.2 checksum of the rest of the block, the method byte 0x90 (ZSTD), the block's size with its
// 9-byte header and the size of the data it holds (both UInt32, little-endian), then one ZSTD frame.
// The body is encoded as curl asks for it, one block at a time: only one compressed block ever
// exists, never an encoded copy of the whole body.
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

struct ZSTD_CCtx_s;

namespace client {

// Writes to `out` the 16 bytes that start a block whose rest (header and compressed data) is `rest`.
void write_block_checksum(char* out, std::string_view rest);

class BlockEncoder {
public:
    // Bytes of the body per block, what ClickHouse itself writes (max_compress_block_size).
    static constexpr size_t kBlockInput = 1u << 20;

    // Readies the encoder for `body` (or for the same body again, from its start). false: no memory
    // for the block buffer or the ZSTD context.
    bool start(std::string_view body);

    // Copies up to `room` bytes of the encoded body to `out`, encoding the next block when the last
    // one is used up; 0 at the end of the body, or when a block could not be encoded (failed()).
    size_t read(char* out, size_t room);

    // A block could not be encoded (ZSTD found no memory for its tables): the body is cut short and
    // must not be ended as if it were whole.
    bool failed() const { return failed_; }

private:
    struct FreeContext {
        void operator()(ZSTD_CCtx_s* context) const;
    };

    bool encode_next();

    std::string_view body_;
    size_t encoded_ = 0;  // bytes of body_ encoded so far
    std::unique_ptr<char[]> block_;  // kept from one body to the next
    size_t block_size_ = 0;          // bytes of the current block in block_
    size_t block_at_ = 0;            // of which this many were handed out
    // Kept from one body to the next as the block buffer is: the context keeps its tables, which would
    // otherwise be allocated and cleared again for every insert.
    std::unique_ptr<ZSTD_CCtx_s, FreeContext> context_;
    bool failed_ = false;
};

}  // namespace client
