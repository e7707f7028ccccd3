// Internals shared by the contaminated-normal routines: densities with their
// logarithms, mixture sums that survive underflow, and the scratch storage
// that the fitting loop allocates once per call.
#ifndef TAVOLIN_CONTAMINATED_H
#define TAVOLIN_CONTAMINATED_H

#include <cfloat>

#include "../internal.h"

namespace tavolin {
namespace cn {

// True for a positive, finite, normal double: the range in which a density
// or a sum of densities can be used directly without losing precision.
inline bool usable(double s) { return s >= DBL_MIN && s <= DBL_MAX; }

// Two n x G arrays of log-densities (good and bad terms of a contaminated part).
struct DensityScratch {
    DensityScratch(int n, int G) : lgood(count(n, G)), lbad(count(n, G)) {}
    Vec lgood, lbad;
};

// Plain normal densities: dens = exp(logdens), bitwise the values of get_PX.
// Either output may be null.
void normal_density(int n, int d, int G, double *X, double *M, double **P, int flag,
                    double *dens, double *logdens);

// Contaminated densities f_ig = (1 - alpha_g) bad_ig + alpha_g good_ig, written
// in the direct form wherever that is a usable double; logf holds log f_ig
// (from the log-sum of the two terms where f underflows).  v, when not null,
// receives the good-point probabilities alpha_g good_ig / f_ig, taken from the
// logarithms where f underflows; a density that is exactly zero in log space
// too (log f = -Inf) gives v = 0.  logf may be null.
void contaminated_density(int n, int d, int G, double *X, double *M, double **P,
                          const double *eta, const double *alpha, int flag, double *f,
                          double *logf, double *v, DensityScratch &s);

// The terms pi_g P_ig Q_ig of a mixture with, beside them, their logarithms.
// A null P (or Q) stands for a factor of 1 (log 0) and is not multiplied in.
struct Mixture {
    int n = 0, G = 0;
    const double *pi = nullptr, *logpi = nullptr;
    const double *P = nullptr, *lP = nullptr;
    const double *Q = nullptr, *lQ = nullptr;
};

// Posterior memberships z_ig = t_ig / sum_h t_ih.  A row whose sum underflows
// (or overflows) is shifted by its largest log term instead.
void posteriors(const Mixture &m, double *z, double *row);

// sum over unlabelled i of log sum_g t_ig + sum over labelled i of
// sum_g z_ig log t_ig, observations in increasing order; a term with z_ig = 0
// contributes 0.  labels may be null (every observation unlabelled).
double log_likelihood(const Mixture &m, const int *labels, const double *z, double *row);

// eta update of one part, with an n x G scratch for the distances.
void eta_update(int n, int d, int G, double *X, double *z, double *M, double **P,
                double *v, double *eta, int flag, double *delta);

// Scratch of the conditional M-step, sized once for a fit.
struct MstepScratch {
    MstepScratch(int n, int p, int q, int G);
    Vec zn, logdet, props, X1, Ys, Xs, t, u, uinv, r, sc;
};

void mstep_cn(double *x, double *y, int n, int p, int q, int G, double *z, double *mu,
              double **W, double **Sigma, double **invSigma, double tol, int maxit,
              double *D, char **model, double *wX, double *wY, double *zwX, double *zwY,
              double *fitted, double **SigmaY, double **invSigmaY, int K, double **B,
              MstepScratch &s);

}  // namespace cn
}  // namespace tavolin

#endif
