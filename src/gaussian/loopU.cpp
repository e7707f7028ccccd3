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

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::known_label;

// A sum of densities the direct formulas may divide by or take the log of.
inline bool usable(double s) { return s >= DBL_MIN && s <= DBL_MAX; }

void log_of(int G, const double *pi, double *logpi) {
    for (int g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
}

using tavolin::simd::load;
using tavolin::simd::splat;
using tavolin::simd::store;
using tavolin::simd::v4;

// s_i = sum_g pi_g f_ig (or sum_g f_ig when pi is null), g increasing, four
// rows side by side.
TAVOLIN_INLINE void mix_sums_body(int n, int G, const double *pi, const double *f,
                                  double *s) {
    const std::size_t N = count(n);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        v4 t = splat(0.0);
        for (int g = 0; g < G; ++g) {
            const v4 fg = load(f + N * g + i);
            t += pi ? splat(pi[g]) * fg : fg;
        }
        store(s + i, t);
    }
    for (; i < n; ++i) {
        double t = 0.0;
        for (int g = 0; g < G; ++g) t += pi ? pi[g] * f[i + N * g] : f[i + N * g];
        s[i] = t;
    }
}

// Rows i0 .. i1-1 of divide_rows, one at a time.
TAVOLIN_INLINE void divide_row_range(int i0, int i1, int n, int G, const double *pi,
                                     const double *f, const double *s, double *z,
                                     double *r) {
    const std::size_t N = count(n);
    for (int i = i0; i < i1; ++i) {
        if (!usable(s[i])) continue;
        double t = 0.0;
        for (int g = 0; g < G; ++g) {
            const double q = (pi ? pi[g] * f[i + N * g] : f[i + N * g]) / s[i];
            z[i + N * g] = q;
            t += q;
        }
        r[i] = t;
    }
}

// For every row whose s_i is usable: z_ig = (pi_g f_ig) / s_i (f_ig / s_i when
// pi is null; z may be f) and r_i = sum_g z_ig.  Other rows are left alone.
TAVOLIN_INLINE void divide_rows_body(int n, int G, const double *pi, const double *f,
                                     const double *s, double *z, double *r) {
    const std::size_t N = count(n);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        if (usable(s[i]) && usable(s[i + 1]) && usable(s[i + 2]) && usable(s[i + 3])) {
            const v4 sv = load(s + i);
            v4 t = splat(0.0);
            for (int g = 0; g < G; ++g) {
                const v4 fg = load(f + N * g + i);
                const v4 q = (pi ? splat(pi[g]) * fg : fg) / sv;
                store(z + N * g + i, q);
                t += q;
            }
            store(r + i, t);
        } else {
            divide_row_range(i, i + 4, n, G, pi, f, s, z, r);
        }
    }
    divide_row_range(i, n, n, G, pi, f, s, z, r);
}

TAVOLIN_TWO_WAYS(mix_sums, (int n, int G, const double *pi, const double *f, double *s),
                 (n, G, pi, f, s))
TAVOLIN_TWO_WAYS(divide_rows,
                 (int n, int G, const double *pi, const double *f, const double *s, double *z,
                  double *r),
                 (n, G, pi, f, s, z, r))

}  // namespace

namespace tavolin {

double log_mix_given(double s, int G, const double *logpi, const double *ell,
                     std::size_t i, std::size_t n) {
    if (usable(s) || !ell) return std::log(s);
    double m = -std::numeric_limits<double>::infinity();
    for (int g = 0; g < G; ++g) {
        const double t = logpi[g] + ell[i + n * g];
        if (t > m) m = t;
    }
    if (!std::isfinite(m)) return std::log(s);
    double e = 0.0;
    for (int g = 0; g < G; ++g) e += std::exp((logpi[g] + ell[i + n * g]) - m);
    return m + std::log(e);
}

}  // namespace tavolin

namespace {

using tavolin::log_mix_given;

// Monitored log-likelihood: complete-data terms for labelled observations
// (a term of zero membership contributes 0), the mixture log-density for the
// others from the row sums s.  ell (may be null) rescues densities that
// under- or overflow.
double llik_core(int n, int G, const double *z, const double *logpi, const double *dens,
                 const double *ell, const int *labels, const double *s) {
    const std::size_t N = count(n);
    double l = 0.0;
    for (int i = 0; i < n; ++i) {
        if (known_label(labels, i, G) != 0) {
            for (int g = 0; g < G; ++g) {
                const std::size_t k = i + N * g;
                if (z[k] == 0.0) continue;
                const double ld = (ell && !usable(dens[k])) ? ell[k] : std::log(dens[k]);
                l += (logpi[g] + ld) * z[k];
            }
        } else {
            l += log_mix_given(s[i], G, logpi, ell, i, N);
        }
    }
    return l;
}

// The end of the loopU E-step: smoothing when a component is small, then
// indicator rows for labelled observations.  r holds the row sums of z.
void smooth_and_label(int n, int d, int G, double *z, const double *r, double *cs,
                      const int *labels) {
    const std::size_t N = count(n);
    // A component whose expected size does not exceed d would get a singular
    // scatter matrix: smooth every membership once.
    tavolin::column_sums(n, G, z, cs);
    for (int c = 0; c < G; ++c) {
        if (static_cast<double>(d) >= cs[c]) {
            for (int i = 0; i < n; ++i) {
                const double q = static_cast<double>(G) * tavolin::SMOOTHING + r[i];
                for (int g = 0; g < G; ++g)
                    z[i + N * g] = (z[i + N * g] + tavolin::SMOOTHING) / q;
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

// Posterior memberships and the full loopU E-step in the working storage of
// one fit: pi and the row sums s of pi_g dens_ig are read, r (n) and cs (G)
// are scratch.
void estep_rows(tavolin::Isa isa, int n, int d, int G, double *z, const double *pi,
                const double *logpi, const double *dens, const double *ell,
                const int *labels, const double *s, double *r, double *cs) {
    const std::size_t N = count(n);
    TAVOLIN_DISPATCH(isa, divide_rows, (n, G, pi, dens, s, z, r));
    for (int i = 0; i < n; ++i) {
        if (usable(s[i])) continue;
        if (!ell || !tavolin::shifted_posterior_row(G, logpi, ell, i, N, z))
            for (int g = 0; g < G; ++g) z[i + N * g] = (pi[g] * dens[i + N * g]) / s[i];
        double ri = 0.0;
        for (int g = 0; g < G; ++g) ri += z[i + N * g];
        r[i] = ri;
    }
    smooth_and_label(n, d, G, z, r, cs, labels);
}

}  // namespace

namespace tavolin {

double log_mix_row(int G, const double *pi, const double *logpi, const double *f,
                   const double *ell, std::size_t i, std::size_t n) {
    double s = 0.0;
    for (int g = 0; g < G; ++g) s += pi[g] * f[i + n * g];
    return log_mix_given(s, G, logpi, ell, i, n);
}

void mix_sums(Isa isa, int n, int G, const double *pi, const double *f, double *s) {
    TAVOLIN_DISPATCH(isa, mix_sums, (n, G, pi, f, s));
}

void divide_rows(Isa isa, int n, int G, const double *pi, const double *f, const double *s,
                 double *z, double *r) {
    TAVOLIN_DISPATCH(isa, divide_rows, (n, G, pi, f, s, z, r));
}

bool shifted_posterior_row(int G, const double *logpi, const double *ell, std::size_t i,
                           std::size_t n, double *z) {
    double m = -std::numeric_limits<double>::infinity();
    for (int g = 0; g < G; ++g) {
        const double t = logpi[g] + ell[i + n * g];
        if (t > m) m = t;
    }
    if (!std::isfinite(m)) return false;
    double s = 0.0;
    for (int g = 0; g < G; ++g) {
        const double e = std::exp((logpi[g] + ell[i + n * g]) - m);
        z[i + n * g] = e;
        s += e;
    }
    for (int g = 0; g < G; ++g) z[i + n * g] = z[i + n * g] / s;
    return true;
}

void estep_core(Isa isa, int n, int d, int G, double *z, const double *pi, const double *dens,
                const double *ell, const int *labels) {
    Vec logpi(count(G)), s(count(n)), r(count(n)), cs(count(G));
    log_of(G, pi, logpi.data());
    mix_sums(isa, n, G, pi, dens, s.data());
    estep_rows(isa, n, d, G, z, pi, logpi.data(), dens, ell, labels, s.data(), r.data(),
               cs.data());
}

namespace {

// One iteration's densities, monitored log-likelihood (returned), mixture
// log-likelihood of every row (*lall) and posteriors with their row sums r,
// block of observations by block; each row's arithmetic is that of
// llik_core and estep_rows (before the smoothing and labels).  The
// monitored terms of a block read z before its posteriors replace it.
double llik_then_posteriors(GaussianWork &ws, const double *X, const double *mu,
                            double **invSigma, const double *logdet, const double *pi,
                            const double *logpi, const int *labels, double *z, double *r,
                            double *lall) {
    const int n = ws.n, G = ws.G, E = ws.E;
    const std::size_t N = count(n);
    double *ell = ws.ell_b.data(), *f = ws.f_b.data(), *e = ws.z_b.data();
    double *s = ws.s_b.data();
    double l = 0.0, la = 0.0;
    for (int i0 = 0; i0 < n; i0 += E) {
        const int m = (n - i0 < E) ? n - i0 : E;
        const std::size_t M = count(m);
        log_dens_rows(ws.isa, i0, m, n, ws.d, G, X, mu, invSigma, logdet, ell, m,
                      ws.dist.data());
        exp_array(ws.isa, count(m, G), ell, f);
        mix_sums(ws.isa, m, G, pi, f, s);
        for (int ii = 0; ii < m; ++ii) {
            const int i = i0 + ii;
            const double v = log_mix_given(s[ii], G, logpi, ell, ii, M);
            la += v;
            if (known_label(labels, i, G) == 0) {
                l += v;
                continue;
            }
            for (int g = 0; g < G; ++g) {
                const double zk = z[i + N * g];
                if (zk == 0.0) continue;
                const std::size_t k = ii + M * g;
                const double ld = !usable(f[k]) ? ell[k] : std::log(f[k]);
                l += (logpi[g] + ld) * zk;
            }
        }
        double *rb = r + i0;
        divide_rows(ws.isa, m, G, pi, f, s, e, rb);
        for (int ii = 0; ii < m; ++ii) {
            if (usable(s[ii])) continue;
            if (!shifted_posterior_row(G, logpi, ell, ii, M, e))
                for (int g = 0; g < G; ++g) e[ii + M * g] = (pi[g] * f[ii + M * g]) / s[ii];
            double ri = 0.0;
            for (int g = 0; g < G; ++g) ri += e[ii + M * g];
            rb[ii] = ri;
        }
        for (int g = 0; g < G; ++g)
            for (std::size_t ii = 0; ii < M; ++ii) z[i0 + ii + N * g] = e[ii + M * g];
    }
    *lall = la;
    return l;
}

}  // namespace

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
        const double l = llik_then_posteriors(ws, X, mu, invSigma.data(), logdet.data(), pi,
                                              logpi.data(), labels, z, r.data(), &lall);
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
    Vec logpi(count(G)), s(count(n));
    log_of(G, pi, logpi.data());
    tavolin::mix_sums(tavolin::best_isa(), n, G, pi, dens, s.data());
    return llik_core(n, G, z, logpi.data(), dens, nullptr, labels, s.data());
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
