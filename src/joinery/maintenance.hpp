/*
 * Declares the five maintenance function specs that module setup registers.
 */
#pragma once
#include <support.hpp>

namespace joinery {

extern const vs::Spec kGetTableSchema;
extern const vs::Spec kOptimizeTable;
extern const vs::Spec kTruncateTable;
extern const vs::Spec kDropTable;
extern const vs::Spec kGetTableInfo;

}  // namespace joinery
