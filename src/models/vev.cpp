// "VEV": Sigma_g = lambda_g * D_g * A * D_g', a volume and an orientation per
// component and one diagonal shape shared by all.  The orientations are the
// eigenvectors of the weighted scatter matrices; volumes and shape depend on
// each other and are fitted by alternation.
#include <cmath>

#include "../primitives/linalg.h"

using tavolin::count;
using tavolin::gemm_dd;
using tavolin::MatrixList;
using tavolin::Vec;

namespace {

// The objective before the first pass of the "VEV" alternation: above the
// first objective of ordinary data, so that the alternation starts.
constexpr double VEV_FIRST_PREVIOUS = 1e9;

// D_g' B_g D_g into Out with B_g = w_g W_g and D_g its eigenvectors (columns
// by decreasing eigenvalue), for every g.
void rotate_scatter(double **W, double **Out, double **Dk, const double *w, int G, int d) {
    const std::size_t dd = count(d, d);
    Vec B(dd), T(dd), values(count(d));
    for (int g = 0; g < G; ++g) {
        for (std::size_t t = 0; t < dd; ++t) B[t] = w[g] * W[g][t];
        tavolin::eigen_lower(d, B.data(), values.data(), Dk[g]);
        gemm_dd("T", "N", d, Dk[g], B.data(), T.data());
        gemm_dd("N", "N", d, T.data(), Dk[g], Out[g]);
    }
}

// Volumes lambda_g = sum_i Omega_g,ii / A_ii / (w_g d) from the current shape.
void update_volumes(double **Omega, const double *A, const double *w, int G, int d,
                    double *lambda) {
    for (int g = 0; g < G; ++g) {
        double s = 0.0;
        for (int i = 0; i < d; ++i) {
            const std::size_t ii = i + count(d, i);
            s += (1.0 / A[ii]) * Omega[g][ii];
        }
        lambda[g] = s / (w[g] * d);
    }
}

double objective(const double *w, const double *lambda, int G, int d) {
    double s = 0.0;
    for (int g = 0; g < G; ++g) s += w[g] * (std::log(lambda[g]) + 1.0);
    return d * s;
}

}  // namespace

extern "C" {

void getEkOk(double **W, double **Omega, double **Dk, double *w, int G, int d) {
    rotate_scatter(W, Omega, Dk, w, G, d);
}

void getOk(double **W, double **Out, double *w, int G, int d) {
    if (G <= 0) return;
    MatrixList Dk(G, d);
    rotate_scatter(W, Out, Dk.data(), w, G, d);
    for (int g = 0; g < G; ++g)
        for (int j = 0; j < d; ++j)
            for (int i = 0; i < d; ++i)
                if (i != j) Out[g][i + count(d, j)] = 0.0;
}

void getA(double **Omega, double *A, double *lambda, int G, int d) {
    const std::size_t dd = count(d, d);
    for (std::size_t t = 0; t < dd; ++t) A[t] = 0.0;
    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) A[t] = A[t] + Omega[g][t] / lambda[g];
    Vec a(count(d));
    for (int i = 0; i < d; ++i) a[i] = A[i + count(d, i)];
    for (std::size_t t = 0; t < dd; ++t) A[t] = 0.0;
    const double root = tavolin::geometric_mean(a.data(), d, 1);
    for (int i = 0; i < d; ++i) A[i + count(d, i)] = a[i] / root;
}

void msVEV(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet, double tol, int maxit) {
    if (G <= 0) return;
    const std::size_t dd = count(d, d);
    MatrixList Omega(G, d), Dk(G, d);
    Vec lambda(count(G)), A(dd), Ainv(dd, 0.0), M1(dd), M2(dd);

    getEkOk(W, Omega.data(), Dk.data(), w, G, d);
    for (int g = 0; g < G; ++g) {
        double s = 0.0;
        for (int i = 0; i < d; ++i) s += Omega[g][i + count(d, i)];
        lambda[g] = s / (w[g] * d);
    }

    getA(Omega.data(), A.data(), lambda.data(), G, d);
    update_volumes(Omega.data(), A.data(), w, G, d, lambda.data());
    double F = objective(w, lambda.data(), G, d);

    // F is negative whenever the volumes are below 1 (data in large units),
    // so relative changes are taken against |F|: the number of passes then
    // does not depend on the unit of measurement.
    int k = 1;
    bool more = (VEV_FIRST_PREVIOUS - F) / std::fabs(F) > tol && maxit > 1;
    while (more) {
        getA(Omega.data(), A.data(), lambda.data(), G, d);
        update_volumes(Omega.data(), A.data(), w, G, d, lambda.data());
        const double Fnew = objective(w, lambda.data(), G, d);
        ++k;
        more = (F - Fnew) / std::fabs(Fnew) > tol && maxit > k;
        if (more) F = Fnew;
    }

    for (int i = 0; i < d; ++i) Ainv[i + count(d, i)] = 1.0 / A[i + count(d, i)];
    for (int g = 0; g < G; ++g) {
        const double r = 1.0 / lambda[g];
        gemm_dd("N", "N", d, Dk[g], A.data(), M1.data());
        gemm_dd("N", "T", d, M1.data(), Dk[g], M2.data());
        for (std::size_t t = 0; t < dd; ++t) Sigma[g][t] = lambda[g] * M2[t];
        gemm_dd("N", "N", d, Dk[g], Ainv.data(), M1.data());
        gemm_dd("N", "T", d, M1.data(), Dk[g], M2.data());
        for (std::size_t t = 0; t < dd; ++t) invSigma[g][t] = r * M2[t];
    }
    for (int g = 0; g < G; ++g) logdet[g] = d * std::log(lambda[g]);
}

}  // extern "C"
