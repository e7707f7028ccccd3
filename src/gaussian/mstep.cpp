// The mixture M-step: proportions, means, scatter matrices, the covariance
// structure; and distances from means recomputed from the memberships.
#include "../internal.h"

using tavolin::count;
using tavolin::Vec;

extern "C" {

void get_pi(int n, int G, double *z, double *pi) {
    for (int g = 0; g < G; ++g) {
        const double *col = z + count(n, g);
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += col[i];
        pi[g] = s / static_cast<double>(n);
    }
}

void get_ng(int n, int G, double *z, double *ng) {
    for (int g = 0; g < G; ++g) {
        const double *col = z + count(n, g);
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += col[i];
        ng[g] = s;
    }
}

void get_mu(int d, int G, int n, double *X, double *z, double *mu) {
    Vec ng(count(G));
    get_ng(n, G, z, ng.data());
    for (int g = 0; g < G; ++g) {
        const double *zg = z + count(n, g);
        for (int t = 0; t < d; ++t) {
            const double *xt = X + count(n, t);
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += xt[k] * zg[k];
            mu[g + count(G, t)] = s;
        }
    }
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < d; ++t) mu[g + count(G, t)] /= ng[g];
}

void Covariance(int n, int d, int G, double *X, double *z, double *mu, int g,
                double *W) {
    Vec w(count(n));
    const double *zg = z + count(n, g);
    double s = 0.0;
    for (int k = 0; k < n; ++k) {
        w[k] = zg[k];
        s += w[k];
    }
    for (int k = 0; k < n; ++k) w[k] = w[k] / s;
    for (int b = 0; b < d; ++b) {
        const double *xb = X + count(n, b);
        const double mb = mu[g + count(G, b)];
        for (int a = 0; a < d; ++a) {
            const double *xa = X + count(n, a);
            const double ma = mu[g + count(G, a)];
            double acc = 0.0;
            for (int k = 0; k < n; ++k) acc += w[k] * (xa[k] - ma) * (xb[k] - mb);
            W[a + count(d, b)] = acc;
        }
    }
}

void mahalanobis(int g, int n, int d, double *X, double *z, int G, double *mu,
                 double *P, double *delta) {
    get_mu(d, G, n, X, z, mu);
    mahalanobis2(g, n, d, X, G, mu, P, delta, 0);
}

void mstep(double *X, int n, int d, int G, double *z, double *mu, double **W,
           double **Sigma, double **invSigma, double *logdet, double tol, int maxit,
           double *D, char **model) {
    get_mu(d, G, n, X, z, mu);
    for (int g = 0; g < G; ++g) Covariance(n, d, G, X, z, mu, g, W[g]);
    Vec pi(count(G));
    get_pi(n, G, z, pi.data());
    modeltype(d, pi.data(), G, D, W, Sigma, invSigma, logdet, tol, maxit, model);
}

}  // extern "C"

namespace tavolin {

void gaussian_log_dens(int n, int d, int G, double *X, double *mu, double **invSigma,
                       const double *logdet, double *ell) {
    const double c = (static_cast<double>(d) * 0.5) * LOG_2PI;
    for (int g = 0; g < G; ++g) {
        mahalanobis2(g, n, d, X, G, mu, invSigma[g], ell, 0);
        double *col = ell + count(n, g);
        const double half_ld = 0.5 * logdet[g];
        for (int i = 0; i < n; ++i) col[i] = ((-0.5 * col[i]) - half_ld) - c;
    }
}

}  // namespace tavolin
