// Squared Mahalanobis distances and normal component densities from
// precision matrices.
#include <cmath>

#include "../internal.h"

using tavolin::count;
using tavolin::Vec;

namespace tavolin {

void log_PX(int n, int d, double *X, int G, double *M, double **P, double *logdens,
            int flag) {
    if (count(n, G) == 0) return;
    get_delta(n, d, X, G, M, P, logdens, flag);
    const double dl = static_cast<double>(d) * LOG_2PI;
    for (int g = 0; g < G; ++g) {
        double det = 0.0;
        determinant(P[g], d, d, &det);
        const double ldet = std::log(1.0 / det);
        double *col = logdens + count(n, g);
        for (int i = 0; i < n; ++i) col[i] = -0.5 * ((col[i] + ldet) + dl);
    }
}

void log_PXbad(int n, int d, double *X, int G, double *M, double **P, double *eta,
               double *logdens, int flag) {
    MatrixList scaled(G, d);
    const std::size_t dd = count(d, d);
    for (int g = 0; g < G; ++g) {
        const double r = 1.0 / eta[g];
        for (std::size_t t = 0; t < dd; ++t) scaled[g][t] = r * P[g][t];
    }
    log_PX(n, d, X, G, M, scaled.data(), logdens, flag);
}

}  // namespace tavolin

namespace {

void exp_inplace(double *v, std::size_t len) {
    for (std::size_t t = 0; t < len; ++t) v[t] = std::exp(v[t]);
}

}  // namespace

extern "C" {

void mahalanobis2(int g, int n, int d, double *X, int G, double *M, double *P,
                  double *delta, int flag) {
    Vec r(count(d));
    double *out = delta + count(n, g);
    for (int i = 0; i < n; ++i) {
        for (int t = 0; t < d; ++t) {
            const double m = flag ? M[i + count(n, t) + count(n, d, g)] : M[g + count(G, t)];
            r[t] = X[i + count(n, t)] - m;
        }
        double total = 0.0;
        for (int a = 0; a < d; ++a) {
            const double *Pa = P + count(d, a);
            double s = 0.0;
            for (int t = 0; t < d; ++t) s += r[t] * Pa[t];
            total += s * r[a];
        }
        out[i] = total;
    }
}

void get_delta(int n, int d, double *X, int G, double *M, double **P, double *delta,
               int flag) {
    for (int g = 0; g < G; ++g) mahalanobis2(g, n, d, X, G, M, P[g], delta, flag);
}

void get_PX(int n, int d, double *X, int G, double *M, double **P, double *dens,
            int flag) {
    tavolin::log_PX(n, d, X, G, M, P, dens, flag);
    exp_inplace(dens, count(n, G));
}

void get_PXbad(int n, int d, double *X, int G, double *M, double **P, double *eta,
               double *dens, int flag) {
    tavolin::log_PXbad(n, d, X, G, M, P, eta, dens, flag);
    exp_inplace(dens, count(n, G));
}

void dN(int *n, int *d, int *G, double *X, double *M, double *P, double *dens) {
    tavolin::host_call([&] {
        tavolin::MatrixList blocks(*G, *d);
        blocks.load(P);
        get_PX(*n, *d, X, *G, M, blocks.data(), dens, 0);
    });
}

void Rmala(int *g, int *n, int *d, double *X, int *G, double *M, double *P,
           double *delta, int *flag) {
    // Only a column that the n x G output has may be written.
    if (*g < 0 || *g >= *G) return;
    mahalanobis2(*g, *n, *d, X, *G, M, P, delta, *flag);
}

}  // extern "C"
