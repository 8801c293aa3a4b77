// Naming an exception that escaped a handler or a connection, for the log.
#pragma once

#include <exception>
#include <string>

namespace orrery {

// The what() text of the failure, or "unknown exception".
std::string DescribeFailure(const std::exception_ptr& failure);

// The demangled type of the exception being handled; call inside a catch.
std::string CurrentExceptionType();

}  // namespace orrery
