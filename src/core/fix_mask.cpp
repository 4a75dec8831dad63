/*
 * Turns named flags into block positions; the order in each array literal decides the index, so it
 * must match the block layout.
 */
#include "core/fix_mask.hpp"

#include <array>

namespace lumetra_core {

namespace {
template <std::size_t N>
std::vector<std::size_t> set_positions(const std::array<bool, N>& flags) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < N; ++i) {
    if (flags[i]) out.push_back(i);
  }
  return out;
}
}  // namespace

std::vector<std::size_t> IntrinsicsFixMask::to_indices() const {
  return set_positions(std::array<bool, 4>{fx, fy, cx, cy});
}

std::vector<std::size_t> DistortionFixMask::to_indices() const {
  // With k3 and p1 set this gives {2, 3}.
  return set_positions(std::array<bool, 5>{k1, k2, k3, p1, p2});
}

}  // namespace lumetra_core
