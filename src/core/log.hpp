// A minimal logging facade.
//
// Library code writes diagnostic records (a level, a target naming the emitting
// module, a message) through the functions below. The library itself installs no
// logger: with none installed a record is dropped before its message is even
// formatted, so nothing reaches any output. An embedding program (or a test) may
// install a `Logger` to receive records; the logger decides which levels and targets
// it wants through `enabled`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lumetra_core::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `logger` (not owned; nullptr removes it) and returns the previous one. The
// caller keeps the logger alive until it is removed again.
Logger* set_logger(Logger* logger);
// The installed logger, or nullptr.
Logger* logger();

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  Logger* sink = logger();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Debug, target, f, std::forward<Args>(args)...);
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace lumetra_core::log
