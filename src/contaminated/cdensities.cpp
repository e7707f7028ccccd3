// Contaminated normal densities alpha N(mu, Sigma) + (1 - alpha) N(mu, eta Sigma)
// and the good-point probabilities of the fitting loop.
#include <algorithm>
#include <cmath>

#include "contaminated.h"
#include "../host.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;

namespace tavolin {
namespace cn {

namespace {

// w * f, and exactly 0 for a weight of 0 whatever f is.
inline double weighted(double w, double f) { return w == 0.0 ? 0.0 : w * f; }

}  // namespace

void normal_density(Isa isa, int n, int d, int G, double *X, double *M, double **P, int flag,
                    double *dens, double *logdens) {
    const std::size_t len = count(n, G);
    if (len == 0) return;
    Vec own;
    double *ld = logdens;
    if (!ld) {
        own.resize(len);
        ld = own.data();
    }
    log_PX(isa, n, d, X, G, M, P, ld, flag);
    if (dens) exp_array(isa, len, ld, dens);
}

namespace {

// The first k >= from, k < m, at which f[k] lies in [0, DBL_MIN), or m.
inline int next_small(int from, int m, const double *f) {
    for (int k = from; k < m; ++k)
        if (f[k] >= 0.0 && f[k] < DBL_MIN) return k;
    return m;
}

}  // namespace

void inflated_terms(int d, int G, double *const *P, const double *eta, InflatedTerms &t) {
    if (t.Pb.size() == G && t.Pb.block_size() == count(d, d)) {
        // the blocks of an earlier evaluation, rewritten as inflated_precisions writes them
        const std::size_t dd = count(d, d);
        for (int g = 0; g < G; ++g) {
            const double r = 1.0 / eta[g];
            for (std::size_t k = 0; k < dd; ++k) t.Pb[g][k] = r * P[g][k];
        }
    } else {
        inflated_precisions(d, G, P, eta, t.Pb);
    }
    t.ldg.resize(count(G));
    t.ldb.resize(count(G));
    t.diag.resize(count(G));
    t.eta.assign(eta, eta + count(G));
    for (int g = 0; g < G; ++g) {
        t.ldg[g] = log_det_of_precision(d, P[g]);
        t.ldb[g] = log_det_of_precision(d, t.Pb[g]);
        t.diag[g] = diagonal_precision(d, t.Pb[g]) ? 1 : 0;
    }
    t.scratch.resize(distance_scratch(d));
}

bool contaminated_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                       const double *M, const double *alpha, int flag, const double *delta,
                       InflatedTerms &t, double *f, double *logf, std::size_t ldf, double *v,
                       bool small_logs, double *w) {
    const std::size_t N = count(n), E = count(CN_BLOCK);
    if (t.lg.size() < count(CN_BLOCK, G)) {
        t.lg.resize(count(CN_BLOCK, G));
        t.lb.resize(count(CN_BLOCK, G));
    }
    log_PX_rows(isa, i0, m, n, d, G, X, M, t.Pb.data(), t.ldb.data(), flag, t.lb.data(), E,
                t.scratch.data(), t.diag.data());
    bool any_small = false;
    for (int g = 0; g < G; ++g) {
        const double a = alpha[g], c = 1 - a;
        const std::size_t k0 = N * g + i0;
        double *lg = t.lg.data() + E * g, *lb = t.lb.data() + E * g;
        double *fg = f + ldf * g, *lfg = logf ? logf + ldf * g : nullptr;
        log_terms_of_distances(isa, m, delta + k0, d, t.ldg[g], lg);
        // A part of weight 0 contributes exactly 0, even where its
        // density overflows (0 * Inf would be NaN).
        double *wg = v && w ? w + k0 : nullptr;
        const bool small = exp_mixture(isa, count(m), a, c, lg, lb, fg, v ? v + k0 : nullptr,
                                       t.eta[g], wg);
        any_small |= small;
        if (!logf && !v) continue;
        if (logf && !small_logs)
            for (int j = 0; j < m; ++j) lfg[j] = std::log(fg[j]);
        if (!small) continue;
        for (int j = next_small(0, m, fg); j < m; j = next_small(j + 1, m, fg)) {
            const std::size_t k = k0 + j;
            // f underflows: both terms shifted by the larger log-density
            // of the parts that have weight.
            const double top =
                c == 0.0 ? lg[j] : (a == 0.0 ? lb[j] : std::max(lg[j], lb[j]));
            if (top == -INFINITY) {  // a density that is 0 in log space too
                if (lfg) lfg[j] = -INFINITY;
                if (v) v[k] = 0.0;
            } else {
                const double eg = weighted(a, std::exp(lg[j] - top));
                const double sum = weighted(c, std::exp(lb[j] - top)) + eg;
                if (lfg) lfg[j] = top + std::log(sum);
                if (v) v[k] = eg / sum;
            }
            if (wg) wg[j] = v[k] + (1 - v[k]) / t.eta[g];
        }
    }
    return any_small;
}

void contaminated_density(Isa isa, int n, int d, int G, double *X, double *M, double **P,
                          const double *eta, const double *alpha, int flag, double *f,
                          double *logf, double *v, DensityScratch &s, const double *delta,
                          bool small_logs) {
    if (count(n, G) == 0) return;
    if (d <= 0) {  // no variables: the density is 1 and v is the prior alpha
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < n; ++i) {
                const std::size_t k = count(n, g) + i;
                f[k] = 1.0;
                if (logf) logf[k] = 0.0;
                if (v) v[k] = alpha[g];
            }
        return;
    }
    // The good terms' distances (unless given) and both terms' log-determinants;
    // then, block of observations by block, the log-densities of both terms
    // (those of log_PX and log_PXbad), their exponentials, the direct forms of f
    // and v, and the observations whose f underflows.
    InflatedTerms t;
    inflated_terms(d, G, P, eta, t);
    if (!delta) {
        distances_of_all(isa, n, d, G, X, M, P, flag, s.lgood.data(), t.scratch.data());
        delta = s.lgood.data();
    }
    for (int i0 = 0; i0 < n; i0 += CN_BLOCK)
        contaminated_rows(isa, i0, std::min(CN_BLOCK, n - i0), n, d, G, X, M, alpha, flag,
                          delta, t, f + i0, logf ? logf + i0 : nullptr, count(n), v,
                          small_logs);
}

void part_densities(Isa isa, int n, int d, int G, double *X, double *z, double *M, double **P,
                    bool contaminated, bool modelled, double *v, double *eta,
                    const double *alpha, int flag, double *f, double *logf, DensityScratch &s,
                    double *delta, double *scratch) {
    if (contaminated) {
        eta_update(isa, n, d, G, X, z, M, P, v, eta, flag, delta, scratch);
        contaminated_density(isa, n, d, G, X, M, P, eta, alpha, flag, f, logf, v, s, delta,
                             true);
    } else if (modelled) {
        normal_density(isa, n, d, G, X, M, P, flag, f, logf);
    }
}

}  // namespace cn
}  // namespace tavolin

extern "C" {

void density2(int n, int d, int G, double *z, double *eta, double **P, double *M,
              double *X, double *w, double *alpha, int *labels, double *v, double *f,
              int flag) {
    (void)z;
    (void)w;
    (void)labels;
    tavolin::cn::DensityScratch s(n, G);
    tavolin::cn::contaminated_density(tavolin::best_isa(), n, d, G, X, M, P, eta, alpha, flag,
                                      f, nullptr, v, s);
}

void dCN(int *n, int *d, int *G, double *X, double *M, double *P, double *eta,
         double *alpha, double *f, int *flag) {
    tavolin::host_call("dCN", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        tavolin::MatrixList blocks(*G, *d);
        blocks.load(P);
        tavolin::cn::DensityScratch s(*n, *G);
        tavolin::cn::contaminated_density(tavolin::best_isa(), *n, *d, *G, X, M, blocks.data(),
                                          eta, alpha, *flag, f, nullptr, nullptr, s);
    });
}

}  // extern "C"
