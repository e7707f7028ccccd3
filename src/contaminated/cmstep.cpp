// Conditional M-step of the contaminated mixture of regressions: mixing
// proportions, proportions of good points and weights, covariate means and
// scatter, weighted least squares for the regressions, inflation factors.
#include <algorithm>
#include <cmath>

#include "contaminated.h"
#if TAVOLIN_HAVE_AVX2
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace tavolin {
namespace cn {

void eta_update(Isa isa, int n, int d, int G, double *X, double *z, double *M, double **P,
                double *v, double *eta, int flag, double *delta) {
    Vec scratch(n > 0 ? distance_scratch(d) : 0);
    for (int g = 0; g < G; ++g) {
        // the distances of mahalanobis2
        if (n > 0)
            distances(isa, g, n, d, X, G, M, P[g], flag, delta + count(n, g), scratch.data());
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

namespace {

using tavolin::Isa;
using tavolin::simd::load;
using tavolin::simd::splat;
using tavolin::simd::store;
using tavolin::simd::v4;

// Observations per block of the regression sums: a block of the design and
// of the scales stays in the L1 cache while every component passes over it.
constexpr int REG_BLOCK = 256;

// s[k] = sqrt((z[k] * w[k]) / T) for k < m; a null w stands for weights 1
// (z * 1 is z).  The square root is correctly rounded in every form.
void scales_scalar(int m, const double *z, const double *w, double T, double *s) {
    if (w)
        for (int k = 0; k < m; ++k) s[k] = std::sqrt(z[k] * w[k] / T);
    else
        for (int k = 0; k < m; ++k) s[k] = std::sqrt(z[k] / T);
}
void scales_plain(int m, const double *z, const double *w, double T, double *s) {
    int k = 0;
#if defined(__SSE2__)
    const __m128d tv = _mm_set1_pd(T);
    if (w)
        for (; k + 2 <= m; k += 2) {
            const __m128d zw = _mm_mul_pd(_mm_loadu_pd(z + k), _mm_loadu_pd(w + k));
            _mm_storeu_pd(s + k, _mm_sqrt_pd(_mm_div_pd(zw, tv)));
        }
    else
        for (; k + 2 <= m; k += 2)
            _mm_storeu_pd(s + k, _mm_sqrt_pd(_mm_div_pd(_mm_loadu_pd(z + k), tv)));
#endif
    scales_scalar(m - k, z + k, w ? w + k : nullptr, T, s + k);
}
#if TAVOLIN_HAVE_AVX2
TAVOLIN_AVX2 void scales_avx2(int m, const double *z, const double *w, double T, double *s) {
    const __m256d tv = _mm256_set1_pd(T);
    int k = 0;
    if (w)
        for (; k + 4 <= m; k += 4) {
            const __m256d zw = _mm256_mul_pd(_mm256_loadu_pd(z + k), _mm256_loadu_pd(w + k));
            _mm256_storeu_pd(s + k, _mm256_sqrt_pd(_mm256_div_pd(zw, tv)));
        }
    else
        for (; k + 4 <= m; k += 4)
            _mm256_storeu_pd(s + k, _mm256_sqrt_pd(_mm256_div_pd(_mm256_loadu_pd(z + k), tv)));
    scales_scalar(m - k, z + k, w ? w + k : nullptr, T, s + k);
}
#endif
void scales(Isa isa, int m, const double *z, const double *w, double T, double *s) {
#if TAVOLIN_HAVE_AVX2
    if (isa == Isa::avx2) return scales_avx2(m, z, w, T, s);
#endif
    (void)isa;
    scales_plain(m, z, w, T, s);
}

// Sums of the scaled design over m observations, each entry its own sum in
// increasing order: with xs = s_k * X1 row k (X1r holds the rows, ld = 4*NCH
// doubles each, zero padded) and ys_c = s_k * y[k + n*c],
//   U[j*ld + i] += xs_i * xs_j   for j < ld and the four-lane groups i <= j,
//   T[c*ld + i] += ys_c * xs_i   for c < q and i < ld.
// Four lanes of U or T side by side; NCH and NQ fixed hold them in registers.
template <int NCH, int NQ>
TAVOLIN_INLINE void design_sums_fixed(int m, const double *X1r, const double *y,
                                      std::size_t n, const double *s, double *U, double *T) {
    constexpr int LD = 4 * NCH;
    v4 u[LD][NCH], t[NQ > 0 ? NQ : 1][NCH];
#pragma GCC unroll 8
    for (int j = 0; j < LD; ++j)
#pragma GCC unroll 2
        for (int c = 0; c <= j / 4; ++c) u[j][c] = load(U + LD * j + 4 * c);
#pragma GCC unroll 2
    for (int c = 0; c < NQ; ++c)
#pragma GCC unroll 2
        for (int k = 0; k < NCH; ++k) t[c][k] = load(T + LD * c + 4 * k);
    for (int r = 0; r < m; ++r) {
        const double sr = s[r];
        const v4 sv = splat(sr);
        v4 xs[NCH];
#pragma GCC unroll 2
        for (int k = 0; k < NCH; ++k) xs[k] = sv * load(X1r + LD * r + 4 * k);
#pragma GCC unroll 8
        for (int j = 0; j < LD; ++j) {
            const v4 b = splat(xs[j / 4][j % 4]);
#pragma GCC unroll 2
            for (int c = 0; c <= j / 4; ++c) u[j][c] += xs[c] * b;
        }
#pragma GCC unroll 2
        for (int c = 0; c < NQ; ++c) {
            const v4 ys = splat(sr * y[r + n * c]);
#pragma GCC unroll 2
            for (int k = 0; k < NCH; ++k) t[c][k] += ys * xs[k];
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < LD; ++j)
#pragma GCC unroll 2
        for (int c = 0; c <= j / 4; ++c) store(U + LD * j + 4 * c, u[j][c]);
#pragma GCC unroll 2
    for (int c = 0; c < NQ; ++c)
#pragma GCC unroll 2
        for (int k = 0; k < NCH; ++k) store(T + LD * c + 4 * k, t[c][k]);
}

// The same sums for any row length ld (a multiple of 4) and any q, the
// running sums kept in U and T; xs is scratch of ld doubles.
TAVOLIN_INLINE void design_sums_any(int m, int ld, int q, const double *X1r, const double *y,
                                    std::size_t n, const double *s, double *U, double *T,
                                    double *xs) {
    const int nch = ld / 4;
    for (int r = 0; r < m; ++r) {
        const double sr = s[r];
        const v4 sv = splat(sr);
        for (int k = 0; k < nch; ++k) store(xs + 4 * k, sv * load(X1r + static_cast<std::size_t>(ld) * r + 4 * k));
        for (int j = 0; j < ld; ++j) {
            const v4 b = splat(xs[j]);
            double *Uj = U + static_cast<std::size_t>(ld) * j;
            for (int c = 0; c <= j / 4; ++c) store(Uj + 4 * c, load(Uj + 4 * c) + load(xs + 4 * c) * b);
        }
        for (int c = 0; c < q; ++c) {
            const v4 ys = splat(sr * y[r + n * c]);
            double *Tc = T + static_cast<std::size_t>(ld) * c;
            for (int k = 0; k < nch; ++k) store(Tc + 4 * k, load(Tc + 4 * k) + ys * load(xs + 4 * k));
        }
    }
}

struct DesignArgs {
    int m, ld, q;
    const double *X1r, *y;
    std::size_t n;
    const double *s;
    double *U, *T, *xs;
};

TAVOLIN_INLINE void design_sums_body(const DesignArgs &a) {
    const int nq = a.q;
    if (a.ld == 4 && nq == 1) return design_sums_fixed<1, 1>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    if (a.ld == 4 && nq == 2) return design_sums_fixed<1, 2>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    if (a.ld == 8 && nq == 1) return design_sums_fixed<2, 1>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    if (a.ld == 8 && nq == 2) return design_sums_fixed<2, 2>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    design_sums_any(a.m, a.ld, nq, a.X1r, a.y, a.n, a.s, a.U, a.T, a.xs);
}
TAVOLIN_KERNEL(design_sums, DesignArgs)

// The same sums for rows of four (p <= 3) and one response, with the lanes
// running over R <= 4 components instead: with s_l the scales of component
// l (column l of s, n apart), x_i = s_l * X1[r, i] and ys = s_l * y[r],
//   acc[4*e(i, j) + l] += x_i * x_j   (i <= j, e(i, j) = j (j + 1) / 2 + i),
//   acc[4*(10 + i) + l] += ys * x_i,
// the same products in the same order as design_sums_fixed<1, 1>.
struct LaneArgs {
    int m, R;
    const double *X1r, *y;
    std::size_t n;
    const double *s;
    double *acc;
};
constexpr int LANE_SUMS = 14;  // 10 entries of u, 4 of t

template <int R>
TAVOLIN_INLINE void design_lanes_fixed(const LaneArgs &p) {
    v4 a[LANE_SUMS];
#pragma GCC unroll 14
    for (int e = 0; e < LANE_SUMS; ++e) a[e] = load(p.acc + 4 * e);
    const double *s = p.s;
    const std::size_t n = p.n;
    for (int r = 0; r < p.m; ++r) {
        const v4 sv = {s[r], R > 1 ? s[r + n] : 0.0, R > 2 ? s[r + 2 * n] : 0.0,
                       R > 3 ? s[r + 3 * n] : 0.0};
        const double *x = p.X1r + 4 * r;
        const v4 x0 = sv * splat(x[0]), x1 = sv * splat(x[1]), x2 = sv * splat(x[2]),
                 x3 = sv * splat(x[3]), ys = sv * splat(p.y[r]);
        a[0] += x0 * x0;
        a[1] += x0 * x1;
        a[2] += x1 * x1;
        a[3] += x0 * x2;
        a[4] += x1 * x2;
        a[5] += x2 * x2;
        a[6] += x0 * x3;
        a[7] += x1 * x3;
        a[8] += x2 * x3;
        a[9] += x3 * x3;
        a[10] += ys * x0;
        a[11] += ys * x1;
        a[12] += ys * x2;
        a[13] += ys * x3;
    }
#pragma GCC unroll 14
    for (int e = 0; e < LANE_SUMS; ++e) store(p.acc + 4 * e, a[e]);
}

TAVOLIN_INLINE void design_lanes_body(const LaneArgs &p) {
    switch (p.R) {
        case 1: return design_lanes_fixed<1>(p);
        case 2: return design_lanes_fixed<2>(p);
        case 3: return design_lanes_fixed<3>(p);
        default: return design_lanes_fixed<4>(p);
    }
}
TAVOLIN_KERNEL(design_lanes, LaneArgs)

// Fitted values of m observations under one component, fit[k + n*c] =
// sum_t X1[k, t] * B[t + c1*c] (t increasing, X1 = [1 | x]), and the scaled
// residuals r[k + ldr*c] = (y[k + n*c] - fit[k + n*c]) * s2[k].  Four
// observations side by side.
struct ResidualArgs {
    int m, c1, q;
    const double *x, *y;
    std::size_t n;
    const double *B, *s2;
    double *fit, *r;
    std::size_t ldr;
};

// C1 > 0 fixes the number of design columns; C1 = 0 reads it from a.c1.
template <int C1>
TAVOLIN_INLINE void residuals_cols(const ResidualArgs &a) {
    const int c1 = C1 > 0 ? C1 : a.c1;
    const std::size_t n = a.n;
    for (int c = 0; c < a.q; ++c) {
        const double *b = a.B + static_cast<std::size_t>(c1) * c;
        const double *yc = a.y + n * c;
        double *fc = a.fit + n * c, *rc = a.r + a.ldr * c;
        int k = 0;
        for (; k + 4 <= a.m; k += 4) {
            v4 acc = splat(0.0);
            if (c1 > 0) acc += splat(1.0) * splat(b[0]);
#pragma GCC unroll 4
            for (int t = 1; t < c1; ++t) acc += load(a.x + n * (t - 1) + k) * splat(b[t]);
            store(fc + k, acc);
            store(rc + k, (load(yc + k) - acc) * load(a.s2 + k));
        }
        for (; k < a.m; ++k) {
            double acc = 0.0;
            if (c1 > 0) acc += 1.0 * b[0];
            for (int t = 1; t < c1; ++t) acc += a.x[k + n * (t - 1)] * b[t];
            fc[k] = acc;
            rc[k] = (yc[k] - acc) * a.s2[k];
        }
    }
}

TAVOLIN_INLINE void residuals_body(const ResidualArgs &a) {
    switch (a.c1) {
        case 2: return residuals_cols<2>(a);
        case 3: return residuals_cols<3>(a);
        case 4: return residuals_cols<4>(a);
        default: return residuals_cols<0>(a);
    }
}
TAVOLIN_KERNEL(residuals, ResidualArgs)

// Residual sums of one response of R components side by side:
// S[g] += sum_k r[k + rg*g]^2, k < m increasing.
template <int R>
void square_sums(int m, const double *r, std::size_t rg, double *S) {
    double a[R];
#pragma GCC unroll 4
    for (int g = 0; g < R; ++g) a[g] = S[g];
    for (int k = 0; k < m; ++k)
#pragma GCC unroll 4
        for (int g = 0; g < R; ++g) a[g] += r[k + rg * g] * r[k + rg * g];
#pragma GCC unroll 4
    for (int g = 0; g < R; ++g) S[g] = a[g];
}

// The residual scatter of every component over one block:
// S_g[a + q*b] += sum_k r_g[k + ldr*a] * r_g[k + ldr*b], k < m increasing,
// a <= b, with r_g = r + g*ldr*q and S_g = S + g*q*q.
void residual_sums(int m, int q, int G, const double *r, std::size_t ldr, double *S) {
    const std::size_t rg = ldr * static_cast<std::size_t>(q);
    if (q == 1) {
        for (int g = 0; g < G; g += 4) {
            switch (G - g < 4 ? G - g : 4) {
                case 1: square_sums<1>(m, r + rg * g, rg, S + g); break;
                case 2: square_sums<2>(m, r + rg * g, rg, S + g); break;
                case 3: square_sums<3>(m, r + rg * g, rg, S + g); break;
                default: square_sums<4>(m, r + rg * g, rg, S + g); break;
            }
        }
        return;
    }
    for (int g = 0; g < G; ++g) {
        const double *rgp = r + rg * g;
        double *Sg = S + count(q, q, g);
        for (int k = 0; k < m; ++k)
            for (int b = 0; b < q; ++b) {
                const double rb = rgp[k + ldr * b];
                for (int a = 0; a <= b; ++a) Sg[a + count(q, b)] += rgp[k + ldr * a] * rb;
            }
    }
}

// True when a and b are the same double (then a quotient by either is the same).
bool same(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

}  // namespace

MstepScratch::MstepScratch(Isa isa_, int n_, int p_, int q_, int G_, const double *x,
                           bool need_zn)
    : isa(isa_),
      n(n_ > 0 ? n_ : 0),
      p(p_ > 0 ? p_ : 0),
      q(q_ > 0 ? q_ : 0),
      G(G_ > 0 ? G_ : 0),
      c1(p_ + 1 > 0 ? p_ + 1 : 0),
      ld(tavolin::padded4(c1)),
      zn(need_zn ? count(n_, G_) : 0),
      logdet(count(G_)),
      props(count(G_)),
      X1r(count(n, ld)),
      ng(count(G_)),
      T(count(G_)),
      s(count(n_, G_)),
      U(count(ld, ld, G)),
      Tq(count(ld, q, G)),
      xs(count(ld)),
      t(count(q, c1)),
      u(count(c1, c1)),
      uinv(count(c1, c1)),
      s2(count(REG_BLOCK)),
      r(count(REG_BLOCK, q, G)),
      SY(count(q, q, G)),
      lane_acc(ld == 4 && q == 1 ? count(4 * LANE_SUMS, (G + 3) / 4) : 0) {
    // The design [1 | x] by rows, once for the fit.
    const std::size_t L = static_cast<std::size_t>(ld);
    for (int i = 0; i < n; ++i) {
        double *row = X1r.data() + L * i;
        if (c1 > 0) row[0] = 1.0;
        for (int k = 1; k < c1; ++k) row[k] = x[i + count(n, k - 1)];
    }
}

namespace {

// Sums of R columns of z (and of z * w) side by side, each in increasing i.
template <int R>
void column_group_sums(std::size_t N, const double *z, const double *w, double *ng,
                       double *T) {
    double a[R], b[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r] = b[r] = 0.0;
    if (w) {
        for (std::size_t i = 0; i < N; ++i)
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                a[r] += z[i + N * r];
                b[r] += z[i + N * r] * w[i + N * r];
            }
    } else {
        for (std::size_t i = 0; i < N; ++i)
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) a[r] += z[i + N * r];
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        ng[r] = a[r];
        T[r] = w ? b[r] : a[r];  // z * 1 is z: the same sum
    }
}

}  // namespace

void component_sums(int n, int G, const double *z, const double *w, double *ng, double *T) {
    const std::size_t N = count(n);
    for (int g = 0; g < G; g += 4) {
        const double *zg = z + N * g, *wg = w ? w + N * g : nullptr;
        switch (G - g < 4 ? G - g : 4) {
            case 1: column_group_sums<1>(N, zg, wg, ng + g, T + g); break;
            case 2: column_group_sums<2>(N, zg, wg, ng + g, T + g); break;
            case 3: column_group_sums<3>(N, zg, wg, ng + g, T + g); break;
            default: column_group_sums<4>(N, zg, wg, ng + g, T + g); break;
        }
    }
}

namespace {

// The weighted least-squares regressions of every component and their
// residual covariances, from the scratch's design and the sums ng and T.
void regressions(MstepScratch &s, double *x, double *y, double *z, double *wY,
                 double *fitted, double **SigmaY, double **invSigmaY, double **B) {
    const int n = s.n, q = s.q, G = s.G, c1 = s.c1, ld = s.ld;
    const std::size_t N = count(n), L = static_cast<std::size_t>(ld);
    if (q > 0) {
        // t = Ys' Xs and u = Xs' Xs for every component, over blocks of rows.
        std::fill(s.U.begin(), s.U.end(), 0.0);
        std::fill(s.Tq.begin(), s.Tq.end(), 0.0);
        const bool lanes = ld == 4 && q == 1;  // components side by side
        std::fill(s.lane_acc.begin(), s.lane_acc.end(), 0.0);
        if (ld > 0)
            for (int k0 = 0; k0 < n; k0 += REG_BLOCK) {
                const int m = n - k0 < REG_BLOCK ? n - k0 : REG_BLOCK;
                for (int g = 0; g < G; ++g) {
                    double *sg = s.s.data() + N * g + k0;
                    scales(s.isa, m, z + N * g + k0, wY ? wY + N * g + k0 : nullptr, s.T[g], sg);
                    if (lanes) continue;
                    DesignArgs a{m, ld, q, s.X1r.data() + L * k0, y + k0, N, sg,
                                 s.U.data() + count(ld, ld, g), s.Tq.data() + count(ld, q, g),
                                 s.xs.data()};
                    design_sums(s.isa, a);
                }
                if (lanes)
                    for (int g0 = 0; g0 < G; g0 += 4) {
                        LaneArgs a{m, G - g0 < 4 ? G - g0 : 4, s.X1r.data() + L * k0, y + k0, N,
                                   s.s.data() + N * g0 + k0,
                                   s.lane_acc.data() + count(4 * LANE_SUMS, g0 / 4)};
                        design_lanes(s.isa, a);
                    }
            }
        if (lanes)  // lane l of group g0 / 4 is component g0 + l
            for (int g = 0; g < G; ++g) {
                const double *acc = s.lane_acc.data() + count(4 * LANE_SUMS, g / 4) + g % 4;
                double *U = s.U.data() + count(ld, ld, g), *Tg = s.Tq.data() + count(ld, q, g);
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i <= j; ++i) U[4 * j + i] = acc[4 * (j * (j + 1) / 2 + i)];
                for (int i = 0; i < 4; ++i) Tg[i] = acc[4 * (10 + i)];
            }
        for (int g = 0; g < G; ++g) {
            const double *U = s.U.data() + count(ld, ld, g), *Tg = s.Tq.data() + count(ld, q, g);
            // u is symmetric: entry (i, j) with i > j is the sum of the same products.
            for (int j = 0; j < c1; ++j)
                for (int i = 0; i < c1; ++i)
                    s.u[i + count(c1, j)] = i <= j ? U[L * j + i] : U[L * i + j];
            for (int k = 0; k < c1; ++k)
                for (int c = 0; c < q; ++c) s.t[c + count(q, k)] = Tg[L * c + k];
            ginv(c1, c1, s.u.data(), s.uinv.data());
            tcrossprod(s.uinv.data(), c1, c1, s.t.data(), q, B[g]);
        }
        // Fitted values, residuals scaled by sqrt(z w / n_g) and their scatter.
        std::fill(s.SY.begin(), s.SY.end(), 0.0);
        const std::size_t ldr = REG_BLOCK, rg = count(REG_BLOCK, q);
        for (int k0 = 0; k0 < n; k0 += REG_BLOCK) {
            const int m = n - k0 < REG_BLOCK ? n - k0 : REG_BLOCK;
            for (int g = 0; g < G; ++g) {
                const double *s2 = s.s.data() + N * g + k0;
                if (!same(s.T[g], s.ng[g]) || ld == 0) {
                    scales(s.isa, m, z + N * g + k0, wY ? wY + N * g + k0 : nullptr, s.ng[g],
                           s.s2.data());
                    s2 = s.s2.data();
                }
                ResidualArgs a{m, c1, q, x + k0, y + k0, N, B[g], s2,
                               fitted + count(n, q, g) + k0, s.r.data() + rg * g, ldr};
                residuals(s.isa, a);
            }
            residual_sums(m, q, G, s.r.data(), ldr, s.SY.data());
        }
    }
    for (int g = 0; g < G; ++g) {
        const double *S = s.SY.data() + count(q, q, g);
        for (int b = 0; b < q; ++b)
            for (int a = 0; a < q; ++a)
                SigmaY[g][a + count(q, b)] = a <= b ? S[a + count(q, b)] : S[b + count(q, a)];
        ginv(q, q, SigmaY[g], invSigmaY[g]);
    }
}

}  // namespace

void mstep_cn(double *x, double *y, int n, int p, int q, int G, double *z, double *mu,
              double **W, double **Sigma, double **invSigma, double tol, int maxit,
              double *D, char **model, double *wX, double *wY, double *zwX, double *zwY,
              double *fitted, double **SigmaY, double **invSigmaY, int K, double **B,
              MstepScratch &s, bool sums_ready) {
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
    // zwY is an output of mstepC alone: the fitting loop reads it nowhere.
    if (zwY) get_zfact(n, q, G, z, wY, s.zn.data(), zwY);
    if (!sums_ready) component_sums(n, G, z, wY, s.ng.data(), s.T.data());
    regressions(s, x, y, z, wY, fitted, SigmaY, invSigmaY, B);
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
    tavolin::cn::eta_update(tavolin::best_isa(), n, d, G, X, z, M, P, v, eta, flag,
                            delta.data());
}

void mstepC(double *x, double *y, int n, int p, int q, int G, double *z, double *mu,
            double **W, double **Sigma, double **invSigma, double tol, int maxit, double *D,
            char **model, double *wX, double *wY, double *zwX, double *zwY, double *fitted,
            double **SigmaY, double **invSigmaY, int L, int M, int K, double **B) {
    (void)L;
    (void)M;
    tavolin::cn::MstepScratch s(tavolin::best_isa(), n, p, q, G, x, true);
    tavolin::cn::mstep_cn(x, y, n, p, q, G, z, mu, W, Sigma, invSigma, tol, maxit, D, model,
                          wX, wY, zwX, zwY, fitted, SigmaY, invSigmaY, K, B, s, false);
}

}  // extern "C"
