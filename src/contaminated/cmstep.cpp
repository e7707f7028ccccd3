// Conditional M-step of the contaminated mixture of regressions: mixing
// proportions, proportions of good points and weights, covariate means and
// scatter, weighted least squares for the regressions, inflation factors.
#include <cmath>

#include "contaminated.h"

using tavolin::count;
using tavolin::Vec;

namespace tavolin {
namespace cn {

void eta_update(int n, int d, int G, double *X, double *z, double *M, double **P,
                double *v, double *eta, int flag, double *delta) {
    for (int g = 0; g < G; ++g) {
        mahalanobis2(g, n, d, X, G, M, P[g], delta, flag);
        const std::size_t off = count(n, g);
        double num = 0.0, den = 0.0;
        for (int i = 0; i < n; ++i) {
            const double bad = z[off + i] * (1 - v[off + i]);
            num += bad * delta[off + i];
            den += bad;
        }
        const double e = num / (static_cast<double>(d) * den);
        eta[g] = e > 1.01 ? e : 1.01;  // NaN becomes 1.01 too
    }
}

MstepScratch::MstepScratch(int n, int p, int q, int G)
    : zn(count(n, G)),
      logdet(count(G)),
      props(count(G)),
      X1(count(n, p + 1)),
      Ys(count(n, q)),
      Xs(count(n, p + 1)),
      t(count(q, p + 1)),
      u(count(p + 1, p + 1)),
      uinv(count(p + 1, p + 1)),
      r(count(n, q)),
      sc(count(n)) {}

void mstep_cn(double *x, double *y, int n, int p, int q, int G, double *z, double *mu,
              double **W, double **Sigma, double **invSigma, double tol, int maxit,
              double *D, char **model, double *wX, double *wY, double *zwX, double *zwY,
              double *fitted, double **SigmaY, double **invSigmaY, int K, double **B,
              MstepScratch &s) {
    if (K == 1) {
        get_zfact(n, p, G, z, wX, s.zn.data(), zwX);
        get_mu(p, G, n, x, zwX, mu);
        for (int g = 0; g < G; ++g)
            CovarianceCN(n, p, G, x, z, mu, g, W[g], wX, s.zn.data());
        get_pi(n, G, z, s.props.data());
        // A covariate part of dimension 0 has nothing to estimate.
        if (p > 0)
            modeltype(p, s.props.data(), G, D, W, Sigma, invSigma, s.logdet.data(), tol,
                      maxit, model);
    }
    get_zfact(n, q, G, z, wY, s.zn.data(), zwY);

    const int c1 = p + 1 > 0 ? p + 1 : 0;  // columns of the design
    double *X1 = s.X1.data();
    if (c1 > 0)
        for (int i = 0; i < n; ++i) X1[i] = 1.0;
    for (int k = 1; k < c1; ++k)
        for (int i = 0; i < n; ++i) X1[i + count(n, k)] = x[i + count(n, k - 1)];

    double *sc = s.sc.data();
    for (int g = 0; g < G; ++g) {
        const std::size_t off = count(n, g);
        double T = 0.0, ng = 0.0;
        for (int i = 0; i < n; ++i) {
            T += z[off + i] * wY[off + i];
            ng += z[off + i];
        }
        for (int i = 0; i < n; ++i) sc[i] = std::sqrt(z[off + i] * wY[off + i] / T);
        for (int c = 0; c < q; ++c)
            for (int i = 0; i < n; ++i) s.Ys[i + count(n, c)] = sc[i] * y[i + count(n, c)];
        for (int k = 0; k < c1; ++k)
            for (int i = 0; i < n; ++i) s.Xs[i + count(n, k)] = sc[i] * X1[i + count(n, k)];
        crossprod(s.Ys.data(), n, q, s.Xs.data(), c1, s.t.data());
        crossprod(s.Xs.data(), n, c1, s.Xs.data(), c1, s.u.data());
        ginv(c1, c1, s.u.data(), s.uinv.data());
        tcrossprod(s.uinv.data(), c1, c1, s.t.data(), q, B[g]);
        double *fit = fitted + count(n, q, g);
        prod(X1, n, c1, B[g], q, fit);
        for (int i = 0; i < n; ++i) sc[i] = std::sqrt(z[off + i] * wY[off + i] / ng);
        for (int c = 0; c < q; ++c)
            for (int i = 0; i < n; ++i) {
                const std::size_t k = i + count(n, c);
                s.r[k] = (y[k] - fit[k]) * sc[i];
            }
        crossprod(s.r.data(), n, q, s.r.data(), q, SigmaY[g]);
        ginv(q, q, SigmaY[g], invSigmaY[g]);
    }
}

}  // namespace cn
}  // namespace tavolin

extern "C" {

void get_priors(int n, int G, double *z, double *pi) {
    get_pi(n, G, z, pi);  // the same proportions, sum_i z_ig / n
}

void get_weights(int n, int d, int G, double *z, double *hold, double *lower, double *v,
                 double *eta, double *pi, double *alpha, double *w) {
    (void)d;
    (void)pi;
    const bool held = hold[0] == -1.0;
    for (int g = 0; g < G; ++g) {
        const std::size_t off = count(n, g);
        if (!held && n > 0) {
            double s = 0.0, t = 0.0;
            for (int i = 0; i < n; ++i) {
                s += z[off + i];
                t += z[off + i] * v[off + i];
            }
            const double ratio = t / s;
            alpha[g] = lower[g] > ratio ? lower[g] : ratio;
        }
        for (int i = 0; i < n; ++i) w[off + i] = v[off + i] + (1 - v[off + i]) / eta[g];
    }
}

void get_zfact(int n, int d, int G, double *z, double *w, double *zn, double *zw) {
    (void)d;
    for (int g = 0; g < G; ++g) {
        const std::size_t off = count(n, g);
        double ng = 0.0, tw = 0.0;
        for (int i = 0; i < n; ++i) {
            ng += z[off + i];
            tw += z[off + i] * w[off + i];
        }
        for (int i = 0; i < n; ++i) {
            zn[off + i] = z[off + i] / ng;
            zw[off + i] = z[off + i] * w[off + i] / tw;
        }
    }
}

void CovarianceCN(int n, int p, int G, double *x, double *z, double *mu, int g, double *W,
                  double *w, double *zn) {
    (void)z;
    const std::size_t off = count(n, g);
    for (int k = 0; k < p; ++k) {
        const double *xk = x + count(n, k);
        const double mk = mu[g + count(G, k)];
        for (int j = 0; j < p; ++j) {
            const double *xj = x + count(n, j);
            const double mj = mu[g + count(G, j)];
            double acc = 0.0;
            for (int i = 0; i < n; ++i)
                acc += w[off + i] * zn[off + i] * (xj[i] - mj) * (xk[i] - mk);
            W[j + count(p, k)] = acc;
        }
    }
}

void eta_max(int n, int d, int G, double *X, double *z, double *M, double **P, double *v,
             double *eta, int flag) {
    Vec delta(count(n, G));
    tavolin::cn::eta_update(n, d, G, X, z, M, P, v, eta, flag, delta.data());
}

void mstepC(double *x, double *y, int n, int p, int q, int G, double *z, double *mu,
            double **W, double **Sigma, double **invSigma, double tol, int maxit, double *D,
            char **model, double *wX, double *wY, double *zwX, double *zwY, double *fitted,
            double **SigmaY, double **invSigmaY, int L, int M, int K, double **B) {
    (void)L;
    (void)M;
    tavolin::cn::MstepScratch s(n, p, q, G);
    tavolin::cn::mstep_cn(x, y, n, p, q, G, z, mu, W, Sigma, invSigma, tol, maxit, D, model,
                          wX, wY, zwX, zwY, fitted, SigmaY, invSigmaY, K, B, s);
}

}  // extern "C"
