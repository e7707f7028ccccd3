// EM over blocks of rows: for one block and the current parameters, the
// E-step and the sums the next M-step needs; on the driver, the M-step from
// the sums of every block.  The sums of two blocks added are the sums of
// their union, so a fit whose rows are spread over several processes runs
// the same iterations as one whose rows are in one.
//
// Scatter matrices are summed about a shift (the means of the previous
// iteration): the M-step subtracts the small correction of the new means
// instead of cancelling two large raw moments, so the result agrees with the
// one-process M-step to rounding.  Residual scatters of the regressions are
// summed about the previous coefficients in the same way.
#include <cmath>
#include <limits>

#include "../contaminated/contaminated.h"
#include "../contaminated/regression.h"
#include "../gaussian/gaussian.h"
#include "../host.h"
#include "../models/codes.h"
#include "../models/prior.h"

using tavolin::count;
using tavolin::MatrixList;
using tavolin::Vec;

namespace {

using tavolin::known_label;

// Offsets of the Gaussian sums of a block: ng (G), sum_i z_ig x_i (d x G),
// sum_i z_ig (x_i - c_g)(x_i - c_g)' (G blocks of d x d).
struct GaussLayout {
    GaussLayout(int d, int G)
        : ng(0), sx(count(G)), S(sx + count(d, G)), len(S + count(d, d, G)) {}
    std::size_t ng, sx, S, len;
};

// Offsets of the sums of a block of the contaminated mixture of regressions
// (c1 = p + 1 design columns, wX, wY the weights v + (1 - v)/eta, a = z (1 - vX)
// and b = z (1 - vY) the bad-point weights, r0 the residuals of the previous
// coefficients, c the previous covariate means):
//   ng, tX = sum z vX, tY = sum z vY                    G each
//   nw = sum z wX, sw = sum z wX x (p x G), Sw = sum z wX (x - c)(x - c)'
//   na = sum a, sa = sum a (x - c) (p x G), Sa = sum a (x - c)(x - c)'
//   T = sum z wY, U = sum z wY x1 x1', Txy = sum z wY x1 y', C0 = sum z wY x1 r0',
//   R0 = sum z wY r0 r0'
//   nb = sum b, Ub, C0b, R0b: the same with weights b
struct CnLayout {
    CnLayout(int p, int q, int G) {
        const std::size_t g = count(G), c1 = count(p + 1);
        std::size_t o = 0;
        auto take = [&o](std::size_t k) {
            const std::size_t at = o;
            o += k;
            return at;
        };
        ng = take(g);
        tX = take(g);
        tY = take(g);
        nw = take(g);
        sw = take(count(p, G));
        Sw = take(count(p, p, G));
        na = take(g);
        sa = take(count(p, G));
        Sa = take(count(p, p, G));
        T = take(g);
        U = take(c1 * c1 * g);
        Txy = take(c1 * count(q) * g);
        C0 = take(c1 * count(q) * g);
        R0 = take(count(q, q, G));
        nb = take(g);
        Ub = take(c1 * c1 * g);
        C0b = take(c1 * count(q) * g);
        R0b = take(count(q, q, G));
        len = o;
    }
    std::size_t ng, tX, tY, nw, sw, Sw, na, sa, Sa, T, U, Txy, C0, R0, nb, Ub, C0b, R0b, len;
};

// Scatter sums of every component about its shift, gathered block by block
// of rows held by rows: acc_g += sum_k z_kg (x_k - c_g)(x_k - c_g)' and,
// when asked, sum_k z_kg x_k.  Blocks are added in increasing row order, each
// of block() rows but the last, so the sums do not depend on how the caller
// interleaves other work with them.
class ShiftedSums {
public:
    ShiftedSums(int n, int d, int G, const double *X, const double *shift, bool with_sx)
        : n_(n), d_(d), G_(G), ld_(tavolin::padded4(d)), B_(tavolin::block_rows(ld_)),
          sx_(with_sx), X_(X), isa_(tavolin::best_isa()), XT_(count(B_, ld_)),
          acc_(count(ld_, G), 0.0), Wacc_(count(ld_, ld_, G), 0.0), c_(count(G, ld_), 0.0),
          w_(count(B_)), r_(count(B_, ld_)), wr_(count(B_, ld_)) {
        const std::size_t L = static_cast<std::size_t>(ld_);
        for (int g = 0; g < G; ++g)
            for (int t = 0; t < d; ++t) c_[L * g + t] = shift[g + count(G, t)];
    }
    int block() const { return B_; }
    // Rows k0 .. k0+m-1 (m <= block()); zb[kk + ldz*g] the membership of row k0 + kk.
    void add(int k0, int m, const double *zb, std::size_t ldz) {
        const std::size_t L = static_cast<std::size_t>(ld_);
        tavolin::rows_of(n_, d_, X_, k0, m, ld_, XT_.data());
        if (sx_) tavolin::means_block(isa_, m, ld_, G_, XT_.data(), zb, ldz, acc_.data());
        for (int g = 0; g < G_; ++g)
            tavolin::scatter_block(isa_, m, d_, ld_, XT_.data(), c_.data() + L * g, zb + ldz * g,
                                   1.0, w_.data(), r_.data(), wr_.data(),
                                   Wacc_.data() + count(ld_, ld_, g));
    }
    void store(double *sx, double *S) const {
        const std::size_t L = static_cast<std::size_t>(ld_);
        for (int g = 0; g < G_; ++g) {
            if (sx)
                for (int t = 0; t < d_; ++t) sx[t + count(d_, g)] = acc_[t + L * g];
            const double *a = Wacc_.data() + count(ld_, ld_, g);
            double *Sg = S + count(d_, d_, g);
            for (int b = 0; b < d_; ++b)
                for (int t = 0; t < d_; ++t) Sg[t + count(d_, b)] = a[t + L * b];
        }
    }

private:
    int n_, d_, G_, ld_, B_;
    bool sx_;
    const double *X_;
    tavolin::Isa isa_;
    Vec XT_, acc_, Wacc_, c_, w_, r_, wr_;
};

// The scatter sums of ShiftedSums over every row of z (n x G): into S, and
// into sx when sx is set.
void shifted_sums(int n, int d, int G, const double *X, const double *z, const double *shift,
                  double *sx, double *S) {
    if (n <= 0 || d <= 0 || G <= 0) return;
    ShiftedSums acc(n, d, G, X, shift, sx != nullptr);
    const int B = acc.block();
    for (int k0 = 0; k0 < n; k0 += B) acc.add(k0, (n - k0 < B) ? n - k0 : B, z + k0, count(n));
    acc.store(sx, S);
}

// Fitted values of every component, fit[k + n*c + n*q*g] = 1 * B_g[0, c] +
// sum_t x[k, t - 1] B_g[t, c], t increasing (the regression step's order).
void fitted_values(int n, int p, int q, int G, const double *x, const double *B,
                   double *fit) {
    const int c1 = p + 1;
    const std::size_t N = count(n);
    for (int g = 0; g < G; ++g)
        for (int c = 0; c < q; ++c) {
            const double *b = B + count(c1, q, g) + count(c1, c);
            double *f = fit + count(n, q, g) + N * c;
            for (std::size_t k = 0; k < N; ++k) {
                double acc = 0.0;
                acc += 1.0 * b[0];
                for (int t = 1; t < c1; ++t) acc += x[k + N * (t - 1)] * b[t];
                f[k] = acc;
            }
        }
}

// Weighted design sums of one component: U += sum_k w_k x1_k x1_k' (c1 x c1),
// Txy += sum_k w_k x1_k y_k' and C0 += sum_k w_k x1_k r0_k' (c1 x q, either may
// be null), R0 += sum_k w_k r0_k r0_k' (q x q), with r0_k = y_k - fit0_k.
void design_sums(int n, int p, int q, const double *x, const double *y, const double *fit0,
                 const double *w, double *U, double *Txy, double *C0, double *R0) {
    const int c1 = p + 1;
    const std::size_t N = count(n), C1 = count(c1), Q = count(q);
    Vec x1(C1), r(Q);
    for (std::size_t k = 0; k < N; ++k) {
        const double wk = w[k];
        if (wk == 0.0) continue;
        x1[0] = 1.0;
        for (int t = 1; t < c1; ++t) x1[t] = x[k + N * (t - 1)];
        for (int c = 0; c < q; ++c) r[c] = y[k + N * c] - fit0[k + N * c];
        for (std::size_t b = 0; b < C1; ++b) {
            const double wb = wk * x1[b];
            for (std::size_t a = 0; a < C1; ++a) U[a + C1 * b] += wb * x1[a];
        }
        for (int c = 0; c < q; ++c) {
            const double wy = wk * y[k + N * c], wr = wk * r[c];
            for (std::size_t a = 0; a < C1; ++a) {
                if (Txy) Txy[a + C1 * c] += wy * x1[a];
                if (C0) C0[a + C1 * c] += wr * x1[a];
            }
            for (int a = 0; a < q; ++a) R0[a + Q * c] += wr * r[a];
        }
    }
}

// S = R0 - C0' D - D' C0 + D' U D for the change D (c1 x q) of the
// coefficients: the weighted residual scatter about the new coefficients
// from the sums about the old ones; symmetric by its upper triangle.
void residual_scatter(int c1, int q, const double *U, const double *C0, const double *R0,
                      const double *Dl, double *S) {
    const std::size_t C1 = count(c1), Q = count(q);
    Vec UD(count(c1, q));
    for (int c = 0; c < q; ++c)
        for (std::size_t a = 0; a < C1; ++a) {
            double s = 0.0;
            for (std::size_t t = 0; t < C1; ++t) s += U[a + C1 * t] * Dl[t + C1 * c];
            UD[a + C1 * c] = s;
        }
    for (int b = 0; b < q; ++b)
        for (int a = 0; a <= b; ++a) {
            double cd = 0.0, dc = 0.0, dud = 0.0;
            for (std::size_t t = 0; t < C1; ++t) {
                cd += C0[t + C1 * a] * Dl[t + C1 * b];
                dc += Dl[t + C1 * a] * C0[t + C1 * b];
                dud += Dl[t + C1 * a] * UD[t + C1 * b];
            }
            const double v = ((R0[a + Q * b] - cd) - dc) + dud;
            S[a + Q * b] = v;
            S[b + Q * a] = v;
        }
}

// Weighted scatter about the means mu from sums about the shift c:
// S_mu = S_c - s e' - e s' + n e e', e = mu - c (s = sum w (x - c)).
void recentre(int d, const double *Sc, const double *s, double nw, const double *e,
              double *out) {
    const std::size_t D = count(d);
    for (std::size_t b = 0; b < D; ++b)
        for (std::size_t a = 0; a < D; ++a)
            out[a + D * b] = ((Sc[a + D * b] - s[a] * e[b]) - e[a] * s[b]) + (nw * e[a]) * e[b];
}

// sum_ab P[a + d*b] S[a + d*b]: the weighted sum of squared distances
// sum_i w_i (u_i - m)' P (u_i - m) from their scatter S.
double trace_product(int d, const double *P, const double *S) {
    double s = 0.0;
    for (std::size_t t = 0; t < count(d, d); ++t) s += P[t] * S[t];
    return s;
}

// Labelled rows i0 .. i0+m-1 of z (n x G) become indicator rows of their
// components.
void indicator_rows(int i0, int m, int N, int K, const int *labels, double *z) {
    const std::size_t NN = count(N);
    for (int i = i0; i < i0 + m; ++i) {
        const int k = known_label(labels, i, K);
        if (k == 0) continue;
        for (int g = 0; g < K; ++g) z[i + NN * g] = 0.0;
        z[i + NN * (k - 1)] = 1.0;
    }
}

void indicator_rows(int N, int K, const int *labels, double *z) {
    indicator_rows(0, N, N, K, labels, z);
}

// Sums of a block for memberships z about the shift (see GaussLayout).
void gauss_sums(int N, int p, int K, const double *X, const double *z, const double *shift,
                double *sums) {
    const GaussLayout lay(p, K);
    for (std::size_t t = 0; t < lay.len; ++t) sums[t] = 0.0;
    tavolin::column_sums(N, K, z, sums + lay.ng);
    shifted_sums(N, p, K, X, z, shift, sums + lay.sx, sums + lay.S);
}

// The E-step of a block of rows, run piece by piece of block() rows in
// increasing order: out[0] the monitored log-likelihood (complete-data terms
// of labelled rows, from z as given), out[1] the mixture log-likelihood of
// every row, out[2 + g] the column sums of the posteriors before labelled
// rows are reset; z receives the posteriors, labelled rows as indicator
// rows.  With weights w (one per row, or null) every row's terms (and its
// posteriors in the column sums) count w_i times; a row of weight 0 adds
// nothing, even where its terms are not finite.  The smoothing of small
// components needs the column sums of every block and is left to
// part_gauss_smooth.
class GaussEStep {
public:
    GaussEStep(int N, int p, int K, const double *X, const int *labels, const double *pi,
               const double *mu, const double *invsigma, const double *logdet,
               const double *w, double *z)
        : N_(N), p_(p), K_(K), X_(X), labels_(labels), pi_(pi), mu_(mu), logdet_(logdet),
          w_(w), z_(z), isa_(tavolin::best_isa()), P_(K, p, p), b_(p, K), logpi_(count(K)),
          lt_(count(K)), cs_(count(K), 0.0) {
        P_.load(invsigma);
        tavolin::log_of(K, pi, logpi_.data());
    }
    int block() const { return b_.E; }
    // Rows i0 .. i0+m-1, m <= block(), right after the rows before them.
    void run(int i0, int m) {
        const std::size_t M = count(m), NN = count(N_);
        tavolin::log_dens_rows(isa_, i0, m, N_, p_, K_, X_, mu_, P_.data(), logdet_,
                               b_.ell.data(), m, b_.dist.data());
        tavolin::exp_array(isa_, count(m, K_), b_.ell.data(), b_.f.data());
        const tavolin::Mixture rows =
            tavolin::one_factor(m, K_, pi_, logpi_.data(), b_.f.data(), b_.ell.data());
        tavolin::row_sums(isa_, rows, b_.s.data());
        if (w_) {
            weighted_terms(i0, m);
        } else {
            // the monitored terms read z before the posteriors replace it
            const tavolin::Labelled lab{labels_ ? labels_ + i0 : nullptr, z_ + i0, NN,
                                        tavolin::Labelled::in_range};
            tavolin::add_log_likelihood(rows, b_.s.data(), lab, b_.row.data(), &l_, &la_);
        }
        tavolin::posteriors(isa_, rows, b_.s.data(), b_.e.data(), b_.row.data());
        for (int g = 0; g < K_; ++g)
            for (std::size_t ii = 0; ii < M; ++ii) {
                const double v = b_.e[ii + M * g];
                cs_[g] += w_ ? w_[i0 + ii] * v : v;
                z_[i0 + ii + NN * g] = v;
            }
        indicator_rows(i0, m, N_, K_, labels_, z_);
    }
    void store(double *out) const {
        out[0] = l_;
        out[1] = la_;
        for (int g = 0; g < K_; ++g) out[2 + g] = cs_[g];
    }

private:
    // the monitored and mixture terms of rows i0 .. i0+m-1, each w_i times
    void weighted_terms(int i0, int m) {
        const std::size_t M = count(m);
        for (std::size_t ii = 0; ii < M; ++ii) {
            const double wi = w_[i0 + ii];
            if (wi == 0.0) continue;
            double li;
            if (tavolin::usable(b_.s[ii])) {
                li = std::log(b_.s[ii]);
            } else {
                for (int g = 0; g < K_; ++g) lt_[g] = logpi_[g] + b_.ell[ii + M * g];
                li = tavolin::log_sum_row(K_, lt_.data());
            }
            const int k = known_label(labels_, static_cast<int>(i0 + ii), K_);
            la_ += wi * li;
            l_ += wi * (k ? logpi_[k - 1] + b_.ell[ii + M * (k - 1)] : li);
        }
    }

    int N_, p_, K_;
    const double *X_;
    const int *labels_;
    const double *pi_, *mu_, *logdet_, *w_;
    double *z_;
    tavolin::Isa isa_;
    MatrixList P_;
    tavolin::EStepBlocks b_;
    Vec logpi_, lt_, cs_;
    double l_ = 0.0, la_ = 0.0;
};

// The E-step of GaussEStep over every row of a block.
void gauss_estep(int N, int p, int K, const double *X, const int *labels, const double *pi,
                 const double *mu, const double *invsigma, const double *logdet,
                 const double *w, double *z, double *out) {
    GaussEStep e(N, p, K, X, labels, pi, mu, invsigma, logdet, w, z);
    const int E = e.block();
    for (int i0 = 0; i0 < N; i0 += E) e.run(i0, (N - i0 < E) ? N - i0 : E);
    e.store(out);
}

// gauss_estep followed by the sums of the new memberships about the means
// (the memberships times the weights when w is set), in one sweep over the
// rows: every piece of the sums is taken as soon as the E-step has given its
// rows, while they are still in cache.  Both keep their own pieces and
// their row order, so the results are those of the two passes one after
// the other.
void gauss_step(int N, int p, int K, const double *X, const int *labels, const double *pi,
                const double *mu, const double *invsigma, const double *logdet,
                const double *w, double *z, double *out, double *sums) {
    const GaussLayout lay(p, K);
    for (std::size_t t = 0; t < lay.len; ++t) sums[t] = 0.0;
    if (N <= 0 || p <= 0 || K <= 0) {
        gauss_estep(N, p, K, X, labels, pi, mu, invsigma, logdet, w, z, out);
        return;
    }
    GaussEStep e(N, p, K, X, labels, pi, mu, invsigma, logdet, w, z);
    ShiftedSums acc(N, p, K, X, mu, true);
    const int E = e.block(), B = acc.block();
    const std::size_t NN = count(N), BB = count(B);
    Vec zw(w ? count(B, K) : 0);
    double *ng = sums + lay.ng;
    int k0 = 0;
    for (int i0 = 0; i0 < N; i0 += E) {
        const int done = i0 + ((N - i0 < E) ? N - i0 : E);
        e.run(i0, done - i0);
        while (k0 < done && (done - k0 >= B || done == N)) {
            const int m = (N - k0 < B) ? N - k0 : B;
            const std::size_t M = count(m);
            const double *zb = z + k0;
            std::size_t ldz = NN;
            if (w) {
                for (int g = 0; g < K; ++g)
                    for (std::size_t kk = 0; kk < M; ++kk)
                        zw[kk + BB * g] = w[k0 + kk] * z[k0 + kk + NN * g];
                zb = zw.data();
                ldz = BB;
            }
            for (int g = 0; g < K; ++g)
                for (std::size_t kk = 0; kk < M; ++kk) ng[g] += zb[kk + ldz * g];
            acc.add(k0, m, zb, ldz);
            k0 += m;
        }
    }
    e.store(out);
    acc.store(sums + lay.sx, sums + lay.S);
}

// gauss_sums of weighted rows: the memberships times the weights.
void gauss_sums_weighted(int N, int p, int K, const double *X, const double *z,
                         const double *w, const double *shift, double *sums) {
    const std::size_t NN = count(N);
    Vec zw(count(N, K));
    for (int g = 0; g < K; ++g)
        for (std::size_t i = 0; i < NN; ++i) zw[i + NN * g] = w[i] * z[i + NN * g];
    gauss_sums(N, p, K, X, zw.data(), shift, sums);
}

// The E-step of a block beside a uniform background of constant
// log-density logbg: memberships n x (G + 1), the background last; out as
// gauss_estep gives it, its column sums over all G + 1 columns.
void noise_estep(int N, int p, int K, const double *X, const int *labels, const double *pi,
                 const double *mu, const double *invsigma, const double *logdet, double logbg,
                 double *z, double *out) {
    const int K1 = K + 1;
    const std::size_t NN = count(N);
    const tavolin::Isa isa = tavolin::best_isa();
    MatrixList P(K, p, p);
    P.load(invsigma);
    tavolin::EStepBlocks b(p, K1);
    Vec logpi(count(K1));
    tavolin::log_of(K1, pi, logpi.data());
    double l = 0.0, la = 0.0;
    for (int g = 0; g < K1; ++g) out[2 + g] = 0.0;
    for (int i0 = 0; i0 < N; i0 += b.E) {
        const int m = (N - i0 < b.E) ? N - i0 : b.E;
        const std::size_t M = count(m);
        tavolin::log_dens_rows(isa, i0, m, N, p, K, X, mu, P.data(), logdet, b.ell.data(), m,
                               b.dist.data());
        for (std::size_t ii = 0; ii < M; ++ii) b.ell[ii + M * K] = logbg;
        tavolin::exp_array(isa, count(m, K1), b.ell.data(), b.f.data());
        const tavolin::Mixture rows =
            tavolin::one_factor(m, K1, pi, logpi.data(), b.f.data(), b.ell.data());
        tavolin::row_sums(isa, rows, b.s.data());
        // the monitored terms of a block read z before its posteriors replace it
        const tavolin::Labelled lab{labels ? labels + i0 : nullptr, z + i0, NN,
                                    tavolin::Labelled::in_range};
        tavolin::add_log_likelihood(rows, b.s.data(), lab, b.row.data(), &l, &la);
        tavolin::posteriors(isa, rows, b.s.data(), b.e.data(), b.row.data());
        for (int g = 0; g < K1; ++g)
            for (std::size_t ii = 0; ii < M; ++ii) {
                const double v = b.e[ii + M * g];
                out[2 + g] += v;
                z[i0 + ii + NN * g] = v;
            }
    }
    out[0] = l;
    out[1] = la;
    indicator_rows(N, K1, labels, z);
}

// Sums of a block with a background column (z n x (G + 1)): the Gaussian
// sums of the first G columns, then the background's column sum.
void noise_sums(int N, int p, int K, const double *X, const double *z, const double *shift,
                double *sums) {
    const GaussLayout lay(p, K);
    gauss_sums(N, p, K, X, z, shift, sums);
    const double *bg = z + count(N, K);
    double s = 0.0;
    for (int i = 0; i < N; ++i) s += bg[i];
    sums[lay.len] = s;
}

// The E-step of a block of the contaminated mixture of regressions: out[0]
// the log-likelihood (labelled rows by their complete-data terms), out[1]
// that of the covariates alone; with weights w (one per row, or null) every
// row's terms count w_i times.
void cn_estep(int *n, int *p, int *q, int *G, int *flags, double *x, double *y, int *labels,
              double *pi, double *mu, double *invsigma, double *etaX, double *alphaX, double *B,
              double *invsigmaY, double *etaY, double *alphaY, double *z, double *vX, double *vY,
              double *out, const double *w) {
    const int N = *n, np = *p, nq = *q, K = *G;
    const bool modelledX = flags[0] == 1, contX = modelledX && flags[1] == 1,
               contY = flags[2] == 1;
    const std::size_t len = count(N, K);
    const tavolin::Isa isa = tavolin::best_isa();
    MatrixList P(K, np, np), PY(K, nq, nq);
    P.load(invsigma);
    PY.load(invsigmaY);
    Vec fit(count(N, nq, K)), Pd(modelledX ? len : 0), lP(modelledX ? len : 0), Qd(len),
        lQ(len), logpi(count(K)), row(count(K)), sums(count(N));
    tavolin::cn::DensityScratch ds(contX || contY ? N : 0, K);
    fitted_values(N, np, nq, K, x, B, fit.data());
    for (int g = 0; g < K; ++g) logpi[g] = std::log(pi[g]);
    if (contX)
        tavolin::cn::contaminated_density(isa, N, np, K, x, mu, P.data(), etaX, alphaX, 0,
                                          Pd.data(), lP.data(), vX, ds);
    else if (modelledX)
        tavolin::cn::normal_density(isa, N, np, K, x, mu, P.data(), 0, Pd.data(), lP.data());
    if (contY)
        tavolin::cn::contaminated_density(isa, N, nq, K, y, fit.data(), PY.data(), etaY, alphaY,
                                          1, Qd.data(), lQ.data(), vY, ds);
    else
        tavolin::cn::normal_density(isa, N, nq, K, y, fit.data(), PY.data(), 1, Qd.data(),
                                    lQ.data());
    const tavolin::Mixture mix{N,
                                   K,
                                   pi,
                                   logpi.data(),
                                   modelledX ? Pd.data() : nullptr,
                                   modelledX ? lP.data() : nullptr,
                                   Qd.data(),
                                   lQ.data()};
    tavolin::row_sums(isa, mix, sums.data());
    out[0] = tavolin::log_likelihood(mix, sums.data(),
                                     tavolin::Labelled{labels, z, count(N)}, row.data(), w);
    tavolin::posteriors(isa, mix, sums.data(), z, row.data());
    double lx = 0.0;
    if (modelledX) {
        tavolin::Mixture cov = mix;
        cov.Q = nullptr;
        cov.lQ = nullptr;
        tavolin::row_sums(isa, cov, sums.data());
        lx = tavolin::log_likelihood(cov, sums.data(), tavolin::Labelled{}, row.data(), w);
    }
    out[1] = lx;
}

// The sums of a block of the contaminated mixture of regressions (see
// CnLayout) for memberships z.
void cn_sums(int *n, int *p, int *q, int *G, int *flags, double *x, double *y, double *z,
             double *vX, double *vY, double *etaX, double *etaY, double *shift, double *B0,
             double *sums) {
    const int N = *n, np = *p, nq = *q, K = *G, c1 = np + 1;
    const bool modelledX = flags[0] == 1, contX = modelledX && flags[1] == 1,
               contY = flags[2] == 1;
    const CnLayout lay(np, nq, K);
    const std::size_t NN = count(N);
    for (std::size_t t = 0; t < lay.len; ++t) sums[t] = 0.0;
    Vec w(NN), fit0(count(N, nq, K));
    fitted_values(N, np, nq, K, x, B0, fit0.data());
    for (int g = 0; g < K; ++g) {
        const double *zg = z + NN * g, *vxg = vX + NN * g, *vyg = vY + NN * g;
        double ng = 0.0, tX = 0.0, tY = 0.0;
        for (std::size_t i = 0; i < NN; ++i) {
            ng += zg[i];
            if (contX) tX += zg[i] * vxg[i];
            if (contY) tY += zg[i] * vyg[i];
        }
        sums[lay.ng + g] = ng;
        sums[lay.tX + g] = tX;
        sums[lay.tY + g] = tY;
    }
    if (modelledX && np > 0) {
        // z wX and the bad-point weights a, one component at a time into
        // column g of an n x G matrix (the other columns zero).
        Vec zw(count(N, K), 0.0), za(contX ? count(N, K) : 0, 0.0);
        for (int g = 0; g < K; ++g) {
            const std::size_t o = NN * g;
            double nw = 0.0, na = 0.0;
            for (std::size_t i = 0; i < NN; ++i) {
                const double wv = contX ? vX[o + i] + (1 - vX[o + i]) / etaX[g] : 1.0;
                zw[o + i] = z[o + i] * wv;
                nw += zw[o + i];
                if (contX) {
                    za[o + i] = z[o + i] * (1 - vX[o + i]);
                    na += za[o + i];
                }
            }
            sums[lay.nw + g] = nw;
            sums[lay.na + g] = na;
        }
        shifted_sums(N, np, K, x, zw.data(), shift, sums + lay.sw, sums + lay.Sw);
        if (contX) {
            shifted_sums(N, np, K, x, za.data(), shift, nullptr, sums + lay.Sa);
            for (int g = 0; g < K; ++g)
                for (int t = 0; t < np; ++t) {
                    const double c = shift[g + count(K, t)];
                    const double *xt = x + NN * t, *ag = za.data() + NN * g;
                    double s = 0.0;
                    for (std::size_t i = 0; i < NN; ++i) s += ag[i] * (xt[i] - c);
                    sums[lay.sa + t + count(np, g)] = s;
                }
        }
    }
    if (nq > 0) {
        const std::size_t C1 = count(c1), Q = count(nq);
        for (int g = 0; g < K; ++g) {
            const std::size_t o = NN * g;
            const double *f0 = fit0.data() + count(N, nq, g);
            double T = 0.0;
            for (std::size_t i = 0; i < NN; ++i) {
                const double wv = contY ? vY[o + i] + (1 - vY[o + i]) / etaY[g] : 1.0;
                w[i] = z[o + i] * wv;
                T += w[i];
            }
            sums[lay.T + g] = T;
            design_sums(N, np, nq, x, y, f0, w.data(), sums + lay.U + C1 * C1 * g,
                        sums + lay.Txy + C1 * Q * g, sums + lay.C0 + C1 * Q * g,
                        sums + lay.R0 + Q * Q * g);
            if (!contY) continue;
            double nb = 0.0;
            for (std::size_t i = 0; i < NN; ++i) {
                w[i] = z[o + i] * (1 - vY[o + i]);
                nb += w[i];
            }
            sums[lay.nb + g] = nb;
            design_sums(N, np, nq, x, y, f0, w.data(), sums + lay.Ub + C1 * C1 * g, nullptr,
                        sums + lay.C0b + C1 * Q * g, sums + lay.R0b + Q * Q * g);
        }
    }
}

// cn_sums of weighted rows: the memberships times the weights (every sum
// is linear in them).
void cn_sums_weighted(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                      const double *w, double *z, double *vX, double *vY, double *etaX,
                      double *etaY, double *shift, double *B0, double *sums) {
    const std::size_t NN = count(*n);
    Vec zw(count(*n, *G));
    for (int g = 0; g < *G; ++g)
        for (std::size_t i = 0; i < NN; ++i) zw[i + NN * g] = w[i] * z[i + NN * g];
    cn_sums(n, p, q, G, flags, x, y, zw.data(), vX, vY, etaX, etaY, shift, B0, sums);
}

// Rows i0 .. i0 + m - 1 of an n x c matrix a copied into the m x c matrix b
// (take) or back from it (put).
void take_rows(int n, int c, const double *a, int i0, int m, double *b) {
    const std::size_t N = count(n), M = count(m);
    for (int t = 0; t < c; ++t)
        for (std::size_t i = 0; i < M; ++i) b[i + M * t] = a[i0 + i + N * t];
}

void put_rows(int n, int c, double *a, int i0, int m, const double *b) {
    const std::size_t N = count(n), M = count(m);
    for (int t = 0; t < c; ++t)
        for (std::size_t i = 0; i < M; ++i) a[i0 + i + N * t] = b[i + M * t];
}

// The rows of a partition handed to the contaminated block entries `block`
// rows at a time, each block copied into scratch of its own (the entries
// read matrices whose rows are the block's); memberships and good-point
// probabilities are copied in and back.
struct CnBlocks {
    CnBlocks(int n, int p, int q, int G, int block)
        : N(n), B(block < 1 ? 1 : block), m0(N < B ? N : B), x(count(m0, p)), y(count(m0, q)),
          z(count(m0, G)), vX(count(m0, G)), vY(count(m0, G)) {}
    // rows i0 .. i0 + m - 1 of every matrix into the block's scratch
    void load(int i0, int m, int p, int q, int G, const double *X, const double *Y,
              const double *Z, const double *VX, const double *VY) {
        take_rows(N, p, X, i0, m, x.data());
        take_rows(N, q, Y, i0, m, y.data());
        take_rows(N, G, Z, i0, m, z.data());
        take_rows(N, G, VX, i0, m, vX.data());
        take_rows(N, G, VY, i0, m, vY.data());
    }
    // the block's sums (weights w of the whole partition, or null) added to
    // sums; bsums is scratch of the sums' length
    void add_sums(int i0, int m, int *p, int *q, int *G, int *flags, const double *w,
                  double *etaX, double *etaY, double *shift, double *B0, double *bsums,
                  double *sums, std::size_t len) {
        if (w)
            cn_sums_weighted(&m, p, q, G, flags, x.data(), y.data(), w + i0, z.data(), vX.data(),
                             vY.data(), etaX, etaY, shift, B0, bsums);
        else
            cn_sums(&m, p, q, G, flags, x.data(), y.data(), z.data(), vX.data(), vY.data(), etaX,
                    etaY, shift, B0, bsums);
        for (std::size_t t = 0; t < len; ++t) sums[t] += bsums[t];
    }
    int N, B, m0;
    Vec x, y, z, vX, vY;
};

// The E-step of every row of a partition, block by block (see CnBlocks),
// z, vX and vY updated in place; out (2 numbers) and, when not null, sums
// are the sums of the blocks' own, added block after block.  w: weights of
// the rows, or null.
void cn_pass(int *n, int *p, int *q, int *G, int *flags, const double *x, const double *y,
             int *labels, double *pi, double *mu, double *invsigma, double *etaX,
             double *alphaX, double *B, double *invsigmaY, double *etaY, double *alphaY,
             const double *w, double *z, double *vX, double *vY, double *out, double *sums,
             int block) {
    const int N = *n, np = *p, nq = *q, K = *G;
    CnBlocks b(N, np, nq, K, block);
    const std::size_t len = sums ? CnLayout(np, nq, K).len : 0;
    Vec bout(2), bsums(len);
    out[0] = out[1] = 0.0;
    for (std::size_t t = 0; t < len; ++t) sums[t] = 0.0;
    for (int i0 = 0; i0 < N; i0 += b.B) {
        int m = (N - i0 < b.B) ? N - i0 : b.B;
        b.load(i0, m, np, nq, K, x, y, z, vX, vY);
        bout[0] = bout[1] = 0.0;
        cn_estep(&m, p, q, G, flags, b.x.data(), b.y.data(), labels + i0, pi, mu, invsigma,
                 etaX, alphaX, B, invsigmaY, etaY, alphaY, b.z.data(), b.vX.data(), b.vY.data(),
                 bout.data(), w ? w + i0 : nullptr);
        if (sums) b.add_sums(i0, m, p, q, G, flags, w, etaX, etaY, mu, B, bsums.data(), sums, len);
        out[0] += bout[0];
        out[1] += bout[1];
        put_rows(N, K, z, i0, m, b.z.data());
        put_rows(N, K, vX, i0, m, b.vX.data());
        put_rows(N, K, vY, i0, m, b.vY.data());
    }
}

// The sums of every row of a partition for memberships z, block by block
// as cn_pass takes them.
void cn_total(int *n, int *p, int *q, int *G, int *flags, const double *x, const double *y,
              const double *w, const double *z, const double *vX, const double *vY,
              double *etaX, double *etaY, double *shift, double *B0, double *sums, int block) {
    const int N = *n, np = *p, nq = *q, K = *G;
    CnBlocks b(N, np, nq, K, block);
    const std::size_t len = CnLayout(np, nq, K).len;
    Vec bsums(len);
    for (std::size_t t = 0; t < len; ++t) sums[t] = 0.0;
    for (int i0 = 0; i0 < N; i0 += b.B) {
        const int m = (N - i0 < b.B) ? N - i0 : b.B;
        b.load(i0, m, np, nq, K, x, y, z, vX, vY);
        b.add_sums(i0, m, p, q, G, flags, w, etaX, etaY, shift, B0, bsums.data(), sums, len);
    }
}

}  // namespace

extern "C" {

void part_gauss_length(int *d, int *G, int *len) {
    *len = static_cast<int>(GaussLayout(*d, *G).len);
}

void part_gauss_sums(int *n, int *d, int *G, double *X, double *z, double *shift,
                     double *sums) {
    tavolin::host_call("part_gauss_sums", {{"n", *n}, {"d", *d}, {"G", *G}},
                       [&] { gauss_sums(*n, *d, *G, X, z, shift, sums); });
}

void part_gauss_estep(int *n, int *d, int *G, double *X, int *labels, double *pi,
                      double *mu, double *invsigma, double *logdet, double *z, double *out) {
    tavolin::host_call("part_gauss_estep", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        gauss_estep(*n, *d, *G, X, labels, pi, mu, invsigma, logdet, nullptr, z, out);
    });
}

void part_gauss_step(int *n, int *d, int *G, double *X, int *labels, double *pi, double *mu,
                     double *invsigma, double *logdet, double *z, double *out, double *sums) {
    tavolin::host_call("part_gauss_step", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        gauss_step(*n, *d, *G, X, labels, pi, mu, invsigma, logdet, nullptr, z, out, sums);
    });
}

void part_gauss_step_weighted(int *n, int *d, int *G, double *X, int *labels, double *pi,
                              double *mu, double *invsigma, double *logdet, double *w,
                              double *z, double *out, double *sums) {
    tavolin::host_call("part_gauss_step_weighted", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        if (sums)
            gauss_step(*n, *d, *G, X, labels, pi, mu, invsigma, logdet, w, z, out, sums);
        else
            gauss_estep(*n, *d, *G, X, labels, pi, mu, invsigma, logdet, w, z, out);
    });
}

void part_gauss_sums_weighted(int *n, int *d, int *G, double *X, double *z, double *w,
                              double *shift, double *sums) {
    tavolin::host_call("part_gauss_sums_weighted", {{"n", *n}, {"d", *d}, {"G", *G}},
                       [&] { gauss_sums_weighted(*n, *d, *G, X, z, w, shift, sums); });
}

void part_gauss_smooth(int *n, int *G, double *z, int *labels) {
    const int N = *n, K = *G;
    const std::size_t NN = count(N);
    for (int i = 0; i < N; ++i) {
        if (known_label(labels, i, K) != 0) continue;
        double r = 0.0;
        for (int g = 0; g < K; ++g) r += z[i + NN * g];
        const double q = static_cast<double>(K) * tavolin::SMOOTHING + r;
        for (int g = 0; g < K; ++g) z[i + NN * g] = (z[i + NN * g] + tavolin::SMOOTHING) / q;
    }
}

void part_gauss_mstep(int *d, int *G, double *n, double *sums, double *shift, double *tol,
                      int *maxit, char **model, double *D, double *mu, double *sigma,
                      double *invsigma, double *logdet, double *pi) {
    int none = 0;
    part_gauss_mstep_prior(d, G, n, sums, shift, tol, maxit, model, D, mu, sigma, invsigma,
                           logdet, pi, &none, nullptr);
}

void part_gauss_mstep_prior(int *d, int *G, double *n, double *sums, double *shift,
                            double *tol, int *maxit, char **model, double *D, double *mu,
                            double *sigma, double *invsigma, double *logdet, double *pi,
                            int *has_prior, double *prior) {
    tavolin::host_call("part_gauss_mstep", {{"d", *d}, {"G", *G}}, [&] {
        const int p = *d, K = *G;
        const GaussLayout lay(p, K);
        const double *ng = sums + lay.ng, *sx = sums + lay.sx, *S = sums + lay.S;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        MatrixList W(K, p, p, nan), Sigma(K, p, p, nan), invSigma(K, p, p, nan);
        Vec e(count(p)), w(count(K));
        for (int g = 0; g < K; ++g) {
            pi[g] = ng[g] / *n;
            for (int t = 0; t < p; ++t) {
                mu[g + count(K, t)] = sx[t + count(p, g)] / ng[g];
                e[t] = mu[g + count(K, t)] - shift[g + count(K, t)];
            }
            const double *Sg = S + count(p, p, g);
            for (int b = 0; b < p; ++b)
                for (int a = 0; a < p; ++a)
                    W[g][a + count(p, b)] = Sg[a + count(p, b)] / ng[g] - e[a] * e[b];
        }
        // Under the prior the structure reads the scatter matrices and
        // weights augmented by its terms, and the means are the posterior ones.
        double *wts = pi;
        if (*has_prior && model && model[0]) {
            tavolin::prior_scatter(p, K, ng, mu, W.data(), tavolin::prior_from(p, prior),
                                   model[0], w.data());
            wts = w.data();
        }
        Sigma.load(sigma);
        invSigma.load(invsigma);
        modeltype(p, wts, K, D, W.data(), Sigma.data(), invSigma.data(), logdet, *tol, *maxit,
                  model);
        Sigma.store(sigma);
        invSigma.store(invsigma);
    });
}

void part_cn_length(int *p, int *q, int *G, int *len) {
    *len = static_cast<int>(CnLayout(*p, *q, *G).len);
}

void part_cn_estep(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                   int *labels, double *pi, double *mu, double *invsigma, double *etaX,
                   double *alphaX, double *B, double *invsigmaY, double *etaY, double *alphaY,
                   double *z, double *vX, double *vY, double *out) {
    tavolin::host_call("part_cn_estep", {{"n", *n}, {"p", *p}, {"q", *q}, {"G", *G}}, [&] {
        cn_estep(n, p, q, G, flags, x, y, labels, pi, mu, invsigma, etaX, alphaX, B, invsigmaY,
                 etaY, alphaY, z, vX, vY, out, nullptr);
    });
}

void part_cn_sums(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                  double *z, double *vX, double *vY, double *etaX, double *etaY,
                  double *shift, double *B0, double *sums) {
    tavolin::host_call("part_cn_sums", {{"n", *n}, {"p", *p}, {"q", *q}, {"G", *G}}, [&] {
        cn_sums(n, p, q, G, flags, x, y, z, vX, vY, etaX, etaY, shift, B0, sums);
    });
}

void part_cn_step(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                  int *labels, double *pi, double *mu, double *invsigma, double *etaX,
                  double *alphaX, double *B, double *invsigmaY, double *etaY, double *alphaY,
                  double *z, double *vX, double *vY, double *out, double *sums) {
    part_cn_estep(n, p, q, G, flags, x, y, labels, pi, mu, invsigma, etaX, alphaX, B,
                  invsigmaY, etaY, alphaY, z, vX, vY, out);
    part_cn_sums(n, p, q, G, flags, x, y, z, vX, vY, etaX, etaY, mu, B, sums);
}

void part_cn_sums_weighted(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                           double *w, double *z, double *vX, double *vY, double *etaX,
                           double *etaY, double *shift, double *B0, double *sums) {
    tavolin::host_call("part_cn_sums_weighted", {{"n", *n}, {"p", *p}, {"q", *q}, {"G", *G}},
                       [&] {
        cn_sums_weighted(n, p, q, G, flags, x, y, w, z, vX, vY, etaX, etaY, shift, B0, sums);
    });
}

void part_cn_mstep(int *p, int *q, int *G, int *flags, double *n, double *sums,
                   double *shift, double *B0, double *tol, int *maxit, char **model,
                   double *D, double *holdX, double *lowerX, double *holdY, double *lowerY,
                   double *pi, double *alphaX, double *alphaY, double *etaX, double *etaY,
                   double *mu, double *sigma, double *invsigma, double *B, double *sigmaY,
                   double *invsigmaY) {
    int none = 0;
    part_cn_mstep_prior(p, q, G, flags, n, sums, shift, B0, tol, maxit, model, D, holdX, lowerX,
                        holdY, lowerY, pi, alphaX, alphaY, etaX, etaY, mu, sigma, invsigma, B,
                        sigmaY, invsigmaY, &none, nullptr);
}

void part_cn_mstep_prior(int *p, int *q, int *G, int *flags, double *n, double *sums,
                         double *shift, double *B0, double *tol, int *maxit, char **model,
                         double *D, double *holdX, double *lowerX, double *holdY,
                         double *lowerY, double *pi, double *alphaX, double *alphaY,
                         double *etaX, double *etaY, double *mu, double *sigma,
                         double *invsigma, double *B, double *sigmaY, double *invsigmaY,
                         int *has_prior, double *prior) {
    tavolin::host_call("part_cn_mstep", {{"p", *p}, {"q", *q}, {"G", *G}}, [&] {
        const int np = *p, nq = *q, K = *G, c1 = np + 1;
        const bool modelledX = flags[0] == 1, contX = modelledX && flags[1] == 1,
                   contY = flags[2] == 1;
        const CnLayout lay(np, nq, K);
        const double *ng = sums + lay.ng;
        const std::size_t C1 = count(c1), Q = count(nq);
        for (int g = 0; g < K; ++g) pi[g] = ng[g] / *n;
        // proportions of good points from the previous good-point probabilities
        auto alpha_update = [&](const double *t, const double *hold, const double *lower,
                                double *alpha) {
            if (hold[0] == -1.0) return;
            for (int g = 0; g < K; ++g) {
                const double ratio = t[g] / ng[g];
                alpha[g] = lower[g] > ratio ? lower[g] : ratio;
            }
        };
        if (contX) alpha_update(sums + lay.tX, holdX, lowerX, alphaX);
        if (contY) alpha_update(sums + lay.tY, holdY, lowerY, alphaY);
        Vec e(count(np)), Sm(count(np, np));
        if (modelledX && np > 0) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            MatrixList W(K, np, np, nan), Sigma(K, np, np), invSigma(K, np, np);
            Sigma.load(sigma);
            invSigma.load(invsigma);
            Vec logdet(count(K));
            for (int g = 0; g < K; ++g) {
                const double nw = sums[lay.nw + g];
                for (int t = 0; t < np; ++t) {
                    mu[g + count(K, t)] = sums[lay.sw + t + count(np, g)] / nw;
                    e[t] = mu[g + count(K, t)] - shift[g + count(K, t)];
                }
                // sum z wX (x - mu)(x - mu)' = Sw - nw e e', divided by n_g
                const double *Sg = sums + lay.Sw + count(np, np, g);
                for (int b = 0; b < np; ++b)
                    for (int a = 0; a < np; ++a)
                        W[g][a + count(np, b)] =
                            (Sg[a + count(np, b)] - (nw * e[a]) * e[b]) / ng[g];
            }
            // The prior as in part_gauss_mstep_prior: posterior means, and the
            // structure reading the augmented scatter.  Contaminated covariates
            // weigh their means with sum z w (good and bad points), their
            // covariances with sum z.
            double *wts = pi;
            Vec wp(count(K));
            if ((*has_prior & 1) && model && model[0]) {
                tavolin::prior_scatter(np, K, ng, mu, W.data(), tavolin::prior_from(np, prior),
                                       model[0], wp.data(), contX ? sums + lay.nw : nullptr);
                wts = wp.data();
            }
            modeltype(np, wts, K, D, W.data(), Sigma.data(), invSigma.data(), logdet.data(),
                      *tol, *maxit, model);
            Sigma.store(sigma);
            invSigma.store(invsigma);
            if (contX)
                for (int g = 0; g < K; ++g) {
                    for (int t = 0; t < np; ++t)
                        e[t] = mu[g + count(K, t)] - shift[g + count(K, t)];
                    const double na = sums[lay.na + g];
                    recentre(np, sums + lay.Sa + count(np, np, g), sums + lay.sa + count(np, g),
                             na, e.data(), Sm.data());
                    const double num = trace_product(np, invSigma[g], Sm.data());
                    const double v = num / (static_cast<double>(np) * na);
                    etaX[g] = v > tavolin::cn::ETA_FLOOR ? v : tavolin::cn::ETA_FLOOR;  // NaN too
                }
        }
        if (nq <= 0) return;
        // *has_prior & 2: the error covariances' prior, after the covariates'
        const bool priorY = (*has_prior & 2) != 0;
        const tavolin::cn::ErrorPrior py =
            priorY ? tavolin::cn::error_prior_from(
                         prior + ((*has_prior & 1) ? tavolin::prior_length(np) : 0))
                   : tavolin::cn::ErrorPrior{};
        Vec u(C1 * C1), uinv(C1 * C1), t(Q * C1), Dl(C1 * Q), S(Q * Q);
        for (int g = 0; g < K; ++g) {
            const double T = sums[lay.T + g];
            const double *U = sums + lay.U + C1 * C1 * g, *Txy = sums + lay.Txy + C1 * Q * g;
            // u is symmetric: both triangles from the upper one
            for (std::size_t b = 0; b < C1; ++b)
                for (std::size_t a = 0; a < C1; ++a)
                    u[a + C1 * b] = (a <= b ? U[a + C1 * b] : U[b + C1 * a]) / T;
            for (std::size_t k = 0; k < C1; ++k)
                for (std::size_t c = 0; c < Q; ++c) t[c + Q * k] = Txy[k + C1 * c] / T;
            double *Bg = B + C1 * Q * g;
            ginv(c1, c1, u.data(), uinv.data());
            tcrossprod(uinv.data(), c1, c1, t.data(), nq, Bg);
            const double *B0g = B0 + C1 * Q * g;
            for (std::size_t k = 0; k < C1 * Q; ++k) Dl[k] = Bg[k] - B0g[k];
            residual_scatter(c1, nq, U, sums + lay.C0 + C1 * Q * g, sums + lay.R0 + Q * Q * g,
                             Dl.data(), S.data());
            double *SY = sigmaY + Q * Q * g, *PY = invsigmaY + Q * Q * g;
            if (priorY) {
                for (std::size_t k = 0; k < Q * Q; ++k) SY[k] = S[k];
                tavolin::cn::error_mode(nq, ng[g], py, SY);
            } else {
                for (std::size_t k = 0; k < Q * Q; ++k) SY[k] = S[k] / ng[g];
            }
            ginv(nq, nq, SY, PY);
            if (!contY) continue;
            residual_scatter(c1, nq, sums + lay.Ub + C1 * C1 * g, sums + lay.C0b + C1 * Q * g,
                             sums + lay.R0b + Q * Q * g, Dl.data(), S.data());
            const double num = trace_product(nq, PY, S.data());
            const double v = num / (static_cast<double>(nq) * sums[lay.nb + g]);
            etaY[g] = v > tavolin::cn::ETA_FLOOR ? v : tavolin::cn::ETA_FLOOR;
        }
    });
}

void part_noise_length(int *d, int *G, int *len) {
    *len = static_cast<int>(GaussLayout(*d, *G).len) + 1;
}

void part_noise_step(int *n, int *d, int *G, double *X, int *labels, double *pi, double *mu,
                     double *invsigma, double *logdet, double *logbg, double *z, double *out,
                     double *sums) {
    tavolin::host_call("part_noise_step", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        noise_estep(*n, *d, *G, X, labels, pi, mu, invsigma, logdet, *logbg, z, out);
        if (sums) noise_sums(*n, *d, *G, X, z, mu, sums);
    });
}

void part_noise_sums(int *n, int *d, int *G, double *X, double *z, double *shift,
                     double *sums) {
    tavolin::host_call("part_noise_sums", {{"n", *n}, {"d", *d}, {"G", *G}},
                       [&] { noise_sums(*n, *d, *G, X, z, shift, sums); });
}

void part_noise_mstep(int *d, int *G, double *n, double *sums, double *shift, double *tol,
                      int *maxit, char **model, double *D, double *mu, double *sigma,
                      double *invsigma, double *logdet, double *pi) {
    part_gauss_mstep(d, G, n, sums, shift, tol, maxit, model, D, mu, sigma, invsigma, logdet,
                     pi);
    tavolin::host_call("part_noise_mstep", {{"d", *d}, {"G", *G}}, [&] {
        const int p = *d, K = *G;
        pi[K] = sums[GaussLayout(p, K).len] / *n;
        const tavolin::StructureCode *code = model ? tavolin::find_structure(*model) : nullptr;
        if (!code || code->id != tavolin::Structure::EVV) return;
        double s = 0.0;
        for (int g = 0; g < K; ++g) s += pi[g];
        MatrixList Sigma(K, p, p), invSigma(K, p, p);
        Sigma.load(sigma);
        invSigma.load(invsigma);
        tavolin::rescale_common_volume(p, K, s, Sigma.data(), invSigma.data(), logdet);
        Sigma.store(sigma);
        invSigma.store(invsigma);
    });
}

void part_cn_pass_rows(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                       int *labels, double *pi, double *mu, double *invsigma, double *etaX,
                       double *alphaX, double *B, double *invsigmaY, double *etaY,
                       double *alphaY, double *w, double *z, double *vX, double *vY,
                       double *out, double *sums, int *block) {
    tavolin::host_call("part_cn_pass_rows", {{"n", *n}, {"p", *p}, {"q", *q}, {"G", *G}}, [&] {
        cn_pass(n, p, q, G, flags, x, y, labels, pi, mu, invsigma, etaX, alphaX, B, invsigmaY,
                etaY, alphaY, w, z, vX, vY, out, sums, *block);
    });
}

void part_cn_total_rows(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                        double *w, double *z, double *vX, double *vY, double *etaX,
                        double *etaY, double *shift, double *B0, double *sums, int *block) {
    tavolin::host_call("part_cn_total_rows", {{"n", *n}, {"p", *p}, {"q", *q}, {"G", *G}}, [&] {
        cn_total(n, p, q, G, flags, x, y, w, z, vX, vY, etaX, etaY, shift, B0, sums, *block);
    });
}

}  // extern "C"
