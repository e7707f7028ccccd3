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
    const std::size_t dd = count(d, d);
    if (dd == 0) return;
    Vec w(count(n));
    const double *zg = z + count(n, g);
    double s = 0.0;
    for (int k = 0; k < n; ++k) {
        w[k] = zg[k];
        s += w[k];
    }
    for (int k = 0; k < n; ++k) w[k] = w[k] / s;
    // W[a + d*b] = sum_k (w_k * (x_ka - m_a)) * (x_kb - m_b), k increasing, as a
    // sequence of rank-one updates over blocks of observations held row-wise.
    constexpr int B = 128;
    Vec acc(dd, 0.0), r(count(d, B)), wr(count(d, B));
    const std::size_t D = count(d);
    for (int k0 = 0; k0 < n; k0 += B) {
        const int m = (n - k0 < B) ? n - k0 : B;
        for (int a = 0; a < d; ++a) {
            const double *xa = X + count(n, a) + k0;
            const double ma = mu[g + count(G, a)];
            for (int kk = 0; kk < m; ++kk) {
                const double res = xa[kk] - ma;
                r[a + D * kk] = res;
                wr[a + D * kk] = w[k0 + kk] * res;
            }
        }
        for (int kk = 0; kk < m; ++kk) {
            const double *wk = &wr[D * kk];
            const double *rk = &r[D * kk];
            for (int b = 0; b < d; ++b) {
                const double rb = rk[b];
                double *col = &acc[D * b];
                for (int a = 0; a < d; ++a) col[a] += wk[a] * rb;
            }
        }
    }
    for (std::size_t t = 0; t < dd; ++t) W[t] = acc[t];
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
    // Distances of a block of observations at a time, each observation's sums
    // in the order of mahalanobis2: s_a = sum_t r_t P[t + d*a], total += s_a r_a.
    constexpr int B = 256;
    const std::size_t D = count(d);
    Vec r(count(d, B)), sa(B), total(B);
    for (int g = 0; g < G; ++g) {
        const double *P = invSigma[g];
        double *col = ell + count(n, g);
        const double half_ld = 0.5 * logdet[g];
        for (int i0 = 0; i0 < n; i0 += B) {
            const int m = (n - i0 < B) ? n - i0 : B;
            for (int t = 0; t < d; ++t) {
                const double *xt = X + count(n, t) + i0;
                const double mt = mu[g + count(G, t)];
                double *rt = &r[B * t];
                for (int ii = 0; ii < m; ++ii) rt[ii] = xt[ii] - mt;
            }
            for (int ii = 0; ii < m; ++ii) total[ii] = 0.0;
            for (int a = 0; a < d; ++a) {
                const double *Pa = P + D * a;
                for (int ii = 0; ii < m; ++ii) sa[ii] = 0.0;
                for (int t = 0; t < d; ++t) {
                    const double p = Pa[t];
                    const double *rt = &r[B * t];
                    for (int ii = 0; ii < m; ++ii) sa[ii] += rt[ii] * p;
                }
                const double *ra = &r[B * a];
                for (int ii = 0; ii < m; ++ii) total[ii] += sa[ii] * ra[ii];
            }
            for (int ii = 0; ii < m; ++ii)
                col[i0 + ii] = ((-0.5 * total[ii]) - half_ld) - c;
        }
    }
}

}  // namespace tavolin
