// "EEV": Sigma_g = lambda * D_g * A * D_g', one volume and one diagonal shape
// shared by all components, an orientation per component.
// "EVV": Sigma_g = lambda * Q_g, one volume shared by all components and a
// shape-and-orientation matrix Q_g of determinant 1 per component.
// Both are closed forms.
#include <cmath>

#include "../primitives/linalg.h"

using tavolin::count;
using tavolin::gemm_dd;
using tavolin::MatrixList;
using tavolin::Vec;

extern "C" {

void msEEV(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    if (G <= 0) return;
    const std::size_t dd = count(d, d);
    MatrixList B(G, d), Dk(G, d), Omega(G, d);
    Vec T(dd), S(dd, 0.0), A(dd), Ainv(dd, 0.0), M1(dd), M2(dd), values(count(d));

    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) B[g][t] = w[g] * W[g][t];
    // D_g: eigenvectors of B_g, columns by decreasing eigenvalue.
    for (int g = 0; g < G; ++g) tavolin::eigen_lower(d, B[g], values.data(), Dk[g]);
    // Omega_g = D_g' B_g D_g, diagonal up to rounding.
    for (int g = 0; g < G; ++g) {
        gemm_dd("T", "N", d, Dk[g], B[g], T.data());
        gemm_dd("N", "N", d, T.data(), Dk[g], Omega[g]);
    }
    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) S[t] = S[t] + Omega[g][t];

    const double c = tavolin::geometric_mean(S.data(), d, count(d) + 1);
    for (std::size_t t = 0; t < dd; ++t) A[t] = S[t] / c;
    double wsum = 0.0;
    for (int g = 0; g < G; ++g) wsum += w[g];
    const double lambda = c / wsum;
    for (int i = 0; i < d; ++i) Ainv[i + count(d, i)] = 1.0 / A[i + count(d, i)];

    const double r = 1.0 / lambda;
    for (int g = 0; g < G; ++g) {
        gemm_dd("N", "N", d, Dk[g], A.data(), M1.data());
        gemm_dd("N", "T", d, M1.data(), Dk[g], M2.data());
        for (std::size_t t = 0; t < dd; ++t) Sigma[g][t] = lambda * M2[t];
        gemm_dd("N", "N", d, Dk[g], Ainv.data(), M1.data());
        gemm_dd("N", "T", d, M1.data(), Dk[g], M2.data());
        for (std::size_t t = 0; t < dd; ++t) invSigma[g][t] = r * M2[t];
    }
    for (int g = 0; g < G; ++g) logdet[g] = d * std::log(lambda);
}

void msEVV(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    if (G <= 0) return;
    const std::size_t dd = count(d, d);
    MatrixList Q(G, d), Qinv(G, d);
    Vec c(count(G));

    for (int g = 0; g < G; ++g) {
        for (std::size_t t = 0; t < dd; ++t) Q[g][t] = w[g] * W[g][t];
        c[g] = tavolin::det_root(Q[g], d, d);
        const double r = 1.0 / c[g];
        for (std::size_t t = 0; t < dd; ++t) Q[g][t] = r * Q[g][t];
    }
    double lambda = 0.0;
    for (int g = 0; g < G; ++g) lambda += c[g];
    for (int g = 0; g < G; ++g) ginv(d, d, Q[g], Qinv[g]);

    const double r = 1.0 / lambda;
    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) {
            Sigma[g][t] = lambda * Q[g][t];
            invSigma[g][t] = r * Qinv[g][t];
        }
    for (int g = 0; g < G; ++g) logdet[g] = d * std::log(lambda);
}

}  // extern "C"
