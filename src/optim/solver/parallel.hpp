// Data-parallel loops of the solver layer on the library's worker pool (core/parallel.hpp),
// with the size below which a loop stays on the calling thread.
#pragma once

#include <cstddef>
#include <utility>

#include "core/parallel.hpp"

namespace lumetra_optim::solver {

// Below this many iterations a loop runs on the calling thread: the pool's wake-up
// costs more than the work of a residual block or a matrix chunk.
inline constexpr std::size_t kMinParallelIterations = 64;

// Calls fn(scratch, i) for i in [0, n); each worker thread owns one default-constructed
// Scratch for the whole loop. Iterations must write disjoint outputs.
template <class Scratch, class Fn>
void parallel_for(std::size_t n, Fn&& fn) {
  lumetra_core::parallel_for<Scratch>(n, n >= kMinParallelIterations, 16, std::forward<Fn>(fn));
}

}  // namespace lumetra_optim::solver
