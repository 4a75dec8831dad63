#include "optim/solver/unit_vector.hpp"

#include "core/fault.hpp"

namespace lumetra_optim::solver {

namespace {

// The solver hands in an output span as long as the block (plus) or the tangent
// (minus); a shorter one is a wiring fault, checked after the inputs.
template <class T, std::size_t N>
void store(const std::array<T, N>& value, std::span<T> out) {
  if (out.size() < N) throw lumetra_core::InternalFault(autodiff::kMatrixIndexOutOfBounds);
  for (std::size_t i = 0; i < N; ++i) out[i] = value[i];
}

}  // namespace

void UnitVector3Manifold::plus(std::span<const double> x, std::span<const double> delta,
                               std::span<double> out) const {
  store(unit_vector_detail::plus(x, delta), out);
}
void UnitVector3Manifold::plus(std::span<const autodiff::Dual> x, std::span<const autodiff::Dual> delta,
                               std::span<autodiff::Dual> out) const {
  store(unit_vector_detail::plus(x, delta), out);
}
void UnitVector3Manifold::minus(std::span<const double> y, std::span<const double> x,
                                std::span<double> out) const {
  store(unit_vector_detail::minus(y, x), out);
}
void UnitVector3Manifold::minus(std::span<const autodiff::Dual> y, std::span<const autodiff::Dual> x,
                                std::span<autodiff::Dual> out) const {
  store(unit_vector_detail::minus(y, x), out);
}

}  // namespace lumetra_optim::solver
