// Absolute determinants, pseudo-inverses and in-place inverses via LAPACK.
#include <cfloat>
#include <cmath>
#include <limits>

#include "linalg.h"

using tavolin::count;
using tavolin::IVec;
using tavolin::Vec;

namespace {

// Leading n x n block of A (leading dimension lda) into a dense n x n copy.
Vec leading_block(const double *A, int n, int lda) {
    Vec S(count(n, n));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) S[i + count(n, j)] = A[i + count(lda, j)];
    return S;
}

// A positive, finite, normal double: a product that neither overflowed nor
// lost its precision to underflow.
bool normal_positive(double v) { return v >= DBL_MIN && v <= DBL_MAX; }

}  // namespace

namespace tavolin {

bool all_finite(const double *X, std::size_t len) {
    for (std::size_t t = 0; t < len; ++t)
        if (!std::isfinite(X[t])) return false;
    return true;
}

void fill_nan(double *X, std::size_t len) {
    for (std::size_t t = 0; t < len; ++t) X[t] = std::numeric_limits<double>::quiet_NaN();
}

double trace(int d, const double *A) {
    double t = 0.0;
    for (int k = 0; k < d; ++k) t += A[k + count(d, k)];
    return t;
}

namespace {

// One LU factorisation of A's leading block: |product of the pivots| formed as
// determinant forms it, into *det, and the sum of the logs of the absolute
// pivots, returned.  An exactly zero pivot gives a product of 0 and a sum of
// -Inf, the determinant of a singular matrix and its log.
double lu_logs(const double *A, int n, int lda, double *det) {
    Vec S = leading_block(A, n, lda);
    IVec piv(n);
    int info = 0;
    F77_CALL(dgetrf)(&n, &n, S.data(), &n, piv.data(), &info);
    double v = 1.0, s = 0.0;
    for (int i = 0; i < n; ++i) {
        const double u = S[i + count(n, i)];
        v *= u;
        s += std::log(std::fabs(u));
    }
    *det = v < 0 ? -v : v;
    return s;
}

}  // namespace

// Where the product is a normal number its log is as accurate as the sum of
// logs, and is the value the library has always used; only where it over-
// or underflows does the sum take over.
double log_abs_det(const double *A, int n, int lda) {
    if (n <= 0) return 0.0;
    double det = 0.0;
    const double s = lu_logs(A, n, lda, &det);
    return normal_positive(det) ? std::log(det) : s;
}

double log_abs_det_of_inverse(const double *A, int n, int lda) {
    if (n <= 0) return 0.0;
    double det = 0.0;
    const double s = lu_logs(A, n, lda, &det);
    return normal_positive(det) ? std::log(1.0 / det) : -s;
}

double det_root(const double *A, int n, int lda) {
    if (n <= 0) return 1.0;  // the root of the empty product
    double det = 0.0;
    determinant(const_cast<double *>(A), n, lda, &det);
    if (normal_positive(det)) return std::pow(det, 1.0 / n);
    // Over- or underflowed (or exactly singular: exp(-Inf) = 0).
    return std::exp(log_abs_det(A, n, lda) / n);
}

double geometric_mean(const double *v, int n, std::size_t stride) {
    double p = 1.0;
    for (int k = 0; k < n; ++k) p *= v[stride * k];
    if (n == 1 || normal_positive(p)) return std::pow(p, 1.0 / n);
    // The product over- or underflowed: the same root from the logarithms (a
    // zero entry gives exp(-Inf) = 0, a negative one NaN, as the root would).
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += std::log(v[stride * k]);
    return std::exp(s / n);
}

}  // namespace tavolin

extern "C" {

int determinant(double *A, int n, int lda, double *det) {
    if (n <= 0) {  // the empty product; LAPACK refuses an order of 0 here
        *det = 1.0;
        return 0;
    }
    Vec S = leading_block(A, n, lda);
    tavolin::IVec piv(n);
    int info = 0;
    F77_CALL(dgetrf)(&n, &n, S.data(), &n, piv.data(), &info);
    double v = 1.0;
    for (int i = 0; i < n; ++i) v *= S[i + count(n, i)];
    if (v < 0) v = -v;
    *det = v;
    return info;
}

int ginv(int n, int lda, double *A, double *Ainv) {
    if (n <= 0) return 0;
    Vec S = leading_block(A, n, lda);
    // The singular-value iteration need not end on a NaN or an infinite
    // entry; such a matrix has no pseudo-inverse to speak of.
    if (!tavolin::all_finite(S.data(), S.size())) {
        const std::size_t nn = count(n, n);
        for (std::size_t t = 0; t < nn; ++t) Ainv[t] = std::numeric_limits<double>::quiet_NaN();
        return 1;
    }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) Ainv[i + count(n, j)] = (i == j) ? 1.0 : 0.0;
    Vec sv(n);
    double rcond = -1.0;
    int rank = -1, info = 0, lwork = -1;
    double query = 0.0;
    F77_CALL(dgelss)(&n, &n, &n, S.data(), &n, Ainv, &n, sv.data(), &rcond, &rank,
                     &query, &lwork, &info);
    lwork = static_cast<int>(query);
    if (lwork < 1) lwork = 1;
    Vec work(lwork);
    F77_CALL(dgelss)(&n, &n, &n, S.data(), &n, Ainv, &n, sv.data(), &rcond, &rank,
                     work.data(), &lwork, &info);
    // The singular values did not converge: no partial result is handed on.
    if (info != 0) tavolin::fill_nan(Ainv, count(n, n));
    return info;
}

void inverse(double *A, int n) {
    if (n <= 0) return;
    tavolin::IVec piv(n);
    int lwork = n * n, info = 0;
    Vec work(count(n, n));
    F77_CALL(dgetrf)(&n, &n, A, &n, piv.data(), &info);
    if (info == 0) F77_CALL(dgetri)(&n, A, &n, piv.data(), work.data(), &lwork, &info);
    // A singular matrix has no inverse: NaN rather than a half-inverted A.
    if (info != 0) tavolin::fill_nan(A, count(n, n));
}

}  // extern "C"
