// The weighted least-squares kernels of the contaminated M-step (their
// arguments, block sizes and the sums each forms).
#ifndef TAVOLIN_CONTAMINATED_REGRESSION_H
#define TAVOLIN_CONTAMINATED_REGRESSION_H

#include <cstddef>

#include "../internal.h"
#include "../simd/simd.h"

namespace tavolin {
namespace cn {

// Observations per block of the regression sums: a block of the design and
// of the scales stays in the L1 cache while every component passes over it.
constexpr int REG_BLOCK = 256;

// Arguments of design_sums: m observations of the design held as rows of
// ld doubles (X1r), q responses y (n apart), their scales s; running sums U
// (ld x ld) and T (ld x q); xs scratch of ld doubles.
struct DesignArgs {
    int m, ld, q;
    const double *X1r, *y;
    std::size_t n;
    const double *s;
    double *U, *T, *xs;
};

// The same sums for rows of four (p <= 3) and one response, with the lanes
// running over R <= 4 components instead: with s_l the scales of component
// l (column l of s, n apart), x_i = s_l * X1[r, i] and ys = s_l * y[r],
//   acc[4*e(i, j) + l] += x_i * x_j   (i <= j, e(i, j) = j (j + 1) / 2 + i),
//   acc[4*(10 + i) + l] += ys * x_i,
// the same products in the same order as design_sums_fixed<1, 1>.
struct LaneArgs {
    int m, R;
    const double *X1r, *y;
    std::size_t n;
    const double *s;
    double *acc;
};
constexpr int LANE_SUMS = 14;  // 10 entries of u, 4 of t

// Fitted values of m observations under one component, fit[k + n*c] =
// sum_t X1[k, t] * B[t + c1*c] (t increasing, X1 = [1 | x]), and the scaled
// residuals r[k + ldr*c] = (y[k + n*c] - fit[k + n*c]) * s2[k].  Four
// observations side by side.
struct ResidualArgs {
    int m, c1, q;
    const double *x, *y;
    std::size_t n;
    const double *B, *s2;
    double *fit, *r;
    std::size_t ldr;
};

// s[k] = sqrt((z[k] * w[k]) / T) for k < m (w null: weights 1).
void scales(Isa isa, int m, const double *z, const double *w, double T, double *s);
// The sums of the scaled design and responses (DesignArgs), the same four
// components at a time for p <= 3 and q = 1 (LaneArgs), fitted values and
// scaled residuals (ResidualArgs).
void design_sums(Isa isa, const DesignArgs &a);
void design_lanes(Isa isa, const LaneArgs &a);
void residuals(Isa isa, const ResidualArgs &a);
// The residual scatter of every component over one block of m observations.
void residual_sums(int m, int q, int G, const double *r, std::size_t ldr, double *S);
// True when a and b are the same double (then a quotient by either is the same).
bool same(double a, double b);

// The inverse-Wishart prior of the error covariances: `dof` degrees of
// freedom and the scale matrix `scale` (q x q).  Host layout: dof, then the
// scale, column-major.
struct ErrorPrior {
    double dof = 0.0;
    const double *scale = nullptr;
};
inline ErrorPrior error_prior_from(const double *v) { return ErrorPrior{v[0], v + 1}; }
// A component's error covariance at its posterior mode, from its residual
// scatter S (q x q, weighted as the M-step weighs it) and total weight:
// S <- (scale + S) / (total + dof + q + 1).
void error_mode(int q, double total, const ErrorPrior &p, double *S);

}  // namespace cn
}  // namespace tavolin

#endif
