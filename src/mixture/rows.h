// Mixture rows, the E-step of every driver: the terms pi_g P_ig Q_ig of each
// observation, their row sums, the posterior memberships and the
// log-likelihood, each with a fallback in logarithms for rows whose sum
// under- or overflows.  The Gaussian drivers use one factor (the normal
// densities), the contaminated driver two (covariates and responses).
#ifndef TAVOLIN_MIXTURE_ROWS_H
#define TAVOLIN_MIXTURE_ROWS_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>

#include "../internal.h"
#include "../simd/simd.h"

namespace tavolin {

// A positive, finite, normal double: a density or a sum of densities that
// the direct formulas may divide by or take the log of.
inline bool usable(double s) { return s >= DBL_MIN && s <= DBL_MAX; }

// log sum_g exp(t_g) of one row of G >= 1 log terms, shifted by its largest.
inline double log_sum_row(int G, const double *lt) {
    double top = -std::numeric_limits<double>::infinity();
    for (int g = 0; g < G; ++g)
        if (lt[g] > top) top = lt[g];
    if (!std::isfinite(top)) return top;
    double s = 0.0;
    for (int g = 0; g < G; ++g) s += std::exp(lt[g] - top);
    return top + std::log(s);
}

// logpi[g] = log(pi[g]) for g < G.
void log_of(int G, const double *pi, double *logpi);

// The terms pi_g P_ig Q_ig of the n x G rows of a mixture, formed in that
// order, and beside them their logarithms logpi_g + lP_ig + lQ_ig.  A null P
// (or Q) is a factor of 1 and a null pi proportions of 1 (P then holds the
// whole terms); neither is multiplied in.  Where a factor is given without
// its logarithm (lP null, P not), rows whose sum is not usable have no
// fallback and keep the direct form.
//
// With P_small_logs (Q_small_logs), lP (lQ) holds the logarithm only where
// the factor lies in [0, DBL_MIN), where the factor itself has lost it; the
// logarithm of any other factor is std::log of the factor, taken where it is
// needed.
struct Mixture {
    int n = 0, G = 0;
    const double *pi = nullptr, *logpi = nullptr;
    const double *P = nullptr, *lP = nullptr;
    const double *Q = nullptr, *lQ = nullptr;
    bool P_small_logs = false, Q_small_logs = false;
};

// log F_k of a factor F with its logarithms lF, as Mixture describes them.
inline double factor_log(const double *F, const double *lF, bool small_logs, std::size_t k) {
    if (!small_logs) return lF[k];
    const double f = F[k];
    return (f >= 0.0 && f < DBL_MIN) ? lF[k] : std::log(f);
}

// The rows of a mixture of one factor: terms pi_g P_ig (pi may be null),
// with the logarithms lP beside them where given.
inline Mixture one_factor(int n, int G, const double *pi, const double *logpi,
                          const double *P, const double *lP) {
    Mixture m;
    m.n = n;
    m.G = G;
    m.pi = pi;
    m.logpi = logpi;
    m.P = P;
    m.lP = lP;
    return m;
}

// Row sums s_i = sum_g t_ig (g increasing) of every row.
void row_sums(Isa isa, const Mixture &m, double *s);

// Posterior memberships z_ig = t_ig / s_i (z n x G like the terms; it may be
// P itself) from the row sums of row_sums.  A row whose sum is not usable is
// shifted by its largest log term instead: z_ig = e_g / sum e, e_g =
// exp(log t_ig - top).  r, when not null, receives sum_g z_ig (g increasing).
// row is scratch of G doubles.  z's columns lie ldz apart (0: n apart).
void posteriors(Isa isa, const Mixture &m, const double *sums, double *z, double *row,
                double *r = nullptr, std::size_t ldz = 0);

// Which observations are labelled, and what their terms contribute to the
// log-likelihood instead of log s_i: z_ig (log pi_g + log P_ig) for a label in
// 1..G ("in range"; log P_ig from lP where P_ig is not usable), or z_ig
// log t_ig for any label other than 0 ("non-zero"; from the log term where
// t_ig is not usable).  A term with z_ig = 0 contributes 0.  labels and z
// belong to the rows of the mixture, row i of z at z[i + ldz*g].
struct Labelled {
    enum Rule { in_range, non_zero };
    const int *labels = nullptr;  // null: no observation is labelled
    const double *z = nullptr;
    std::size_t ldz = 0;
    Rule rule = non_zero;
};

// Adds to *l, row by row in increasing order, log s_i for every unlabelled
// row (its log-sum of log terms where s_i is not usable and they allow it)
// and the labelled terms of every labelled row; adds to *all, when not
// null, log s_i of every row, labelled or not.  row is scratch of G doubles.
// With weights w (one per row, or null) every row's terms count w_i times.
void add_log_likelihood(const Mixture &m, const double *sums, const Labelled &lab,
                        double *row, double *l, double *all = nullptr,
                        const double *w = nullptr);

// The log-likelihood of add_log_likelihood, from 0.
double log_likelihood(const Mixture &m, const double *sums, const Labelled &lab, double *row,
                      const double *w = nullptr);

}  // namespace tavolin

#endif
