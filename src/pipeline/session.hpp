// CalibrationSession: the container every calibration runs in.
//
// It holds the caller's input and configuration, the per-step state the pipeline
// steps fill, the final output, a timestamped copy of every export made from it and a
// log of the steps. The problem type (see problem_type.hpp) supplies the records and
// the checks; the session fixes the order they run in and what survives a new input
// or configuration. It performs no calibration itself.
//
// Life cycle inside one calibration call:
//   session → set_input → [set_config] → steps (each: validate, work, log entry; the
//   last one set_output) → export_ → dropped.
//
// Every failing operation leaves the session exactly as it was.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"
#include "pipeline/session_types.hpp"

namespace lumetra_pipeline {

template <ProblemType P>
class CalibrationSession {
 public:
  using Problem = P;
  using Config = typename P::Config;
  using Input = typename P::Input;
  using State = typename P::State;
  using Output = typename P::Output;
  using Export = typename P::Export;

  // A session without input: the problem's default configuration, empty state.
  CalibrationSession() : metadata_(SessionMetadata::create(std::string(P::schema_id))) {}

  // As the default constructor, with a description in the metadata (the nested
  // warm-start sessions of the joint pipelines name themselves this way).
  static CalibrationSession with_description(std::string description) {
    CalibrationSession session;
    session.metadata_ =
        SessionMetadata::with_description(std::string(P::schema_id), std::move(description));
    return session;
  }

  // Validates and takes over a new input. An accepted input resets the state and
  // drops the output (they were made from the old input); configuration, exports and
  // log are kept. A rejected input is discarded and changes nothing.
  Result<void> set_input(Input input) {
    if (auto checked = P::validate_input(input); !checked) return checked;
    state_ = State{};
    output_.reset();
    input_ = std::move(input);
    metadata_.touch();
    return {};
  }

  // Validates and takes over a new configuration. State and output are kept unless
  // the problem type declares that a new configuration discards the output. The
  // cross-check against the input is left to `validate`.
  Result<void> set_config(Config config) {
    if (auto checked = P::validate_config(config); !checked) return checked;
    if constexpr (config_discards_output<P>()) output_.reset();
    config_ = std::move(config);
    metadata_.touch();
    return {};
  }

  // The check every step starts with: an input exists, and input, configuration and
  // their combination pass the problem's checks. Changes nothing.
  Result<void> validate() const {
    if (!input_) return std::unexpected(error::Error::not_available("input"));
    if (auto checked = P::validate_input(*input_); !checked) return checked;
    if (auto checked = P::validate_config(config_); !checked) return checked;
    return validate_input_config<P>(*input_, config_);
  }

  // Stores the pipeline's final result. Cannot fail.
  void set_output(Output output) {
    output_ = std::move(output);
    metadata_.touch();
  }

  // Builds the export from the input, the output and the configuration now in force,
  // keeps a timestamped copy and returns the other. The output stays in place, so each
  // call recomputes the export and records it again. A failed export records nothing.
  Result<Export> export_() {
    // The output is tested first: without it there is nothing to export, whatever
    // the input.
    if (!output_) return std::unexpected(error::Error::not_available("output"));
    if (!input_) return std::unexpected(error::Error::not_available("input"));
    Result<Export> exported = P::export_(*input_, *output_, config_);
    if (!exported) return exported;
    exports_.push_back(ExportRecord<Export>{current_timestamp(), *exported, std::nullopt});
    metadata_.touch();
    return exported;
  }

  void log_success_with_notes(std::string operation, std::string notes) {
    log_.push_back(LogEntry::success_with_notes(std::move(operation), std::move(notes)));
    metadata_.touch();
  }

  // `error` is the failing error's text, or a fixed text of the pipeline's own.
  void log_failure(std::string operation, std::string error) {
    log_.push_back(LogEntry::failure(std::move(operation), std::move(error)));
    metadata_.touch();
  }

  // What the steps read. They write `state()` directly and change the output only
  // through `set_output`.
  const SessionMetadata& metadata() const { return metadata_; }
  const Config& config() const { return config_; }
  const std::optional<Input>& input() const { return input_; }
  const State& state() const { return state_; }
  State& state() { return state_; }
  const std::optional<Output>& output() const { return output_; }
  const std::vector<ExportRecord<Export>>& exports() const { return exports_; }
  const std::vector<LogEntry>& log() const { return log_; }

 private:
  SessionMetadata metadata_;
  Config config_{};
  std::optional<Input> input_;
  State state_{};
  std::optional<Output> output_;
  std::vector<ExportRecord<Export>> exports_;
  std::vector<LogEntry> log_;
};

}  // namespace lumetra_pipeline
