/*
 * Stamps session metadata and log entries with the time. Every stamp comes from
 * `current_timestamp`, which passes a system clock reading through `timestamp_of`, so all records
 * share one unit and one treatment of early clocks.
 */
#include "pipeline/session_types.hpp"

#include <utility>

namespace lumetra_pipeline {

std::uint64_t timestamp_of(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // A reading before the epoch (a clock set back, or a bad RTC) has no unsigned
  // representation; it reads as the epoch itself.
  if (since_epoch.count() < 0) return 0;
  // The cast truncates: 1.9 s after the epoch gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t current_timestamp() { return timestamp_of(std::chrono::system_clock::now()); }

SessionMetadata SessionMetadata::create(std::string problem_type) {
  // One reading serves both fields, so a new session has equal times even if a second boundary
  // passes meanwhile.
  const std::uint64_t now = current_timestamp();
  return SessionMetadata{
      .problem_type = std::move(problem_type), .description = std::nullopt, .created_at = now, .updated_at = now, .version = 1};
}

SessionMetadata SessionMetadata::with_description(std::string problem_type,
                                                  std::string description) {
  const std::uint64_t now = current_timestamp();
  return SessionMetadata{.problem_type = std::move(problem_type),
                         .description = std::move(description),
                         .created_at = now,
                         .updated_at = now,
                         .version = 1};
}

// Two changes within the same second leave the same value, and a clock set back can move it below
// `created_at`.
void SessionMetadata::touch() { updated_at = current_timestamp(); }

LogEntry LogEntry::success_with_notes(std::string operation, std::string notes) {
  return LogEntry{
      .operation = std::move(operation), .notes = std::move(notes), .timestamp = current_timestamp(), .success = true};
}

LogEntry LogEntry::failure(std::string operation, std::string error) {
  // The error text shares the `notes` field with success notes; `success` tells them apart.
  return LogEntry{
      .operation = std::move(operation), .notes = std::move(error), .timestamp = current_timestamp(), .success = false};
}

}  // namespace lumetra_pipeline
