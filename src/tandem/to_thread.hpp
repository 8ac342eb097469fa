// _to_thread(func, *args, **kwargs): a coroutine function that runs func on a worker thread of the
// running loop's default executor.
#pragma once
#include <support.hpp>

namespace tandem {

extern const vs::Spec kToThread;

}  // namespace tandem
