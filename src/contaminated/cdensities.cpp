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

#if TAVOLIN_HAVE_AVX512
using simd::load8;
using simd::splat8;
using simd::store_as;
using simd::v8;
#endif

// Rows of a block of residuals: variable t of the block's rows at r[t*WB + ii].
constexpr int WB = CN_BLOCK;

#if TAVOLIN_HAVE_AVX512
// The eight-lane kernels, each compiled for AVX-512 alone.

// Residuals of observations i0 .. i0+m-1 from the mean of component g (M
// G x d), variable by variable; rows m .. round32(m)-1 get zeros.
TAVOLIN_AVX512 TAVOLIN_INLINE void wide_residuals(int i0, int m, int n, int d, const double *X,
                                                  int G, const double *M, int g, double *r) {
    const std::size_t N = count(n);
    const int mp = (m + 31) / 32 * 32;
    for (int t = 0; t < d; ++t) {
        const double *xt = X + N * t + i0;
        double *rt = r + static_cast<std::size_t>(WB) * t;
        const double mt = M[g + count(G, t)];
        const v8 mv = splat8(mt);
        int ii = 0;
        for (; ii + 8 <= m; ii += 8) store_as(rt + ii, load8(xt + ii) - mv);
        for (; ii < m; ++ii) rt[ii] = xt[ii] - mt;
        for (; ii < mp; ++ii) rt[ii] = 0.0;
    }
}

// The same sums for a precision matrix whose off-diagonal entries are all
// zero, 32 observations straight from the data (x their first row, M the
// component's first mean coordinate): total += (r_a P_aa) r_a.  For finite
// residuals each dropped term r_t * 0 is a zero that leaves every partial
// sum as it is, but for the sign of a zero, which the total (from +0) never
// takes; a non-finite total is formed again by the full formula.
TAVOLIN_AVX512 TAVOLIN_INLINE void wide_diagonal32(int d, const double *P, const double *x,
                                                   std::size_t N, const double *M, int G,
                                                   double *total) {
    v8 t0 = splat8(0.0), t1 = t0, t2 = t0, t3 = t0;
    const std::size_t D1 = count(d) + 1, GS = count(G);
    for (int a = 0; a < d; ++a) {
        const v8 p = splat8(P[D1 * a]), m = splat8(M[GS * a]);
        const double *xa = x + N * a;
        const v8 r0 = load8(xa) - m, r1 = load8(xa + 8) - m, r2 = load8(xa + 16) - m,
                 r3 = load8(xa + 24) - m;
        t0 += (r0 * p) * r0;
        t1 += (r1 * p) * r1;
        t2 += (r2 * p) * r2;
        t3 += (r3 * p) * r3;
    }
    store_as(total, t0);
    store_as(total + 8, t1);
    store_as(total + 16, t2);
    store_as(total + 24, t3);
}

// The distance of observation i from component g by the formula itself.
double distance_of_row(int i, int n, int d, const double *X, int G, const double *M, int g,
                       const double *P) {
    double total = 0.0;
    for (int a = 0; a < d; ++a) {
        double s = 0.0;
        for (int t = 0; t < d; ++t)
            s += (X[i + count(n, t)] - M[g + count(G, t)]) * P[t + count(d, a)];
        total += s * (X[i + count(n, a)] - M[g + count(G, a)]);
    }
    return total;
}

TAVOLIN_AVX512 void wide_distance_rows_avx512(int i0, int m, int n, int d, int G,
                                              const double *X, const double *M,
                                              double *const *P, const unsigned char *diag,
                                              double *out, std::size_t ldo, double *scratch) {
    const std::size_t N = count(n);
    double *r = scratch, *total = scratch + count(d, WB);
    const int mp = (m + 31) / 32 * 32;
    for (int g = 0; g < G; ++g) {
        const double *Pg = P[g];
        const bool dg = diag[g] != 0;
        int ii = 0;
        if (dg)
            for (; ii + 32 <= m; ii += 32)
                wide_diagonal32(d, Pg, X + i0 + ii, N, M + g, G, total + ii);
        if (ii < m) {
            wide_residuals(i0 + ii, m - ii, n, d, X, G, M, g, r);
            for (int jj = 0; ii + jj < m; jj += 32)
                simd::quadratic_forms<v8>(d, Pg, r + jj, WB, total + ii + jj);
        }
        double *o = out + ldo * g;
        int k = 0;
        for (; k + 8 <= m; k += 8) store_as(o + k, load8(total + k));
        for (; k < m; ++k) o[k] = total[k];
        if (!dg) continue;
        // t - t is NaN exactly for a non-finite total (the padding rows' are 0)
        v8 chk = splat8(0.0);
        for (int kk = 0; kk < mp; kk += 8) {
            const v8 t = load8(total + kk);
            chk += t - t;
        }
        bool finite = true;
        for (int l = 0; l < 8; ++l) finite = finite && chk[l] == 0.0;
        if (finite) continue;
        for (int kk = 0; kk < m; ++kk)
            if (!(std::fabs(o[kk]) <= DBL_MAX))
                o[kk] = distance_of_row(i0 + kk, n, d, X, G, M, g, Pg);
    }
}

// The mixture of exp_mixture from the exponentials ea = exp_of(la) and eb =
// exp_of(lb), eight terms at a time, in the arithmetic of its terms:
// f = (wc eb) + (wa ea), a term of weight 0 exactly 0; v = (wa ea) / f; w =
// v + (1 - v) / eta.  Returns whether some f lies in [0, DBL_MIN).
TAVOLIN_AVX512 bool wide_mixture_avx512(std::size_t m, double wa, double wc, const double *ea,
                                        const double *eb, double *f, double *v, double eta,
                                        double *w) {
    const v8 av = splat8(wa), cv = splat8(wc), ev = splat8(eta), zero = splat8(0.0),
             one = splat8(1.0);
    const __m512d tiny = reinterpret_cast<__m512d>(splat8(DBL_MIN));
    __mmask8 lanes = 0;  // of the groups of eight whose f lies in [0, DBL_MIN)
    std::size_t k = 0;
    for (; k + 8 <= m; k += 8) {
        const v8 ta = av * load8(ea + k);
        const v8 fk = (wc == 0.0 ? zero : cv * load8(eb + k)) + (wa == 0.0 ? zero : ta);
        store_as(f + k, fk);
        if (v) {
            const v8 vk = ta / fk;
            store_as(v + k, vk);
            if (w) store_as(w + k, vk + (one - vk) / ev);
        }
        const __m512d fv = reinterpret_cast<__m512d>(fk);
        lanes |= _mm512_cmp_pd_mask(fv, reinterpret_cast<__m512d>(zero), _CMP_GE_OQ) &
                 _mm512_cmp_pd_mask(fv, tiny, _CMP_LT_OQ);
    }
    bool small = lanes != 0;
    for (; k < m; ++k) {
        const double fk = (wc == 0.0 ? 0.0 : wc * eb[k]) + (wa == 0.0 ? 0.0 : wa * ea[k]);
        f[k] = fk;
        if (v) {
            const double vk = wa * ea[k] / fk;
            v[k] = vk;
            if (w) w[k] = vk + (1 - vk) / eta;
        }
        small |= fk >= 0.0 && fk < DBL_MIN;
    }
    return small;
}
#endif

// The first k >= from, k < m, at which f[k] lies in [0, DBL_MIN), or m.
inline int next_small(int from, int m, const double *f) {
    for (int k = from; k < m; ++k)
        if (f[k] >= 0.0 && f[k] < DBL_MIN) return k;
    return m;
}

}  // namespace

bool mixture_of_terms(Isa isa, std::size_t m, double wa, double wc, const double *la,
                      const double *lb, double *f, double *v, double eta, double *w, double *ea,
                      double *eb) {
#if TAVOLIN_HAVE_AVX512
    if (wide_lanes(isa)) {
        exp_array(isa, m, la, ea);
        exp_array(isa, m, lb, eb);
        return wide_mixture_avx512(m, wa, wc, ea, eb, f, v, eta, w);
    }
#endif
    (void)ea, (void)eb;
    return exp_mixture(isa, m, wa, wc, la, lb, f, v, eta, w);
}

void wide_distance_rows(int i0, int m, int n, int d, int G, const double *X, const double *M,
                        double *const *P, const unsigned char *diag, double *out,
                        std::size_t ldo, double *scratch) {
#if TAVOLIN_HAVE_AVX512
    wide_distance_rows_avx512(i0, m, n, d, G, X, M, P, diag, out, ldo, scratch);
#else
    (void)i0, (void)m, (void)n, (void)d, (void)G, (void)X, (void)M, (void)P, (void)diag,
        (void)out, (void)ldo, (void)scratch;
#endif
}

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
        t.eg.resize(E);
        t.eb.resize(E);
    }
    if (flag == 0 && wide_lanes(isa)) {
        wide_distance_rows(i0, m, n, d, G, X, M, t.Pb.data(), t.diag.data(), t.lb.data(), E,
                           t.scratch.data());
        for (int g = 0; g < G; ++g) {
            double *lb = t.lb.data() + E * g;
            log_terms_of_distances(isa, m, lb, d, t.ldb[g], lb);
        }
    } else {
        log_PX_rows(isa, i0, m, n, d, G, X, M, t.Pb.data(), t.ldb.data(), flag, t.lb.data(), E,
                    t.scratch.data(), t.diag.data());
    }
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
        const bool small = mixture_of_terms(isa, count(m), a, c, lg, lb, fg,
                                            v ? v + k0 : nullptr, t.eta[g], wg, t.eg.data(),
                                            t.eb.data());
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
