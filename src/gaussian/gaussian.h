// Internals of the Gaussian drivers: the working storage of a fit, the
// kernels of its M-step (means and scatter matrices of data held as rows,
// compiled per instruction set under the rule stated in simd/simd.h), the
// mixture sums of its E-step, and the fitting loops.
#ifndef TAVOLIN_GAUSSIAN_H
#define TAVOLIN_GAUSSIAN_H

#include <cmath>
#include <cstddef>

#include "../internal.h"
#include "../mixture/mixture.h"
#include "../mixture/rows.h"
#include "../primitives/densities.h"
#include "../primitives/exponential.h"
#include "../primitives/labels.h"
#include "../primitives/linalg.h"
#include "../simd/simd.h"

namespace tavolin {

// Added to every membership when a component becomes too small (its column
// sum at most d), so that no column of z is all but zero and no scatter
// matrix is singular; small enough to leave every large membership as it is.
constexpr double SMOOTHING = 1e-07;

// A known label in 1..G, or 0: a label outside the components counts as
// unlabelled.
inline int known_label(const int *labels, int i, int G) {
    if (!labels) return 0;
    const int k = labels[i];
    return (k >= 1 && k <= G) ? k : 0;
}

// Observations kept per block so that a block of residuals and one of
// weighted residuals (ld doubles per observation each) stay in the L1 cache.
inline int block_rows(int ld) {
    int b = ld > 0 ? 1024 / ld : 256;
    b = b / 16 * 16;
    return b < 16 ? 16 : (b > 256 ? 256 : b);
}

// XT[kk*ld + t] = X[k0 + kk + n*t] for kk < m, t < d; zeros for d <= t < ld.
void rows_of(int n, int d, const double *X, int k0, int m, int ld, double *XT);

// Column sums s_g = sum_i z[i + n*g], i increasing (as get_ng).
void column_sums(int n, int G, const double *z, double *s);

// acc[t + ld*g] += sum_kk XT[kk*ld + t] * z[kk + n*g] for kk < m, kk
// increasing; XT is m observations held as rows (see rows_of), z points at
// the block's first observation of a matrix with n rows.
void means_block(Isa isa, int m, int ld, int G, const double *XT, const double *z,
                 std::size_t n, double *acc);

// Scatter sums of one component over m observations held as rows: with
// r_k = x_k - mu (mu padded to ld) and w_k = zg[k] / s, acc[a + ld*b] +=
// (w_k * r_ka) * r_kb, k increasing, for a < ld and b < d.  w is scratch of
// m doubles, r and wr of m*ld doubles.
void scatter_block(Isa isa, int m, int d, int ld, const double *XT, const double *mu,
                   const double *zg, double s, double *w, double *r, double *wr,
                   double *acc);

// Means of z from data held as rows, block by block: mu[g + G*t] =
// (sum_k XT[k*ld + t] z_kg) / ng_g, k increasing; acc is scratch of ld x G.
void means_from_rows(Isa isa, int n, int d, int G, int ld, const double *XT,
                     const double *z, const double *ng, double *acc, double *mu);

// The scatter matrices of every component from n observations held as rows
// (XT, n x ld) and the means mu_pad (G x ld, padded), in blocks of B
// observations: W_g[a + d*b] = sum_k (w_kg * r_ka) * r_kb, k increasing,
// with r_k = x_k - mu_g and w_kg = z[k + n*g] / s_g; with diag only the
// diagonals (every other entry NaN).  Scratch: w of B x G, r and wr of
// B x ld, acc of G x ld x ld doubles.
void scatter_of_rows(Isa isa, int n, int d, int G, int ld, int B, const double *XT,
                     const double *mu_pad, const double *z, const double *s, bool diag,
                     double *w, double *r, double *wr, double *acc, double **W);

// The six structures whose estimators read only the diagonals of the
// scatter matrices.
bool diagonal_structure(char **model);

// Working storage of one Gaussian fit: the data as rows, once, and the
// scratch of every kernel, so that the fitting loop allocates nothing.
struct GaussianWork {
    GaussianWork(Isa isa, int n, int d, int G, const double *X);
    Isa isa;
    int n, d, G, ld, B;
    Vec XT;       // n x ld, observations as rows
    Vec ng, pi;   // G: column sums of z and the proportions
    Vec mu_acc;   // ld x G
    Vec mu_pad;   // G x ld: component means, padded
    Vec W_acc;    // G blocks of ld x ld (diagonal structures: G x ld at the front)
    Vec w;        // B x G: weights of a block
    Vec r, wr;    // B x ld
    Vec dist;     // distance scratch
    int E;        // rows of a block of the E-step
    Vec ell_b, f_b, z_b;  // E x G: log-densities, densities, terms of a block
    Vec s_b, t_b;         // E: row sums of a block
    Vec row_g;            // G: one row of terms
};

// The mixture M-step of mstep with the working storage: means, scatter
// matrices (only their diagonals, the off-diagonal entries NaN, for the six
// diagonal and spherical structures, whose estimators read nothing else),
// proportions (left in ws.pi) and the covariance structure.
void work_mstep(GaussianWork &ws, double *X, double *z, double *mu, double **W,
                double **Sigma, double **invSigma, double *logdet, double tol,
                int maxit, double *D, char **model);

// The first half of work_mstep: column sums of z (left in ws.ng), means and
// scatter matrices (diagonals only for the diagonal and spherical
// structures), without the proportions and the covariance structure.  z
// may be memberships already multiplied by weights of the rows.
void work_scatter(GaussianWork &ws, const double *z, double *mu, double **W, char **model);

// get_mu of z: mu[g + G*t] = (sum_k X[k + n*t] z[k + n*g]) / (sum_k z[k + n*g]).
void means_of(Isa isa, int d, int G, int n, const double *X, const double *z, double *mu);

// get_mu and get_pi of z with the working storage: mu (G x d) and ws.pi.
void work_means(GaussianWork &ws, double *X, double *z, double *mu);

// Log-densities ell[i + n*g] = ((-0.5*delta_ig) - 0.5*logdet_g) - (d*0.5)*log(2*pi)
// from the means as given.
void work_log_dens(GaussianWork &ws, const double *X, const double *mu,
                   double **invSigma, const double *logdet, double *ell);

// The fitting loops with a chosen instruction set (loopU and main_loop run
// them with best_isa()).
void loopU_fit(Isa isa, int *n, int *d, int *G, double *z, double *sigma,
               double *invsigma, double *mu, double *tol, int *maxit, double *X,
               int *labels, char **model, int *itmax, double *eps, double *pi, int *iter,
               double *llik, double *finalllik, int *classification);
void main_loop_fit(Isa isa, int *n, int *d, int *G, double *z, double *sigma,
                   double *invsigma, double *mu, double *pi, int *EMmax, double *eps,
                   double *tol, int *maxit, double *X, void *unused, char **model,
                   double *L, int *steps, int *classification, double *D);

// Log-densities and E-steps from densities, for the entries of this layer.
// Log-densities ell[i + n*g] = ((-0.5*delta_ig) - 0.5*logdet_g) - (d*0.5)*log(2*pi),
// the distances taken from the means as given (not recomputed from z).
void gaussian_log_dens(Isa isa, int n, int d, int G, double *X, double *mu,
                       double **invSigma, const double *logdet, double *ell);
// The monitored log-likelihood of llikU from densities (and, when ell is not
// null, log-densities for the terms whose densities are not usable).
double gaussian_loglik(Isa isa, int n, int G, const double *pi, const double *dens,
                       const double *ell, const int *labels, const double *z);

// Scratch of monitored_estep: blocks of E observations.
struct EStepBlocks {
    EStepBlocks(int d, int G);
    int E;
    Vec ell, f, e;  // E x G: log-densities, densities, posteriors of a block
    Vec s, row, dist;
};
// One pass over the observations, block by block: the log-densities from
// the means mu as given, the monitored log-likelihood of llikU (returned;
// labels in 1..G), the mixture log-likelihood of every row added to *all
// (may be null), and the posteriors that replace z, with their row sums r
// and column sums added to cs (either may be null).  The monitored terms
// read z before the posteriors replace it.
double monitored_estep(Isa isa, int n, int d, int G, const double *X, const double *mu,
                       double **P, const double *logdet, const double *pi,
                       const double *logpi, const int *labels, double *z, double *r,
                       double *all, EStepBlocks &b, double *cs = nullptr);

// The end of loopU's E-step with the components' sizes cs given: every
// membership smoothed once when some cs_c <= d (r the rows' sums of z),
// then indicator rows for the labelled observations (labels may be null).
void smooth_and_label_sized(int n, int d, int G, double *z, const double *r, const double *cs,
                            const int *labels);

// The E-step of loopU from densities (and, when ell is not null, the
// log-densities for rows whose direct sum underflows); labels may be null.
void estep_core(Isa isa, int n, int d, int G, double *z, const double *pi, const double *dens,
                const double *ell, const int *labels);


}  // namespace tavolin

#endif
