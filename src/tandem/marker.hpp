// Coroutine functions written in C++ are not Python functions, so asyncio (and, from 3.12, inspect)
// recognise them only by the marker attribute these modules set on such callables.
#pragma once
#include <support.hpp>

namespace tandem {

// Marks `function` (an object with a __dict__) as a coroutine function; false with an exception set.
bool mark_coroutine_function(PyObject* function);

}  // namespace tandem
