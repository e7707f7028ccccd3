// Evaluation of fitted mixture parameters on data, in logarithms: the
// posterior memberships, the log mixture density of every row, the
// classification and, for contaminated components, the good-point
// probabilities.
#ifndef TAVOLIN_MIXTURE_EVALUATION_H
#define TAVOLIN_MIXTURE_EVALUATION_H

#include "../internal.h"

namespace tavolin {

// Parameters of G components in d dimensions: means d x G, covariance
// matrices d x d x G, proportions G; alpha and eta (G each) are the
// contaminated components' good-point proportions and inflations, both
// null for normal components.
struct EvalParameters {
    EvalParameters() = default;
    EvalParameters(int d_, int G_, const double *mean_, const double *sigma_, const double *pro_,
                   const double *alpha_ = nullptr, const double *eta_ = nullptr)
        : d(d_), G(G_), mean(mean_), sigma(sigma_), pro(pro_), alpha(alpha_), eta(eta_) {}
    int d = 0, G = 0;
    const double *mean = nullptr, *sigma = nullptr, *pro = nullptr;
    const double *alpha = nullptr, *eta = nullptr;
};

// Where the results go: z (n x G), logdens (n), classification (n, 1..G,
// NA_INTEGER for an unresolved row) and, for contaminated components, v
// (n x G, may be null otherwise); uncertainty (n, may be null): 1 - the
// largest membership of each row.
struct EvalOutput {
    double *z = nullptr, *logdens = nullptr, *v = nullptr, *uncertainty = nullptr;
    int *classification = nullptr;
    double loglik = 0.0;  // sum of logdens
    int unresolved = 0;   // rows whose posteriors are NA
};

// Evaluates the rows of X (n x d, column-major).  A row whose log mixture
// density underflows (every term -Inf: far from every component) gets the
// limit of its posteriors, one for the component of the smallest (scaled)
// squared distance, its log density -Inf; a row whose distances cannot be
// ordered either gets NA posteriors (counted in unresolved).  Rows of known
// class (labels[i] in 1..G; labels may be null) get indicator memberships.
// Returns 0, or the component (from 1) whose covariance matrix is not
// positive definite, in which case nothing is written.  The host may
// interrupt between blocks of rows (Interrupted).
int evaluate_rows(int n, const double *X, const EvalParameters &par, const int *labels,
                  EvalOutput &out);

}  // namespace tavolin

#endif
