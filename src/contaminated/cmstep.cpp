// Conditional M-step of the contaminated mixture of regressions: mixing
// proportions, proportions of good points and weights, covariate means and
// scatter, weighted least squares for the regressions, inflation factors.
#include <algorithm>
#include <cmath>

#include "contaminated.h"
#include "regression.h"
#include "../gaussian/gaussian.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace tavolin {
namespace cn {

namespace {

using simd::load;
using simd::splat;
using simd::store;
using simd::v4;

// out[k] = (a[k] * b[k]) / s, or a[k] / s with b null, for k < m: four
// quotients side by side.
TAVOLIN_INLINE void quotients_body(std::size_t m, const double *a, const double *b, double s,
                                   double *out) {
    const v4 sv = splat(s);
    std::size_t k = 0;
    if (b) {
        for (; k + 4 <= m; k += 4) store(out + k, (load(a + k) * load(b + k)) / sv);
        for (; k < m; ++k) out[k] = a[k] * b[k] / s;
    } else {
        for (; k + 4 <= m; k += 4) store(out + k, load(a + k) / sv);
        for (; k < m; ++k) out[k] = a[k] / s;
    }
}

// w[k] = v[k] + (1 - v[k]) / e for k < m, four side by side.
TAVOLIN_INLINE void good_weights_body(std::size_t m, const double *v, double e, double *w) {
    const v4 ev = splat(e), one = splat(1.0);
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4) {
        const v4 vk = load(v + k);
        store(w + k, vk + (one - vk) / ev);
    }
    for (; k < m; ++k) w[k] = v[k] + (1 - v[k]) / e;
}

// The normalised weights of get_zfact and the scatter weights of one
// component, for k < m: zw[k] = (z[k] * w[k]) / tw and u[k] = w[k] * zn_k
// with zn_k = z[k] / ng (get_zfact's other output, needed only here); the
// observations side by side in the lanes of V.
template <class V>
TAVOLIN_INLINE void zfact_weights_lanes(std::size_t m, const double *z, const double *w,
                                        double ng, double tw, double *zw, double *u) {
    constexpr std::size_t W = sizeof(V) / sizeof(double);
    V nv, tv, zk, wk;
    simd::splat_to(nv, ng);
    simd::splat_to(tv, tw);
    std::size_t k = 0;
    for (; k + W <= m; k += W) {
        simd::load_to(zk, z + k);
        simd::load_to(wk, w + k);
        simd::store_as(zw + k, (zk * wk) / tv);
        simd::store_as(u + k, wk * (zk / nv));
    }
    for (; k < m; ++k) {
        zw[k] = z[k] * w[k] / tw;
        u[k] = w[k] * (z[k] / ng);
    }
}

TAVOLIN_INLINE void zfact_weights_body(std::size_t m, const double *z, const double *w,
                                       double ng, double tw, double *zw, double *u) {
    zfact_weights_lanes<v4>(m, z, w, ng, tw, zw, u);
}

#if TAVOLIN_HAVE_AVX512
TAVOLIN_AVX512 void zfact_weights_avx512(std::size_t m, const double *z, const double *w,
                                         double ng, double tw, double *zw, double *u) {
    zfact_weights_lanes<simd::v8>(m, z, w, ng, tw, zw, u);
}
#endif

TAVOLIN_TWO_WAYS(zfact_weights,
                 (std::size_t m, const double *z, const double *w, double ng, double tw,
                  double *zw, double *u),
                 (m, z, w, ng, tw, zw, u))
TAVOLIN_TWO_WAYS(quotients,
                 (std::size_t m, const double *a, const double *b, double s, double *out),
                 (m, a, b, s, out))
TAVOLIN_TWO_WAYS(good_weights, (std::size_t m, const double *v, double e, double *w),
                 (m, v, e, w))

}  // namespace

void zfact(Isa isa, int n, int G, const double *z, const double *w, double *zn, double *zw) {
    for (int g = 0; g < G; ++g) {
        const std::size_t off = count(n, g);
        double ng = 0.0, tw = 0.0;
        for (int i = 0; i < n; ++i) {
            ng += z[off + i];
            tw += z[off + i] * w[off + i];
        }
        TAVOLIN_DISPATCH(isa, quotients, (count(n), z + off, nullptr, ng, zn + off));
        TAVOLIN_DISPATCH(isa, quotients, (count(n), z + off, w + off, tw, zw + off));
    }
}

namespace {

// Component r of R <= 4 (its column n apart from the last) in lane r; the
// lanes beyond R hold `fill`.
template <int R>
TAVOLIN_INLINE v4 lanes_of(const double *p, std::size_t n, double fill = 0.0) {
    return v4{p[0], R > 1 ? p[n] : fill, R > 2 ? p[2 * n] : fill, R > 3 ? p[3 * n] : fill};
}
template <int R>
TAVOLIN_INLINE void store_lanes(double *p, std::size_t n, const v4 &x) {
    p[0] = x[0];
    if (R > 1) p[n] = x[1];
    if (R > 2) p[2 * n] = x[2];
    if (R > 3) p[3 * n] = x[3];
}

// Rows of four consecutive observations of four components (a, b, c, d)
// into the four observations' rows across the components.
TAVOLIN_INLINE void transpose4(v4 &a, v4 &b, v4 &c, v4 &d) {
    const v4 t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const v4 t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const v4 t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    const v4 t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    c = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// acc += x[0], then x[1], x[2] and x[3]: four observations in increasing order.
TAVOLIN_INLINE void add_rows(v4 &acc, const v4 *x) {
    acc += x[0];
    acc += x[1];
    acc += x[2];
    acc += x[3];
}

// good_point_weights for R components side by side (lane r is component
// r) over m observations whose columns lie n apart, each sum running on in
// increasing i from the value it holds: s += z, t += z v, tw += z w, with
// w = v + (1 - v) / eta written.  With four components, four observations
// at a time: the products of each component's column, then turned into rows.
template <int R, bool Ready = false>
TAVOLIN_INLINE void good_point_lanes(std::size_t m, std::size_t n, const double *z,
                                     const double *v, const double *eta, double *s,
                                     double *t, double *w, double *tw) {
    if (R < 4) {
        // Fewer than four components: each its own scalar sums, side by side.
        double a[R], b[R], c[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            a[r] = s[r];
            b[r] = t[r];
            c[r] = tw[r];
        }
        for (std::size_t i = 0; i < m; ++i)
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const double zk = z[i + n * r], vk = v[i + n * r];
                a[r] += zk;
                b[r] += zk * vk;
                const double wk = Ready ? w[i + n * r] : vk + (1.0 - vk) / eta[r];
                if (!Ready) w[i + n * r] = wk;
                c[r] += zk * wk;
            }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            s[r] = a[r];
            t[r] = b[r];
            tw[r] = c[r];
        }
        return;
    }
    const v4 one = splat(1.0), e = lanes_of<4>(eta, 1, 1.0);
    v4 a = load(s), b = load(t), c = load(tw);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        v4 zr[4], zv[4], zw[4];
        for (int r = 0; r < 4; ++r) {
            const v4 zk = load(z + i + n * r), vk = load(v + i + n * r);
            const v4 wk = Ready ? load(w + i + n * r) : vk + (one - vk) / splat(eta[r]);
            if (!Ready) store(w + i + n * r, wk);
            zr[r] = zk;
            zv[r] = zk * vk;
            zw[r] = zk * wk;
        }
        transpose4(zr[0], zr[1], zr[2], zr[3]);
        transpose4(zv[0], zv[1], zv[2], zv[3]);
        transpose4(zw[0], zw[1], zw[2], zw[3]);
        add_rows(a, zr);
        add_rows(b, zv);
        add_rows(c, zw);
    }
    for (; i < m; ++i) {
        const v4 zk = lanes_of<4>(z + i, n), vk = lanes_of<4>(v + i, n);
        a += zk;
        b += zk * vk;
        const v4 wk = Ready ? lanes_of<4>(w + i, n) : vk + (one - vk) / e;
        if (!Ready) store_lanes<4>(w + i, n, wk);
        c += zk * wk;
    }
    store(s, a);
    store(t, b);
    store(tw, c);
}

// The sums of the eta update for R components side by side over m
// observations whose columns lie n apart, each running on in increasing i
// from the value it holds: num += (z (1 - v)) delta and den += z (1 - v).
template <int R>
TAVOLIN_INLINE void eta_sums_lanes(std::size_t m, std::size_t n, const double *z,
                                   const double *v, const double *delta, double *num,
                                   double *den) {
    if (R < 4) {
        // Fewer than four components: each its own scalar sums, side by side.
        double a[R], b[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            a[r] = num[r];
            b[r] = den[r];
        }
        for (std::size_t i = 0; i < m; ++i)
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const double bad = z[i + n * r] * (1.0 - v[i + n * r]);
                a[r] += bad * delta[i + n * r];
                b[r] += bad;
            }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            num[r] = a[r];
            den[r] = b[r];
        }
        return;
    }
    const v4 one = splat(1.0);
    v4 a = load(num), b = load(den);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        v4 bd[4], bad[4];
        for (int r = 0; r < 4; ++r) {
            bad[r] = load(z + i + n * r) * (one - load(v + i + n * r));
            bd[r] = bad[r] * load(delta + i + n * r);
        }
        transpose4(bd[0], bd[1], bd[2], bd[3]);
        transpose4(bad[0], bad[1], bad[2], bad[3]);
        add_rows(a, bd);
        add_rows(b, bad);
    }
    for (; i < m; ++i) {
        const v4 bad = lanes_of<4>(z + i, n) * (one - lanes_of<4>(v + i, n));
        a += bad * lanes_of<4>(delta + i, n);
        b += bad;
    }
    store(num, a);
    store(den, b);
}

TAVOLIN_INLINE void good_point_sums_body(int R, std::size_t m, std::size_t n, const double *z,
                                         const double *v, const double *eta, double *s,
                                         double *t, double *w, double *tw, bool ready) {
    if (ready) switch (R) {
            case 1: return good_point_lanes<1, true>(m, n, z, v, eta, s, t, w, tw);
            case 2: return good_point_lanes<2, true>(m, n, z, v, eta, s, t, w, tw);
            case 3: return good_point_lanes<3, true>(m, n, z, v, eta, s, t, w, tw);
            default: return good_point_lanes<4, true>(m, n, z, v, eta, s, t, w, tw);
        }
    switch (R) {
        case 1: return good_point_lanes<1>(m, n, z, v, eta, s, t, w, tw);
        case 2: return good_point_lanes<2>(m, n, z, v, eta, s, t, w, tw);
        case 3: return good_point_lanes<3>(m, n, z, v, eta, s, t, w, tw);
        default: return good_point_lanes<4>(m, n, z, v, eta, s, t, w, tw);
    }
}

TAVOLIN_INLINE void eta_sums_body(int R, std::size_t m, std::size_t n, const double *z,
                                  const double *v, const double *delta, double *num,
                                  double *den) {
    switch (R) {
        case 1: return eta_sums_lanes<1>(m, n, z, v, delta, num, den);
        case 2: return eta_sums_lanes<2>(m, n, z, v, delta, num, den);
        case 3: return eta_sums_lanes<3>(m, n, z, v, delta, num, den);
        default: return eta_sums_lanes<4>(m, n, z, v, delta, num, den);
    }
}

TAVOLIN_TWO_WAYS(good_point_sums,
                 (int R, std::size_t m, std::size_t n, const double *z, const double *v,
                  const double *eta, double *s, double *t, double *w, double *tw, bool ready),
                 (R, m, n, z, v, eta, s, t, w, tw, ready))
TAVOLIN_TWO_WAYS(eta_sums,
                 (int R, std::size_t m, std::size_t n, const double *z, const double *v,
                  const double *delta, double *num, double *den),
                 (R, m, n, z, v, delta, num, den))

}  // namespace

void good_point_rows(Isa isa, int i0, int m, int n, int G, const double *z, const double *v,
                     const double *eta, double *w, double *s, double *t, double *tw,
                     bool w_ready) {
    const std::size_t N = count(n);
    for (int g = 0; g < G; g += 4) {
        const std::size_t o = N * g + static_cast<std::size_t>(i0);
        const int R = G - g < 4 ? G - g : 4;
        TAVOLIN_DISPATCH(isa, good_point_sums, (R, count(m), N, z + o, v + o, eta + g, s + g,
                                                t + g, w + o, tw + g, w_ready));
    }
}

void alpha_of_sums(int n, int G, const double *hold, const double *lower, const double *s,
                   const double *t, double *alpha) {
    if (hold[0] == -1.0 || n <= 0) return;
    for (int g = 0; g < G; ++g) {
        const double ratio = t[g] / s[g];
        alpha[g] = lower[g] > ratio ? lower[g] : ratio;
    }
}

void good_point_weights(Isa isa, int n, int G, const double *z, const double *hold,
                        const double *lower, const double *v, const double *eta,
                        double *alpha, double *w, double *ng, double *tw) {
    Vec t(count(G), 0.0);
    std::fill(ng, ng + count(G), 0.0);
    std::fill(tw, tw + count(G), 0.0);
    good_point_rows(isa, 0, n, n, G, z, v, eta, w, ng, t.data(), tw);
    alpha_of_sums(n, G, hold, lower, ng, t.data(), alpha);
}

void alpha_weights(Isa isa, int n, int G, const double *z, const double *hold,
                   const double *lower, const double *v, const double *eta, double *alpha,
                   double *w) {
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
        TAVOLIN_DISPATCH(isa, good_weights, (count(n), v + off, eta[g], w + off));
    }
}

void eta_update(Isa isa, int n, int d, int G, double *X, double *z, double *M, double **P,
                double *v, double *eta, int flag, double *delta, double *scratch) {
    Vec own(n > 0 && !scratch ? distance_scratch(d) : 0);
    if (!scratch) scratch = own.data();
    const std::size_t N = count(n);
    // The distances of mahalanobis2, block of observations by block, and the
    // sums of every component running on over the blocks in increasing i.
    Vec sums(count(2, G), 0.0);
    double *num = sums.data(), *den = sums.data() + count(G);
    std::vector<unsigned char> diag(count(G));
    for (int g = 0; g < G; ++g) diag[g] = d > 0 && diagonal_precision(d, P[g]) ? 1 : 0;
    constexpr int B = 256;
    for (int i0 = 0; i0 < n; i0 += B) {
        const int m = std::min(B, n - i0);
        if (flag == 0 && d > 0 && wide_lanes(isa))
            wide_distance_rows(i0, m, n, d, G, X, M, P, diag.data(), delta + i0, N, scratch);
        else
            distance_rows(isa, i0, m, n, d, G, X, M, P, flag, delta, scratch, diag.data());
        for (int g0 = 0; g0 < G; g0 += 4) {
            const std::size_t o = N * g0 + static_cast<std::size_t>(i0);
            TAVOLIN_DISPATCH(isa, eta_sums, (G - g0 < 4 ? G - g0 : 4, count(m), N, z + o, v + o,
                                             delta + o, num + g0, den + g0));
        }
    }
    for (int g = 0; g < G; ++g) {
        const double e = num[g] / (static_cast<double>(d) * den[g]);
        eta[g] = e > ETA_FLOOR ? e : ETA_FLOOR;  // NaN becomes the floor too
    }
}


MstepScratch::MstepScratch(Isa isa_, int n_, int p_, int q_, int G_, const double *x,
                           bool covariates)
    : isa(isa_),
      n(n_ > 0 ? n_ : 0),
      p(p_ > 0 ? p_ : 0),
      q(q_ > 0 ? q_ : 0),
      G(G_ > 0 ? G_ : 0),
      c1(p_ + 1 > 0 ? p_ + 1 : 0),
      ld(tavolin::padded4(c1)),
      lx(covariates ? tavolin::padded4(p) : 0),
      bx(tavolin::block_rows(lx)),
      xr(count(n, lx)),
      uw(covariates ? count(n, G) : 0),
      ones(count(G), 1.0),
      zsum(count(G)),
      twX(count(G)),
      mu_acc(count(lx, G)),
      mu_pad(count(G, lx)),
      W_acc(count(G, lx, lx)),
      wb(covariates ? count(bx, G) : 0),
      rb(count(bx, lx)),
      wrb(count(bx, lx)),
      zn(),
      logdet(count(G_)),
      props(count(G_)),
      X1r(q > 0 ? count(n, ld) : 0),
      ng(count(G_)),
      T(count(G_)),
      s(q > 0 ? count(n_, G_) : 0),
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
    // The design [1 | x] and the covariates by rows, once for the fit.
    const std::size_t L = static_cast<std::size_t>(ld);
    for (int i = 0; i < (q > 0 ? n : 0); ++i) {
        double *row = X1r.data() + L * i;
        if (c1 > 0) row[0] = 1.0;
        for (int k = 1; k < c1; ++k) row[k] = x[i + count(n, k - 1)];
    }
    if (lx > 0) rows_of(n, p, x, 0, n, lx, xr.data());
}

// The covariate part of the M-step: get_zfact with w_X, get_mu of x with
// weights zw_X and CovarianceCN of every component, the sums of the means
// and of the scatter matrices formed over blocks of observations held as
// rows, each entry its own sum in increasing order of the observations.
void covariate_mstep(MstepScratch &s, double *x, double *z, double *mu, double **W,
                     double *wX, double *zwX, bool diagonals, const double *ng,
                     const double *tw) {
    const int n = s.n, p = s.p, G = s.G, lx = s.lx;
    const std::size_t N = count(n);
    const bool ready = ng && tw && lx > 0;
    if (!zwX && !(ready && n > 0 && G > 0)) {
        // not wanted, but the routines themselves take it whole
        if (s.zwb.size() < count(n, G)) s.zwb.resize(count(n, G));
        zwX = s.zwb.data();
    }
    if (!ready) zfact(s.isa, n, G, z, wX, s.normalised(), zwX);
    if (lx == 0 || n == 0 || G == 0) {  // nothing to block: the routines themselves
        get_mu(p, G, n, x, zwX, mu);
        for (int g = 0; g < G; ++g) CovarianceCN(n, p, G, x, z, mu, g, W[g], wX, s.zn.data());
        return;
    }
    const std::size_t L = static_cast<std::size_t>(lx), nG = count(n, G);
    // mu_g = (sum_i x_i zw_ig) / (sum_i zw_ig), as get_mu forms it.
    if (ready) {
        // get_zfact from the sums ng_g = sum_i z_ig and tw_g = sum_i z_ig w_ig
        // already formed, with the scatter weights w_ig zn_ig beside it, the
        // sums of zw and the means' sums, block of observations by block.
        std::fill(s.zsum.begin(), s.zsum.end(), 0.0);
        std::fill(s.mu_acc.begin(), s.mu_acc.end(), 0.0);
        // Without zwX (not wanted) the normalised weights of a block stay in
        // the scratch, B rows apart.
        constexpr int B = 256;
        if (!zwX && s.zwb.size() < count(B, G)) s.zwb.resize(count(B, G));
        const int ldw = zwX ? n : B;
        const bool wide = wide_lanes(s.isa);
        for (int k0 = 0; k0 < n; k0 += B) {
            const int m = std::min(B, n - k0);
            double *zw = zwX ? zwX + k0 : s.zwb.data();
            const std::size_t W = count(ldw);
            for (int g = 0; g < G; ++g) {
                const double *zg = z + N * g + k0, *wg = wX + N * g + k0;
                double *zwg = zw + W * g, *ug = s.uw.data() + N * g + k0;
#if TAVOLIN_HAVE_AVX512
                if (wide) {
                    zfact_weights_avx512(count(m), zg, wg, ng[g], tw[g], zwg, ug);
                    continue;
                }
#endif
                TAVOLIN_DISPATCH(s.isa, zfact_weights, (count(m), zg, wg, ng[g], tw[g], zwg, ug));
            }
            add_column_sums(m, ldw, G, zw, s.zsum.data());
            means_block(s.isa, m, lx, G, s.xr.data() + L * k0, zw, W, s.mu_acc.data());
        }
        for (int g = 0; g < G; ++g)
            for (int t = 0; t < p; ++t)
                mu[g + count(G, t)] = s.mu_acc[t + L * g] / s.zsum[g];
    } else {
        column_sums(n, G, zwX, s.zsum.data());
        means_from_rows(s.isa, n, p, G, lx, s.xr.data(), zwX, s.zsum.data(), s.mu_acc.data(),
                        mu);
    }
    // W_g[a, b] = sum_i ((w_ig zn_ig) r_ia) r_ib with r_i = x_i - mu_g: the
    // weights u_ig / 1, which are u_ig itself.
    if (!(ng && tw))
        for (std::size_t k = 0; k < nG; ++k) s.uw[k] = wX[k] * s.zn[k];
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < lx; ++t) s.mu_pad[L * g + t] = t < p ? mu[g + count(G, t)] : 0.0;
    scatter_of_rows(s.isa, n, p, G, lx, s.bx, s.xr.data(), s.mu_pad.data(), s.uw.data(),
                    s.ones.data(), diagonals, s.wb.data(), s.rb.data(), s.wrb.data(),
                    s.W_acc.data(), W);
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
        // With the sums ready, s.ng holds sum_i z_ig (the sums of get_pi) and
        // s.twX sum_i z_ig w_X_ig.
        covariate_mstep(s, x, z, mu, W, wX, zwX, s.diagonals_only && diagonal_structure(model),
                        sums_ready ? s.ng.data() : nullptr,
                        sums_ready ? s.twX.data() : nullptr);
        if (sums_ready)
            for (int g = 0; g < G; ++g) s.props[g] = s.ng[g] / static_cast<double>(n);
        else
            get_pi(n, G, z, s.props.data());
        // A covariate part of dimension 0 has nothing to estimate.
        if (p > 0)
            modeltype(p, s.props.data(), G, D, W, Sigma, invSigma, s.logdet.data(), tol,
                      maxit, model);
    }
    // zwY is an output of mstepC alone: the fitting loop reads it nowhere.
    if (zwY) get_zfact(n, q, G, z, wY, s.normalised(), zwY);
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
    tavolin::cn::alpha_weights(tavolin::best_isa(), n, G, z, hold, lower, v, eta, alpha, w);
}

void get_zfact(int n, int d, int G, double *z, double *w, double *zn, double *zw) {
    (void)d;
    tavolin::cn::zfact(tavolin::best_isa(), n, G, z, w, zn, zw);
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
