// Internal faults: states that a validated problem never reaches (a failed consistency
// check, an index out of range). They are C++ exceptions, separate from the error
// values that ordinary failures travel as; the Python boundary turns them into the
// binding layer's panic exception (a BaseException subclass), never a crash.
#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace lumetra_core {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& message) : std::logic_error(message) {}
};

// Throws an InternalFault with a formatted message.
template <class... Args>
[[noreturn]] void fault(fmt::format_string<Args...> f, Args&&... args) {
  throw InternalFault(fmt::format(f, std::forward<Args>(args)...));
}

// Checks an invariant; on failure throws an InternalFault naming it.
inline void ensure(bool ok, const char* what) {
  if (!ok) throw InternalFault(what);
}

}  // namespace lumetra_core
