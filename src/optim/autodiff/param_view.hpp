// Read-only views of parameter blocks, as the camera kernels, pose chains and
// residuals receive them.
//
// A `ParamView<T>` is either absent or a contiguous run of a block's entries. Every
// read is bounds-checked: a read past the end is an internal fault with the text
// "Matrix index out of bounds.", never an out-of-range access. A validated problem
// description never reaches these faults; they guard against wiring mistakes.
//
// A `BlockList<T>` is the list of a residual block's parameter blocks in slot order.
// Indexing it past its end faults with "index out of bounds: the len is {} but the
// index is {}".
#pragma once

#include <cstddef>
#include <span>

#include "core/fault.hpp"

namespace lumetra_optim::autodiff {

inline constexpr const char* kMatrixIndexOutOfBounds = "Matrix index out of bounds.";

template <class T>
class ParamView {
 public:
  // An absent view.
  constexpr ParamView() = default;
  constexpr ParamView(std::span<const T> entries) : entries_(entries), present_(true) {}  // NOLINT
  constexpr ParamView(const T* data, std::size_t size) : entries_(data, size), present_(true) {}

  static constexpr ParamView absent() { return ParamView(); }

  bool present() const { return present_; }
  std::size_t size() const { return entries_.size(); }

  // Entry i of the block, checked against the view's length.
  const T& operator[](std::size_t i) const {
    if (i >= entries_.size()) throw lumetra_core::InternalFault(kMatrixIndexOutOfBounds);
    return entries_[i];
  }

  // Stops with the kernel's own text when the view is absent.
  const ParamView& require(const char* absent_text) const {
    if (!present_) throw lumetra_core::InternalFault(absent_text);
    return *this;
  }

 private:
  std::span<const T> entries_{};
  bool present_ = false;
};

template <class T>
using BlockList = std::span<const std::span<const T>>;

// Checks that block i exists without reading it.
template <class T>
void require_block(BlockList<T> blocks, std::size_t i) {
  if (i >= blocks.size()) {
    lumetra_core::fault("index out of bounds: the len is {} but the index is {}", blocks.size(), i);
  }
}

// Block i of a list, checked.
template <class T>
std::span<const T> block_at(BlockList<T> blocks, std::size_t i) {
  require_block(blocks, i);
  return blocks[i];
}

// The blocks from position `start` on, checked.
template <class T>
BlockList<T> blocks_from(BlockList<T> blocks, std::size_t start) {
  if (start > blocks.size()) {
    lumetra_core::fault("range start index {} out of range for slice of length {}", start, blocks.size());
  }
  return blocks.subspan(start);
}

}  // namespace lumetra_optim::autodiff
