// Small dense routines shared by the closed-form estimators.
//
//  * `lu_solve`: LU with partial (row) pivoting that reports a zero pivot instead of
//    producing infinities; the estimators turn that into their own error.
//  * `ridge_lstsq`: x = argmin |A x − b|² + λ|x|², through the normal equations
//    (AᵀA + λI) x = Aᵀb. Non-finite or rank-deficient systems give `Singular`.
//  * `project_to_so3`: the rotation nearest to M in the Frobenius sense, U·Vᵀ from the
//    SVD, with the smallest singular pair flipped when that would be a reflection.
#pragma once

#include <optional>

#include <Eigen/Core>

#include "core/mat3.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::math {

// Solves the square system n·x = v by LU with partial pivoting (the largest magnitude in
// the column becomes the pivot, the first on a tie). Empty when a pivot is exactly zero.
std::optional<Eigen::VectorXd> lu_solve(const Eigen::MatrixXd& n, const Eigen::VectorXd& v);

// Regularised least squares. b must have one entry per row of a (an internal fault
// otherwise: every caller builds both together).
error::Result<Eigen::VectorXd> ridge_lstsq(const Eigen::MatrixXd& a, const Eigen::VectorXd& b,
                                           double lambda);

error::Result<Eigen::Matrix3d> project_to_so3(const Eigen::Matrix3d& m);

using lumetra_core::invert3;

}  // namespace lumetra_linear::math
