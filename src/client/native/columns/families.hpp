// The families of columns/, one file each, as the table in families.cpp names them.
#pragma once
#include "native/column.hpp"

namespace native {

// numbers.cpp
extern const Family kInt8, kInt16, kInt32, kInt64, kUInt8, kUInt16, kUInt32, kUInt64, kWideInt;
extern const Family kFloat32, kFloat64, kBFloat16, kBool;
// strings.cpp
extern const Family kString, kFixedString;
// dates.cpp
extern const Family kDate, kDate32, kDateTime, kDateTime64, kTime, kTime64;
// decimal.cpp
extern const Family kDecimal;
// uuid.cpp
extern const Family kUUID;
// ip.cpp
extern const Family kIPv4, kIPv6;
// enums.cpp
extern const Family kEnum;
// nothing.cpp
extern const Family kNothing;
// nullable.cpp
extern const Family kNullable;
// array.cpp
extern const Family kArray;
// tuple.cpp
extern const Family kTuple;
// map.cpp
extern const Family kMap;
// low_cardinality.cpp
extern const Family kLowCardinality;
// geo.cpp
extern const Family kPoint, kRing, kLineString, kMultiLineString, kPolygon, kMultiPolygon;
// aggregate.cpp
extern const Family kSimpleAggregateFunction, kAggregateFunction;
// nested.cpp
extern const Family kNested;
// variant.cpp
extern const Family kVariant;
// dynamic.cpp
extern const Family kDynamic;
// json.cpp
extern const Family kJSON;

// A little-endian two's-complement integer of any width as int (numbers.cpp).
PyObject* make_wide_int(const char* p, int width, bool is_signed);

}  // namespace native
