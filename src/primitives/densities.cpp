// Squared Mahalanobis distances and normal component densities from
// precision matrices.
#include <cfloat>
#include <cmath>

#include "densities.h"
#include "exponential.h"
#include "linalg.h"
#include "../host.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::simd::load;
using tavolin::simd::splat;
using tavolin::simd::store;
using tavolin::simd::v4;

// Observations per block of residuals (a multiple of 16).
constexpr int DB = 256;

// Residuals of observations i0 .. i0+m-1 from component g, variable by
// variable: r[t*DB + ii]; observations m .. round16(m)-1 get zeros.
TAVOLIN_INLINE void residual_block(int i0, int m, int n, int d, const double *X, int G,
                                   const double *M, int g, int flag, double *r) {
    const std::size_t N = count(n);
    const int mp = (m + 15) / 16 * 16;
    for (int t = 0; t < d; ++t) {
        const double *xt = X + N * t + i0;
        double *rt = r + static_cast<std::size_t>(DB) * t;
        if (flag) {
            const double *mt = M + N * t + count(n, d, g) + i0;
            int ii = 0;
            for (; ii + 4 <= m; ii += 4) store(rt + ii, load(xt + ii) - load(mt + ii));
            for (; ii < m; ++ii) rt[ii] = xt[ii] - mt[ii];
        } else {
            const double mt = M[g + count(G, t)];
            const v4 mv = splat(mt);
            int ii = 0;
            for (; ii + 4 <= m; ii += 4) store(rt + ii, load(xt + ii) - mv);
            for (; ii < m; ++ii) rt[ii] = xt[ii] - mt;
        }
        for (int ii = m; ii < mp; ++ii) rt[ii] = 0.0;
    }
}

// total = sum_a s_a r_a with s_a = sum_t r_t P[t + d*a] (t, then a,
// increasing) for 16 observations at r, four lanes each.
TAVOLIN_INLINE void distances16(int d, const double *P, const double *r, double *total) {
    tavolin::simd::quadratic_forms<v4>(d, P, r, static_cast<std::size_t>(DB), total);
}

// The same sums for a precision matrix whose off-diagonal entries are all
// zero, for 16 observations.  For finite residuals every
// dropped term r_t * 0 is a zero that leaves each partial sum as it is, so
// s_a = 0 + r_a P_aa, which is r_a P_aa but for the sign of a zero; and a
// zero of either sign added to the total, which starts at +0 and so is
// never -0, leaves it as it is.  A non-finite residual makes the total
// non-finite; such observations are taken again by the full formula.  R
// observations (16 or 32) side by side.
template <int R, bool Mean>
TAVOLIN_INLINE void distances_diagonal_rows(int d, const double *P, const double *x,
                                            std::size_t stride, const double *M, int G,
                                            double *total) {
    // Residual of the R observations in variable a: x[stride*a + 0..R-1]
    // minus the component mean M[G*a] (M pointing at the component's first
    // coordinate), or minus nothing without a mean (x then holds residuals
    // already; subtracting +0 would change no bit).
    constexpr int V = R / 4;
    const std::size_t D1 = count(d) + 1, GS = count(G);
    v4 t[V];
#pragma GCC unroll 8
    for (int k = 0; k < V; ++k) t[k] = splat(0.0);
    const double *pa = P, *ma = M, *xa = x;
    for (int a = 0; a < d; ++a, pa += D1, xa += stride) {
        const v4 p = splat(*pa);
        v4 m = splat(0.0);
        if (Mean) {
            m = splat(*ma);
            ma += GS;
        }
#pragma GCC unroll 8
        for (int k = 0; k < V; ++k) {
            const v4 r = Mean ? load(xa + 4 * k) - m : load(xa + 4 * k);
            t[k] += (r * p) * r;
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < V; ++k) store(total + 4 * k, t[k]);
}

// The distance of observation i by the formula itself, one term at a time.
TAVOLIN_INLINE double distance_exact(int i, int n, int d, const double *X, int G,
                                     const double *M, int g, const double *P, int flag) {
    double total = 0.0;
    for (int a = 0; a < d; ++a) {
        double s = 0.0;
        for (int t = 0; t < d; ++t) {
            const double m = flag ? M[i + count(n, t) + count(n, d, g)] : M[g + count(G, t)];
            s += (X[i + count(n, t)] - m) * P[t + count(d, a)];
        }
        const double m = flag ? M[i + count(n, a) + count(n, d, g)] : M[g + count(G, a)];
        total += s * (X[i + count(n, a)] - m);
    }
    return total;
}

TAVOLIN_INLINE bool off_diagonal_zero(int d, const double *P) {
    const std::size_t D = count(d);
    for (int b = 0; b < d; ++b)
        for (int a = 0; a < d; ++a)
            if (a != b && P[a + D * b] != 0.0) return false;
    return true;
}

// Distances of observations i0 .. i0+m-1 (m <= DB) from component g.
TAVOLIN_INLINE void distance_block(int i0, int m, int g, int n, int d, const double *X,
                                   int G, const double *M, const double *P, bool diag,
                                   int flag, double *r, double *total) {
    if (!diag) {
        residual_block(i0, m, n, d, X, G, M, g, flag, r);
        for (int ii = 0; ii < m; ii += 16) distances16(d, P, r + ii, total + ii);
        return;
    }
    int ii = 0;
    if (!flag) {
        for (; ii + 32 <= m; ii += 32)
            distances_diagonal_rows<32, true>(d, P, X + i0 + ii, count(n), M + g, G, total + ii);
        for (; ii + 16 <= m; ii += 16)
            distances_diagonal_rows<16, true>(d, P, X + i0 + ii, count(n), M + g, G, total + ii);
    }
    if (ii < m) {
        residual_block(i0 + ii, m - ii, n, d, X, G, M, g, flag, r);
        for (int jj = 0; ii + jj < m; jj += 16)
            distances_diagonal_rows<16, false>(d, P, r + jj, DB, nullptr, 0, total + ii + jj);
    }
    // t - t is NaN exactly for a non-finite total
    const int mp = (m + 15) / 16 * 16;
    v4 chk = splat(0.0);
    for (int kk = 0; kk < mp; kk += 4) {
        const v4 t = load(total + kk);
        chk += t - t;
    }
    if (chk[0] == 0.0 && chk[1] == 0.0 && chk[2] == 0.0 && chk[3] == 0.0) return;
    for (int kk = 0; kk < m; ++kk)
        if (!(std::fabs(total[kk]) <= DBL_MAX))
            total[kk] = distance_exact(i0 + kk, n, d, X, G, M, g, P, flag);
}

// out[ii] = ((-0.5 * total[ii]) - h) - c for ii < m.
TAVOLIN_INLINE void log_terms(int m, const double *total, double h, double c, double *out) {
    const v4 half = splat(-0.5), hv = splat(h), cv = splat(c);
    int ii = 0;
    for (; ii + 4 <= m; ii += 4) store(out + ii, ((half * load(total + ii)) - hv) - cv);
    for (; ii < m; ++ii) out[ii] = ((-0.5 * total[ii]) - h) - c;
}

TAVOLIN_INLINE void distances_body(int g, int n, int d, const double *X, int G,
                                   const double *M, const double *P, int flag, double *out,
                                   double *scratch) {
    if (n <= 0) return;
    if (d <= 0) {
        for (int i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    double *r = scratch, *total = scratch + count(d, DB);
    const bool diag = off_diagonal_zero(d, P);
    for (int i0 = 0; i0 < n; i0 += DB) {
        const int m = (n - i0 < DB) ? n - i0 : DB;
        distance_block(i0, m, g, n, d, X, G, M, P, diag, flag, r, total);
        for (int ii = 0; ii < m; ++ii) out[i0 + ii] = total[ii];
    }
}

// The distances of observations i0 .. i0+m-1 (m <= DB) from every
// component into out[i + n*g]; a block whose length is a multiple of 16
// goes straight to out.
TAVOLIN_INLINE void distance_rows_body(int i0, int m, int n, int d, int G, const double *X,
                                       const double *M, double *const *P, int flag,
                                       double *out, double *scratch,
                                       const unsigned char *diag) {
    const std::size_t N = count(n);
    double *r = scratch, *total = scratch + count(d, DB);
    for (int g = 0; g < G; ++g) {
        double *o = out + N * g + i0;
        if (d <= 0) {
            for (int ii = 0; ii < m; ++ii) o[ii] = 0.0;
            continue;
        }
        const bool direct = m % 16 == 0;
        distance_block(i0, m, g, n, d, X, G, M, P[g],
                       diag ? diag[g] != 0 : off_diagonal_zero(d, P[g]), flag, r,
                       direct ? o : total);
        if (!direct)
            for (int ii = 0; ii < m; ++ii) o[ii] = total[ii];
    }
}

// The distances of every component, block of observations by block so
// that each block of data is read once for all components: out[i + n*g].
TAVOLIN_INLINE void distances_all_body(int n, int d, int G, const double *X, const double *M,
                                       double *const *P, int flag, double *out,
                                       double *scratch) {
    if (n <= 0) return;
    const std::size_t N = count(n);
    if (d <= 0) {
        for (std::size_t k = 0; k < count(n, G); ++k) out[k] = 0.0;
        return;
    }
    double *r = scratch, *total = scratch + count(d, DB);
    for (int i0 = 0; i0 < n; i0 += DB) {
        const int m = (n - i0 < DB) ? n - i0 : DB;
        for (int g = 0; g < G; ++g) {
            distance_block(i0, m, g, n, d, X, G, M, P[g], off_diagonal_zero(d, P[g]), flag, r,
                           total);
            double *o = out + N * g + i0;
            for (int ii = 0; ii < m; ++ii) o[ii] = total[ii];
        }
    }
}

// Gaussian log-densities of every component, block of observations by
// block so that each block of data is read once for all components:
// ell[i + n*g] = ((-0.5*delta_ig) - 0.5*logdet_g) - c.
TAVOLIN_INLINE void log_dens_body(int n, int d, int G, const double *X, const double *mu,
                                  double **P, const double *logdet, double c,
                                  double *ell, double *scratch) {
    if (n <= 0) return;
    const std::size_t N = count(n);
    double *r = scratch, *total = scratch + count(d, DB);
    if (d <= 0) {
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < n; ++i) ell[i + N * g] = ((-0.5 * 0.0) - 0.5 * logdet[g]) - c;
        return;
    }
    for (int i0 = 0; i0 < n; i0 += DB) {
        const int m = (n - i0 < DB) ? n - i0 : DB;
        for (int g = 0; g < G; ++g) {
            const bool diag = off_diagonal_zero(d, P[g]);
            distance_block(i0, m, g, n, d, X, G, mu, P[g], diag, 0, r, total);
            log_terms(m, total, 0.5 * logdet[g], c, ell + N * g + i0);
        }
    }
}

// The same for observations i0 .. i0+m-1 only (m <= DB), into ell[ii + lde*g].
TAVOLIN_INLINE void log_dens_rows_body(int i0, int m, int n, int d, int G, const double *X,
                                       const double *mu, double **P, const double *logdet,
                                       double c, double *ell, int lde, double *scratch) {
    double *r = scratch, *total = scratch + count(d, DB);
    for (int g = 0; g < G; ++g) {
        double *col = ell + count(lde, g);
        if (d <= 0) {
            for (int ii = 0; ii < m; ++ii) col[ii] = ((-0.5 * 0.0) - 0.5 * logdet[g]) - c;
            continue;
        }
        const bool diag = off_diagonal_zero(d, P[g]);
        distance_block(i0, m, g, n, d, X, G, mu, P[g], diag, 0, r, total);
        log_terms(m, total, 0.5 * logdet[g], c, col);
    }
}

// out[i] = -0.5 * ((delta[i] + ldet) + dl) for i < n, four side by side;
// out may be delta.
TAVOLIN_INLINE void log_of_distances_body(int n, const double *delta, double ldet, double dl,
                                          double *out) {
    const v4 half = splat(-0.5), lv = splat(ldet), dv = splat(dl);
    int i = 0;
    for (; i + 4 <= n; i += 4) store(out + i, half * ((load(delta + i) + lv) + dv));
    for (; i < n; ++i) out[i] = -0.5 * ((delta[i] + ldet) + dl);
}

// The log-densities of log_PX for observations i0 .. i0+m-1 (m <= DB) of
// every component, ell[ii + lde*g], from the log-determinants ldet.
TAVOLIN_INLINE void log_px_rows_body(int i0, int m, int n, int d, int G, const double *X,
                                     const double *M, double *const *P, const double *ldet,
                                     double dl, int flag, double *ell, std::size_t lde,
                                     double *scratch, const unsigned char *diag) {
    double *r = scratch, *total = scratch + count(d, DB);
    for (int g = 0; g < G; ++g) {
        if (d > 0)
            distance_block(i0, m, g, n, d, X, G, M, P[g],
                           diag ? diag[g] != 0 : off_diagonal_zero(d, P[g]), flag, r, total);
        else
            for (int ii = 0; ii < m; ++ii) total[ii] = 0.0;
        log_of_distances_body(m, total, ldet[g], dl, ell + lde * g);
    }
}

TAVOLIN_TWO_WAYS(log_px_rows,
                 (int i0, int m, int n, int d, int G, const double *X, const double *M,
                  double *const *P, const double *ldet, double dl, int flag, double *ell,
                  std::size_t lde, double *scratch, const unsigned char *diag),
                 (i0, m, n, d, G, X, M, P, ldet, dl, flag, ell, lde, scratch, diag))
TAVOLIN_TWO_WAYS(log_of_distances,
                 (int n, const double *delta, double ldet, double dl, double *out),
                 (n, delta, ldet, dl, out))
TAVOLIN_TWO_WAYS(distances,
                 (int g, int n, int d, const double *X, int G, const double *M,
                  const double *P, int flag, double *out, double *scratch),
                 (g, n, d, X, G, M, P, flag, out, scratch))
TAVOLIN_TWO_WAYS(distance_rows,
                 (int i0, int m, int n, int d, int G, const double *X, const double *M,
                  double *const *P, int flag, double *out, double *scratch,
                  const unsigned char *diag),
                 (i0, m, n, d, G, X, M, P, flag, out, scratch, diag))
TAVOLIN_TWO_WAYS(distances_all,
                 (int n, int d, int G, const double *X, const double *M, double *const *P,
                  int flag, double *out, double *scratch),
                 (n, d, G, X, M, P, flag, out, scratch))
TAVOLIN_TWO_WAYS(log_dens_rows,
                 (int i0, int m, int n, int d, int G, const double *X, const double *mu,
                  double **P, const double *logdet, double c, double *ell, int lde,
                  double *scratch),
                 (i0, m, n, d, G, X, mu, P, logdet, c, ell, lde, scratch))
TAVOLIN_TWO_WAYS(log_dens,
                 (int n, int d, int G, const double *X, const double *mu, double **P,
                  const double *logdet, double c, double *ell, double *scratch),
                 (n, d, G, X, mu, P, logdet, c, ell, scratch))

}  // namespace

namespace tavolin {

std::size_t distance_scratch(int d) { return count(d, DB) + DB; }

int log_dens_block() { return DB; }

void log_dens_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                   const double *mu, double **P, const double *logdet, double *ell, int lde,
                   double *scratch) {
    const double c = (static_cast<double>(d) * 0.5) * LOG_2PI;
    TAVOLIN_DISPATCH(isa, log_dens_rows,
                     (i0, m, n, d, G, X, mu, P, logdet, c, ell, lde, scratch));
}

void distances(Isa isa, int g, int n, int d, const double *X, int G, const double *M,
               const double *P, int flag, double *out, double *scratch) {
    TAVOLIN_DISPATCH(isa, distances, (g, n, d, X, G, M, P, flag, out, scratch));
}

void log_dens(Isa isa, int n, int d, int G, const double *X, const double *mu, double **P,
              const double *logdet, double *ell, double *scratch) {
    const double c = (static_cast<double>(d) * 0.5) * LOG_2PI;
    TAVOLIN_DISPATCH(isa, log_dens, (n, d, G, X, mu, P, logdet, c, ell, scratch));
}

void distance_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                   const double *M, double *const *P, int flag, double *out,
                   double *scratch, const unsigned char *diag) {
    TAVOLIN_DISPATCH(isa, distance_rows, (i0, m, n, d, G, X, M, P, flag, out, scratch, diag));
}

bool diagonal_precision(int d, const double *P) { return off_diagonal_zero(d, P); }

void distances_of_all(Isa isa, int n, int d, int G, const double *X, const double *M,
                      double *const *P, int flag, double *out, double *scratch) {
    TAVOLIN_DISPATCH(isa, distances_all, (n, d, G, X, M, P, flag, out, scratch));
}

void log_PX(Isa isa, int n, int d, double *X, int G, double *M, double **P,
            double *logdens, int flag) {
    if (count(n, G) == 0) return;
    // the distances of get_delta
    Vec scratch(distance_scratch(d));
    distances_of_all(isa, n, d, G, X, M, P, flag, logdens, scratch.data());
    log_PX_of_distances(isa, n, d, G, P, logdens, logdens);
}

void log_PX_of_distances(Isa isa, int n, int d, int G, double **P, const double *delta,
                         double *logdens) {
    const double dl = static_cast<double>(d) * LOG_2PI;
    for (int g = 0; g < G; ++g) {
        const double ldet = log_det_of_precision(d, P[g]);
        TAVOLIN_DISPATCH(isa, log_of_distances,
                         (n, delta + count(n, g), ldet, dl, logdens + count(n, g)));
    }
}

double log_det_of_precision(int d, const double *P) {
    // log |Sigma| = -log |P|, never through the determinant itself, which
    // over- or underflows in many dimensions.
    return log_abs_det_of_inverse(P, d, d);
}

void log_terms_of_distances(Isa isa, int m, const double *delta, int d, double ldet,
                            double *out) {
    const double dl = static_cast<double>(d) * LOG_2PI;
    TAVOLIN_DISPATCH(isa, log_of_distances, (m, delta, ldet, dl, out));
}

void log_PX_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                 const double *M, double *const *P, const double *ldet, int flag, double *ell,
                 std::size_t lde, double *scratch, const unsigned char *diag) {
    const double dl = static_cast<double>(d) * LOG_2PI;
    TAVOLIN_DISPATCH(isa, log_px_rows,
                     (i0, m, n, d, G, X, M, P, ldet, dl, flag, ell, lde, scratch, diag));
}

void inflated_precisions(int d, int G, double *const *P, const double *eta, MatrixList &out) {
    out.reset(G, d, d);
    const std::size_t dd = count(d, d);
    for (int g = 0; g < G; ++g) {
        const double r = 1.0 / eta[g];
        for (std::size_t t = 0; t < dd; ++t) out[g][t] = r * P[g][t];
    }
}

void log_PXbad(Isa isa, int n, int d, double *X, int G, double *M, double **P, double *eta,
               double *logdens, int flag) {
    MatrixList scaled;
    inflated_precisions(d, G, P, eta, scaled);
    log_PX(isa, n, d, X, G, M, scaled.data(), logdens, flag);
}

}  // namespace tavolin

extern "C" {

void mahalanobis2(int g, int n, int d, double *X, int G, double *M, double *P,
                  double *delta, int flag) {
    if (n <= 0) return;
    Vec scratch(tavolin::distance_scratch(d));
    tavolin::distances(tavolin::best_isa(), g, n, d, X, G, M, P, flag, delta + count(n, g),
                       scratch.data());
}

void get_delta(int n, int d, double *X, int G, double *M, double **P, double *delta,
               int flag) {
    for (int g = 0; g < G; ++g) mahalanobis2(g, n, d, X, G, M, P[g], delta, flag);
}

void get_PX(int n, int d, double *X, int G, double *M, double **P, double *dens,
            int flag) {
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::log_PX(isa, n, d, X, G, M, P, dens, flag);
    tavolin::exp_array(isa, count(n, G), dens, dens);
}

void get_PXbad(int n, int d, double *X, int G, double *M, double **P, double *eta,
               double *dens, int flag) {
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::log_PXbad(isa, n, d, X, G, M, P, eta, dens, flag);
    tavolin::exp_array(isa, count(n, G), dens, dens);
}

void dN(int *n, int *d, int *G, double *X, double *M, double *P, double *dens) {
    tavolin::host_call("dN", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        tavolin::MatrixList blocks(*G, *d);
        blocks.load(P);
        get_PX(*n, *d, X, *G, M, blocks.data(), dens, 0);
    });
}

void Rmala(int *g, int *n, int *d, double *X, int *G, double *M, double *P,
           double *delta, int *flag) {
    // Only a column that the n x G output has may be written.
    if (*g < 0 || *g >= *G) return;
    tavolin::host_call("Rmala", {{"n", *n}, {"d", *d}, {"G", *G}},
                       [&] { mahalanobis2(*g, *n, *d, X, *G, M, P, delta, *flag); });
}

}  // extern "C"
