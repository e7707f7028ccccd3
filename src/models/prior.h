// The conjugate prior of the component means and covariances: the terms it
// adds to the scatter matrices and counts of an M-step, structure by
// structure, so that each covariance estimator returns the posterior mode.
#ifndef TAVOLIN_MODELS_PRIOR_H
#define TAVOLIN_MODELS_PRIOR_H

#include "../internal.h"

namespace tavolin {

// Normal prior on every mean given its covariance, mean `mean` and
// covariance Sigma_g / kappa; inverse-Wishart prior (nu degrees of freedom,
// scale matrix `scale`) on the covariances of the unconstrained structures,
// inverse-gamma priors (shape nu / 2, scale `scalar` / 2) on the variances of
// the diagonal and spherical ones.
struct Prior {
    double kappa = 0.0, nu = 0.0, scalar = 0.0;
    const double *mean = nullptr;   // d
    const double *scale = nullptr;  // d x d
};

// Host layout of a prior: kappa, nu, scalar, then the mean (d) and the scale
// matrix (d x d, column-major).
inline std::size_t prior_length(int d) { return 3 + count(d) + count(d, d); }
inline Prior prior_from(int d, const double *v) {
    Prior p;
    p.kappa = v[0];
    p.nu = v[1];
    p.scalar = v[2];
    p.mean = v + 3;
    p.scale = v + 3 + count(d);
    return p;
}

// Whether the structure `model` has its posterior mode under the prior.
bool prior_structure(const char *model);

// The prior's part of an M-step: from the components' total weights ng, the
// means of the data (mu, G x d, replaced by the posterior means) and their
// scatter matrices W_g (divisor ng_g; replaced by the matrices the
// structure's estimator reads), and the weights w (G, out) to hand to the
// estimator with them, so that modeltype returns the posterior mode of the
// covariances.  For the diagonal and spherical structures only the
// diagonals of W are read and written.  tm, when given, holds the weights
// of the means (G) where they differ from ng: sum_i z_ig w_ig of points
// that count in the means with weights w_ig but in the covariance's count
// with 1 (the good and bad points of a contaminated component).
void prior_scatter(int d, int G, const double *ng, double *mu, double **W, const Prior &p,
                   const char *model, double *w, const double *tm = nullptr);

}  // namespace tavolin

#endif
