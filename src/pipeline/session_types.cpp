#include "pipeline/session_types.hpp"

#include <utility>

namespace lumetra_pipeline::session {

std::uint64_t timestamp_of(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // A reading before the epoch (a clock set back, or a bad RTC) has no unsigned
  // representation; it reads as the epoch itself.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t current_timestamp() { return timestamp_of(std::chrono::system_clock::now()); }

SessionMetadata SessionMetadata::create(std::string problem_type) {
  const std::uint64_t now = current_timestamp();
  return SessionMetadata{std::move(problem_type), std::nullopt, now, now, 1};
}

SessionMetadata SessionMetadata::with_description(std::string problem_type,
                                                  std::string description) {
  const std::uint64_t now = current_timestamp();
  return SessionMetadata{std::move(problem_type), std::move(description), now, now, 1};
}

void SessionMetadata::touch() { updated_at = current_timestamp(); }

LogEntry LogEntry::success_with_notes(std::string operation, std::string notes) {
  return LogEntry{std::move(operation), std::move(notes), current_timestamp(), true};
}

LogEntry LogEntry::failure(std::string operation, std::string error) {
  return LogEntry{std::move(operation), std::move(error), current_timestamp(), false};
}

}  // namespace lumetra_pipeline::session
