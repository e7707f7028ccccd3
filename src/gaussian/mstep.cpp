// The mixture M-step: proportions, means, scatter matrices, the covariance
// structure; and distances from means recomputed from the memberships.
#include <algorithm>
#include <cstring>
#include <limits>

#include "gaussian.h"
#include "../models/codes.h"

// Everything here reduces to weighted sums over observations, where a block of X is laid out as
// zero-padded rows and one register kernel adds products of two tables into an accumulator. Means
// come first, because the scatter sums subtract them, and both divide by the column sums of z; the
// proportions and scatter matrices then go to modeltype. The fitting loop takes this path through
// GaussianWork, which keeps the rows and buffers between iterations, while the extern C functions
// allocate their own on each call. Blocks add to what the accumulator holds, so whoever owns it
// must zero it before the first block.
TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::Isa;
using tavolin::simd::load;
using tavolin::simd::splat;
using tavolin::simd::store;
using tavolin::simd::v4;

// acc[4r + j*ldc .. +3] += A[kk*lda + 4r ..] * b_j(kk), b_j(kk) = Bp[j*cs + kk*ks],
// kk = 0 .. m-1 in order: R groups of four rows by C columns held in registers.
template <int R, int C>
TAVOLIN_INLINE void panel(int m, const double *A, std::size_t lda, const double *Bp,
                          std::size_t cs, std::size_t ks, double *acc, std::size_t ldc) {
    // The running sums start from what acc already holds and go back to it at the end. A later
    // block therefore continues the same sum in the same order, and the place where blocks are cut
    // does not change the sequence of additions.
    v4 c[C][R];
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 3
        for (int q = 0; q < R; ++q) c[j][q] = load(acc + ldc * j + 4 * q);
    // Each step is a rank-one update: row kk of A, held once in x, is multiplied by one broadcast
    // number per output column. With R = 3 and C = 4 that is twelve independent sums of four lanes
    // each, updated per observation.
    for (int kk = 0; kk < m; ++kk) {
        const double *a = A + lda * kk;
        v4 x[R];
#pragma GCC unroll 3
        for (int q = 0; q < R; ++q) x[q] = load(a + 4 * q);
        const double *b = Bp + ks * kk;
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) {
            const v4 bj = splat(b[cs * j]);
#pragma GCC unroll 3
            for (int q = 0; q < R; ++q) c[j][q] += x[q] * bj;
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 3
        for (int q = 0; q < R; ++q) store(acc + ldc * j + 4 * q, c[j][q]);
}

// Turns the run-time column count into a template argument so that the loops of panel have fixed
// lengths. Callers pass C from 1 to 4; the default branch is the case 4.
template <int R>
TAVOLIN_INLINE void panel_c(int C, int m, const double *A, std::size_t lda,
                            const double *Bp, std::size_t cs, std::size_t ks, double *acc,
                            std::size_t ldc) {
    // A C above 4 would silently process just four columns, so the grouping in panels must not
    // exceed that.
    switch (C) {
        case 1: panel<R, 1>(m, A, lda, Bp, cs, ks, acc, ldc); break;
        case 2: panel<R, 2>(m, A, lda, Bp, cs, ks, acc, ldc); break;
        case 3: panel<R, 3>(m, A, lda, Bp, cs, ks, acc, ldc); break;
        default: panel<R, 4>(m, A, lda, Bp, cs, ks, acc, ldc); break;
    }
}

// All rows (ld, a multiple of 4) by ncols columns: strips of twelve rows,
// groups of four columns.
TAVOLIN_INLINE void panels(int m, int ld, int ncols, const double *A, const double *Bp,
                           std::size_t cs, std::size_t ks, double *acc, std::size_t ldc) {
    const std::size_t L = static_cast<std::size_t>(ld);
    for (int a0 = 0; a0 < ld; a0 += 12) {
        // Since ld is a multiple of 4, the remainder is too, and R is 1, 2 or 3. For ld = 20 the
        // first strip has twelve rows (R = 3) and the second eight (R = 2).
        const int R = (ld - a0 >= 12) ? 3 : (ld - a0) / 4;
        for (int j0 = 0; j0 < ncols;) {
            // groups of four columns; five left go as three and two, so that
            // no group has fewer than two sums in flight per row
            const int left = ncols - j0;
            // Nine columns go as 4, 3, 2 and six as 4, 2. A group of one column arises just when
            // ncols itself is 1.
            const int C = left == 5 ? 3 : (left >= 4 ? 4 : left);
            const double *Ab = A + a0;
            const double *Bb = Bp + cs * j0;
            // Only acc moves by ldc per column; the row offset a0 applies to A and acc alike,
            // while Bb depends on the column group alone, so each strip rereads the same
            // multipliers.
            double *out = acc + a0 + ldc * j0;
            switch (R) {
                case 1: panel_c<1>(C, m, Ab, L, Bb, cs, ks, out, ldc); break;
                case 2: panel_c<2>(C, m, Ab, L, Bb, cs, ks, out, ldc); break;
                default: panel_c<3>(C, m, Ab, L, Bb, cs, ks, out, ldc); break;
            }
            j0 += C;
        }
    }
}

TAVOLIN_INLINE void means_body(int m, int ld, int G, const double *XT, const double *z,
                               std::size_t n, double *acc) {
    // Strides n and 1 make b_j(kk) = z[kk + n*j], the membership of observation kk in component j.
    // Column j of acc thus gathers the weighted sum of the rows for component j, still undivided.
    panels(m, ld, G, XT, z, n, 1, acc, static_cast<std::size_t>(ld));
}

// w[kk] = zg[kk] / s for kk < m, four quotients at a time; a quotient by 1
// is its dividend, copied.
TAVOLIN_INLINE void block_weights(int m, const double *zg, double s, double *w) {
    // The copy gives the same numbers as the division would. The m > 0 test keeps a negative count
    // from turning into a huge size_t. A zero s takes the division below, where 0 / 0 gives NaN
    // weights that carry into the scatter sums.
    if (s == 1.0) {
        std::memcpy(w, zg, sizeof(double) * static_cast<std::size_t>(m > 0 ? m : 0));
        return;
    }
    const v4 sv = splat(s);
    int kk = 0;
    for (; kk + 4 <= m; kk += 4) store(w + kk, load(zg + kk) / sv);
    for (; kk < m; ++kk) w[kk] = zg[kk] / s;
}

// r_k = x_k - mu and wr_k = w_k * r_k for rows of 4*Q doubles.
template <int Q>
TAVOLIN_INLINE void residual_rows(int m, const double *XT, const double *mu, const double *w,
                                  double *r, double *wr) {
    // The mean is loaded once and stays in registers for the whole block, which is why the row
    // length is a template argument. It must be padded to 4*Q doubles like the rows.
    v4 mv[Q];
#pragma GCC unroll 5
    for (int q = 0; q < Q; ++q) mv[q] = load(mu + 4 * q);
    for (int kk = 0; kk < m; ++kk) {
        const v4 wk = splat(w[kk]);
        const std::size_t o = static_cast<std::size_t>(4 * Q) * kk;
#pragma GCC unroll 5
        for (int q = 0; q < Q; ++q) {
            const v4 res = load(XT + o + 4 * q) - mv[q];
            // Both tables are kept because the outer product needs the plain residual on one side
            // and the weighted one on the other; the weight must enter just once.
            store(r + o + 4 * q, res);
            store(wr + o + 4 * q, wk * res);
        }
    }
}

// Adds one component's weighted outer products for a block to acc, an ld x ld table. For x = 1, 3
// with memberships 1, 1 the divisor s is 2 and the mean 2, so the weights are 0.5, the residuals
// -1 and 1, and the sum is 0.5 + 0.5 = 1. The divisor must be the total over all observations, not
// over the block, or the blocks would not add up to one weighted average.
TAVOLIN_INLINE void scatter_body(int m, int d, int ld, const double *XT, const double *mu,
                                 const double *zg, double s, double *w,
                                 double *r, double *wr, double *acc) {
    const std::size_t L = static_cast<std::size_t>(ld);
    block_weights(m, zg, s, w);
    // Row lengths up to 20 doubles use the fixed-size versions; longer rows reload the mean for
    // each observation in the general loop, with the same arithmetic.
    switch (ld / 4) {
        case 1: residual_rows<1>(m, XT, mu, w, r, wr); break;
        case 2: residual_rows<2>(m, XT, mu, w, r, wr); break;
        case 3: residual_rows<3>(m, XT, mu, w, r, wr); break;
        case 4: residual_rows<4>(m, XT, mu, w, r, wr); break;
        case 5: residual_rows<5>(m, XT, mu, w, r, wr); break;
        default:
            for (int kk = 0; kk < m; ++kk) {
                const v4 wk = splat(w[kk]);
                const double *x = XT + L * kk;
                double *rk = r + L * kk, *wrk = wr + L * kk;
                for (int a = 0; a < ld; a += 4) {
                    const v4 res = load(x + a) - load(mu + a);
                    store(rk + a, res);
                    store(wrk + a, wk * res);
                }
            }
    }
    // Here the strides are swapped against the means: 1 between columns and L between
    // observations, so b_j(kk) = r[j + L*kk]. The result is acc[a + L*b] += wr_a * r_b. Only d
    // columns are formed, so columns d to ld-1 of acc keep their initial content and must not be
    // read.
    panels(m, ld, d, wr, r, 1, L, acc, L);
}

// Diagonals of the scatter sums of every component over m observations held
// as rows: acc[g*ld + a] += (w_gk * r_gka) * r_gka, w_gk = z[k + n*g] / s_g,
// r_gk = x_k - mu_g (mu G x ld, padded).  Two components and up to eight
// entries side by side, so that several sums are in flight.  w is scratch
// of G*m doubles.
TAVOLIN_INLINE void scatter_diag_body(int m, int ld, int G, const double *XT,
                                      const double *mu, const double *z, std::size_t n,
                                      const double *s, double *w, double *acc) {
    const std::size_t L = static_cast<std::size_t>(ld), M = static_cast<std::size_t>(m);
    // Weights of all components are prepared before the pairs are walked, so w needs G*m doubles
    // here, against m in the full scatter.
    for (int g = 0; g < G; ++g) block_weights(m, z + n * g, s[g], w + M * g);
    for (int g0 = 0; g0 < G; g0 += 2) {
        const bool two = g0 + 1 < G;
        // With an odd G the last component has no partner: for G = 3 the pairs are (0, 1) and then
        // 2 alone. The second lane then repeats the first component so that its loads stay in
        // range, and its result is dropped at the stores.
        const int g1 = two ? g0 + 1 : g0;
        const double *w0 = w + M * g0, *w1 = w + M * g1;
        for (int a0 = 0; a0 < ld; a0 += 8) {
            // The last step covers four entries instead of eight when ld is not a multiple of 8;
            // ld = 12 gives one wide step and one narrow step.
            const bool wide = ld - a0 >= 8;
            double *c0p = acc + L * g0 + a0, *c1p = acc + L * g1 + a0;
            const double *m0p = mu + L * g0 + a0, *m1p = mu + L * g1 + a0;
            v4 c00 = load(c0p), c10 = load(c1p), m00 = load(m0p), m10 = load(m1p);
            // These copies merely give the second half a defined value; in a narrow step they are
            // neither updated nor stored.
            v4 c01 = c00, c11 = c10, m01 = m00, m11 = m10;
            if (wide) {
                c01 = load(c0p + 4);
                c11 = load(c1p + 4);
                m01 = load(m0p + 4);
                m11 = load(m1p + 4);
            }
            for (int kk = 0; kk < m; ++kk) {
                const double *x = XT + L * kk + a0;
                const v4 x0 = load(x), u0 = splat(w0[kk]), u1 = splat(w1[kk]);
                const v4 r00 = x0 - m00, r10 = x0 - m10;
                // The product is grouped as (w * r) * r, the same grouping as wr * r in the full
                // scatter.
                c00 += (u0 * r00) * r00;
                c10 += (u1 * r10) * r10;
                if (wide) {
                    const v4 x1 = load(x + 4);
                    const v4 r01 = x1 - m01, r11 = x1 - m11;
                    c01 += (u0 * r01) * r01;
                    c11 += (u1 * r11) * r11;
                }
            }
            store(c0p, c00);
            if (wide) store(c0p + 4, c01);
            // Storing c10 without a partner would write to the same place as c00, so the store is
            // tied to two.
            if (two) {
                store(c1p, c10);
                if (wide) store(c1p + 4, c11);
            }
        }
    }
}

// Each entry gives a kernel's parameter list and then the same names as arguments. The two lists
// must stay in the same order as the matching _body function, and as the argument lists at the
// TAVOLIN_DISPATCH calls below.
TAVOLIN_TWO_WAYS(scatter_diag,
                 (int m, int ld, int G, const double *XT, const double *mu, const double *z,
                  std::size_t n, const double *s, double *w, double *acc),
                 (m, ld, G, XT, mu, z, n, s, w, acc))
TAVOLIN_TWO_WAYS(means,
                 (int m, int ld, int G, const double *XT, const double *z, std::size_t n,
                  double *acc),
                 (m, ld, G, XT, z, n, acc))
TAVOLIN_TWO_WAYS(scatter,
                 (int m, int d, int ld, const double *XT, const double *mu, const double *zg,
                  double s, double *w, double *r, double *wr, double *acc),
                 (m, d, ld, XT, mu, zg, s, w, r, wr, acc))

}  // namespace

namespace tavolin {

// The six structures whose estimators read only the diagonals of the
// scatter matrices.
bool diagonal_structure(char **model) {
    // A null model or a name that is not found gives false, so the full scatter matrices are
    // formed, which is the choice that leaves no entry undefined.
    const StructureCode *s = model ? find_structure(model[0]) : nullptr;
    return s && s->diagonal;
}

// Copies observations k0 to k0+m-1 from the columns of X (n x d) into consecutive rows of ld
// doubles. XT needs room for m*ld doubles, and n is needed just as the column stride.
void rows_of(int n, int d, const double *X, int k0, int m, int ld, double *XT) {
    const std::size_t N = count(n), L = static_cast<std::size_t>(ld);
    for (int t = 0; t < d; ++t) {
        const double *xt = X + N * t + k0;
        for (int kk = 0; kk < m; ++kk) XT[L * kk + t] = xt[kk];
    }
    // The padding must be written, since the kernels load whole groups of four. With zeros here
    // and in the padded mean, the residuals there are zero.
    for (int kk = 0; kk < m; ++kk)
        for (int t = d; t < ld; ++t) XT[L * kk + t] = 0.0;
}

// Overwrites s, unlike add_column_sums, which continues from its content.
void column_sums(int n, int G, const double *z, double *s) {
    std::fill(s, s + count(G), 0.0);
    add_column_sums(n, n, G, z, s);
}

// Sums the first m rows of z, whose columns lie n apart, so a block can be added by passing z + i0
// with its own m and the full n. With G = 6, four columns go through the first loop and two
// through the second.
void add_column_sums(int m, int n, int G, const double *z, double *s) {
    // four columns side by side, each its own sum in increasing i
    const std::size_t N = count(n), M = count(m);
    int g = 0;
    for (; g + 4 <= G; g += 4) {
        const double *z0 = z + N * g, *z1 = z0 + N, *z2 = z1 + N, *z3 = z2 + N;
        double s0 = s[g], s1 = s[g + 1], s2 = s[g + 2], s3 = s[g + 3];
        for (std::size_t i = 0; i < M; ++i) {
            s0 += z0[i];
            s1 += z1[i];
            s2 += z2[i];
            s3 += z3[i];
        }
        s[g] = s0;
        s[g + 1] = s1;
        s[g + 2] = s2;
        s[g + 3] = s3;
    }
    for (; g < G; ++g) {
        const double *zg = z + N * g;
        double s0 = s[g];
        for (std::size_t i = 0; i < M; ++i) s0 += zg[i];
        s[g] = s0;
    }
}

// Adds a block to acc without clearing it or dividing, so blocks can follow one another; z points
// at the block's first observation and n remains the full column length.
void means_block(Isa isa, int m, int ld, int G, const double *XT, const double *z,
                 std::size_t n, double *acc) {
    TAVOLIN_DISPATCH(isa, means, (m, ld, G, XT, z, n, acc));
}

// Adds one component's block to acc; w takes m doubles, and r and wr take m*ld each as scratch.
// Nothing in them carries over to the next block.
void scatter_block(Isa isa, int m, int d, int ld, const double *XT, const double *mu,
                   const double *zg, double s, double *w, double *r, double *wr,
                   double *acc) {
    TAVOLIN_DISPATCH(isa, scatter, (m, d, ld, XT, mu, zg, s, w, r, wr, acc));
}

// Means from rows already laid out for all n observations. acc is ld x G scratch, cleared here,
// and ng must hold the column sums of the same z.
void means_from_rows(Isa isa, int n, int d, int G, int ld, const double *XT,
                     const double *z, const double *ng, double *acc, double *mu) {
    const std::size_t N = count(n), L = static_cast<std::size_t>(ld);
    for (std::size_t t = 0; t < count(ld, G); ++t) acc[t] = 0.0;
    constexpr int B = 256;
    for (int k0 = 0; k0 < n; k0 += B) {
        const int m = (n - k0 < B) ? n - k0 : B;
        means_block(isa, m, ld, G, XT + L * k0, z + k0, N, acc);
    }
    // The layout turns over here: acc keeps a component's coordinates together, mu (G x d) keeps a
    // coordinate's components together. A component with ng = 0 gets 0 / 0, that is NaN, as its
    // mean.
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < d; ++t) mu[g + count(G, t)] = acc[t + L * g] / ng[g];
}

// Scatter matrices of all components in one walk over the blocks, so a block's rows are reused for
// every component. B must not exceed the number of observations that w, r and wr were sized for.
void scatter_of_rows(Isa isa, int n, int d, int G, int ld, int B, const double *XT,
                     const double *mu_pad, const double *z, const double *s, bool diag,
                     double *w, double *r, double *wr, double *acc, double **W) {
    const std::size_t N = count(n), L = static_cast<std::size_t>(ld);
    std::fill(acc, acc + count(G, ld, ld), 0.0);
    for (int k0 = 0; k0 < n; k0 += B) {
        const int m = (n - k0 < B) ? n - k0 : B;
        if (diag) {
            // the diagonals only: G x ld sums at the front of acc
            TAVOLIN_DISPATCH(isa, scatter_diag,
                             (m, ld, G, XT + L * k0, mu_pad, z + k0, N, s, w, acc));
            continue;
        }
        for (int g = 0; g < G; ++g)
            scatter_block(isa, m, d, ld, XT + L * k0, mu_pad + L * g, z + N * g + k0, s[g], w,
                          r, wr, acc + count(ld, ld, g));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int g = 0; g < G; ++g) {
        const double *ag = acc + count(ld, ld, g);
        // Drops the padding: the sums have leading dimension ld, W[g] has d. In the diagonal case
        // the entries off the diagonal were not computed and become NaN, so that an estimator
        // reading one by mistake yields NaN and not a plausible number.
        for (int b = 0; b < d; ++b)
            for (int a = 0; a < d; ++a)
                W[g][a + count(d, b)] = diag ? (a == b ? acc[L * g + a] : nan) : ag[a + L * b];
    }
}

// Negative sizes count as 0, so the buffers are sized from clamped values. Members are initialised
// in the order the class declares them, whatever the order here: d, ld, B and E must be declared
// before the buffers whose sizes use them. w holds B*G doubles because the diagonal kernel keeps
// every component's weights at once.
GaussianWork::GaussianWork(Isa isa_, int n_, int d_, int G_, const double *X)
    : isa(isa_), n(n_ > 0 ? n_ : 0), d(d_ > 0 ? d_ : 0), G(G_ > 0 ? G_ : 0),
      ld(padded4(d)), B(block_rows(ld)), XT(count(n, ld)), ng(count(G)), pi(count(G)),
      mu_acc(count(ld, G)), mu_pad(count(G, ld)), W_acc(count(G, ld, ld)),
      w(count(B, G)), r(count(B, ld)), wr(count(B, ld)), dist(distance_scratch(d)),
      E(log_dens_block()), ell_b(count(E, G)), f_b(count(E, G)), z_b(count(E, G)),
      s_b(count(E)), t_b(count(E)), row_g(count(G)) {
    // The rows are copied once, at construction. Later changes to X would not reach the means and
    // scatter sums taken from XT.
    if (!XT.empty()) rows_of(n, d, X, 0, n, ld, XT.data());
}

// One M-step on the stored rows. X is read just in the branch for empty data; otherwise the means
// and scatter come from ws.XT, so X must be the matrix the workspace was built from. On return
// ws.pi holds the proportions.
void work_mstep(GaussianWork &ws, double *X, double *z, double *mu, double **W,
                double **Sigma, double **invSigma, double *logdet, double tol,
                int maxit, double *D, char **model) {
    const int n = ws.n, d = ws.d, G = ws.G;
    if (G <= 0) return;  // no component: nothing to estimate (z holds no column)
    if (d <= 0 || n <= 0) {
        // nothing to vectorise: the plain M-step
        mstep(X, n, d, G, z, mu, W, Sigma, invSigma, logdet, tol, maxit, D, model);
        get_pi(n, G, z, ws.pi.data());
        return;
    }
    work_scatter(ws, z, mu, W, model);
    // ws.ng was filled by work_scatter, so this must follow it; modeltype then reads both the
    // proportions and W.
    for (int g = 0; g < G; ++g) ws.pi[g] = ws.ng[g] / static_cast<double>(n);
    modeltype(d, ws.pi.data(), G, D, W, Sigma, invSigma, logdet, tol, maxit, model);
}

// The part of the M-step before the covariance structure: fills ws.ng, mu and W but not ws.pi.
// With an empty dimension it returns with all of them untouched.
void work_scatter(GaussianWork &ws, const double *z, double *mu, double **W, char **model) {
    const int n = ws.n, d = ws.d, G = ws.G, ld = ws.ld;
    if (G <= 0 || d <= 0 || n <= 0) return;
    const std::size_t L = static_cast<std::size_t>(ld);
    column_sums(n, G, z, ws.ng.data());
    means_from_rows(ws.isa, n, d, G, ld, ws.XT.data(), z, ws.ng.data(), ws.mu_acc.data(), mu);
    // Scatter sums of every component over each block of observations; the
    // weights' divisor is the column sum, the same sum as the means'.
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < ld; ++t) ws.mu_pad[L * g + t] = t < d ? mu[g + count(G, t)] : 0.0;
    scatter_of_rows(ws.isa, n, d, G, ld, ws.B, ws.XT.data(), ws.mu_pad.data(), z, ws.ng.data(),
                    diagonal_structure(model), ws.w.data(), ws.r.data(), ws.wr.data(),
                    ws.W_acc.data(), W);
}

// Means and proportions without scatter matrices, for when W is not needed. ws.ng and ws.pi are
// refreshed together from the same z.
void work_means(GaussianWork &ws, double *X, double *z, double *mu) {
    if (ws.G <= 0) return;  // no component: no means (z holds no column)
    if (ws.d <= 0 || ws.n <= 0) {
        get_mu(ws.d, ws.G, ws.n, X, z, mu);
        get_pi(ws.n, ws.G, z, ws.pi.data());
        return;
    }
    column_sums(ws.n, ws.G, z, ws.ng.data());
    means_from_rows(ws.isa, ws.n, ws.d, ws.G, ws.ld, ws.XT.data(), z, ws.ng.data(),
                    ws.mu_acc.data(), mu);
    for (int g = 0; g < ws.G; ++g) ws.pi[g] = ws.ng[g] / static_cast<double>(ws.n);
}

void work_log_dens(GaussianWork &ws, const double *X, const double *mu,
                   double **invSigma, const double *logdet, double *ell) {
    // Uses the workspace's distance scratch, which spares an allocation per call but means that
    // two calls must not share one workspace at the same time.
    log_dens(ws.isa, ws.n, ws.d, ws.G, X, mu, invSigma, logdet, ell, ws.dist.data());
}

}  // namespace tavolin

extern "C" {

// pi first holds the column sums and is then divided in place. For n = 0 the sums are 0 and the
// quotients NaN.
void get_pi(int n, int G, double *z, double *pi) {
    tavolin::column_sums(n, G, z, pi);
    for (int g = 0; g < G; ++g) pi[g] = pi[g] / static_cast<double>(n);
}

void get_ng(int n, int G, double *z, double *ng) { tavolin::column_sums(n, G, z, ng); }

void get_mu(int d, int G, int n, double *X, double *z, double *mu) {
    tavolin::means_of(tavolin::best_isa(), d, G, n, X, z, mu);
}

// Scatter matrix of component g alone, always with every entry, whatever the structure. mu must
// already hold the means that belong to z, since it is read and not recomputed. With n = 0 no
// block runs and W becomes zero.
void Covariance(int n, int d, int G, double *X, double *z, double *mu, int g,
                double *W) {
    if (count(d, d) == 0) return;
    const double *zg = z + count(n, g);
    double s = 0.0;
    // The divisor is summed over all observations before the first block, in the same order as
    // column_sums, because each block's weights already need the total.
    for (int k = 0; k < n; ++k) s += zg[k];
    // W[a + d*b] = sum_k (w_k * (x_ka - m_a)) * (x_kb - m_b), w_k = z_kg / s, k
    // increasing: rank-one updates over blocks of observations held as rows,
    // the entries of W side by side.
    const int ld = tavolin::padded4(d), B = tavolin::block_rows(ld);
    const std::size_t L = static_cast<std::size_t>(ld);
    Vec XT(count(B, ld)), w(count(B)), r(count(B, ld)), wr(count(B, ld)),
        acc(count(ld, ld), 0.0), m(L, 0.0);
    for (int t = 0; t < d; ++t) m[t] = mu[g + count(G, t)];
    const tavolin::Isa isa = tavolin::best_isa();
    for (int k0 = 0; k0 < n; k0 += B) {
        const int len = (n - k0 < B) ? n - k0 : B;
        tavolin::rows_of(n, d, X, k0, len, ld, XT.data());
        tavolin::scatter_block(isa, len, d, ld, XT.data(), m.data(), zg + k0, s,
                               w.data(), r.data(), wr.data(), acc.data());
    }
    for (int b = 0; b < d; ++b)
        for (int a = 0; a < d; ++a) W[a + count(d, b)] = acc[a + L * b];
}

// Overwrites the caller's mu with the means of z before measuring distances from component g, so
// any values passed in are lost.
void mahalanobis(int g, int n, int d, double *X, double *z, int G, double *mu,
                 double *P, double *delta) {
    get_mu(d, G, n, X, z, mu);
    mahalanobis2(g, n, d, X, G, mu, P, delta, 0);
}

void mstep(double *X, int n, int d, int G, double *z, double *mu, double **W,
           double **Sigma, double **invSigma, double *logdet, double tol, int maxit,
           double *D, char **model) {
    // The means must come first because Covariance reads them, and modeltype comes last because it
    // needs every W[g] and the proportions.
    get_mu(d, G, n, X, z, mu);
    for (int g = 0; g < G; ++g) Covariance(n, d, G, X, z, mu, g, W[g]);
    Vec pi(count(G));
    get_pi(n, G, z, pi.data());
    modeltype(d, pi.data(), G, D, W, Sigma, invSigma, logdet, tol, maxit, model);
}

}  // extern "C"

namespace tavolin {

// Like means_from_rows, but the rows are laid out block by block in a small buffer instead of
// being kept for all of X. With d <= 0 mu is left untouched.
void means_of(Isa isa, int d, int G, int n, const double *X, const double *z, double *mu) {
    Vec ng(count(G));
    column_sums(n, G, z, ng.data());
    if (d <= 0) return;
    // mu[g + G*t] = sum_k X[k + n*t] * z[k + n*g], k increasing, from blocks
    // of observations held as rows.
    const int ld = tavolin::padded4(d);
    const std::size_t L = static_cast<std::size_t>(ld);
    constexpr int B = 256;
    Vec XT(count(B, ld)), acc(count(ld, G), 0.0);
    // For n = 600 the blocks have 256, 256 and 88 observations. XT is reused for each, while acc
    // carries the sums across them.
    for (int k0 = 0; k0 < n; k0 += B) {
        const int m = (n - k0 < B) ? n - k0 : B;
        tavolin::rows_of(n, d, X, k0, m, ld, XT.data());
        tavolin::means_block(isa, m, ld, G, XT.data(), z + k0, count(n), acc.data());
    }
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < d; ++t) mu[g + count(G, t)] = acc[t + L * g] / ng[g];
}

void gaussian_log_dens(Isa isa, int n, int d, int G, double *X, double *mu,
                       double **invSigma, const double *logdet, double *ell) {
    // Allocates its scratch on each call, for callers without a workspace; otherwise it does the
    // same as work_log_dens. The results are log-densities, which the caller exponentiates if
    // needed.
    Vec scratch(distance_scratch(d));
    log_dens(isa, n, d, G, X, mu, invSigma, logdet, ell, scratch.data());
}

}  // namespace tavolin
