/*
 * Puts an exception into words for the log, by its text through DescribeFailure or by its type
 * name through CurrentExceptionType.
 */
#include "front/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace orrery {

std::string DescribeFailure(const std::exception_ptr& failure) {
  try {
    // The pointer must not be null: rethrowing a null one is undefined.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type->name();
  // __cxa_demangle allocates with malloc, so free releases the name; a null name is harmless to
  // it.
  std::free(name);
  return out;
}

}  // namespace orrery
