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
#include "../host.h"

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::Labelled;
using tavolin::Mixture;

// The classic driver's posteriors take the terms exp(log(pi_g) + ell_ig)
// themselves (formed in e, no proportions), with their logarithms beside.
// Posteriors into z (n x G) from log-densities ell: z_ig proportional to
// exp(log(pi_g) + ell_ig).  logpi and row (G) and s (n) are scratch.
void posteriors_of(tavolin::Isa isa, int n, int G, const double *pi, const double *ell,
                   double *logpi, double *s, double *row, double *z) {
    const std::size_t N = count(n);
    tavolin::log_of(G, pi, logpi);
    for (int g = 0; g < G; ++g) tavolin::exp_shifted(isa, N, logpi[g], ell + N * g, z + N * g);
    const Mixture m = tavolin::one_factor(n, G, nullptr, logpi, z, ell);
    tavolin::row_sums(isa, m, s);
    tavolin::posteriors(isa, m, s, z, row);
}

// Observed-data log-likelihood from log-densities ell; f, logpi, row and s
// scratch.
double mixture_loglik(tavolin::Isa isa, int n, int G, const double *pi, const double *ell,
                      double *f, double *logpi, double *row, double *s) {
    tavolin::exp_array(isa, count(n, G), ell, f);
    tavolin::log_of(G, pi, logpi);
    const Mixture m = tavolin::one_factor(n, G, pi, logpi, f, ell);
    tavolin::row_sums(isa, m, s);
    return tavolin::log_likelihood(m, s, Labelled{}, row);
}

// Posteriors e[ii + m*g] of m rows from their log-densities ell (m x G), as
// posteriors_of forms them.
void block_posteriors(tavolin::GaussianWork &ws, int m, const double *logpi,
                      const double *ell, double *e) {
    const std::size_t M = count(m);
    for (int g = 0; g < ws.G; ++g)
        tavolin::exp_shifted(ws.isa, M, logpi[g], ell + M * g, e + M * g);
    const Mixture rows = tavolin::one_factor(m, ws.G, nullptr, logpi, e, ell);
    tavolin::row_sums(ws.isa, rows, ws.t_b.data());
    tavolin::posteriors(ws.isa, rows, ws.t_b.data(), e, ws.row_g.data());
}

// MAP of z with the working storage: the posteriors of one further E-step
// (proportions and means of z, the covariance structure given), row by row
// to the 1-based component of the largest; leaves the means of z in mu and
// its proportions in ws.pi.  logpi is scratch of G.
void map_classes(tavolin::GaussianWork &ws, double *X, double *z, double *mu,
                 double **invSigma, const double *logdet, double *logpi, int *classification) {
    const int n = ws.n, G = ws.G, E = ws.E;
    tavolin::work_means(ws, X, z, mu);
    tavolin::log_of(G, ws.pi.data(), logpi);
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
                tavolin::row_has_nan(G, e, ii, M) ? 0 : tavolin::first_largest(e, ii, G, M) + 1;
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
    tavolin::log_of(G, pi, logpi);
    double l = 0.0;
    for (int i0 = 0; i0 < n; i0 += E) {
        const int m = (n - i0 < E) ? n - i0 : E;
        const std::size_t M = count(m);
        tavolin::log_dens_rows(ws.isa, i0, m, n, ws.d, G, X, mu, invSigma, logdet, ell, m,
                               ws.dist.data());
        tavolin::exp_array(ws.isa, count(m, G), ell, f);
        const Mixture rows = tavolin::one_factor(m, G, pi, logpi, f, ell);
        tavolin::row_sums(ws.isa, rows, s);
        tavolin::add_log_likelihood(rows, s, Labelled{}, ws.row_g.data(), &l);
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
    Vec pi(count(G)), logpi(count(G)), ell(count(n, G)), s(count(n)), row(count(G));
    get_pi(n, G, z, pi.data());
    // The distances of every component use the means of the incoming z.
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::means_of(isa, d, G, n, X, z, mu);
    tavolin::gaussian_log_dens(isa, n, d, G, X, mu, invSigma, logdet, ell.data());
    posteriors_of(isa, n, G, pi.data(), ell.data(), logpi.data(), s.data(), row.data(), z);
}

void estep(double *X, int n, int d, int G, double *mu, double **Sigma,
           double **invSigma, double *logdet, void *unused, double *z) {
    (void)unused;
    weights(X, n, d, G, mu, Sigma, invSigma, logdet, z);
}

double loglik(double *X, double *mu, double *z, int n, int d, int G, double **invSigma,
              double *logdet) {
    Vec pi(count(G)), logpi(count(G)), ell(count(n, G)), f(count(n, G)), s(count(n)),
        row(count(G));
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::means_of(isa, d, G, n, X, z, mu);
    tavolin::gaussian_log_dens(isa, n, d, G, X, mu, invSigma, logdet, ell.data());
    get_pi(n, G, z, pi.data());
    return mixture_loglik(isa, n, G, pi.data(), ell.data(), f.data(), logpi.data(),
                          row.data(), s.data());
}

void MAP(double *z, int n, int G, void *unused, double *X, int d, double *mu,
         double **Sigma, double **invSigma, double *logdet, int *classification) {
    (void)unused;
    weights(X, n, d, G, mu, Sigma, invSigma, logdet, z);
    const std::size_t N = count(n);
    for (int i = 0; i < n; ++i) classification[i] = tavolin::first_largest(z, i, G, N) + 1;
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
