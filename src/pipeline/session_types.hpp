// The records a calibration session keeps besides the problem's own: its metadata,
// the step log and the timestamped copies of its exports. Time stamps are whole
// seconds since the Unix epoch, read anew from the system clock for every record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lumetra_pipeline {

// The system clock as whole seconds since 1970-01-01 00:00:00 UTC (fraction dropped);
// 0 when the clock reads earlier than the epoch.
std::uint64_t current_timestamp();
// The same conversion for a given clock reading.
std::uint64_t timestamp_of(std::chrono::system_clock::time_point when);

struct SessionMetadata {
  std::string problem_type;                // the problem type's schema id
  std::optional<std::string> description;  // only for sessions made `with_description`
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint32_t version = 1;

  // Metadata for a new session: both times from one clock reading.
  static SessionMetadata create(std::string problem_type);
  static SessionMetadata with_description(std::string problem_type, std::string description);

  // Marks a change: `updated_at` becomes the current time.
  void touch();

  bool operator==(const SessionMetadata&) const = default;
};

// One logged step outcome. `notes` is always present: a success carries its notes, a
// failure the error text.
struct LogEntry {
  std::string operation;
  std::optional<std::string> notes;
  std::uint64_t timestamp = 0;
  bool success = false;

  static LogEntry success_with_notes(std::string operation, std::string notes);
  static LogEntry failure(std::string operation, std::string error);

  bool operator==(const LogEntry&) const = default;
};

// A copy of an export as it was handed to the caller, with the time it was made.
template <class E>
struct ExportRecord {
  std::uint64_t timestamp = 0;
  E export_;  // `export` is a C++ keyword
  std::optional<std::string> notes;
};

}  // namespace lumetra_pipeline
