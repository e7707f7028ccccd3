// Absolute determinants, pseudo-inverses and in-place inverses via LAPACK.
#include <cmath>
#include <limits>

#include "../internal.h"

using tavolin::count;
using tavolin::Vec;

namespace {

// Leading n x n block of A (leading dimension lda) into a dense n x n copy.
Vec leading_block(const double *A, int n, int lda) {
    Vec S(count(n, n));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) S[i + count(n, j)] = A[i + count(lda, j)];
    return S;
}

bool all_finite(const Vec &v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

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
    if (!all_finite(S)) {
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
    return info;
}

void inverse(double *A, int n) {
    if (n <= 0) return;
    tavolin::IVec piv(n);
    int lwork = n * n, info = 0;
    Vec work(count(n, n));
    F77_CALL(dgetrf)(&n, &n, A, &n, piv.data(), &info);
    F77_CALL(dgetri)(&n, A, &n, piv.data(), work.data(), &lwork, &info);
}

}  // extern "C"
