// Kernels of the weighted least-squares step of the contaminated M-step:
// square-root scales of the weights, sums of the scaled design and
// responses, fitted values with scaled residuals, and residual scatter, each
// entry its own sum in increasing order of the observations (the rule of
// simd/simd.h).
#include <cmath>

#include "regression.h"
#if TAVOLIN_HAVE_AVX2
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

TAVOLIN_VECTOR_CODE

using tavolin::count;

namespace tavolin {
namespace cn {

namespace {

using tavolin::Isa;
using tavolin::simd::load;
using tavolin::simd::splat;
using tavolin::simd::store;
using tavolin::simd::v4;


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
}  // namespace

void scales(Isa isa, int m, const double *z, const double *w, double T, double *s) {
    TAVOLIN_DISPATCH(isa, scales, (m, z, w, T, s));
}

namespace {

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


TAVOLIN_INLINE void design_sums_body(const DesignArgs &a) {
    const int nq = a.q;
    if (a.ld == 4 && nq == 1) return design_sums_fixed<1, 1>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    if (a.ld == 4 && nq == 2) return design_sums_fixed<1, 2>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    if (a.ld == 8 && nq == 1) return design_sums_fixed<2, 1>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    if (a.ld == 8 && nq == 2) return design_sums_fixed<2, 2>(a.m, a.X1r, a.y, a.n, a.s, a.U, a.T);
    design_sums_any(a.m, a.ld, nq, a.X1r, a.y, a.n, a.s, a.U, a.T, a.xs);
}
}  // namespace
TAVOLIN_KERNEL(design_sums, DesignArgs)
namespace {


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
}  // namespace
TAVOLIN_KERNEL(design_lanes, LaneArgs)
namespace {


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
}  // namespace
TAVOLIN_KERNEL(residuals, ResidualArgs)
namespace {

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
}  // namespace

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

void error_mode(int q, double total, const ErrorPrior &p, double *S) {
    const double m = total + p.dof + static_cast<double>(q) + 1.0;
    for (std::size_t k = 0; k < count(q, q); ++k) S[k] = (p.scale[k] + S[k]) / m;
}

}  // namespace cn
}  // namespace tavolin
