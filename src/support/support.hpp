// The internal support library every vestry module is built on.
#pragma once
#include "checks.hpp"
#include "guard.hpp"
#include "module_state.hpp"
#include "function.hpp"
#include "namespace.hpp"
#include "ref.hpp"
#include "text.hpp"
