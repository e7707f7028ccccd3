// Determinants in logarithms and roots, the d x d products of the covariance
// structures and the symmetric eigen-decomposition of a scatter matrix.
#ifndef TAVOLIN_PRIMITIVES_LINALG_H
#define TAVOLIN_PRIMITIVES_LINALG_H

#include "../internal.h"

namespace tavolin {

// Whether every one of the len doubles at X is finite.
bool all_finite(const double *X, std::size_t len);
// NaN into each of the len doubles at X.
void fill_nan(double *X, std::size_t len);
// The trace of the d x d matrix A (its diagonal summed in increasing order).
double trace(int d, const double *A);

// log |det A| of the leading n x n block of A (leading dimension lda): the
// log of determinant's value where that is a normal number, otherwise the
// sum of the logs of the absolute diagonal of the LU factors, finite wherever
// the determinant itself over- or underflows.  0 for n <= 0.
double log_abs_det(const double *A, int n, int lda);
// log |det A^-1| = -log |det A| in the same way, log(1 / det) where det is a
// normal number (the log-determinant of a covariance from its precision).
double log_abs_det_of_inverse(const double *A, int n, int lda);
// |det A|^(1/n): the root of determinant's value where that is a normal
// number, otherwise exp(log_abs_det / n).  1 for n <= 0.
double det_root(const double *A, int n, int lda);
// (v_0 v_s ... v_(n-1)s)^(1/n) for the n entries stride apart: the root of
// their product formed in increasing order, or, where that product over- or
// underflows, exp of the mean of their logs.
double geometric_mean(const double *v, int n, std::size_t stride);

// C = op(A) * op(B) for d x d matrices (leading dimensions d) through BLAS
// dgemm with factors 1 and 0; ta and tb are "N" or "T".  No-op for d < 1.
inline void gemm_dd(const char *ta, const char *tb, int d, const double *A, const double *B,
                    double *C) {
    if (d < 1) return;
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)(ta, tb, &d, &d, &d, &one, A, &d, B, &d, &zero, C, &d FCONE FCONE);
}
// eigen() of the symmetric matrix whose lower triangle is that of the n x n
// matrix B (B is only read): a scatter matrix that is symmetric up to
// rounding then reaches the symmetric solver and yields orthonormal vectors.
void eigen_lower(int n, const double *B, double *wr, double *V);

}  // namespace tavolin

#endif
