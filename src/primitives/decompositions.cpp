// Eigen- and singular-value decompositions through LAPACK.  Eigenvalues are
// returned sorted by decreasing modulus, a stable order that the covariance
// estimators rely on: column k of every orientation belongs to the k-th
// largest eigenvalue of its matrix.
#include <cmath>
#include <limits>
#include <utility>

#include "linalg.h"

using tavolin::all_finite;
using tavolin::count;
using tavolin::fill_nan;
using tavolin::Vec;

namespace {

// Optimal workspace size from a LAPACK workspace query, truncated; never
// below 1.
int workspace_size(double query) {
    const int lwork = static_cast<int>(query);
    return lwork < 1 ? 1 : lwork;
}

bool exactly_symmetric(const double *A, int n) {
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < n; ++i)
            if (!(A[i + count(n, j)] == A[j + count(n, i)])) return false;
    return true;
}

// Symmetric solver: eigenvalues ascending, orthonormal eigenvectors.
int symmetric_eigen(int n, double *A, double *wr, double *V) {
    const char *jobz = "V", *uplo = "L";
    int lwork = -1, info = 0;
    double query = 0.0;
    F77_CALL(dsyev)(jobz, uplo, &n, A, &n, wr, &query, &lwork, &info FCONE FCONE);
    lwork = workspace_size(query);
    Vec work(lwork);
    F77_CALL(dsyev)(jobz, uplo, &n, A, &n, wr, work.data(), &lwork, &info FCONE FCONE);
    const std::size_t nn = count(n, n);
    for (std::size_t t = 0; t < nn; ++t) V[t] = A[t];
    return info;
}

// General solver: right eigenvectors of unit length, complex pairs as two
// adjacent columns (real part, imaginary part).
int general_eigen(int n, double *A, double *wr, double *wi, double *V) {
    const char *jobv = "V";
    Vec VL(count(n, n));
    int lwork = -1, info = 0;
    double query = 0.0;
    F77_CALL(dgeev)(jobv, jobv, &n, A, &n, wr, wi, VL.data(), &n, V, &n, &query, &lwork,
                    &info FCONE FCONE);
    lwork = workspace_size(query);
    Vec work(lwork);
    F77_CALL(dgeev)(jobv, jobv, &n, A, &n, wr, wi, VL.data(), &n, V, &n, work.data(), &lwork,
                    &info FCONE FCONE);
    return info;
}

// V(i, k) = VT(k, i) for the n x n transpose VT, whose leading dimension is n.
void untranspose(int n, const double *VT, double *V) {
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i) V[i + count(n, k)] = VT[k + count(n, i)];
}

}  // namespace

namespace tavolin {

void eigen_lower(int n, const double *B, double *wr, double *V) {
    if (n <= 0) return;
    Vec S(count(n, n));
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) {
            const double b = B[i + count(n, j)];
            S[i + count(n, j)] = b;
            S[j + count(n, i)] = b;
        }
    ::eigen(n, S.data(), wr, V);
}

}  // namespace tavolin

extern "C" {

void eigen(int n, double *A, double *wr, double *V) {
    if (n <= 0) return;  // LAPACK refuses a leading dimension of 0
    // LAPACK's iterative solvers need not end on a NaN or an infinity (the
    // bidiagonal QR iteration of the SVD has been seen to spin forever), so
    // a matrix holding one is not handed to them: its factors are NaN.
    if (!all_finite(A, count(n, n))) {
        fill_nan(wr, count(n));
        fill_nan(V, count(n, n));
        return;
    }
    Vec wi(count(n), 0.0);
    // The general solver need not return orthogonal eigenvectors for a
    // repeated eigenvalue of a symmetric matrix; the symmetric one does.
    const int info = exactly_symmetric(A, n) ? symmetric_eigen(n, A, wr, V)
                                             : general_eigen(n, A, wr, wi.data(), V);
    // The iteration did not converge: no partial decomposition is handed on.
    if (info != 0) {
        fill_nan(wr, count(n));
        fill_nan(V, count(n, n));
        return;
    }
    dgeev_sort(wr, wi.data(), V, n);
}

void dgeev_sort(double *wr, double *wi, double *V, int n) {
    if (n <= 0) return;
    Vec key(count(n));
    for (int k = 0; k < n; ++k) key[k] = wr[k] * wr[k] + wi[k] * wi[k];
    // n bubble passes; only a strictly larger key moves forward, so equal
    // keys keep their order and a NaN key never moves.
    for (int pass = 0; pass < n; ++pass) {
        for (int k = 0; k + 1 < n; ++k) {
            if (std::fabs(key[k + 1]) > std::fabs(key[k])) {
                std::swap(key[k], key[k + 1]);
                std::swap(wr[k], wr[k + 1]);
                std::swap(wi[k], wi[k + 1]);
                double *a = V + count(n, k), *b = V + count(n, k + 1);
                for (int i = 0; i < n; ++i) std::swap(a[i], b[i]);
            }
        }
    }
}

void svd(int m, int n, double *X, double *s, double *U, double *V) {
    if (m <= 0 || n <= 0) {
        if (n > 0) tavolin::set_identity(V, n);
        return;
    }
    const int r = m < n ? m : n;
    if (!all_finite(X, count(m, n))) {
        fill_nan(s, count(r));
        fill_nan(U, count(m, r));
        fill_nan(V, count(n, n));
        return;
    }
    const char *jobz = "S";
    // Columns of V beyond min(m, n) stay zero when m < n.
    Vec VT(count(n, n), 0.0);
    tavolin::IVec iwork(count(8, n));
    int lwork = -1, info = 0;
    double query = 0.0;
    F77_CALL(dgesdd)(jobz, &m, &n, X, &m, s, U, &m, VT.data(), &n, &query, &lwork,
                     iwork.data(), &info FCONE);
    lwork = workspace_size(query);
    Vec work(lwork);
    F77_CALL(dgesdd)(jobz, &m, &n, X, &m, s, U, &m, VT.data(), &n, work.data(), &lwork,
                     iwork.data(), &info FCONE);
    if (info != 0) {  // not converged
        fill_nan(s, count(r));
        fill_nan(U, count(m, r));
        fill_nan(V, count(n, n));
        return;
    }
    untranspose(n, VT.data(), V);
}

void svd1(int m, int n, double *X, double *s, double *U, double *V) {
    if (m <= 0 || n <= 0) {  // a full decomposition of an empty matrix
        if (m > 0) tavolin::set_identity(U, m);
        if (n > 0) tavolin::set_identity(V, n);
        return;
    }
    if (!all_finite(X, count(m, n))) {
        fill_nan(s, count(m < n ? m : n));
        fill_nan(U, count(m, m));
        fill_nan(V, count(n, n));
        return;
    }
    const char *job = "A";
    Vec VT(count(n, n));
    int lwork = -1, info = 0;
    double query = 0.0;
    F77_CALL(dgesvd)(job, job, &m, &n, X, &m, s, U, &m, VT.data(), &n, &query, &lwork,
                     &info FCONE FCONE);
    lwork = workspace_size(query);
    Vec work(lwork);
    F77_CALL(dgesvd)(job, job, &m, &n, X, &m, s, U, &m, VT.data(), &n, work.data(), &lwork,
                     &info FCONE FCONE);
    if (info != 0) {  // not converged
        fill_nan(s, count(m < n ? m : n));
        fill_nan(U, count(m, m));
        fill_nan(V, count(n, n));
        return;
    }
    untranspose(n, VT.data(), V);
}

}  // extern "C"
