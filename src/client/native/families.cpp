// The one table of type names: which family reads and writes a type of each name, and the width and
// signedness that the name implies. A new type is a row here and a file in columns/.
#include "columns/families.hpp"

#include <algorithm>
#include <array>

namespace native {
namespace {

// Each row gives a name, the family that reads and writes it, a width in bytes and signedness,
// with width 0 where the name alone fixes no width. Families are shared, and width and sign tell
// the types apart: Int128 to UInt256 all use kWideInt, every Interval kind is a signed 8-byte
// kInt64, Enum8 and Enum16 use kEnum with widths 1 and 2, and Decimal has width 0 while Decimal32
// to Decimal256 fix 4 to 32 bytes.
constexpr auto kNames = std::to_array<FamilyName>({
    {"Int8", &kInt8, 1, true},
    {"Int16", &kInt16, 2, true},
    {"Int32", &kInt32, 4, true},
    {"Int64", &kInt64, 8, true},
    {"Int128", &kWideInt, 16, true},
    {"Int256", &kWideInt, 32, true},
    {"UInt8", &kUInt8, 1, false},
    {"UInt16", &kUInt16, 2, false},
    {"UInt32", &kUInt32, 4, false},
    {"UInt64", &kUInt64, 8, false},
    {"UInt128", &kWideInt, 16, false},
    {"UInt256", &kWideInt, 32, false},
    {"Float32", &kFloat32, 4, true},
    {"Float64", &kFloat64, 8, true},
    {"BFloat16", &kBFloat16, 2, true},
    {"Bool", &kBool, 1, false},
    {"String", &kString, 0, false},
    {"FixedString", &kFixedString, 0, false},
    {"Date", &kDate, 2, false},
    {"Date32", &kDate32, 4, true},
    {"DateTime", &kDateTime, 4, false},
    {"DateTime64", &kDateTime64, 8, true},
    {"Time", &kTime, 4, true},
    {"Time64", &kTime64, 8, true},
    {"IntervalNanosecond", &kInt64, 8, true},
    {"IntervalMicrosecond", &kInt64, 8, true},
    {"IntervalMillisecond", &kInt64, 8, true},
    {"IntervalSecond", &kInt64, 8, true},
    {"IntervalMinute", &kInt64, 8, true},
    {"IntervalHour", &kInt64, 8, true},
    {"IntervalDay", &kInt64, 8, true},
    {"IntervalWeek", &kInt64, 8, true},
    {"IntervalMonth", &kInt64, 8, true},
    {"IntervalQuarter", &kInt64, 8, true},
    {"IntervalYear", &kInt64, 8, true},
    {"Decimal", &kDecimal, 0, true},
    {"Decimal32", &kDecimal, 4, true},
    {"Decimal64", &kDecimal, 8, true},
    {"Decimal128", &kDecimal, 16, true},
    {"Decimal256", &kDecimal, 32, true},
    {"UUID", &kUUID, 16, false},
    {"IPv4", &kIPv4, 4, false},
    {"IPv6", &kIPv6, 16, false},
    {"Enum8", &kEnum, 1, true},
    {"Enum16", &kEnum, 2, true},
    {"Nothing", &kNothing, 1, false},
    {"Nullable", &kNullable, 0, false},
    {"Array", &kArray, 0, false},
    {"Tuple", &kTuple, 0, false},
    {"Map", &kMap, 0, false},
    {"LowCardinality", &kLowCardinality, 0, false},
    {"Nested", &kNested, 0, false},
    {"Point", &kPoint, 0, false},
    {"Ring", &kRing, 0, false},
    {"LineString", &kLineString, 0, false},
    {"MultiLineString", &kMultiLineString, 0, false},
    {"Polygon", &kPolygon, 0, false},
    {"MultiPolygon", &kMultiPolygon, 0, false},
    {"SimpleAggregateFunction", &kSimpleAggregateFunction, 0, false},
    {"AggregateFunction", &kAggregateFunction, 0, false},
    {"Variant", &kVariant, 0, false},
    {"Dynamic", &kDynamic, 0, false},
    {"JSON", &kJSON, 0, false},
});

}  // namespace

const FamilyName* find_family(std::string_view name) {
    // A linear search for an entry equal to the whole name, case included, so "Decimal(9, 2)" or
    // "int32" finds nothing and yields nullptr; no name appears twice, so the first match is the
    // only one.
    auto it = std::find_if(kNames.begin(), kNames.end(), [&](const FamilyName& f) { return f.name == name; });
    return it == kNames.end() ? nullptr : &*it;
}

}  // namespace native
