// CityHash128 as of CityHash v1.0.2: the checksum of ClickHouse's compressed blocks. Later CityHash
// releases changed the function's results, and ClickHouse kept this one, so the version is part of
// the name.
#pragma once
#include <cstddef>
#include <cstdint>

namespace client::cityhash102 {

struct Hash128 {
    uint64_t low;   // written first (little-endian) in a block's checksum
    uint64_t high;
};

Hash128 city_hash128(const char* data, size_t size);

}  // namespace client::cityhash102
