// The geo types: names for the types whose data they send. Point is a tuple of two floats (x, y),
// Ring and LineString lists of points, Polygon and MultiLineString lists of those, MultiPolygon a list
// of polygons.
#include "native/columns/families.hpp"

namespace native {
namespace {

bool as_point(TypeParser& p, Type& t) { return become(t, "Tuple(Float64, Float64)", p.classes()); }
bool as_ring(TypeParser& p, Type& t) { return become(t, "Array(Tuple(Float64, Float64))", p.classes()); }
bool as_polygon(TypeParser& p, Type& t) { return become(t, "Array(Array(Tuple(Float64, Float64)))", p.classes()); }
bool as_multi_polygon(TypeParser& p, Type& t) {
    return become(t, "Array(Array(Array(Tuple(Float64, Float64))))", p.classes());
}

}  // namespace

const Family kPoint{.parse = as_point};
const Family kRing{.parse = as_ring};
const Family kLineString{.parse = as_ring};
const Family kMultiLineString{.parse = as_polygon};
const Family kPolygon{.parse = as_polygon};
const Family kMultiPolygon{.parse = as_multi_polygon};

}  // namespace native
