// EM for Gaussian mixtures with optional known labels: densities, the
// monitored log-likelihood, the smoothing E-step, the stopping rule, the
// fitting loop and one M-step with its densities for the host.
//
// The loop works from log-densities: an observation far from every
// component (all its densities underflow to 0) still gets a valid posterior
// row and a finite log-likelihood term.  Wherever the direct sums of
// densities are ordinary numbers they are used unchanged.
#include <cfloat>
#include <cmath>
#include <limits>

#include "gaussian.h"
#include "../host.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::Labelled;
using tavolin::Mixture;

// The end of the loopU E-step: smoothing when a component is small, then
// indicator rows for labelled observations.  r holds the row sums of z.
void smooth_and_label(int n, int d, int G, double *z, const double *r, double *cs,
                      const int *labels) {
    tavolin::column_sums(n, G, z, cs);
    tavolin::smooth_and_label_sized(n, d, G, z, r, cs, labels);
}

}  // namespace

namespace tavolin {

void smooth_and_label_sized(int n, int d, int G, double *z, const double *r, const double *cs,
                            const int *labels) {
    const std::size_t N = count(n);
    // A component whose expected size does not exceed d would get a singular
    // scatter matrix: smooth every membership once.
    for (int c = 0; c < G; ++c) {
        if (static_cast<double>(d) >= cs[c]) {
            for (int i = 0; i < n; ++i) {
                const double q = static_cast<double>(G) * SMOOTHING + r[i];
                for (int g = 0; g < G; ++g) z[i + N * g] = (z[i + N * g] + SMOOTHING) / q;
            }
            break;
        }
    }
    if (!labels) return;
    for (int i = 0; i < n; ++i) {
        const int k = known_label(labels, i, G);
        if (k == 0) continue;
        for (int g = 0; g < G; ++g) z[i + N * g] = 0.0;
        z[i + N * (k - 1)] = 1.0;
    }
}

double gaussian_loglik(Isa isa, int n, int G, const double *pi, const double *dens,
                       const double *ell, const int *labels, const double *z) {
    Vec logpi(count(G)), s(count(n)), row(count(G));
    log_of(G, pi, logpi.data());
    const Mixture m = one_factor(n, G, pi, logpi.data(), dens, ell);
    row_sums(isa, m, s.data());
    return log_likelihood(m, s.data(), Labelled{labels, z, count(n), Labelled::in_range},
                          row.data());
}

void estep_core(Isa isa, int n, int d, int G, double *z, const double *pi, const double *dens,
                const double *ell, const int *labels) {
    Vec logpi(count(G)), s(count(n)), r(count(n)), cs(count(G)), row(count(G));
    log_of(G, pi, logpi.data());
    const Mixture m = one_factor(n, G, pi, logpi.data(), dens, ell);
    row_sums(isa, m, s.data());
    posteriors(isa, m, s.data(), z, row.data(), r.data());
    smooth_and_label(n, d, G, z, r.data(), cs.data(), labels);
}

EStepBlocks::EStepBlocks(int d, int G)
    : E(log_dens_block()), ell(count(E, G)), f(count(E, G)), e(count(E, G)), s(count(E)),
      row(count(G)), dist(distance_scratch(d)) {}

double monitored_estep(Isa isa, int n, int d, int G, const double *X, const double *mu,
                       double **P, const double *logdet, const double *pi,
                       const double *logpi, const int *labels, double *z, double *r,
                       double *all, EStepBlocks &b, double *cs) {
    const std::size_t N = count(n);
    double l = 0.0;
    for (int i0 = 0; i0 < n; i0 += b.E) {
        const int m = (n - i0 < b.E) ? n - i0 : b.E;
        const std::size_t M = count(m);
        log_dens_rows(isa, i0, m, n, d, G, X, mu, P, logdet, b.ell.data(), m, b.dist.data());
        exp_array(isa, count(m, G), b.ell.data(), b.f.data());
        const Mixture rows = one_factor(m, G, pi, logpi, b.f.data(), b.ell.data());
        row_sums(isa, rows, b.s.data());
        // the monitored terms of a block read z before its posteriors replace it
        const Labelled lab{labels ? labels + i0 : nullptr, z + i0, N, Labelled::in_range};
        add_log_likelihood(rows, b.s.data(), lab, b.row.data(), &l, all);
        posteriors(isa, rows, b.s.data(), b.e.data(), b.row.data(), r ? r + i0 : nullptr);
        for (int g = 0; g < G; ++g)
            for (std::size_t ii = 0; ii < M; ++ii) {
                const double v = b.e[ii + M * g];
                if (cs) cs[g] += v;
                z[i0 + ii + N * g] = v;
            }
    }
    return l;
}

void loopU_fit(Isa isa, int *n, int *d, int *G, double *z, double *sigma,
               double *invsigma, double *mu, double *tol, int *maxit, double *X,
               int *labels, char **model, int *itmax, double *eps, double *pi, int *iter,
               double *llik, double *finalllik, int *classification) {
    const int N = *n, p = *d, K = *G;
    const int cap = *itmax < 1 ? 1 : *itmax;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Everything the loop works in, allocated once.
    Vec D(count(p, p));
    set_identity(D.data(), p);
    MatrixList W(K, p, p, nan), Sigma(K, p, p, nan), invSigma(K, p, p, nan);
    Vec logdet(count(K), nan), logpi(count(K)), r(count(N)), cs(count(K));
    GaussianWork ws(isa, N, p, K, X);
    EStepBlocks blocks(p, K);
    double history[3] = {0.0, 0.0, 0.0};
    double lall = 0.0;
    int j = 0;
    int stop = 0;
    do {
        ++j;
        // The M-step leaves the proportions of z (the column sums over n,
        // as get_pi forms them) and the means of z in mu.
        work_mstep(ws, X, z, mu, W.data(), Sigma.data(), invSigma.data(), logdet.data(),
                   *tol, *maxit, D.data(), model);
        for (int g = 0; g < K; ++g) pi[g] = ws.pi[g];
        log_of(K, pi, logpi.data());
        // The log-likelihood reads z before the E-step replaces it, row by
        // row, so both come from one pass over the densities.
        lall = 0.0;
        const double l = monitored_estep(isa, N, p, K, X, mu, invSigma.data(), logdet.data(), pi,
                                         logpi.data(), labels, z, r.data(), &lall, blocks);
        *llik = l;
        // Once the log-likelihood is NaN every later one is NaN too.
        stop = std::isnan(l) ? 1 : stopcrit(K, cap, j, history, l, *eps);
        smooth_and_label(N, p, K, z, r.data(), cs.data(), labels);
        iteration_mark(j);
    } while (stop == 0);

    // sum_i log(sum_g pi_g f_g(x_i)) of the last iteration, labels aside
    *finalllik = lall;
    groups_of_defined_rows(K, N, z, classification);
    Sigma.store(sigma);
    invSigma.store(invsigma);
    *iter = j;
}

}  // namespace tavolin

extern "C" {

void densityU(int n, int d, int G, double *z, double **Sigma, double **invSigma,
              double *mu, double *X, double *logdet, double *dens) {
    (void)Sigma;
    // Every component's distances use the means of z; computing them once
    // gives the same values as recomputing them per component.
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::means_of(isa, d, G, n, X, z, mu);
    tavolin::gaussian_log_dens(isa, n, d, G, X, mu, invSigma, logdet, dens);
    const std::size_t len = count(n, G);
    tavolin::exp_array(isa, len, dens, dens);
}

double llikU(int n, int d, int G, double *z, double *pi, double **Sigma,
             double **invSigma, double *mu, double *X, double *logdet, int *labels,
             double *dens) {
    (void)d, (void)Sigma, (void)invSigma, (void)mu, (void)X, (void)logdet;
    return tavolin::gaussian_loglik(tavolin::best_isa(), n, G, pi, dens, nullptr, labels, z);
}

void estepU(int n, int d, int G, double *z, double *pi, double *dens, int *labels) {
    tavolin::estep_core(tavolin::best_isa(), n, d, G, z, pi, dens, nullptr, labels);
}

int stopcrit(int G, int cap, int j, double *history, double l, double eps) {
    // A cap below 1 would never be met: it counts as 1.
    if (j == (cap < 1 ? 1 : cap)) return 1;
    if (G == 1) return 1;
    return tavolin::aitken_converged(j, history, l, eps);
}

void loopU(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
           double *mu, double *tol, int *maxit, double *X, int *labels, char **model,
           int *itmax, double *eps, double *pi, int *iter, double *llik,
           double *finalllik, int *classification) {
    tavolin::host_call("loopU", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        tavolin::loopU_fit(tavolin::best_isa(), n, d, G, z, sigma, invsigma, mu, tol, maxit,
                           X, labels, model, itmax, eps, pi, iter, llik, finalllik,
                           classification);
    });
}

void mstepU(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
            double *mu, double *tol, int *maxit, double *X, char **model,
            double *dens) {
    tavolin::host_call("mstepU", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        Vec D(count(p, p));
        tavolin::set_identity(D.data(), p);
        tavolin::MatrixList W(K, p, p, nan), Sigma(K, p, p, nan), invSigma(K, p, p, nan);
        Vec logdet(count(K), nan);
        mstep(X, N, p, K, z, mu, W.data(), Sigma.data(), invSigma.data(), logdet.data(),
              *tol, *maxit, D.data(), model);
        densityU(N, p, K, z, Sigma.data(), invSigma.data(), mu, X, logdet.data(), dens);
        Sigma.store(sigma);
        invSigma.store(invsigma);
    });
}

}  // extern "C"
