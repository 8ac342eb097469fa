// The internal support library every vestry module is built on. Its rule for every entry point from
// the interpreter (function objects, type slots, module exec functions, callbacks): it is reached
// through vs::guarded (guard.hpp), so that no C++ exception ever unwinds into the interpreter.
#pragma once
#include "checks.hpp"
#include "compat.hpp"
#include "guard.hpp"
#include "module_state.hpp"
#include "function.hpp"
#include "namespace.hpp"
#include "ref.hpp"
#include "server_settings.hpp"
#include "text.hpp"
