// Error texts of the optimiser and pipeline layers, wrapping without prefix, the
// variant surviving the wrap, and the initialisation-provenance note.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "geometry/error.hpp"
#include "linear/error.hpp"
#include "optim/error.hpp"
#include "pipeline/error.hpp"
#include "pipeline/init_source.hpp"

namespace {

namespace core = lumetra_core::error;
namespace linear = lumetra_linear::error;
namespace optim = lumetra_optim::error;
using lumetra_geometry::GeometryError;
namespace pipeline = lumetra_pipeline::error;

// The member is a pipeline::Error, so a row started from a core, optim, linear or geometry error
// is wrapped by implicit conversion while the table is built. The table therefore tests those
// conversions as well as the texts.
struct TextCase {
  pipeline::Error error;
  const char* text;
  // In the table this is true only for the pipeline's own invalid-input, insufficient-data and
  // not-available errors. The text "insufficient data: need 3, got 2" occurs once with true and
  // once, wrapped from core, with false, so a classification made from the text could not pass.
  bool input_like;
};

TEST(PipelineError, DisplayTextsAndInputLikeGroup) {
  // A row keeps a bare pointer from c_str(), so this string has to be a named local that outlives
  // the table; a temporary built inside the row would leave the pointer dangling.
  const std::string core_text = "invalid input: view 2 has too few points (need >=4, got 3)";
  const TextCase cases[] = {
      {pipeline::Error::invalid_input("bad view"), "invalid input: bad view", true},
      {pipeline::Error::insufficient_data(3, 2), "insufficient data: need 3, got 2", true},
      {pipeline::Error::not_available("output"), "session resource not available: output", true},
      {pipeline::Error::not_available("initial params (call step_init first)"),
       "session resource not available: initial params (call step_init first)", true},
      {pipeline::Error::numerical("ray parallel to plane"), "numerical failure: ray parallel to plane",
       false},
      {pipeline::Error::serialization("expected value at line 1"),
       "serialization error: expected value at line 1", false},
      // Wrapped errors keep their text and are never input-like, even when the text
      // reads like one of the pipeline's own input-like variants.
      {core::Error::invalid_input("view 2 has too few points (need >=4, got 3)"), core_text.c_str(),
       false},
      {core::Error::insufficient_data(3, 2), "insufficient data: need 3, got 2", false},
      {optim::Error::singular(), "singular matrix or degenerate configuration", false},
      {optim::Error::invalid_input("param cam fixed index 9 out of range"),
       "invalid input: param cam fixed index 9 out of range", false},
      {optim::Error(core::Error::numerical("svd failed")), "numerical failure: svd failed", false},
      {linear::Error::no_motion_pairs(),
       "no valid hand-eye motion pairs after filtering (poses too similar or rotation axes "
       "near-parallel)",
       false},
      {linear::Error::insufficient_data(4, 3), "insufficient data: need 4, got 3", false},
      {GeometryError::count_mismatch(8, 7), "count mismatch: expected 8, got 7", false},
      {GeometryError::degenerate("collinear points"), "degenerate configuration: collinear points",
       false},
  };
  for (const TextCase& c : cases) {
    // The debug form names the variant in a failure message, which the text alone cannot do
    // because two rows share the same one.
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.is_input_like(), c.input_like);
  }
}

TEST(PipelineError, WrappingKeepsTheVariant) {
  const core::Error inner = core::Error::invalid_input("view 2 has too few points (need >=4, got 3)");
  // Copy initialisation compiles only while the conversion from core::Error is implicit. An
  // explicit constructor would break this line and the wrapped rows of the table above.
  const pipeline::Error wrapped = inner;
  ASSERT_TRUE(wrapped.is<pipeline::Core>());
  // The pipeline has an InvalidInput of its own, and a wrapped core InvalidInput must not be
  // flattened into it. Code that asks for pipeline::InvalidInput sees the pipeline's own errors
  // only.
  EXPECT_FALSE(wrapped.is<pipeline::InvalidInput>());
  // The ASSERT on the variant ends the test on a mismatch, so the result of get_if is dereferenced
  // only when it matches.
  EXPECT_EQ(wrapped.get_if<pipeline::Core>()->error, inner);
  EXPECT_EQ(wrapped.debug(),
            "Core(InvalidInput { reason: \"view 2 has too few points (need >=4, got 3)\" })");

  // Two levels: core inside the optimiser error inside the pipeline error.
  const pipeline::Error twice = optim::Error(core::Error::singular());
  // The optim::Error written out in the initialiser chooses the route. A bare core error would
  // convert straight to pipeline::Core, as the first case shows, and the optimiser layer would be
  // lost.
  ASSERT_TRUE(twice.is<pipeline::Optim>());
  EXPECT_TRUE(twice.get_if<pipeline::Optim>()->error.is<optim::Core>());
  EXPECT_EQ(twice.to_string(), "singular matrix or degenerate configuration");
  EXPECT_EQ(twice.debug(), "Optim(Core(Singular))");

  // A homography failure travels inside the estimator error, as the estimators pass it.
  const pipeline::Error from_geometry = GeometryError::singular();
  // One conversion adds two layers here: the geometry error sits in linear::Geometry, and that
  // sits in pipeline::Linear. Code that looks for it has to unwrap both.
  ASSERT_TRUE(from_geometry.is<pipeline::Linear>());
  EXPECT_TRUE(from_geometry.get_if<pipeline::Linear>()->error.is<linear::Geometry>());
  EXPECT_EQ(from_geometry.debug(), "Linear(Geometry(Singular))");

  // The pipeline's own variants convert from their structs.
  const pipeline::Error own = pipeline::NotAvailable{"input"};
  // Equality covers the variant and its content, so the struct route and the factory function must
  // build the same value.
  EXPECT_EQ(own, pipeline::Error::not_available("input"));

  // Lower results lift into pipeline results through std::expected's conversions.
  const linear::Result<double> estimator_failed = std::unexpected(linear::Error::no_motion_pairs());
  // The value type stays double and only the error type changes. The converting constructor of
  // std::expected is implicit only while linear::Error converts implicitly to pipeline::Error.
  const pipeline::Result<double> from_estimator = estimator_failed;
  // This has to stop the test, because calling error() on an expected that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(from_estimator);
  EXPECT_TRUE(from_estimator.error().is<pipeline::Linear>());

  const optim::Result<int> failed = std::unexpected(optim::Error::insufficient_data(4, 1));
  const pipeline::Result<int> lifted = failed;
  ASSERT_FALSE(lifted);
  EXPECT_TRUE(lifted.error().is<pipeline::Optim>());
  EXPECT_EQ(lifted.error().to_string(), "insufficient data: need 4, got 1");
}

TEST(OptimError, DisplayAndDebugForms) {
  struct Case {
    optim::Error error;
    const char* text;
    // The debug form carries what the text leaves out: variant name, field names, quotes around
    // strings, and one outer name per wrap. The last row reads like a plain insufficient-data
    // error as text but shows Core(...) here.
    const char* debug;
  };
  const Case cases[] = {
      {optim::Error::invalid_input("param id mismatch: expected 2, got ParamId(5)"),
       "invalid input: param id mismatch: expected 2, got ParamId(5)",
       "InvalidInput { reason: \"param id mismatch: expected 2, got ParamId(5)\" }"},
      {optim::Error::insufficient_data(6, 0), "insufficient data: need 6, got 0",
       "InsufficientData { need: 6, got: 0 }"},
      {optim::Error::singular(), "singular matrix or degenerate configuration", "Singular"},
      {optim::Error::numerical("cholesky failed"), "numerical failure: cholesky failed",
       "Numerical(\"cholesky failed\")"},
      {core::Error::insufficient_data(3, 2), "insufficient data: need 3, got 2",
       "Core(InsufficientData { need: 3, got: 2 })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Same text, different variant: the wrap is told apart by the variant only.
  const optim::Error own = optim::Error::insufficient_data(3, 2);
  const optim::Error wrapped = core::Error::insufficient_data(3, 2);
  EXPECT_EQ(own.to_string(), wrapped.to_string());
  EXPECT_NE(own, wrapped);
  EXPECT_TRUE(wrapped.is<optim::Core>());
}

// The manual part comes before the auto part, a part whose list is empty is dropped together with
// its label, and "; " appears only between two parts. With both lists empty the note is "(empty)"
// rather than a bare pair of brackets.
TEST(FormatInitSource, FourShapes) {
  using lumetra_pipeline::format_init_source;
  using Names = std::vector<std::string>;
  struct Case {
    Names manual;
    // The trailing underscore is needed because auto is a keyword.
    Names auto_;
    const char* note;
  };
  const Case cases[] = {
      {{"intrinsics"}, {"distortion", "poses"}, "(manual: intrinsics; auto: distortion, poses)"},
      {{"intrinsics", "distortion", "poses"}, {}, "(manual: intrinsics, distortion, poses)"},
      {{}, {"intrinsics", "distortion", "poses"}, "(auto: intrinsics, distortion, poses)"},
      {{}, {}, "(empty)"},
      // Names are copied as given: order kept, an empty name still takes its place.
      {{"poses", ""}, {"b"}, "(manual: poses, ; auto: b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_init_source(c.manual, c.auto_), c.note);
}

}  // namespace
