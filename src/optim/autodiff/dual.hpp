// Forward-mode dual numbers for the residual Jacobians.
//
// A `Dual` carries a value and the gradient of that value with respect to the
// solver's seeded parameters. The gradient length is chosen per evaluation (the
// number of tangent columns of one residual block) and lives in an inline array of
// fixed capacity, so dual arithmetic never touches the heap. The largest residual
// block of the system touches 46 stored values, hence the capacity of 48.
//
// A dual with gradient length 0 is a constant: the target points, observed pixels,
// weights and the guard values of the kernels enter as such and carry no gradient.
// Binary operations treat a shorter gradient as padded with zeros, so constants mix
// with seeded values at no cost.
//
// Values are computed with exactly the operation the plain-double code performs
// (quotients included: the value of a / b is a.v / b.v, not a.v * (1 / b.v)), so a
// kernel evaluated on `double` and on `Dual` gives bit-identical values.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/fault.hpp"

namespace lumetra_optim::autodiff {

template <int Capacity>
class DualN {
 public:
  static constexpr int kCapacity = Capacity;
  // Short gradients (the kernels' local duals, the per-point duals of a reprojection
  // batch) get fixed-size fast paths for full-length operands.
  static constexpr bool kSmall = Capacity <= 24;

  // A constant: value without gradient.
  constexpr DualN() : DualN(0.0) {}
  constexpr DualN(double value) : v_(value), n_(0) {}  // NOLINT: implicit lift of constants

  // Copies move only the used part of the gradient: most duals in a residual carry
  // far fewer entries than the capacity, and constants carry none. Short local duals
  // (see eval_chained) are full length or constants, and a full one is copied with a
  // fixed-size copy, which compiles to a few moves where a run-time length would call
  // memmove.
  DualN(const DualN& o) : v_(o.v_), n_(o.n_) { copy_gradient(o); }
  DualN& operator=(const DualN& o) {
    v_ = o.v_;
    n_ = o.n_;
    copy_gradient(o);
    return *this;
  }

  // A seeded variable: gradient of length `length` with a 1 at `index`.
  static DualN variable(double value, int length, int index) {
    check_length(length);
    if (index < 0 || index >= length) lumetra_core::fault("dual seed index {} outside gradient of length {}", index, length);
    DualN d(value);
    d.n_ = length;
    std::fill_n(d.g_, length, 0.0);
    d.g_[index] = 1.0;
    return d;
  }

  // A value with an explicit gradient (copied).
  static DualN with_gradient(double value, const double* gradient, int length) {
    check_length(length);
    DualN d(value);
    d.n_ = length;
    std::copy_n(gradient, length, d.g_);
    return d;
  }

  // Chain rule: a value whose gradient is Σ_k partials[k]·inputs[k].gradient.
  template <std::size_t K>
  static DualN from_partials(double value, const std::array<double, K>& partials,
                             const std::array<DualN, K>& inputs) {
    DualN d(value);
    int n = 0;
    for (const DualN& in : inputs) n = std::max(n, in.n_);
    d.n_ = n;
    std::fill_n(d.g_, n, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      const double s = partials[k];
      const DualN& in = inputs[k];
      for (int i = 0; i < in.n_; ++i) d.g_[i] += s * in.g_[i];
    }
    return d;
  }

  double value() const { return v_; }
  int size() const { return n_; }
  // Gradient entry i; entries past the stored length are zero.
  double d(int i) const { return i < n_ ? g_[i] : 0.0; }
  const double* gradient() const { return g_; }

  // ---- arithmetic -------------------------------------------------------------
  friend DualN operator+(const DualN& a) { return a; }
  friend DualN operator-(const DualN& a) {
    DualN r(-a.v_);
    r.n_ = a.n_;
    for (int i = 0; i < a.n_; ++i) r.g_[i] = -a.g_[i];
    return r;
  }

  friend DualN operator+(const DualN& a, const DualN& b) {
    DualN r(a.v_ + b.v_);
    r.combine(a, 1.0, b, 1.0);
    return r;
  }
  friend DualN operator-(const DualN& a, const DualN& b) {
    DualN r(a.v_ - b.v_);
    r.combine(a, 1.0, b, -1.0);
    return r;
  }
  friend DualN operator*(const DualN& a, const DualN& b) {
    DualN r(a.v_ * b.v_);
    // d(ab) = b·da + a·db
    r.combine(a, b.v_, b, a.v_);
    return r;
  }
  friend DualN operator/(const DualN& a, const DualN& b) {
    const double q = a.v_ / b.v_;
    DualN r(q);
    // d(a/b) = (da − q·db) / b
    const double inv = 1.0 / b.v_;
    r.combine(a, inv, b, -q * inv);
    return r;
  }

  // Mixed forms with plain doubles: the double is a constant.
  friend DualN operator+(const DualN& a, double b) { return a.scaled_shift(a.v_ + b, 1.0); }
  friend DualN operator+(double a, const DualN& b) { return b.scaled_shift(a + b.v_, 1.0); }
  friend DualN operator-(const DualN& a, double b) { return a.scaled_shift(a.v_ - b, 1.0); }
  friend DualN operator-(double a, const DualN& b) { return b.scaled_shift(a - b.v_, -1.0); }
  friend DualN operator*(const DualN& a, double b) { return a.scaled_shift(a.v_ * b, b); }
  friend DualN operator*(double a, const DualN& b) { return b.scaled_shift(a * b.v_, a); }
  friend DualN operator/(const DualN& a, double b) { return a.scaled_shift(a.v_ / b, 1.0 / b); }
  friend DualN operator/(double a, const DualN& b) {
    const double q = a / b.v_;
    return b.scaled_shift(q, -q / b.v_);
  }

  DualN& operator+=(const DualN& b) { return *this = *this + b; }
  DualN& operator-=(const DualN& b) { return *this = *this - b; }
  DualN& operator*=(const DualN& b) { return *this = *this * b; }
  DualN& operator/=(const DualN& b) { return *this = *this / b; }

  // ---- comparisons look at the value only --------------------------------------
  friend bool operator<(const DualN& a, const DualN& b) { return a.v_ < b.v_; }
  friend bool operator>(const DualN& a, const DualN& b) { return a.v_ > b.v_; }
  friend bool operator<=(const DualN& a, const DualN& b) { return a.v_ <= b.v_; }
  friend bool operator>=(const DualN& a, const DualN& b) { return a.v_ >= b.v_; }
  friend bool operator==(const DualN& a, const DualN& b) { return a.v_ == b.v_; }
  friend bool operator<(const DualN& a, double b) { return a.v_ < b; }
  friend bool operator>(const DualN& a, double b) { return a.v_ > b; }
  friend bool operator<=(const DualN& a, double b) { return a.v_ <= b; }
  friend bool operator>=(const DualN& a, double b) { return a.v_ >= b; }
  friend bool operator==(const DualN& a, double b) { return a.v_ == b; }
  friend bool operator<(double a, const DualN& b) { return a < b.v_; }
  friend bool operator>(double a, const DualN& b) { return a > b.v_; }
  friend bool operator<=(double a, const DualN& b) { return a <= b.v_; }
  friend bool operator>=(double a, const DualN& b) { return a >= b.v_; }

  // ---- elementary functions ----------------------------------------------------
  friend DualN sqrt(const DualN& a) {
    const double s = std::sqrt(a.v_);
    return a.scaled_shift(s, 0.5 / s);
  }
  friend DualN sin(const DualN& a) { return a.scaled_shift(std::sin(a.v_), std::cos(a.v_)); }
  friend DualN cos(const DualN& a) { return a.scaled_shift(std::cos(a.v_), -std::sin(a.v_)); }
  friend DualN abs(const DualN& a) { return a.v_ < 0.0 ? -a : a; }
  // atan2(y, x): d = (x·dy − y·dx) / (x² + y²)
  friend DualN atan2(const DualN& y, const DualN& x) {
    DualN r(std::atan2(y.v_, x.v_));
    const double inv = 1.0 / (x.v_ * x.v_ + y.v_ * y.v_);
    r.combine(y, x.v_ * inv, x, -y.v_ * inv);
    return r;
  }

 private:
  void copy_gradient(const DualN& o) {
    if constexpr (kSmall) {
      if (o.n_ == Capacity) {
        for (int i = 0; i < Capacity; ++i) g_[i] = o.g_[i];
        return;
      }
    }
    // Every constructor keeps the length within 0 … Capacity (check_length). Said here,
    // the compiler sees that the copy stays inside the array; otherwise it assumes any
    // int length and warns of an overflowing copy.
    const unsigned n = static_cast<unsigned>(o.n_);
    if (n > static_cast<unsigned>(Capacity)) std::unreachable();
    std::copy_n(o.g_, n, g_);
  }

  static void check_length(int length) {
    if (length < 0 || length > Capacity) {
      lumetra_core::fault("dual gradient length {} exceeds the capacity {}", length, Capacity);
    }
  }

  // Result with value `value` and gradient s·(this gradient).
  DualN scaled_shift(double value, double s) const {
    DualN r(value);
    if constexpr (kSmall) {
      if (n_ == Capacity) {
        for (int i = 0; i < Capacity; ++i) r.g_[i] = g_[i] * s;
        r.n_ = Capacity;
        return r;
      }
    }
    r.n_ = n_;
    for (int i = 0; i < n_; ++i) r.g_[i] = g_[i] * s;
    return r;
  }

  // This gradient = sa·a.g + sb·b.g, the shorter gradient padded with zeros.
  void combine(const DualN& a, double sa, const DualN& b, double sb) {
    // Lengths are unsigned in effect (0 … Capacity); saying so lets the compiler see
    // that every index stays inside the arrays.
    const unsigned na = static_cast<unsigned>(a.n_), nb = static_cast<unsigned>(b.n_);
    if constexpr (kSmall) {
      // Local duals are full length or constants: fixed-size loops the compiler unrolls.
      if (na == Capacity && nb == Capacity) {
        for (int i = 0; i < Capacity; ++i) g_[i] = a.g_[i] * sa + b.g_[i] * sb;
        n_ = Capacity;
        return;
      }
      if (na == Capacity && nb == 0) {
        for (int i = 0; i < Capacity; ++i) g_[i] = a.g_[i] * sa;
        n_ = Capacity;
        return;
      }
      if (na == 0 && nb == Capacity) {
        for (int i = 0; i < Capacity; ++i) g_[i] = b.g_[i] * sb;
        n_ = Capacity;
        return;
      }
    }
    if (na == nb) {
      for (unsigned i = 0; i < na; ++i) g_[i] = a.g_[i] * sa + b.g_[i] * sb;
      n_ = a.n_;
      return;
    }
    const unsigned common = std::min(na, nb);
    for (unsigned i = 0; i < common; ++i) g_[i] = a.g_[i] * sa + b.g_[i] * sb;
    for (unsigned i = common; i < na; ++i) g_[i] = a.g_[i] * sa;
    for (unsigned i = common; i < nb; ++i) g_[i] = b.g_[i] * sb;
    n_ = std::max(a.n_, b.n_);
  }

  double v_;
  int n_;
  double g_[Capacity];  // only the first n_ entries are meaningful
};

inline constexpr int kDualCapacity = 48;
using Dual = DualN<kDualCapacity>;

// The value part of a plain or dual scalar: guards and branches test values only.
inline double value_of(double x) { return x; }
template <int C>
double value_of(const DualN<C>& x) {
  return x.value();
}

template <class T>
inline constexpr bool is_dual_v = false;
template <int C>
inline constexpr bool is_dual_v<DualN<C>> = true;

// The second half of eval_chained (below), for callers that run f on the local duals
// themselves (to share work between calls): each output of f, a local dual with one seed per
// input, chained into the inputs' gradients.
template <std::size_t K, class T, class Out>
auto chain_local_outputs(const Out& out, const std::array<T, K>& in) {
  auto lift = [&](const DualN<static_cast<int>(K)>& o) {
    std::array<double, K> partials;
    for (std::size_t k = 0; k < K; ++k) partials[k] = o.d(static_cast<int>(k));
    return T::from_partials(o.value(), partials, in);
  };
  if constexpr (requires { out.first; }) {
    return std::pair<T, T>{lift(out.first), lift(out.second)};
  } else {
    std::array<T, std::tuple_size_v<Out>> r;
    for (std::size_t m = 0; m < r.size(); ++m) r[m] = lift(out[m]);
    return r;
  }
}

// Evaluates a small scalar-generic function f: std::array<S, K> → std::array<S, M>
// (or std::pair<S, S>) on the inputs `in`.
//
// For doubles this is just f(in). For duals, f runs on local duals with one seed per
// input (gradient length K), and each output's gradient is then chained into the
// inputs' gradients. The values are computed by exactly the same operations as the
// plain evaluation, and the derivatives are those of the same formula, but the long
// gradients are touched once per (output, input) pair instead of once per operation:
// kernels with dozens of operations on a handful of inputs (the tilt homography,
// the fixed-point undistortion) become several times cheaper.
template <std::size_t K, class T, class F>
auto eval_chained(F&& f, const std::array<T, K>& in) {
  if constexpr (!is_dual_v<T>) {
    return f(in);
  } else {
    using Local = DualN<static_cast<int>(K)>;
    std::array<Local, K> local;
    for (std::size_t k = 0; k < K; ++k) local[k] = Local::variable(in[k].value(), static_cast<int>(K), static_cast<int>(k));
    return chain_local_outputs(f(local), in);
  }
}

}  // namespace lumetra_optim::autodiff
