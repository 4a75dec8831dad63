// Calibration session life cycle, exercised with a toy problem type: a list of values
// as input, their sum as output and the sum times a configured scale as export.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/error.hpp"
#include "pipeline/session.hpp"

namespace {

using lumetra_pipeline::error::Error;
using lumetra_pipeline::error::Result;
using lumetra_pipeline::CalibrationSession;
using lumetra_pipeline::LogEntry;
using lumetra_pipeline::ProblemDefaults;
using lumetra_pipeline::ProblemType;
using lumetra_pipeline::SessionMetadata;

// The tests fill this by position, as in ToyConfig{2.0, 100, false}, so a field added or moved in
// the middle would change what those values mean.
struct ToyConfig {
  double scale = 1.0;
  std::size_t max_values = 100;  // cross-checked against the input
  // Makes export_ return an error on demand, with valid input and output in place.
  bool fail_export = false;
};
struct ToyInput {
  std::vector<double> values;
};
// No toy function changes this counter. Tests set it by hand and then look whether the session has
// kept it or reset it to 0.
struct ToyState {
  int steps_done = 0;
};
// The toy has no solver: the tests supply the sum themselves, 6.0 for the values 1, 2, 3.
struct ToyOutput {
  double sum = 0.0;
};
struct ToyExport {
  double scaled = 0.0;
  std::vector<double> values;
  // Lets tests compare a stored export record as a whole, scaled value and copied list together.
  bool operator==(const ToyExport&) const = default;
};

// Holds only types, constants and static functions; the session takes it as a template parameter
// and calls the functions at fixed moments: validate_input in set_input, validate_config in
// set_config, and the cross-check in validate.
struct ToyProblem : ProblemDefaults {
  using Config = ToyConfig;
  using Input = ToyInput;
  using State = ToyState;
  using Output = ToyOutput;
  using Export = ToyExport;
  static constexpr std::string_view schema_id = "toy_v1";

  static Result<void> validate_input(const Input& input) {
    // The arguments are the count needed and the count found. The tests compare whole errors, so
    // kEmptyInput has to be built from the same two numbers.
    if (input.values.empty()) return std::unexpected(Error::insufficient_data(1, 0));
    return {};
  }
  static Result<void> validate_config(const Config& config) {
    // Written as a negated comparison so that NaN is rejected too; `scale <= 0.0` would be false
    // for NaN and let it through.
    if (!(config.scale > 0.0)) return std::unexpected(Error::invalid_input("scale must be positive"));
    return {};
  }
  static Result<void> validate_input_config(const Input& input, const Config& config) {
    // A list exactly as long as max_values is accepted: three values pass with a limit of 3 and
    // fail with a limit of 1.
    if (input.values.size() > config.max_values) {
      return std::unexpected(Error::invalid_input("too many values for max_values"));
    }
    return {};
  }
  // Works from the configuration handed in at the time of the call and checks nothing but the
  // refusal flag. Limits such as max_values are not looked at, which the "export runs no
  // validation" case depends on.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config) {
    if (config.fail_export) return std::unexpected(Error::numerical("export refused"));
    return Export{output.sum * config.scale, input.values};
  }
};

// The one kind whose new configuration invalidates the output.
struct JointToyProblem : ToyProblem {
  // Hides the inherited identifier, while the checks and the export of ToyProblem are taken over
  // unchanged.
  static constexpr std::string_view schema_id = "joint_toy_v1";
  static constexpr bool config_discards_output = true;
};

// A problem type that uses none of the defaults' base: the optional members are
// detected, and their absence means "accept" and "keep the output".
struct BareProblem {
  using Config = int;
  using Input = int;
  using State = int;
  using Output = int;
  using Export = int;
  static constexpr std::string_view schema_id = "bare_v1";
  static Result<void> validate_input(const int&) { return {}; }
  static Result<void> validate_config(const int&) { return {}; }
  // A plain sum, so each of the three arguments leaves its mark on the result: 4 + 5 + 1 = 10 in
  // the test that uses it.
  static Result<int> export_(const int& in, const int& out, const int& cfg) { return in + out + cfg; }
};

static_assert(ProblemType<ToyProblem>);
static_assert(ProblemType<JointToyProblem>);
static_assert(ProblemType<BareProblem>);
// The negative case shows that the concept can refuse a type; without it, a concept satisfied by
// everything would pass the three checks above.
static_assert(!ProblemType<ToyInput>);

// Builds a new value on each call, so a test can hand one to the session and compare against
// another.
ToyInput good_input() { return ToyInput{{1.0, 2.0, 3.0}}; }

TEST(CalibrationSession, NewSessionStartsEmptyWithDefaults) {
  const std::uint64_t before = lumetra_pipeline::current_timestamp();
  CalibrationSession<ToyProblem> session;
  const SessionMetadata& meta = session.metadata();
  EXPECT_EQ(meta.problem_type, "toy_v1");
  EXPECT_FALSE(meta.description.has_value());
  EXPECT_EQ(meta.created_at, meta.updated_at);
  // Timestamps count whole seconds, so a session created within the same second has an equal
  // value; a strict comparison would fail.
  EXPECT_GE(meta.created_at, before);
  EXPECT_EQ(meta.version, 1u);
  EXPECT_EQ(session.config().scale, 1.0);
  EXPECT_FALSE(session.input().has_value());
  EXPECT_FALSE(session.output().has_value());
  EXPECT_EQ(session.state().steps_done, 0);
  EXPECT_TRUE(session.exports().empty());
  EXPECT_TRUE(session.log().empty());

  // The description is free text kept beside the problem type: it does not replace the schema
  // identifier.
  auto nested = CalibrationSession<ToyProblem>::with_description("joint_warmstart_handeye");
  EXPECT_EQ(nested.metadata().problem_type, "toy_v1");
  EXPECT_EQ(nested.metadata().description, std::optional<std::string>("joint_warmstart_handeye"));
  EXPECT_EQ(nested.metadata().created_at, nested.metadata().updated_at);
  EXPECT_EQ(nested.metadata().version, 1u);
}

// One row per life-cycle rule: a sequence of operations with the outcome each must
// have, then what the session must hold at the end.
enum class Op {
  InputOk,      // set_input with three values
  InputEmpty,   // set_input rejected by validate_input
  ConfigOk,     // set_config with scale 2
  ConfigBad,    // set_config rejected by validate_config
  ConfigTight,  // set_config accepted, but max_values 1 fails the cross-check
  ConfigFailExport,
  Output,  // set_output
  Validate,
  Export,
};
// In the tables, an empty second brace stands for no expected error, meaning that the operation
// has to succeed.
struct Step {
  Op op;
  std::optional<Error> expected_error;  // absent: the operation succeeds
};
// The last three fields describe the session after the final step, not after each one; what
// happens in between is checked through the outcomes of the steps.
struct LifeCase {
  const char* name;
  std::vector<Step> steps;
  bool has_input;
  bool has_output;
  std::size_t exports;
};

const Error kNoInput = Error::not_available("input");
const Error kNoOutput = Error::not_available("output");
const Error kEmptyInput = Error::insufficient_data(1, 0);
// The text must stay identical to the one in validate_config, because errors are compared as
// values. The same holds for the other messages below.
const Error kBadScale = Error::invalid_input("scale must be positive");
const Error kTight = Error::invalid_input("too many values for max_values");
const Error kExportRefused = Error::numerical("export refused");

template <class P>
void run_case(const LifeCase& c) {
  SCOPED_TRACE(c.name);
  CalibrationSession<P> session;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const Step& step = c.steps[i];
    // Starts as a success, and set_output leaves it so; an Output step therefore must not carry an
    // expected error.
    Result<void> outcome;
    switch (step.op) {
      case Op::InputOk: outcome = session.set_input(good_input()); break;
      case Op::InputEmpty: outcome = session.set_input(ToyInput{}); break;
      case Op::ConfigOk: outcome = session.set_config(ToyConfig{2.0, 100, false}); break;
      case Op::ConfigBad: outcome = session.set_config(ToyConfig{-1.0, 100, false}); break;
      case Op::ConfigTight: outcome = session.set_config(ToyConfig{1.0, 1, false}); break;
      case Op::ConfigFailExport: outcome = session.set_config(ToyConfig{1.0, 100, true}); break;
      case Op::Output: session.set_output(ToyOutput{6.0}); break;
      case Op::Validate: outcome = session.validate(); break;
      case Op::Export: {
        auto exported = session.export_();
        // Exporting yields a value instead of a plain outcome, so only its error is carried over
        // and the exported value is dropped.
        if (!exported) outcome = std::unexpected(exported.error());
        break;
      }
    }
    if (step.expected_error) {
      // Must be an ASSERT: reading the error of a successful result on the next line is not
      // allowed. It returns from run_case only, so the caller still goes on to the next case.
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *step.expected_error) << outcome.error().debug();
    } else {
      // The streamed message is evaluated only when the check fails, which is exactly when there
      // is an error to print.
      EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
    }
  }
  EXPECT_EQ(session.input().has_value(), c.has_input);
  EXPECT_EQ(session.output().has_value(), c.has_output);
  EXPECT_EQ(session.exports().size(), c.exports);
}

const std::vector<LifeCase>& common_cases() {
  // Built at the first call, from inside a test, when the error constants above are already
  // initialised.
  static const std::vector<LifeCase> cases = {
      {"export on an empty session asks for the output first",
       {{Op::Export, kNoOutput}}, false, false, 0},
      {"export with an output but no input asks for the input",
       {{Op::Output, {}}, {Op::Export, kNoInput}}, false, true, 0},
      {"validate without input fails whatever the configuration",
       {{Op::ConfigTight, {}}, {Op::Validate, kNoInput}, {Op::ConfigBad, kBadScale},
        {Op::Validate, kNoInput}},
       false, false, 0},
      {"rejected input is reported unchanged and leaves no input",
       {{Op::InputEmpty, kEmptyInput}, {Op::Validate, kNoInput}}, false, false, 0},
      {"rejected input keeps the earlier input and output",
       {{Op::InputOk, {}}, {Op::Output, {}}, {Op::InputEmpty, kEmptyInput}, {Op::Export, {}}},
       true, true, 1},
      {"accepted input clears the output but keeps the exports",
       {{Op::InputOk, {}}, {Op::Output, {}}, {Op::Export, {}}, {Op::InputOk, {}},
        {Op::Export, kNoOutput}},
       true, false, 1},
      {"rejected configuration keeps the session",
       {{Op::InputOk, {}}, {Op::ConfigBad, kBadScale}, {Op::Validate, {}}}, true, false, 0},
      {"cross-check runs in validate, not in set_config",
       {{Op::InputOk, {}}, {Op::ConfigTight, {}}, {Op::Validate, kTight}}, true, false, 0},
      {"validate checks the input again",
       {{Op::InputOk, {}}, {Op::Validate, {}}}, true, false, 0},
      {"two exports leave two records",
       {{Op::InputOk, {}}, {Op::Output, {}}, {Op::Export, {}}, {Op::Export, {}}}, true, true, 2},
      {"failed export records nothing and keeps the output",
       {{Op::InputOk, {}}, {Op::Output, {}}, {Op::ConfigFailExport, {}},
        {Op::Export, kExportRefused}},
       true, true, 0},
      {"export runs no validation",
       {{Op::InputOk, {}}, {Op::Output, {}}, {Op::ConfigTight, {}}, {Op::Export, {}}}, true, true,
       1},
  };
  return cases;
}

TEST(CalibrationSession, LifeCycleRules) {
  for (const LifeCase& c : common_cases()) run_case<ToyProblem>(c);
  // The same rules hold for the kind that drops its output on a new configuration,
  // except where a configuration arrives after the output.
  for (const LifeCase& c : common_cases()) {
    // Finds cases where an accepted configuration follows an output. A rejected one has an
    // expected error and does not count, since it leaves the output alone. This leaves out two
    // cases for the joint kind: the failed export and the export without validation.
    const bool config_after_output = [&] {
      bool seen_output = false;
      for (const Step& s : c.steps) {
        if (s.op == Op::Output) seen_output = true;
        if (seen_output && !s.expected_error &&
            (s.op == Op::ConfigOk || s.op == Op::ConfigTight || s.op == Op::ConfigFailExport)) {
          return true;
        }
      }
      return false;
    }();
    if (!config_after_output) run_case<JointToyProblem>(c);
  }

  const std::vector<Step> config_after_output = {
      {Op::InputOk, {}}, {Op::Output, {}}, {Op::ConfigOk, {}}, {Op::Export, {}}};
  // The same first three steps are run on both kinds. Only the last differs: the export succeeds
  // here, while the joint kind reports a missing output.
  run_case<ToyProblem>({"new configuration keeps the output", config_after_output, true, true, 1});
  run_case<JointToyProblem>({"new configuration drops the output of the joint kind",
                             {{Op::InputOk, {}}, {Op::Output, {}}, {Op::ConfigOk, {}},
                              {Op::Export, kNoOutput}},
                             true, false, 0});
  run_case<JointToyProblem>({"a rejected configuration keeps even the joint kind's output",
                             {{Op::InputOk, {}}, {Op::Output, {}}, {Op::ConfigBad, kBadScale},
                              {Op::Export, {}}},
                             true, true, 1});
}

TEST(CalibrationSession, RejectedInputChangesNothing) {
  CalibrationSession<ToyProblem> session;
  ASSERT_TRUE(session.set_input(good_input()));
  // A value other than the default 0, so that a wrongly reset state would be noticed below.
  session.state().steps_done = 3;
  session.set_output(ToyOutput{6.0});
  // A copy, not a reference: a reference into the session could be compared only with itself and
  // would hide a change.
  const SessionMetadata meta_before = session.metadata();

  auto rejected = session.set_input(ToyInput{});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(session.input()->values, good_input().values);
  EXPECT_EQ(session.state().steps_done, 3);
  ASSERT_TRUE(session.output());
  EXPECT_EQ(session.output()->sum, 6.0);
  EXPECT_EQ(session.metadata(), meta_before);
  // The session adds no log entry of its own for the rejection; entries come from explicit log
  // calls, as in the log test below.
  EXPECT_TRUE(session.log().empty());
}

TEST(CalibrationSession, NewInputResetsStateAndNewConfigKeepsIt) {
  CalibrationSession<ToyProblem> session;
  ASSERT_TRUE(session.set_input(good_input()));
  session.state().steps_done = 2;
  ASSERT_TRUE(session.set_config(ToyConfig{3.0, 100, false}));
  // The configuration replaces settings only; progress made on the same input stays.
  EXPECT_EQ(session.state().steps_done, 2);
  EXPECT_EQ(session.config().scale, 3.0);

  ASSERT_TRUE(session.set_input(ToyInput{{5.0}}));
  // State belongs to the input it was computed from, so accepting another input brings back a
  // default state, whereas the scale of 3 stays.
  EXPECT_EQ(session.state().steps_done, 0);
  EXPECT_EQ(session.config().scale, 3.0) << "a new input keeps the configuration";
  EXPECT_EQ(session.input()->values, std::vector<double>{5.0});
}

TEST(CalibrationSession, ExportUsesTheConfigurationInForceAndKeepsACopy) {
  CalibrationSession<ToyProblem> session;
  ASSERT_TRUE(session.set_input(good_input()));
  session.set_output(ToyOutput{6.0});
  auto first = session.export_();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->scaled, 6.0);

  // Old output, new configuration.
  ASSERT_TRUE(session.set_config(ToyConfig{0.5, 100, false}));
  auto second = session.export_();
  ASSERT_TRUE(second);
  // The stored sum of 6 times the new scale 0.5. A scale remembered from the time of set_output
  // would give 6 again.
  EXPECT_EQ(second->scaled, 3.0);

  ASSERT_EQ(session.exports().size(), 2u);
  // The earlier record still holds 6.0, so a later configuration does not rewrite past exports.
  EXPECT_EQ(session.exports()[0].export_, ToyExport({6.0, {1.0, 2.0, 3.0}}));
  EXPECT_EQ(session.exports()[1].export_, *second);
  EXPECT_FALSE(session.exports()[1].notes.has_value());
  EXPECT_GE(session.exports()[1].timestamp, session.exports()[0].timestamp);
  // Exporting counts as a change to the session, so its update time may not lag behind the newest
  // record.
  EXPECT_GE(session.metadata().updated_at, session.exports()[1].timestamp);

  // The caller's copy is its own: changing it leaves the record alone.
  second->values.clear();
  // Had the session and the caller shared the list, clearing it above would have left 0 values
  // here instead of 3.
  EXPECT_EQ(session.exports()[1].export_.values.size(), 3u);
}

TEST(CalibrationSession, LogKeepsOutcomesInOrder) {
  CalibrationSession<ToyProblem> session;
  // The operation names are plain labels: neither entry needs a step to have run, and the session
  // is still empty.
  session.log_success_with_notes("init", "fx=800.0 (auto: intrinsics)");
  const Error failure = Error::not_available("initial params (call step_init first)");
  session.log_failure("optimize", failure.to_string());

  ASSERT_EQ(session.log().size(), 2u);
  const LogEntry& ok = session.log()[0];
  EXPECT_EQ(ok.operation, "init");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.notes, std::optional<std::string>("fx=800.0 (auto: intrinsics)"));
  const LogEntry& failed = session.log()[1];
  EXPECT_EQ(failed.operation, "optimize");
  EXPECT_FALSE(failed.success);
  // The prefix comes from the error's to_string, while the log stores the text it is given.
  EXPECT_EQ(failed.notes, std::optional<std::string>(
                              "session resource not available: initial params (call step_init first)"));
  EXPECT_GE(failed.timestamp, ok.timestamp);
  EXPECT_GE(session.metadata().updated_at, failed.timestamp);
}

TEST(CalibrationSession, ProblemWithoutOptionalMembersUsesDefaults) {
  CalibrationSession<BareProblem> session;
  EXPECT_EQ(session.metadata().problem_type, "bare_v1");
  ASSERT_TRUE(session.set_input(4));
  ASSERT_TRUE(session.validate());
  session.set_output(5);
  // Set after the output on purpose: BareProblem says nothing about discarding, so the export
  // below must still find the 5.
  ASSERT_TRUE(session.set_config(1));
  auto exported = session.export_();
  ASSERT_TRUE(exported) << "a new configuration keeps the output by default";
  EXPECT_EQ(*exported, 10);
}

TEST(SessionTimestamps, WholeSecondsSinceEpochAndZeroBefore) {
  using namespace std::chrono;
  using lumetra_pipeline::timestamp_of;
  const system_clock::time_point epoch{};
  EXPECT_EQ(timestamp_of(epoch), 0u);
  // Part seconds are cut off, not rounded: 1.999 s reads as 1.
  EXPECT_EQ(timestamp_of(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(timestamp_of(epoch + seconds(1700000000) + milliseconds(500)), 1700000000u);
  // A clock set before 1970 reads as the epoch, not as a huge unsigned value.
  EXPECT_EQ(timestamp_of(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(timestamp_of(epoch - hours(24 * 365)), 0u);

  // The current timestamp lies between readings of the clock taken around it, however
  // long the process waits between them.
  const auto before = timestamp_of(system_clock::now());
  // This reading must stay between the other two, because the comparisons below take them as lower
  // and upper limits.
  const auto now = lumetra_pipeline::current_timestamp();
  const auto after = timestamp_of(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
