// Squared Mahalanobis distances and normal log-densities from precision
// matrices, by blocks of observations under a chosen instruction set.
#ifndef TAVOLIN_PRIMITIVES_DENSITIES_H
#define TAVOLIN_PRIMITIVES_DENSITIES_H

#include <cstddef>

#include "../internal.h"
#include "../simd/simd.h"

namespace tavolin {

// Squared Mahalanobis distances of observations 0 .. n-1 from component g,
// as mahalanobis2 defines them (flag selects the layout of M), into out[i].
// scratch holds distance_scratch(d) doubles.
std::size_t distance_scratch(int d);
void distances(Isa isa, int g, int n, int d, const double *X, int G, const double *M,
               const double *P, int flag, double *out, double *scratch);

// The distances of every component g < G (P a list of G precision
// matrices) into out[i + n*g], block of observations by block.
void distances_of_all(Isa isa, int n, int d, int G, const double *X, const double *M,
                      double *const *P, int flag, double *out, double *scratch);

// The distances of distances_of_all for observations i0 .. i0+m-1 only
// (m <= log_dens_block()), into out[i + n*g].  diag, when given, holds
// diagonal_precision of every P_g (else it is found for every block).
void distance_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                   const double *M, double *const *P, int flag, double *out,
                   double *scratch, const unsigned char *diag = nullptr);
// Whether every off-diagonal entry of the d x d matrix P is zero.
bool diagonal_precision(int d, const double *P);

// Gaussian log-densities ell[i + n*g] = ((-0.5*delta_ig) - 0.5*logdet_g) -
// (d*0.5)*log(2*pi), delta the distances from the means mu (G x d) as given.
void log_dens(Isa isa, int n, int d, int G, const double *X, const double *mu, double **P,
              const double *logdet, double *ell, double *scratch);

// The log-densities of observations i0 .. i0+m-1 only, m <= log_dens_block(),
// into ell[ii + lde*g].
int log_dens_block();
void log_dens_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                   const double *mu, double **P, const double *logdet, double *ell, int lde,
                   double *scratch);

// Log-densities log N(x_i; m_ig, Sigma_g) from precision matrices, with the
// arithmetic of get_PX before its exponential (so exp of each entry is the
// density get_PX returns).  log_PXbad inflates every covariance by eta_g.
void log_PX(Isa isa, int n, int d, double *X, int G, double *M, double **P,
            double *logdens, int flag);
// The log-densities of log_PX from the distances delta (n x G) that it
// computes first; delta may be logdens itself.
void log_PX_of_distances(Isa isa, int n, int d, int G, double **P, const double *delta,
                         double *logdens);
// log |Sigma| from a precision matrix P, as log_PX takes it.
double log_det_of_precision(int d, const double *P);
// out[k] = -0.5 * ((delta[k] + ldet) + d log(2 pi)) for k < m, the step of
// log_PX from distances to log-densities; out may be delta.
void log_terms_of_distances(Isa isa, int m, const double *delta, int d, double ldet,
                            double *out);
// The log-densities of log_PX for observations i0 .. i0+m-1 only (m <=
// log_dens_block()) of every component, into ell[ii + lde*g], with the
// log-determinants ldet[g] of log_det_of_precision.  scratch holds
// distance_scratch(d) doubles; diag as for distance_rows.
void log_PX_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                 const double *M, double *const *P, const double *ldet, int flag, double *ell,
                 std::size_t lde, double *scratch, const unsigned char *diag = nullptr);
// The precision matrices of log_PXbad: (1 / eta_g) P_g.
void inflated_precisions(int d, int G, double *const *P, const double *eta, MatrixList &out);
void log_PXbad(Isa isa, int n, int d, double *X, int G, double *M, double **P, double *eta,
               double *logdens, int flag);

}  // namespace tavolin

#endif
