// A request body in ClickHouse's own compressed-block format, which the server reads when the URL
// carries decompress=1 (every version since long before 18.16). Each block is a 16-byte CityHash128
// v1.0.2 checksum of the rest of the block, the method byte 0x82 (LZ4), the block's size with its
// 9-byte header and the size of the data it holds (both UInt32, little-endian), then one LZ4 block.
// The body is encoded as curl asks for it, one block at a time: only one compressed block ever
// exists, never an encoded copy of the whole body.
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

namespace client {

// Writes to `out` the 16 bytes that start a block whose rest (header and compressed data) is `rest`.
void write_block_checksum(char* out, std::string_view rest);

class BlockEncoder {
public:
    // Bytes of the body per block, what ClickHouse itself writes (max_compress_block_size).
    static constexpr size_t kBlockInput = 1u << 20;

    // Readies the encoder for `body` (or for the same body again, from its start). false: no memory
    // for the block buffer.
    bool start(std::string_view body);

    // Copies up to `room` bytes of the encoded body to `out`, encoding the next block when the last
    // one is used up; 0 at the end of the body.
    size_t read(char* out, size_t room);

private:
    void encode_next();

    std::string_view body_;
    size_t encoded_ = 0;  // bytes of body_ encoded so far
    std::unique_ptr<char[]> block_;  // kept from one body to the next
    size_t block_size_ = 0;          // bytes of the current block in block_
    size_t block_at_ = 0;            // of which this many were handed out
};

}  // namespace client
