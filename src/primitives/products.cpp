// Elementary products, the console printer, labels from memberships and
// small vector services.
#include "labels.h"

using tavolin::count;

extern "C" {

// P = A'B for A of n x m and B of n x k, each entry the dot product of two contiguous columns. P
// must not overlap A or B, which are still read after its first entries are written.
void crossprod(double *A, int n, int m, double *B, int k, double *P) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j) {
            double s = 0.0;
            const double *a = A + count(n, i);
            const double *b = B + count(n, j);
            for (int t = 0; t < n; ++t) s += a[t] * b[t];
            P[i + count(m, j)] = s;
        }
}

// P = AB' for A of m x n and B of k x n: both factors are walked along rows, with strides m and k.
void tcrossprod(double *A, int m, int n, double *B, int k, double *P) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j) {
            double s = 0.0;
            for (int t = 0; t < n; ++t) s += A[i + count(m, t)] * B[j + count(k, t)];
            P[i + count(m, j)] = s;
        }
}

// P = AB for A of m x n and B of n x k; P is m x k and must be separate from both.
void prod(double *A, int m, int n, double *B, int k, double *P) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j) {
            double s = 0.0;
            const double *b = B + count(n, j);
            for (int t = 0; t < n; ++t) s += A[i + count(m, t)] * b[t];
            P[i + count(m, j)] = s;
        }
}

void printMatrix(double *M, int r, int c) {
    Rprintf("\n");
    for (int i = 0; i < r; ++i) {
        for (int j = 0; j < c; ++j) Rprintf("%e ", M[i + count(r, j)]);
        Rprintf("\n");
    }
}

void Rcrossprod(double *A, int *n, int *m, double *B, int *k, double *P) {
    crossprod(A, *n, *m, B, *k, P);
    printMatrix(P, *m, *k);
}

// Labels are 1-based. The search starts from 0 with a strict comparison, so memberships 0.2, 0.5,
// 0.5 give label 2, and a row with no positive entry gives 1. NaN entries are passed over.
void get_group(int G, int n, double *z, int *labels) {
    for (int i = 0; i < n; ++i) {
        double best = 0.0;
        int which = 0;
        for (int g = 0; g < G; ++g) {
            const double v = z[i + count(n, g)];
            if (v > best) {
                best = v;
                which = g;
            }
        }
        labels[i] = which + 1;
    }
}

}  // extern "C"

namespace tavolin {

int first_largest(const double *v, std::size_t i, int n, std::size_t stride) {
    if (n <= 0) return 0;
    int where = 0;
    // If this first value is NaN, each later comparison is false and index 0 is returned.
    double best = v[i];
    for (int t = 1; t < n; ++t)
        if (v[i + stride * t] > best) {
            best = v[i + stride * t];
            where = t;
        }
    return where;
}

// Only a NaN differs from itself; n is the distance between a row's entries.
bool row_has_nan(int G, const double *z, std::size_t i, std::size_t n) {
    for (int g = 0; g < G; ++g)
        if (z[i + n * g] != z[i + n * g]) return true;
    return false;
}

void groups_of_defined_rows(int G, int n, const double *z, int *labels) {
    // The cast is sound because get_group only reads z. It must run first, since the loop below
    // overwrites its labels.
    get_group(G, n, const_cast<double *>(z), labels);
    for (int i = 0; i < n; ++i)
        if (row_has_nan(G, z, count(i), count(n))) labels[i] = 0;
}

}  // namespace tavolin

extern "C" {

// Needs n >= 1, as v[0] is read unconditionally.
double maxi(double *v, int n) {
    double best = v[0];
    for (int t = 1; t < n; ++t)
        if (v[t] > best) best = v[t];
    return best;
}

int maxi_loc(double *v, int n) { return tavolin::first_largest(v, 0, n, 1); }

// B is packed with m rows per column: for m = 2 and lda = 5, A[6] goes to B[3].
void copymx(double *A, int m, int k, int lda, double *B) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j) B[i + count(m, j)] = A[i + count(lda, j)];
}

}  // extern "C"
