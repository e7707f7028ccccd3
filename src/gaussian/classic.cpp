// The classic EM driver: a fixed start of three M-steps, a stored trace of
// log-likelihoods, an Aitken-distance stopping rule and a model-based
// classification; with its E-step, log-likelihood and MAP building blocks.
//
// Posteriors and log-likelihood terms come from log-densities: where the
// direct exponentials of a row underflow (an observation far from every
// component) the row is shifted by its largest term instead.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "gaussian.h"

using tavolin::count;
using tavolin::Vec;

namespace {

inline bool usable(double s) { return s >= DBL_MIN && s <= DBL_MAX; }

// Posteriors into z (n x G) from log-densities ell: z_ig proportional to
// exp(log(pi_g) + ell_ig).  logpi (G), s and r (n) are scratch.
void posteriors(tavolin::Isa isa, int n, int G, const double *pi, const double *ell,
                double *logpi, double *s, double *r, double *z) {
    const std::size_t N = count(n);
    for (int g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
    for (int g = 0; g < G; ++g) tavolin::exp_shifted(isa, N, logpi[g], ell + N * g, z + N * g);
    tavolin::mix_sums(isa, n, G, nullptr, z, s);
    tavolin::divide_rows(isa, n, G, nullptr, z, s, z, r);
    for (int i = 0; i < n; ++i) {
        if (usable(s[i]) || tavolin::shifted_posterior_row(G, logpi, ell, i, N, z)) continue;
        for (int g = 0; g < G; ++g) z[i + N * g] = z[i + N * g] / s[i];
    }
}

// Observed-data log-likelihood from log-densities ell; f, logpi and s scratch.
double mixture_loglik(tavolin::Isa isa, int n, int G, const double *pi, const double *ell,
                      double *f, double *logpi, double *s) {
    const std::size_t N = count(n);
    const std::size_t len = count(n, G);
    tavolin::exp_array(isa, len, ell, f);
    for (int g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
    tavolin::mix_sums(isa, n, G, pi, f, s);
    double l = 0.0;
    for (int i = 0; i < n; ++i) l += tavolin::log_mix_given(s[i], G, logpi, ell, i, N);
    return l;
}

// 1-based component of the largest z[i + n*g] (strictly larger wins, so ties
// go to the lowest component and NaN never wins); 1 when G <= 0.
int largest(int G, const double *z, std::size_t i, std::size_t n) {
    int c = 0;
    if (G > 0) {
        double best = z[i];
        for (int g = 1; g < G; ++g) {
            const double v = z[i + n * g];
            if (v > best) {
                c = g;
                best = v;
            }
        }
    }
    return c + 1;
}

// Posteriors e[ii + m*g] of m rows from their log-densities ell (m x G), as
// posteriors forms them.
void block_posteriors(tavolin::GaussianWork &ws, int m, const double *logpi,
                      const double *ell, double *e) {
    const int G = ws.G;
    const std::size_t M = count(m);
    double *t = ws.t_b.data(), *r = ws.r_b.data();
    for (int g = 0; g < G; ++g) tavolin::exp_shifted(ws.isa, M, logpi[g], ell + M * g, e + M * g);
    tavolin::mix_sums(ws.isa, m, G, nullptr, e, t);
    tavolin::divide_rows(ws.isa, m, G, nullptr, e, t, e, r);
    for (int ii = 0; ii < m; ++ii) {
        if (usable(t[ii]) || tavolin::shifted_posterior_row(G, logpi, ell, ii, M, e))
            continue;
        for (int g = 0; g < G; ++g) e[ii + M * g] = e[ii + M * g] / t[ii];
    }
}

// MAP of z with the working storage: the posteriors of one further E-step
// (proportions and means of z, the covariance structure given), row by row
// to the 1-based component of the largest; leaves the means of z in mu and
// its proportions in ws.pi.  logpi is scratch of G.
void map_classes(tavolin::GaussianWork &ws, double *X, double *z, double *mu,
                 double **invSigma, const double *logdet, double *logpi, int *classification) {
    const int n = ws.n, G = ws.G, E = ws.E;
    tavolin::work_means(ws, X, z, mu);
    for (int g = 0; g < G; ++g) logpi[g] = std::log(ws.pi[g]);
    double *ell = ws.ell_b.data(), *e = ws.z_b.data();
    for (int i0 = 0; i0 < n; i0 += E) {
        const int m = (n - i0 < E) ? n - i0 : E;
        const std::size_t M = count(m);
        tavolin::log_dens_rows(ws.isa, i0, m, n, ws.d, G, X, mu, invSigma, logdet, ell, m,
                               ws.dist.data());
        block_posteriors(ws, m, logpi, ell, e);
        // a row of posteriors that are not numbers has no component
        for (std::size_t ii = 0; ii < M; ++ii)
            classification[i0 + ii] =
                tavolin::row_has_nan(G, e, ii, M) ? 0 : largest(G, e, ii, M);
    }
}

// The log-likelihood of the current z and parameters and, from the same
// log-densities, the posteriors that replace z (the E-step that always comes
// next), block of observations by block.  Each row's arithmetic is that of
// mixture_loglik and posteriors; logpi is scratch of G.
double loglik_then_posteriors(tavolin::GaussianWork &ws, const double *X, const double *mu,
                              double **invSigma, const double *logdet, double *logpi,
                              double *z) {
    const int n = ws.n, G = ws.G, E = ws.E;
    const std::size_t N = count(n);
    const double *pi = ws.pi.data();
    double *ell = ws.ell_b.data(), *f = ws.f_b.data(), *e = ws.z_b.data();
    double *s = ws.s_b.data();
    for (int g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
    double l = 0.0;
    for (int i0 = 0; i0 < n; i0 += E) {
        const int m = (n - i0 < E) ? n - i0 : E;
        const std::size_t M = count(m);
        tavolin::log_dens_rows(ws.isa, i0, m, n, ws.d, G, X, mu, invSigma, logdet, ell, m,
                               ws.dist.data());
        tavolin::exp_array(ws.isa, count(m, G), ell, f);
        tavolin::mix_sums(ws.isa, m, G, pi, f, s);
        for (int ii = 0; ii < m; ++ii) l += tavolin::log_mix_given(s[ii], G, logpi, ell, ii, M);
        block_posteriors(ws, m, logpi, ell, e);
        for (int g = 0; g < G; ++g)
            for (std::size_t ii = 0; ii < M; ++ii) z[i0 + ii + N * g] = e[ii + M * g];
    }
    return l;
}

}  // namespace

extern "C" {

void weights(double *X, int n, int d, int G, double *mu, double **Sigma,
             double **invSigma, double *logdet, double *z) {
    (void)Sigma;
    Vec pi(count(G)), logpi(count(G)), ell(count(n, G)), s(count(n)), r(count(n));
    get_pi(n, G, z, pi.data());
    // The distances of every component use the means of the incoming z.
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::means_of(isa, d, G, n, X, z, mu);
    tavolin::gaussian_log_dens(isa, n, d, G, X, mu, invSigma, logdet, ell.data());
    posteriors(isa, n, G, pi.data(), ell.data(), logpi.data(), s.data(),
               r.data(), z);
}

void estep(double *X, int n, int d, int G, double *mu, double **Sigma,
           double **invSigma, double *logdet, void *unused, double *z) {
    (void)unused;
    weights(X, n, d, G, mu, Sigma, invSigma, logdet, z);
}

double loglik(double *X, double *mu, double *z, int n, int d, int G, double **invSigma,
              double *logdet) {
    Vec pi(count(G)), logpi(count(G)), ell(count(n, G)), f(count(n, G)), s(count(n));
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::means_of(isa, d, G, n, X, z, mu);
    tavolin::gaussian_log_dens(isa, n, d, G, X, mu, invSigma, logdet, ell.data());
    get_pi(n, G, z, pi.data());
    return mixture_loglik(isa, n, G, pi.data(), ell.data(), f.data(),
                          logpi.data(), s.data());
}

void MAP(double *z, int n, int G, void *unused, double *X, int d, double *mu,
         double **Sigma, double **invSigma, double *logdet, int *classification) {
    (void)unused;
    weights(X, n, d, G, mu, Sigma, invSigma, logdet, z);
    const std::size_t N = count(n);
    for (int i = 0; i < n; ++i) classification[i] = largest(G, z, i, N);
}

double getall(double *L, int k) {
    const double d1 = L[k] - L[k - 1];
    const double d0 = L[k - 1] - L[k - 2];
    const double a = d1 / d0;
    const double linf = d1 / (1.0 - a) + L[k - 1];
    return std::fabs(linf - L[k - 1]);
}

void main_loop(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
               double *mu, double *pi, int *EMmax, double *eps, double *tol, int *maxit,
               double *X, void *unused, char **model, double *L, int *steps,
               int *classification, double *D) {
    tavolin::host_call("main_loop", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        tavolin::main_loop_fit(tavolin::best_isa(), n, d, G, z, sigma, invsigma, mu, pi,
                               EMmax, eps, tol, maxit, X, unused, model, L, steps,
                               classification, D);
    });
}

}  // extern "C"

namespace tavolin {

void main_loop_fit(Isa isa, int *n, int *d, int *G, double *z, double *sigma,
                   double *invsigma, double *mu, double *pi, int *EMmax, double *eps,
                   double *tol, int *maxit, double *X, void *unused, char **model,
                   double *L, int *steps, int *classification, double *D) {
    (void)unused;
    const int N = *n, p = *d, K = *G, cap = *EMmax;
    const double threshold = *eps, etol = *tol;
    const int emaxit = *maxit;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Everything the loop works in, allocated once.
    Vec logpi(count(K)), logdet(count(K), nan);
    MatrixList W(K, p, p, nan), Sigma(K, p, p, nan), invSigma(K, p, p, nan);
    GaussianWork ws(isa, N, p, K, X);

    // The M-step leaves the means of z in mu and its proportions in ws.pi.
    auto m_step = [&] {
        work_mstep(ws, X, z, mu, W.data(), Sigma.data(), invSigma.data(), logdet.data(),
                   etol, emaxit, D, model);
    };
    // Every log-likelihood is followed by an E-step from the same z and
    // parameters before z is read again (inside the loop, or after it ends):
    // one pass gives both, and z holds the posteriors from then on.
    auto log_likelihood_and_e_step = [&] {
        return loglik_then_posteriors(ws, X, mu, invSigma.data(), logdet.data(), logpi.data(),
                                      z);
    };

    for (int stage = 0; stage < 3; ++stage) {
        iteration_mark(stage + 1, false);
        set_identity(D, p);
        m_step();
        L[stage] = log_likelihood_and_e_step();
    }
    int k = 2;
    while (!std::isnan(L[k]) && getall(L, k) > threshold && k < cap - 1) {
        iteration_mark(k + 2, false);
        m_step();
        ++k;
        L[k] = log_likelihood_and_e_step();
    }
    *steps = (k == cap) ? cap : k + 1;

    // MAP of a copy of z: the copy's posteriors are needed row by row only,
    // and the means and proportions it recomputes are those of z, which
    // are returned.
    map_classes(ws, X, z, mu, invSigma.data(), logdet.data(), logpi.data(), classification);
    Sigma.store(sigma);
    invSigma.store(invsigma);
    for (int g = 0; g < K; ++g) pi[g] = ws.pi[g];
}

}  // namespace tavolin
