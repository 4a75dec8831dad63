// The static interface a problem type offers to the calibration session.
//
// A problem type is a plain struct of types and static functions; the session is a
// template over it, so there is no virtual dispatch. What a problem type supplies:
//
//   struct PlanarIntrinsicsProblem : ProblemDefaults {
//     using Config = PlanarIntrinsicsConfig;    // default-constructible: the defaults
//     using Input  = PlanarDataset;
//     using State  = PlanarState;               // default-constructible: the empty state
//     using Output = PlanarOutput;
//     using Export = PlanarIntrinsicsExport;    // copyable: the session keeps a copy
//     static constexpr std::string_view schema_id = "planar_intrinsics_v2";
//     static Result<void> validate_input(const Input&);
//     static Result<void> validate_config(const Config&);
//     static Result<Export> export_(const Input&, const Output&, const Config&);
//   };
//
// Optional, with the defaults of `ProblemDefaults`:
//   static Result<void> validate_input_config(const Input&, const Config&);
//       cross-check of input and configuration, run only by the session's `validate`;
//       accepts everything by default;
//   static constexpr bool config_discards_output;
//       whether an accepted new configuration drops the session's output (false by
//       default: a new configuration keeps the state and the output).
//
// `export_` carries a trailing underscore because `export` is a C++ keyword.
#pragma once

#include <concepts>
#include <string_view>

#include "pipeline/error.hpp"

namespace lumetra_pipeline {

using lumetra_pipeline::error::Result;

template <class P>
concept ProblemType =
    std::default_initializable<typename P::Config> && std::movable<typename P::Config> &&
    std::movable<typename P::Input> && std::default_initializable<typename P::State> &&
    std::movable<typename P::State> && std::movable<typename P::Output> &&
    std::copy_constructible<typename P::Export> &&
    requires(const typename P::Input& input, const typename P::Config& config,
             const typename P::Output& output) {
      { P::schema_id } -> std::convertible_to<std::string_view>;
      { P::validate_input(input) } -> std::same_as<Result<void>>;
      { P::validate_config(config) } -> std::same_as<Result<void>>;
      { P::export_(input, output, config) } -> std::same_as<Result<typename P::Export>>;
    };

// Defaults for the optional members; a problem type may derive from it and override
// what it needs by declaring a member of the same name.
struct ProblemDefaults {
  static constexpr bool config_discards_output = false;

  template <class Input, class Config>
  static Result<void> validate_input_config(const Input&, const Config&) {
    return {};
  }
};

// The cross-check of P, or acceptance when P does not declare one.
template <ProblemType P>
Result<void> validate_input_config(const typename P::Input& input,
                                   const typename P::Config& config) {
  if constexpr (requires { { P::validate_input_config(input, config) } -> std::same_as<Result<void>>; }) {
    return P::validate_input_config(input, config);
  } else {
    return {};
  }
}

// Whether an accepted new configuration drops the output for P.
template <ProblemType P>
constexpr bool config_discards_output() {
  if constexpr (requires { { P::config_discards_output } -> std::convertible_to<bool>; }) {
    return P::config_discards_output;
  } else {
    return false;
  }
}

}  // namespace lumetra_pipeline
