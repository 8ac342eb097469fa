/*
 * Declares three vs::Spec constants shared with module setup.
 */
#pragma once
#include <support.hpp>

namespace joinery {

extern const vs::Spec kCreateTableInitializer;
extern const vs::Spec kCreateMaterializedViewSql;
extern const vs::Spec kCreateProjectionSql;

}  // namespace joinery
