// Evaluation of fitted mixture parameters on data, in logarithms, a block of
// rows at a time.
// A component's log-density is formed as base - delta / 2 from the Cholesky
// factor of its covariance (the upper factor, delta by forward substitution
// with its transpose); a row's posteriors are exp(joint - logsum).  Only the
// rows whose terms all underflow take the slower way through the logarithms
// of their distances.
#include <climits>
#include <cmath>
#include <limits>

#include "evaluation.h"
#include "../host.h"
#include "../primitives/exponential.h"

using tavolin::count;
using tavolin::Vec;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr int BLOCK = 4096;  // rows between interrupt checks
constexpr int NA_INT = INT_MIN;  // the host's missing integer

// What one component needs per row: the upper Cholesky factor R (R'R =
// Sigma) and the constants of its log-density terms.
struct Factor {
    Vec R;
    double base = 0.0;  // -(d log(2 pi) + log det Sigma) / 2
    double lpro = 0.0;  // log pi
    double la = 0.0;    // log alpha (0 for a normal component)
    double lb = -INF;   // log (1 - alpha)
    double leta = 0.0;  // log eta
    double eta = 1.0;
};

// A contaminated component's good-point probability far from its mean: the
// part of the smaller scaled distance takes the row (the inflated one when
// eta > 1), the two share it in their proportions when eta is 1.
double far_good(const Factor &f) {
    if (f.lb == -INF) return 1.0;
    if (f.la == -INF) return 0.0;
    if (f.leta != 0.0) return f.leta > 0.0 ? 0.0 : 1.0;
    return std::exp(f.la);
}

bool factorise(int d, const double *S, Factor &f) {
    f.R.assign(S, S + count(d, d));
    for (double s : f.R)
        if (!std::isfinite(s)) return false;
    int info = 0;
    if (d > 0) F77_CALL(dpotrf)("U", &d, f.R.data(), &d, &info FCONE);
    if (info != 0) return false;
    double sumlog = 0.0;
    for (int j = 0; j < d; ++j) {
        const double r = f.R[j + count(d, j)];
        if (!(r > 0.0) || !std::isfinite(r)) return false;
        sumlog += std::log(r);
    }
    f.base = -0.5 * (d * tavolin::LOG_2PI + 2 * sumlog);
    return true;
}

// y = R'^{-1} r by forward substitution; returns sum y^2.
double solve_norm(int d, const double *R, const double *r, double *y) {
    double delta = 0.0;
    for (int j = 0; j < d; ++j) {
        double s = r[j];
        const double *col = R + count(d, j);
        for (int k = 0; k < j; ++k) s -= col[k] * y[k];
        y[j] = s / col[j];
    }
    for (int j = 0; j < d; ++j) delta += y[j] * y[j];
    return delta;
}

// log of the squared distance, when the distance itself overflows: the
// residual scaled by its largest entry first.
double log_distance(int d, const double *R, double *r, double *y) {
    double s = 0.0;
    for (int j = 0; j < d; ++j) s = std::fmax(s, std::fabs(r[j]));
    if (!(s > 0.0) || !std::isfinite(s)) return s == 0.0 ? -INF : INF;
    for (int j = 0; j < d; ++j) r[j] /= s;
    return 2 * std::log(s) + std::log(solve_norm(d, R, r, y));
}

// log(exp(a) + exp(b)), exact when either is -Inf.
inline double log_add(double a, double b) {
    const double m = std::fmax(a, b);
    if (m == -INF) return -INF;
    return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// Scratch of one row.
struct RowWork {
    explicit RowWork(int d) : r(count(d)), y(count(d)) {}
    Vec r, y;
};

void residual(int n, int d, const double *X, int i, const double *m, double *r) {
    for (int t = 0; t < d; ++t) r[t] = X[i + count(n, t)] - m[t];
}

// One part of a component in the limit far from every component: its key
// (log squared distance, scaled by the inflation) decides which parts
// dominate; among equal keys their constants share the row.
struct Part {
    double key, c;
};

// The limit of the posteriors and good-point probabilities of a row whose
// terms all underflow; false when its distances cannot be ordered.
bool far_row(int n, int d, int G, const double *X, int i, const tavolin::EvalParameters &par,
             const std::vector<Factor> &f, RowWork &w, double *zrow, double *vrow) {
    const bool cn = par.alpha != nullptr;
    double kmin = INF;
    std::vector<Part> parts(count(2, G));
    for (int g = 0; g < G; ++g) {
        residual(n, d, X, i, par.mean + count(d, g), w.r.data());
        const double ld = log_distance(d, f[g].R.data(), w.r.data(), w.y.data());
        const double cg = f[g].lpro + f[g].base;
        parts[2 * g] = {ld, cg + f[g].la};
        parts[2 * g + 1] = {cn ? ld - f[g].leta : INF, cg + f[g].lb - 0.5 * d * f[g].leta};
        for (int h = 0; h < 2; ++h) {
            const Part &p = parts[2 * g + h];
            if (p.c > -INF && !std::isnan(p.key) && p.key < kmin) kmin = p.key;
        }
        if (std::isnan(ld)) return false;
    }
    if (!std::isfinite(kmin)) return false;
    double cmax = -INF;
    for (const Part &p : parts)
        if (p.key == kmin && p.c > cmax) cmax = p.c;
    double total = 0.0;
    for (int g = 0; g < G; ++g) {
        double good = 0.0, bad = 0.0;
        if (parts[2 * g].key == kmin && parts[2 * g].c > -INF)
            good = std::exp(parts[2 * g].c - cmax);
        if (parts[2 * g + 1].key == kmin && parts[2 * g + 1].c > -INF)
            bad = std::exp(parts[2 * g + 1].c - cmax);
        zrow[g] = good + bad;
        total += good + bad;
        if (vrow) vrow[g] = far_good(f[g]);
    }
    for (int g = 0; g < G; ++g) zrow[g] /= total;
    return true;
}

// A block of rows at a time: the residuals and the forward substitution
// run over the rows of the block in the inner loop, each row's arithmetic
// in the order of solve_norm.  Arrays are ROWS x (d or G), row fastest.
constexpr int ROWS = 256;

struct BlockWork {
    BlockWork(int d, int G)
        : xb(count(ROWS, d)), y(count(ROWS, d)), delta(count(ROWS)), joint(count(ROWS, G)),
          good(count(ROWS, G)), e(count(ROWS, G)), top(count(ROWS)), ld(count(ROWS)),
          s(count(ROWS)) {}
    Vec xb, y, delta, joint, good, e, top, ld, s;
};

// joint[g][kk] = log pi_g + the log-density of row i0 + kk under component g
// (and good[g][kk] its good-point probability when contaminated); top[kk]
// the largest joint term of the row.
void block_joint(int n, int d, int G, const double *X, int i0, int m,
                 const tavolin::EvalParameters &par, const std::vector<Factor> &f,
                 BlockWork &b) {
    const bool cn = par.alpha != nullptr;
    for (int t = 0; t < d; ++t) {
        const double *col = X + count(n, t) + i0;
        double *out = b.xb.data() + count(t, ROWS);
        for (int kk = 0; kk < m; ++kk) out[kk] = col[kk];
    }
    for (int kk = 0; kk < m; ++kk) b.top[kk] = -INF;
    for (int g = 0; g < G; ++g) {
        const double *mu = par.mean + count(d, g);
        const double *R = f[g].R.data();
        for (int kk = 0; kk < m; ++kk) b.delta[kk] = 0.0;
        for (int j = 0; j < d; ++j) {
            const double *col = R + count(d, j);
            double *yj = b.y.data() + count(j, ROWS);
            const double *xj = b.xb.data() + count(j, ROWS);
            for (int kk = 0; kk < m; ++kk) yj[kk] = xj[kk] - mu[j];
            for (int k = 0; k < j; ++k) {
                const double c = col[k];
                const double *yk = b.y.data() + count(k, ROWS);
                for (int kk = 0; kk < m; ++kk) yj[kk] -= c * yk[kk];
            }
            const double r = col[j];
            for (int kk = 0; kk < m; ++kk) yj[kk] = yj[kk] / r;
        }
        for (int j = 0; j < d; ++j) {
            const double *yj = b.y.data() + count(j, ROWS);
            for (int kk = 0; kk < m; ++kk) b.delta[kk] += yj[kk] * yj[kk];
        }
        double *jg = b.joint.data() + count(g, ROWS);
        double *vg = b.good.data() + count(g, ROWS);
        for (int kk = 0; kk < m; ++kk) {
            const double delta = b.delta[kk];
            const double good = f[g].base - 0.5 * delta;
            double lg = good;
            if (cn) {
                const double a = f[g].la + good;
                const double bad = f[g].lb + f[g].base -
                                   0.5 * (d * f[g].leta + delta / f[g].eta);
                lg = log_add(a, bad);
                vg[kk] = lg == -INF ? far_good(f[g]) : std::exp(a - lg);
            }
            jg[kk] = lg + f[g].lpro;
            if (jg[kk] > b.top[kk]) b.top[kk] = jg[kk];
        }
    }
}

// From the joint terms: ld[kk] = top + log(sum_g exp(joint - top)) (g
// increasing) and the posteriors e = exp(joint - ld); ld is -Inf for a row
// whose terms are all -Inf (its posteriors are left to the caller).
void block_posteriors(tavolin::Isa isa, int m, int G, BlockWork &b) {
    const std::size_t len = count(ROWS, G);
    for (int g = 0; g < G; ++g)
        for (int kk = 0; kk < m; ++kk) {
            const double t = b.top[kk];
            b.e[count(g, ROWS) + kk] = t > -INF ? b.joint[count(g, ROWS) + kk] - t : -INF;
        }
    tavolin::exp_array(isa, len, b.e.data(), b.e.data());
    for (int kk = 0; kk < m; ++kk) b.s[kk] = 0.0;
    for (int g = 0; g < G; ++g)
        for (int kk = 0; kk < m; ++kk) b.s[kk] += b.e[count(g, ROWS) + kk];
    for (int kk = 0; kk < m; ++kk)
        b.ld[kk] = b.top[kk] > -INF ? b.top[kk] + std::log(b.s[kk]) : -INF;
    for (int g = 0; g < G; ++g)
        for (int kk = 0; kk < m; ++kk) {
            const double l = b.ld[kk];
            b.e[count(g, ROWS) + kk] = l > -INF ? b.joint[count(g, ROWS) + kk] - l : -INF;
        }
    tavolin::exp_array(isa, len, b.e.data(), b.e.data());
}

}  // namespace

namespace tavolin {

int evaluate_rows(int n, const double *X, const EvalParameters &par, const int *labels,
                  EvalOutput &out) {
    const int d = par.d, G = par.G;
    const bool cn = par.alpha != nullptr;
    std::vector<Factor> f(count(G));
    for (int g = 0; g < G; ++g) {
        if (!factorise(d, par.sigma + count(d, d, g), f[g])) return g + 1;
        f[g].lpro = std::log(par.pro[g]);
        if (cn) {
            f[g].la = std::log(par.alpha[g]);
            f[g].lb = std::log1p(-par.alpha[g]);
            f[g].leta = std::log(par.eta[g]);
            f[g].eta = par.eta[g];
        }
    }
    const Isa isa = best_isa();
    const std::size_t N = count(n);
    RowWork w(d);
    BlockWork b(d, G);
    Vec zrow(count(G)), vrow(count(G));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.loglik = 0.0;
    out.unresolved = 0;
    int blocks = 0;
    for (int i0 = 0; i0 < n; i0 += ROWS) {
        if (++blocks % (BLOCK / ROWS) == 0 && interrupt_requested())
            throw Interrupted{blocks / (BLOCK / ROWS)};
        const int m = n - i0 < ROWS ? n - i0 : ROWS;
        block_joint(n, d, G, X, i0, m, par, f, b);
        block_posteriors(isa, m, G, b);
        for (int kk = 0; kk < m; ++kk) {
            const int i = i0 + kk;
            double ld = b.ld[kk];
            if (b.top[kk] > -INF) {
                for (int g = 0; g < G; ++g) {
                    out.z[i + N * g] = b.e[count(g, ROWS) + kk];
                    if (cn) out.v[i + N * g] = b.good[count(g, ROWS) + kk];
                }
            } else if (far_row(n, d, G, X, i, par, f, w, zrow.data(),
                               cn ? vrow.data() : nullptr)) {
                for (int g = 0; g < G; ++g) {
                    out.z[i + N * g] = zrow[g];
                    if (cn) out.v[i + N * g] = vrow[g];
                }
            } else {
                ++out.unresolved;
                for (int g = 0; g < G; ++g) {
                    out.z[i + N * g] = nan;
                    if (cn) out.v[i + N * g] = nan;
                }
            }
            out.logdens[i] = ld;
            out.loglik += ld;
            const int k = labels ? labels[i] : 0;
            if (k >= 1 && k <= G) {
                for (int g = 0; g < G; ++g) out.z[i + N * g] = 0.0;
                out.z[i + N * (k - 1)] = 1.0;
            }
            int best = 0;
            for (int g = 1; g < G; ++g)
                if (out.z[i + N * g] > out.z[i + N * best]) best = g;
            out.classification[i] = std::isnan(out.z[i + N * best]) ? NA_INT : best + 1;
            if (out.uncertainty) out.uncertainty[i] = 1 - out.z[i + N * best];
        }
    }
    return 0;
}

}  // namespace tavolin
