// EM for data with missing values (NaN marks a value not observed), under
// missing at random.  A row enters the E-step through the marginal density
// of its observed coordinates; the M-step reads the expected sums of the
// complete data: each missing value replaced by its conditional mean under
// the component, and each scatter matrix corrected by the conditional
// covariance of the missing coordinates.  The sums have the layout of the
// blocks' sums of the partitioned fits, so the M-step entries of those fits
// (part_gauss_mstep, part_cn_mstep) turn them into the next parameters.
//
// With the precision matrix P of a component partitioned into observed (o)
// and missing (m) coordinates, the missing coordinates given the observed
// ones are normal with covariance C = P_mm^-1 and mean
// mu_m - C P_mo (x_o - mu_o).  The residual r completed by those means
// (r_m = -C P_mo r_o) has r' P r = r_o' Sigma_oo^-1 r_o, and
// log |Sigma_oo| = log |Sigma| + log |P_mm|: one factorisation of the m x m
// block per pattern and component gives everything the pattern needs.
// Rows are grouped in runs of one pattern (the caller sorts them so).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../contaminated/contaminated.h"
#include "../gaussian/gaussian.h"
#include "../host.h"
#include "../primitives/exponential.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::known_label;

// A run of rows [first, last) that miss the same coordinates.
struct Run {
    int first = 0, last = 0;
    int o = 0, m = 0;          // observed and missing coordinates
    std::size_t idx = 0;       // their indices in Runs::idx, observed first
    std::size_t cond = 0;      // offset of the m x m conditional covariance
    std::size_t fill = 0;      // offset of the rows' imputed values
};

struct Runs {
    std::vector<Run> runs;
    std::vector<int> idx;
    std::size_t ncond = 0, nfill = 0;  // per component
};

bool absent(double v) { return std::isnan(v); }

bool same_pattern(int n, int d, const double *X, int i, int k) {
    for (int t = 0; t < d; ++t)
        if (absent(X[i + count(n, t)]) != absent(X[k + count(n, t)])) return false;
    return true;
}

Runs find_runs(int n, int d, const double *X) {
    Runs R;
    // each row's pattern as bits, read column by column, when d allows
    std::vector<std::uint64_t> bits(d <= 64 ? count(n) : 0, 0);
    for (int t = 0; t < d && d <= 64; ++t) {
        const double *x = X + count(n, t);
        const std::uint64_t b = std::uint64_t{1} << t;
        for (int i = 0; i < n; ++i)
            if (absent(x[i])) bits[i] |= b;
    }
    int i = 0;
    while (i < n) {
        int k = i + 1;
        if (d <= 64)
            while (k < n && bits[k] == bits[i]) ++k;
        else
            while (k < n && same_pattern(n, d, X, i, k)) ++k;
        Run r;
        r.first = i;
        r.last = k;
        r.idx = R.idx.size();
        for (int t = 0; t < d; ++t)
            if (!absent(X[i + count(n, t)])) R.idx.push_back(t);
        r.o = static_cast<int>(R.idx.size() - r.idx);
        for (int t = 0; t < d; ++t)
            if (absent(X[i + count(n, t)])) R.idx.push_back(t);
        r.m = d - r.o;
        r.cond = R.ncond;
        R.ncond += count(r.m, r.m);
        r.fill = R.nfill;
        R.nfill += count(k - i, r.m);
        R.runs.push_back(r);
        i = k;
    }
    return R;
}

// Cholesky factor (lower) of the leading d x d block of A in place; false
// when A is not positive definite.
bool cholesky(int d, double *A) {
    if (d <= 0) return true;
    int info = 0;
    F77_CALL(dpotrf)("L", &d, A, &d, &info FCONE);
    return info == 0;
}

// A^-1 in place of A (d x d, positive definite; both triangles) and its
// Cholesky factor (lower) in F, by the unblocked LAPACK steps (the blocks are
// small: one per pattern and component); false when A is not positive
// definite.
bool inverse_and_factor(int d, double *A, double *F) {
    const std::size_t D = count(d, d);
    for (std::size_t t = 0; t < D; ++t) F[t] = A[t];
    int info = 0;
    F77_CALL(dpotf2)("L", &d, A, &d, &info FCONE);
    if (info != 0) return false;
    for (std::size_t t = 0; t < D; ++t) F[t] = A[t];
    F77_CALL(dtrti2)("L", "N", &d, A, &d, &info FCONE FCONE);
    F77_CALL(dlauu2)("L", &d, A, &d, &info FCONE);
    for (int b = 0; b < d; ++b)
        for (int a = 0; a < b; ++a) A[a + count(d, b)] = A[b + count(d, a)];
    return true;
}

// Per-row terms of every component: the log marginal density of the
// observed coordinates (normal, or contaminated when cn), the Mahalanobis
// distance of the observed coordinates, the good-point probabilities, and
// per pattern and component the conditional covariance and the rows'
// imputed values (conditional means; a run's values missing coordinate by
// missing coordinate, each over the run's rows).  ok is false when some
// precision matrix (or block of it) is not positive definite; its terms are
// NaN.
struct Terms {
    Terms(int n, int G, const Runs &R)
        : logf(count(n, G)), maha(count(n, G)), v(count(n, G), 1.0),
          cond(R.ncond * count(G)), fill(R.nfill * count(G)) {}
    Vec logf, maha, v, cond, fill;
    bool ok = true;
};

// One run of k rows under every component, four or eight rows side by side: the
// completed residuals, the imputed values and the distances r' P r, for
// the components marked good.  The data are read once for all components.
struct RunArgs {
    int k, d, o, m, G;
    const int *obs, *mis, *good;
    const double *X;  // the run's first row of the data, columns N apart
    std::size_t N;
    const double *mu;        // G x d
    const double *P;         // G blocks of d x d
    const double *P2;        // the same with the off-diagonal entries doubled
    const double *C;         // the run's m x m block of component 0, ...
    std::size_t cstride;     // ... the next component's this far on
    double *fill;            // the run's imputed values of component 0, ...
    std::size_t fstride;     // ... the next component's this far on
    double *q;               // the run's first distance of component 0, N apart
    double *x0, *r, *t;      // scratch: 8 d doubles each
};

using tavolin::simd::load;
using tavolin::simd::splat;
using tavolin::simd::store;
using tavolin::simd::v4;

// The rows of a run W = 4 NV at a time, NV vectors side by side.
template <int NV>
TAVOLIN_INLINE void run_terms_lanes(const RunArgs &a) {
    constexpr int W = 4 * NV;
    const int k = a.k, d = a.d, o = a.o, m = a.m;
    const std::size_t K = count(k), D = count(d);
    double lane[W];
    for (int i = 0; i < k; i += W) {
        const int w = k - i < W ? k - i : W;
        for (int j = 0; j < o; ++j) {
            const double *x = a.X + a.N * a.obs[j] + i;
            if (w == W) {
                for (int h = 0; h < NV; ++h) store(a.x0 + W * j + 4 * h, load(x + 4 * h));
                continue;
            }
            for (int l = 0; l < W; ++l) lane[l] = l < w ? x[l] : 0.0;
            std::memcpy(a.x0 + W * j, lane, sizeof lane);
        }
        for (int g = 0; g < a.G; ++g) {
            if (!a.good[g]) continue;
            const double *P = a.P + D * D * g, *C = a.C + a.cstride * g;
            double *fill = a.fill + a.fstride * g;
            for (int j = 0; j < o; ++j) {
                const int c = a.obs[j];
                const v4 mu = splat(a.mu[g + count(a.G, c)]);
                for (int h = 0; h < NV; ++h)
                    store(a.r + W * c + 4 * h, load(a.x0 + W * j + 4 * h) - mu);
            }
            // t = P_mo r_o, r_m = -C t
            for (int b = 0; b < m; ++b) {
                v4 t[NV];
                for (int h = 0; h < NV; ++h) t[h] = splat(0.0);
                for (int j = 0; j < o; ++j) {
                    const v4 p = splat(P[a.mis[b] + D * a.obs[j]]);
                    for (int h = 0; h < NV; ++h) t[h] += p * load(a.r + W * a.obs[j] + 4 * h);
                }
                for (int h = 0; h < NV; ++h) store(a.t + W * b + 4 * h, t[h]);
            }
            for (int b = 0; b < m; ++b) {
                v4 u[NV];
                for (int h = 0; h < NV; ++h) u[h] = splat(0.0);
                for (int e = 0; e < m; ++e) {
                    const v4 c = splat(C[b + count(m, e)]);
                    for (int h = 0; h < NV; ++h) u[h] += c * load(a.t + W * e + 4 * h);
                }
                const v4 mu = splat(a.mu[g + count(a.G, a.mis[b])]);
                for (int h = 0; h < NV; ++h) {
                    if (w == W) store(fill + K * b + i + 4 * h, mu - u[h]);
                    else store(lane + 4 * h, mu - u[h]);
                    store(a.r + W * a.mis[b] + 4 * h, -u[h]);
                }
                if (w < W)
                    for (int l = 0; l < w; ++l) fill[K * b + i + l] = lane[l];
            }
            // q = sum_b r_b (P_bb r_b + sum_{e<b} 2 P_eb r_e)
            const double *P2 = a.P2 + D * D * g;
            v4 q[NV];
            for (int h = 0; h < NV; ++h) q[h] = splat(0.0);
            for (int b = 0; b < d; ++b) {
                const double *col = P2 + D * b;
                v4 rb[NV], sb[NV];
                const v4 pb = splat(col[b]);
                for (int h = 0; h < NV; ++h) {
                    rb[h] = load(a.r + W * b + 4 * h);
                    sb[h] = pb * rb[h];
                }
                for (int e = 0; e < b; ++e) {
                    const v4 pe = splat(col[e]);
                    for (int h = 0; h < NV; ++h) sb[h] += pe * load(a.r + W * e + 4 * h);
                }
                for (int h = 0; h < NV; ++h) q[h] += sb[h] * rb[h];
            }
            double *qg = a.q + a.N * g + i;
            if (w == W) {
                for (int h = 0; h < NV; ++h) store(qg + 4 * h, q[h]);
                continue;
            }
            for (int h = 0; h < NV; ++h) store(lane + 4 * h, q[h]);
            for (int l = 0; l < w; ++l) qg[l] = lane[l];
        }
    }
}

// Short runs four rows at a time, the others eight.
TAVOLIN_INLINE void run_terms_body(const RunArgs &a) {
    if (a.k <= 4) run_terms_lanes<1>(a);
    else run_terms_lanes<2>(a);
}

// to[i] = s[i] (x[i] - c), i < k
struct CopyArgs {
    int k;
    double c;
    const double *x, *s;
    double *to;
};

TAVOLIN_INLINE void weighted_copy_body(const CopyArgs &a) {
    const v4 c = splat(a.c);
    int i = 0;
    for (; i + 4 <= a.k; i += 4) store(a.to + i, load(a.s + i) * (load(a.x + i) - c));
    for (; i < a.k; ++i) a.to[i] = a.s[i] * (a.x[i] - a.c);
}

}  // namespace
TAVOLIN_KERNEL(run_terms, RunArgs)
TAVOLIN_KERNEL(weighted_copy, CopyArgs)
namespace {

void marginal_terms(int n, int d, int G, const double *X, const Runs &R, const double *mu,
                    const double *invsigma, bool cn, const double *alpha, const double *eta,
                    Terms &T) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t N = count(n), DD = count(d, d);
    const tavolin::Isa isa = tavolin::best_isa();
    Vec L(DD), F(DD), ld(count(G)), ldoo(count(G)), x0(count(8, d)), r(count(8, d)),
        t(count(8, d));
    std::vector<int> good(static_cast<std::size_t>(G));
    Vec P2(count(d, d, G));
    for (std::size_t t = 0; t < P2.size(); ++t) P2[t] = invsigma[t];
    for (int g = 0; g < G; ++g)
        for (int b = 0; b < d; ++b)
            for (int e = 0; e < d; ++e)
                if (e != b) P2[DD * g + e + count(d, b)] *= 2.0;
    // log |Sigma_g| from the factor of P_g
    for (int g = 0; g < G; ++g) {
        const double *P = invsigma + DD * g;
        for (std::size_t k = 0; k < DD; ++k) L[k] = P[k];
        ld[g] = nan;
        if (cholesky(d, L.data())) {
            ld[g] = 0.0;
            for (int s = 0; s < d; ++s) ld[g] -= 2.0 * std::log(L[s + count(d, s)]);
        } else {
            T.ok = false;
        }
    }
    for (const Run &run : R.runs) {
        const int o = run.o, m = run.m, k = run.last - run.first;
        const int *obs = R.idx.data() + run.idx, *mis = obs + o;
        // C = P_mm^-1 and log |Sigma_oo| = log |Sigma| + log |P_mm| per component
        for (int g = 0; g < G; ++g) {
            const double *P = invsigma + DD * g;
            double *C = T.cond.data() + R.ncond * g + run.cond;
            ldoo[g] = ld[g];
            good[g] = std::isfinite(ld[g]) ? 1 : 0;
            if (m == 0 || !good[g]) continue;
            for (int b = 0; b < m; ++b)
                for (int a = 0; a < m; ++a) C[a + count(m, b)] = P[mis[a] + count(d, mis[b])];
            if (inverse_and_factor(m, C, F.data())) {
                for (int a = 0; a < m; ++a) ldoo[g] += 2.0 * std::log(F[a + count(m, a)]);
            } else {
                good[g] = 0;
                T.ok = false;
            }
        }
        const RunArgs args{k, d, o, m, G, obs, mis, good.data(), X + run.first, N, mu,
                           invsigma, P2.data(), T.cond.data() + run.cond, R.ncond,
                           T.fill.data() + run.fill, R.nfill, T.maha.data() + run.first,
                           x0.data(), r.data(), t.data()};
        run_terms(isa, args);
        for (int g = 0; g < G; ++g) {
            if (!good[g]) {
                for (int i = run.first; i < run.last; ++i) {
                    const std::size_t at = i + N * g;
                    T.logf[at] = T.maha[at] = T.v[at] = nan;
                }
                double *fill = T.fill.data() + R.nfill * g + run.fill;
                for (std::size_t e = 0; e < count(k, m); ++e) fill[e] = nan;
                continue;
            }
            const double base = static_cast<double>(o) * tavolin::LOG_2PI + ldoo[g];
            const double la = cn ? std::log(alpha[g]) : 0.0,
                         lb = cn ? std::log1p(-alpha[g]) : 0.0,
                         le = cn ? std::log(eta[g]) : 0.0;
            for (int i = run.first; i < run.last; ++i) {
                const std::size_t at = i + N * g;
                const double q = T.maha[at];
                const double lN = -0.5 * (base + q);
                if (!cn) {
                    T.logf[at] = lN;
                    continue;
                }
                // alpha N(x_o; mu_o, Sigma_oo) + (1 - alpha) N(x_o; mu_o, eta Sigma_oo)
                const double a1 = la + lN,
                             a2 = lb + lN - 0.5 * (static_cast<double>(o) * le +
                                                   q * (1.0 / eta[g] - 1.0));
                const double top = a1 > a2 ? a1 : a2;
                if (top == -std::numeric_limits<double>::infinity()) {
                    T.logf[at] = top;
                    T.v[at] = alpha[g];
                    continue;
                }
                const double e1 = std::exp(a1 - top), e2 = std::exp(a2 - top);
                T.logf[at] = top + std::log(e1 + e2);
                T.v[at] = e1 / (e1 + e2);
            }
        }
    }
}

// Posteriors and log-likelihoods from the terms: z the posteriors (labelled
// rows as indicator rows when reset), out[0] the monitored log-likelihood
// (a labelled row counts log pi_k f_k), out[1] sum_i log sum_g pi_g f_ig,
// cs the column sums of the posteriors before labelled rows are reset.
// With weights w (else every row once) each row's terms count w_i times;
// a row of weight 0 adds nothing, even where its terms are not finite.
void posteriors_of(int n, int G, const double *pi, const int *labels, const Vec &logf,
                   const double *w, double *z, double *out, double *cs) {
    const std::size_t N = count(n);
    const tavolin::Isa isa = tavolin::best_isa();
    Vec lp(count(G)), top(N, -std::numeric_limits<double>::infinity()), e(count(n, G)),
        s(N, 0.0);
    for (int g = 0; g < G; ++g) lp[g] = std::log(pi[g]);
    // the largest log term of each row (NaN once any term is NaN)
    for (int g = 0; g < G; ++g)
        for (std::size_t i = 0; i < N; ++i) {
            const double v = lp[g] + logf[i + N * g];
            e[i + N * g] = v;
            if (v > top[i] || std::isnan(v)) top[i] = v;
        }
    // The largest term of a row is exp(0) = 1; it is set after the vector
    // exponential, which takes zero arguments lane by lane.
    std::vector<int> at(N, -1);
    for (int g = 0; g < G; ++g)
        for (std::size_t i = 0; i < N; ++i) {
            double &v = e[i + N * g];
            v -= top[i];
            if (v == 0.0 && at[i] < 0) {
                at[i] = g;
                v = -1.0;
            }
        }
    tavolin::exp_array(isa, count(n, G), e.data(), e.data());
    for (std::size_t i = 0; i < N; ++i)
        if (at[i] >= 0) e[i + N * at[i]] = 1.0;
    for (int g = 0; g < G; ++g)
        for (std::size_t i = 0; i < N; ++i) s[i] += e[i + N * g];
    for (int g = 0; g < G; ++g) {
        double c = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            const double v = e[i + N * g] / s[i];
            z[i + N * g] = v;
            c += w ? w[i] * v : v;
        }
        cs[g] = c;
    }
    double l = 0.0, la = 0.0;
    for (int i = 0; i < n; ++i) {
        if (w && w[i] == 0.0) continue;
        const double lrow = top[i] + std::log(s[i]);
        const int k = known_label(labels, i, G);
        const double lm = k == 0 ? lrow : lp[k - 1] + logf[i + N * (k - 1)];
        la += w ? w[i] * lrow : lrow;
        l += w ? w[i] * lm : lm;
    }
    out[0] = l;
    out[1] = la;
}

// The loopU treatment of a small component (expected size at most d): every
// membership smoothed once (unless `local` is false: the column sums of
// other rows decide, see part_gauss_smooth); then labelled rows as
// indicator rows.
void smooth_and_reset(int n, int d, int G, const int *labels, const double *cs, bool local,
                      double *z) {
    const std::size_t N = count(n);
    bool small = false;
    for (int g = 0; g < G && local; ++g) small = small || static_cast<double>(d) >= cs[g];
    if (small)
        for (int i = 0; i < n; ++i) {
            double r = 0.0;
            for (int g = 0; g < G; ++g) r += z[i + N * g];
            const double q = static_cast<double>(G) * tavolin::SMOOTHING + r;
            for (int g = 0; g < G; ++g) z[i + N * g] = (z[i + N * g] + tavolin::SMOOTHING) / q;
        }
    for (int i = 0; i < n; ++i) {
        const int k = known_label(labels, i, G);
        if (k == 0) continue;
        for (int g = 0; g < G; ++g) z[i + N * g] = 0.0;
        z[i + N * (k - 1)] = 1.0;
    }
}

// Expected sums of component g about its shift c:
//   sx += sum_i w_i xhat_i (when sx is set),
//   S  += sum_i w_i (xhat_i - c)(xhat_i - c)' + sum_i kappa_i C_i,
// where xhat_i is row i completed by its imputed values under g and C_i the
// conditional covariance of its missing coordinates (on their block).
void expected_sums(int n, int d, int G, int g, const double *X, const Runs &R, const Terms &T,
                   const double *c, const double *w, const double *kappa, double *sx,
                   double *S) {
    const std::size_t N = count(n), D = count(d);
    constexpr int B = 2048;
    const tavolin::Isa isa = tavolin::best_isa();
    Vec blk(count(B, d)), sw(count(B)), cg(D), part(D);
    for (int t = 0; t < d; ++t) cg[t] = c[g + count(G, t)];
    double wsum = 0.0;
    int rows = 0;
    // S += blk' blk and part = blk' sw = sum w (xhat - c) over the rows held
    auto flush = [&] {
        if (rows == 0) return;
        const double one = 1.0, zero = 0.0;
        int k = rows, ld = B, dd = d, inc = 1;
        F77_CALL(dsyrk)("U", "T", &dd, &k, &one, blk.data(), &ld, &one, S, &dd FCONE FCONE);
        if (sx) {
            F77_CALL(dgemv)("T", &k, &dd, &one, blk.data(), &ld, sw.data(), &inc, &zero,
                            part.data(), &inc FCONE);
            for (int t = 0; t < d; ++t) sx[t] += part[t];
        }
        rows = 0;
    };
    for (const Run &run : R.runs) {
        const int o = run.o, m = run.m;
        const int *obs = R.idx.data() + run.idx, *mis = obs + o;
        const double *fill = T.fill.data() + R.nfill * g + run.fill;
        const std::size_t K = count(run.last - run.first);
        double ksum = 0.0;
        if (kappa)
            for (int i = run.first; i < run.last; ++i) ksum += kappa[i];
        for (int i = run.first; i < run.last;) {
            const int len = run.last - i < B - rows ? run.last - i : B - rows;
            for (int ii = 0; ii < len; ++ii) {
                wsum += w[i + ii];
                sw[rows + ii] = std::sqrt(w[i + ii]);
            }
            for (int j = 0; j < o; ++j) {
                const int t = obs[j];
                weighted_copy(isa, CopyArgs{len, cg[t], X + N * t + i, sw.data() + rows,
                                            blk.data() + count(B, t) + rows});
            }
            for (int a = 0; a < m; ++a) {
                const int t = mis[a];
                weighted_copy(isa, CopyArgs{len, cg[t], fill + K * a + (i - run.first),
                                            sw.data() + rows, blk.data() + count(B, t) + rows});
            }
            rows += len;
            i += len;
            if (rows == B) flush();
        }
        if (m > 0 && ksum != 0.0) {
            const double *C = T.cond.data() + R.ncond * g + run.cond;
            for (int b = 0; b < m; ++b)
                for (int a = 0; a < m; ++a)
                    S[mis[a] + D * mis[b]] += ksum * C[a + count(m, b)];
        }
    }
    flush();
    if (sx)
        for (int t = 0; t < d; ++t) sx[t] += wsum * cg[t];
    // dsyrk filled the upper triangle of the data part; the corrections
    // went to both: the lower one takes the upper one's value.
    for (std::size_t b = 0; b < D; ++b)
        for (std::size_t a = b + 1; a < D; ++a) S[a + D * b] = S[b + D * a];
}

// Gaussian sums (part_gauss_length's layout): n_g (G), sum z xhat (d x G),
// the expected scatter about the shift (G blocks of d x d); the memberships
// times the rows' weights w when given.
void gauss_sums(int n, int d, int G, const double *X, const Runs &R, const Terms &T,
                const double *z, const double *w, const double *shift, double *sums) {
    const std::size_t N = count(n), ng = 0, sx = count(G), S = sx + count(d, G);
    for (std::size_t k = 0; k < S + count(d, d, G); ++k) sums[k] = 0.0;
    Vec zw(w ? N : 0);
    for (int g = 0; g < G; ++g) {
        const double *zg = z + N * g;
        if (w) {
            for (std::size_t i = 0; i < N; ++i) zw[i] = w[i] * zg[i];
            zg = zw.data();
        }
        double s = 0.0;
        for (std::size_t i = 0; i < N; ++i) s += zg[i];
        sums[ng + g] = s;
        expected_sums(n, d, G, g, X, R, T, shift, zg, zg, sums + sx + count(d, g),
                      sums + S + count(d, d, g));
    }
}

// Contaminated sums in the order part_cn_mstep reads them for a mixture
// without responses (part_cn_length(d, 0, G) doubles; the response part
// stays 0): n_g, sum z v, (0), sum z w, sum z w xhat, the expected scatter
// with weights z w, sum z (1 - v), sum z (1 - v)(xhat - c) and the expected
// scatter of the bad points, whose conditional covariance is eta C.  With
// the rows' weights rw (else every row once) the memberships count w_i times.
void cn_sums(int n, int d, int G, const double *X, const Runs &R, const Terms &T,
             const double *z, const double *rw, const double *eta, const double *shift,
             double *sums, int len) {
    const std::size_t N = count(n), KG = count(G);
    const std::size_t tX = KG, nw = 3 * KG, sw = 4 * KG, Sw = sw + count(d, G),
                      na = Sw + count(d, d, G), sa = na + KG, Sa = sa + count(d, G);
    for (int k = 0; k < len; ++k) sums[k] = 0.0;
    Vec w(N), a(N), ka(N), zw(rw ? N : 0);
    for (int g = 0; g < G; ++g) {
        const double *zg = z + N * g, *vg = T.v.data() + N * g;
        if (rw) {
            for (std::size_t i = 0; i < N; ++i) zw[i] = rw[i] * zg[i];
            zg = zw.data();
        }
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            w[i] = zg[i] * (vg[i] + (1.0 - vg[i]) / eta[g]);
            a[i] = zg[i] * (1.0 - vg[i]);
            ka[i] = a[i] * eta[g];
            s0 += zg[i];
            s1 += zg[i] * vg[i];
            s2 += w[i];
            s3 += a[i];
        }
        sums[g] = s0;
        sums[tX + g] = s1;
        sums[nw + g] = s2;
        sums[na + g] = s3;
        expected_sums(n, d, G, g, X, R, T, shift, w.data(), zg, sums + sw + count(d, g),
                      sums + Sw + count(d, d, g));
        // sum a (xhat - c) from sum a xhat
        Vec sab(count(d), 0.0);
        expected_sums(n, d, G, g, X, R, T, shift, a.data(), ka.data(), sab.data(),
                      sums + Sa + count(d, d, g));
        for (int t = 0; t < d; ++t)
            sums[sa + t + count(d, g)] = sab[t] - s3 * shift[g + count(G, t)];
    }
}

// The E-step of every entry: the rows' runs and their terms.
struct EStep {
    EStep(int n, int d, int G, const double *X, const double *mu, const double *invsigma,
          bool cn, const double *alpha, const double *eta)
        : R(find_runs(n, d, X)), T(n, G, R) {
        marginal_terms(n, d, G, X, R, mu, invsigma, cn, alpha, eta, T);
    }
    Runs R;
    Terms T;
};

}  // namespace

extern "C" {

void miss_gauss_step(int *n, int *d, int *G, double *X, int *labels, double *pi, double *mu,
                     double *invsigma, double *z, double *out, double *sums) {
    tavolin::host_call("miss_gauss_step", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const EStep e(N, p, K, X, mu, invsigma, false, nullptr, nullptr);
        posteriors_of(N, K, pi, labels, e.T.logf, nullptr, z, out, out + 2);
        smooth_and_reset(N, p, K, labels, out + 2, true, z);
        gauss_sums(N, p, K, X, e.R, e.T, z, nullptr, mu, sums);
    });
}

void miss_gauss_step_weighted(int *n, int *d, int *G, double *X, int *labels, double *pi,
                              double *mu, double *invsigma, double *w, int *local, double *z,
                              double *out, double *sums) {
    tavolin::host_call("miss_gauss_step_weighted", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const EStep e(N, p, K, X, mu, invsigma, false, nullptr, nullptr);
        posteriors_of(N, K, pi, labels, e.T.logf, w, z, out, out + 2);
        smooth_and_reset(N, p, K, labels, out + 2, *local != 0, z);
        gauss_sums(N, p, K, X, e.R, e.T, z, w, mu, sums);
    });
}

void miss_gauss_sums(int *n, int *d, int *G, double *X, double *mu, double *invsigma,
                     double *z, double *w, double *shift, double *sums) {
    tavolin::host_call("miss_gauss_sums", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const EStep e(N, p, K, X, mu, invsigma, false, nullptr, nullptr);
        gauss_sums(N, p, K, X, e.R, e.T, z, w, shift, sums);
    });
}

void miss_cn_step(int *n, int *d, int *G, double *X, int *labels, double *pi, double *mu,
                  double *invsigma, double *alpha, double *eta, double *z, double *v,
                  double *out, double *sums, int *len) {
    tavolin::host_call("miss_cn_step", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const EStep e(N, p, K, X, mu, invsigma, true, alpha, eta);
        posteriors_of(N, K, pi, labels, e.T.logf, nullptr, z, out, out + 2);
        smooth_and_reset(N, p, K, labels, out + 2, true, z);
        for (std::size_t k = 0; k < count(N, K); ++k) v[k] = e.T.v[k];
        cn_sums(N, p, K, X, e.R, e.T, z, nullptr, eta, mu, sums, *len);
    });
}

void miss_cn_step_weighted(int *n, int *d, int *G, double *X, int *labels, double *pi,
                           double *mu, double *invsigma, double *alpha, double *eta, double *w,
                           int *local, double *z, double *v, double *out, double *sums,
                           int *len) {
    tavolin::host_call("miss_cn_step_weighted", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const EStep e(N, p, K, X, mu, invsigma, true, alpha, eta);
        posteriors_of(N, K, pi, labels, e.T.logf, w, z, out, out + 2);
        smooth_and_reset(N, p, K, labels, out + 2, *local != 0, z);
        for (std::size_t k = 0; k < count(N, K); ++k) v[k] = e.T.v[k];
        cn_sums(N, p, K, X, e.R, e.T, z, w, eta, mu, sums, *len);
    });
}

void miss_cn_sums(int *n, int *d, int *G, double *X, double *mu, double *invsigma,
                  double *alpha, double *eta, double *z, double *v, double *shift,
                  double *sums, int *len) {
    tavolin::host_call("miss_cn_sums", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        EStep e(N, p, K, X, mu, invsigma, true, alpha, eta);
        for (std::size_t k = 0; k < count(N, K); ++k) e.T.v[k] = v[k];
        cn_sums(N, p, K, X, e.R, e.T, z, nullptr, eta, shift, sums, *len);
    });
}

void miss_cn_sums_weighted(int *n, int *d, int *G, double *X, double *mu, double *invsigma,
                           double *alpha, double *eta, double *z, double *v, double *w,
                           double *shift, double *sums, int *len) {
    tavolin::host_call("miss_cn_sums_weighted", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        EStep e(N, p, K, X, mu, invsigma, true, alpha, eta);
        for (std::size_t k = 0; k < count(N, K); ++k) e.T.v[k] = v[k];
        cn_sums(N, p, K, X, e.R, e.T, z, w, eta, shift, sums, *len);
    });
}

void miss_terms(int *n, int *d, int *G, double *X, double *mu, double *invsigma, int *cn,
                double *alpha, double *eta, double *logf, double *maha, double *v,
                double *fill) {
    tavolin::host_call("miss_terms", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const std::size_t NN = count(N);
        const EStep e(N, p, K, X, mu, invsigma, *cn != 0, alpha, eta);
        const Runs &R = e.R;
        const Terms &T = e.T;
        for (std::size_t k = 0; k < count(N, K); ++k) {
            logf[k] = T.logf[k];
            maha[k] = T.maha[k];
            v[k] = T.v[k];
        }
        for (int g = 0; g < K; ++g)
            for (const Run &run : R.runs) {
                const int *obs = R.idx.data() + run.idx, *mis = obs + run.o;
                const double *f = T.fill.data() + R.nfill * g + run.fill;
                for (int i = run.first; i < run.last; ++i)
                    for (int t = 0; t < p; ++t) {
                        double *to = fill + i + NN * t + count(N, p, g);
                        *to = X[i + NN * t];
                    }
                const std::size_t K = static_cast<std::size_t>(run.last - run.first);
                for (int a = 0; a < run.m; ++a)
                    for (std::size_t ii = 0; ii < K; ++ii)
                        fill[run.first + ii + NN * mis[a] + count(N, p, g)] = f[ii + K * a];
            }
    });
}

}  // extern "C"
