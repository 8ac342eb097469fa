// ClickHousePoolManager: one pool per configured database, built eagerly, and the ways to borrow
// from it, monitor it and close it.
#pragma once
#include <support.hpp>

#include <initializer_list>

namespace pool {

// Construction (manager_build.cpp).
extern const vs::Spec kManagerInit;
extern const vs::Spec kBuildDbConfig;
extern const vs::Spec kCanConnect;
extern const vs::Spec kBuildPools;
// Borrowing (acquisition.cpp).
extern const vs::Spec kAcquire;
extern const vs::Spec kGetClient;
extern const vs::Spec kGetTandem;
extern const vs::Spec kAcquireAsync;
// Monitoring and shutdown (status.cpp).
extern const vs::Spec kPoolStatus;
extern const vs::Spec kCloseAll;

bool add_manager_class(PyObject* module);
bool add_factory_class(PyObject* module);

// self._pools[db_name] when db_name is in self._pools; nullptr without an exception when it is not.
vs::Ref pooled_entry(PyObject* manager, PyObject* db_name);

// self._logger.<level>(format, *args): the values go separately, for the logging call to format.
bool log(PyObject* manager, PyObject* level, PyObject* format, std::initializer_list<PyObject*> args);

// KeyError whose single argument is head + db_name + tail.
void key_error(const char* head, PyObject* db_name, const char* tail);

}  // namespace pool
