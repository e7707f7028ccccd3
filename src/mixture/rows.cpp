// Mixture rows: row sums and posteriors four rows at a time (each lane one
// row's own sum, the rule of simd/simd.h), the fallback in logarithms row by
// row, and the log-likelihood.
#include "rows.h"

#include <cmath>

TAVOLIN_VECTOR_CODE

namespace tavolin {

void log_of(int G, const double *pi, double *logpi) {
    for (int g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
}

namespace {

using simd::load;
using simd::v4;

inline double term(const Mixture &m, std::size_t k, int g) {
    double t = m.pi ? m.pi[g] : 1.0;
    if (m.P) t = t * m.P[k];
    if (m.Q) t = t * m.Q[k];
    return t;
}

inline double log_term(const Mixture &m, std::size_t k, int g) {
    double a = m.logpi[g];
    if (m.lP) a += factor_log(m.P, m.lP, m.P_small_logs, k);
    if (m.lQ) a += factor_log(m.Q, m.lQ, m.Q_small_logs, k);
    return a;
}

// Whether every factor of the terms has its logarithm beside it.
inline bool has_logs(const Mixture &m) { return (!m.P || m.lP) && (!m.Q || m.lQ); }

// Row i's log terms into row[]; returns their largest, or NaN when there are
// none, when a term is NaN or when the largest is not finite (then the
// direct form stands).
double log_terms(const Mixture &m, int i, double *row) {
    if (!has_logs(m)) return NAN;
    double top = -INFINITY;
    bool nan = false;
    for (int g = 0; g < m.G; ++g) {
        const double a = log_term(m, i + count(m.n, g), g);
        row[g] = a;
        if (std::isnan(a)) nan = true;
        else if (a > top) top = a;
    }
    return (nan || !std::isfinite(top)) ? NAN : top;
}

// Rows i0 <= i < i1 of a mixture, with their sums s, memberships z and the
// sums r of the memberships (r may be null).
struct Rows {
    const Mixture *m;
    int i0, i1;
    double *s, *z, *r;
    std::size_t ldz;  // z's column stride (m->n, or that of a larger array)
};

// The terms of rows k .. k + 3 of column g, formed as term() forms them.
TAVOLIN_INLINE v4 term4(const Mixture &m, std::size_t k, int g) {
    v4 t = simd::splat(m.pi ? m.pi[g] : 1.0);
    if (m.P) t = t * load(m.P + k);
    if (m.Q) t = t * load(m.Q + k);
    return t;
}

// s[i] = sum_g t_ig, four rows side by side, each its own sum in increasing g.
TAVOLIN_INLINE void row_sums_kernel_body(const Rows &a) {
    const Mixture &m = *a.m;
    const std::size_t n = count(m.n);
    int i = a.i0;
    for (; i + 4 <= a.i1; i += 4) {
        v4 acc = simd::splat(0.0);
        for (int g = 0; g < m.G; ++g) acc += term4(m, i + n * g, g);
        simd::store(a.s + i, acc);
    }
    for (; i < a.i1; ++i) {
        double acc = 0.0;
        for (int g = 0; g < m.G; ++g) acc += term(m, i + n * g, g);
        a.s[i] = acc;
    }
}

// z_ig = t_ig / s_i and r_i = sum_g z_ig, four rows side by side (i1 - i0 a
// multiple of 4).
TAVOLIN_INLINE void divide_rows_kernel_body(const Rows &a) {
    const Mixture &m = *a.m;
    const std::size_t n = count(m.n);
    for (int i = a.i0; i < a.i1; i += 4) {
        const v4 sv = load(a.s + i);
        v4 t = simd::splat(0.0);
        for (int g = 0; g < m.G; ++g) {
            const v4 q = term4(m, i + n * g, g) / sv;
            simd::store(a.z + i + a.ldz * g, q);
            t += q;
        }
        if (a.r) simd::store(a.r + i, t);
    }
}

}  // namespace

TAVOLIN_KERNEL(row_sums_kernel, Rows)
TAVOLIN_KERNEL(divide_rows_kernel, Rows)

namespace {

// Row i of z from its sum s, or, where that sum is not usable, shifted by
// the row's largest log term; r_i the sum of the row written.
void posterior_row(const Mixture &m, int i, double s, double *z, std::size_t ldz, double *row,
                   double *r) {
    const int n = m.n, G = m.G;
    for (int g = 0; g < G; ++g) row[g] = term(m, i + count(n, g), g);
    bool shifted = false;
    if (!usable(s)) {
        const double top = log_terms(m, i, row);
        if (!std::isnan(top)) {
            double e = 0.0;
            for (int g = 0; g < G; ++g) {
                row[g] = std::exp(row[g] - top);
                e += row[g];
            }
            for (int g = 0; g < G; ++g) z[i + ldz * g] = row[g] / e;
            shifted = true;
        } else {
            for (int g = 0; g < G; ++g) row[g] = term(m, i + count(n, g), g);
        }
    }
    if (!shifted)
        for (int g = 0; g < G; ++g) z[i + ldz * g] = row[g] / s;
    if (!r) return;
    double t = 0.0;
    for (int g = 0; g < G; ++g) t += z[i + ldz * g];
    r[i] = t;
}

}  // namespace

void row_sums(Isa isa, const Mixture &m, double *s) {
    row_sums_kernel(isa, Rows{&m, 0, m.n, s, nullptr, nullptr, count(m.n)});
}

void posteriors(Isa isa, const Mixture &m, const double *sums, double *z, double *row,
                double *r, std::size_t ldz) {
    const int n = m.n;
    if (ldz == 0) ldz = count(n);
    int i = 0;
    while (i < n) {
        // The longest run of groups of four rows whose sums are all usable
        // goes by vectors; any other row by itself.
        int j = i;
        while (j + 4 <= n && usable(sums[j]) && usable(sums[j + 1]) && usable(sums[j + 2]) &&
               usable(sums[j + 3]))
            j += 4;
        if (j > i) {
            divide_rows_kernel(isa, Rows{&m, i, j, const_cast<double *>(sums), z, r, ldz});
            i = j;
            continue;
        }
        posterior_row(m, i, sums[i], z, ldz, row, r);
        ++i;
    }
}

namespace {

bool labelled(const Labelled &lab, int i, int G) {
    if (!lab.labels) return false;
    const int k = lab.labels[i];
    return lab.rule == Labelled::in_range ? (k >= 1 && k <= G) : k != 0;
}

// z_ig (log pi_g + log P_ig) or z_ig log t_ig over the components of row i,
// added to l in increasing g.
void add_labelled_terms(const Mixture &m, const Labelled &lab, int i, double &l) {
    const std::size_t n = count(m.n);
    for (int g = 0; g < m.G; ++g) {
        const double zk = lab.z[i + lab.ldz * g];
        if (zk == 0.0) continue;  // 0 log 0 = 0
        const std::size_t k = i + n * g;
        if (lab.rule == Labelled::in_range) {
            const double ld = (m.lP && !usable(m.P[k])) ? factor_log(m.P, m.lP, m.P_small_logs, k)
                                                        : std::log(m.P[k]);
            l += (m.logpi[g] + ld) * zk;
        } else {
            const double t = term(m, k, g);
            l += zk * (usable(t) ? std::log(t) : log_term(m, k, g));
        }
    }
}

// log s_i, or the log-sum of the row's log terms where s_i is not usable
// and they allow it.
double log_row(const Mixture &m, double s, int i, double *row) {
    if (usable(s)) return std::log(s);
    const double top = log_terms(m, i, row);
    if (std::isnan(top)) return std::log(s);
    double e = 0.0;
    for (int g = 0; g < m.G; ++g) e += std::exp(row[g] - top);
    return top + std::log(e);
}

}  // namespace

void add_log_likelihood(const Mixture &m, const double *sums, const Labelled &lab,
                        double *row, double *l, double *all, const double *w) {
    for (int i = 0; i < m.n; ++i) {
        // a row of weight w_i counts w_i times, a row of weight 0 not at all
        const double wi = w ? w[i] : 1.0;
        if (wi == 0.0) continue;
        const bool known = labelled(lab, i, m.G);
        if (!known || all) {
            const double v = log_row(m, sums[i], i, row);
            if (all) *all += w ? wi * v : v;
            if (!known) {
                *l += w ? wi * v : v;
                continue;
            }
        }
        if (!w) {
            add_labelled_terms(m, lab, i, *l);
            continue;
        }
        double t = 0.0;
        add_labelled_terms(m, lab, i, t);
        *l += wi * t;
    }
}

double log_likelihood(const Mixture &m, const double *sums, const Labelled &lab, double *row,
                      const double *w) {
    double l = 0.0;
    add_log_likelihood(m, sums, lab, row, &l, nullptr, w);
    return l;
}

}  // namespace tavolin
