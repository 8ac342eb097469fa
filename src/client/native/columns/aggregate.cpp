// SimpleAggregateFunction(f, T) sends the values of T and is read and written as T. The states of
// AggregateFunction(f, T) are refused: their layout is each function's own and cannot even be
// skipped without knowing it; finalizeAggregation() or an -Merge combinator gives their values.
#include "native/columns/families.hpp"

namespace native {
namespace {

bool parse_simple_aggregate(TypeParser& p, Type& t) {
    if (!p.eat('(')) return false;
    p.skip_argument();  // the function, with any parameters of its own
    if (!p.eat(',') || !p.child(t) || !p.eat(')')) return false;
    return become(t, std::move(t.children[0]));
}

bool refuse_aggregate(TypeParser& p, Type&) {
    const size_t start = p.type_start();
    p.skip_args();
    return p.unsupported(start,
                         "aggregate function states cannot be read or written; select finalizeAggregation() of "
                         "the column, or use a -Merge function, for their values");
}

}  // namespace

const Family kSimpleAggregateFunction{.parse = parse_simple_aggregate};
const Family kAggregateFunction{.parse = refuse_aggregate};

}  // namespace native
