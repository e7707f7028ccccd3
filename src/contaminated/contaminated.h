// Internals shared by the contaminated-normal routines: densities with their
// logarithms, mixture sums that survive underflow, and the scratch storage
// that the fitting loop allocates once per call.
#ifndef TAVOLIN_CONTAMINATED_H
#define TAVOLIN_CONTAMINATED_H

#include <cfloat>

#include "../internal.h"
#include "../mixture/mixture.h"
#include "../mixture/rows.h"
#include "../primitives/densities.h"
#include "../primitives/exponential.h"
#include "../primitives/labels.h"
#include "../simd/simd.h"

namespace tavolin {
namespace cn {

// The least inflation factor of a bad point: eta = 1 would make the bad
// points good ones and the two parts of a component one.
constexpr double ETA_FLOOR = 1.01;

// An n x G array for the distances of the good terms of a contaminated part
// (contaminated_density forms them there when it is not given them).
struct DensityScratch {
    DensityScratch(int n, int G) : lgood(count(n, G)) {}
    Vec lgood;
};

// Plain normal densities: dens = exp(logdens), bitwise the values of get_PX.
// Either output may be null.
void normal_density(Isa isa, int n, int d, int G, double *X, double *M, double **P, int flag,
                    double *dens, double *logdens);

// Contaminated densities f_ig = (1 - alpha_g) bad_ig + alpha_g good_ig, written
// in the direct form wherever that is a usable double; logf holds log f_ig
// (from the log-sum of the two terms where f underflows).  v, when not null,
// receives the good-point probabilities alpha_g good_ig / f_ig, taken from the
// logarithms where f underflows; a density that is exactly zero in log space
// too (log f = -Inf) gives v = 0.  logf may be null.  delta, when not null,
// holds the distances of every observation from every component under P (as
// eta_update leaves them; it may be s.lgood itself), which the good terms
// then take instead of their own.  With small_logs, logf is written only where f lies in [0, DBL_MIN)
// (Mixture's P_small_logs).
void contaminated_density(Isa isa, int n, int d, int G, double *X, double *M, double **P,
                          const double *eta, const double *alpha, int flag, double *f,
                          double *logf, double *v, DensityScratch &s,
                          const double *delta = nullptr, bool small_logs = false);

// Observations per block of contaminated_rows (those of log_PX_rows,
// log_dens_block()).
constexpr int CN_BLOCK = 256;

// The distances of distance_rows (component means, flag 0) of observations
// i0 .. i0+m-1 (m <= CN_BLOCK) from every component g < G, by the
// eight-lane kernels (only where wide_lanes() holds), into out[(i - i0) +
// ldo*g]; diag[g] is diagonal_precision of P_g, scratch holds
// distance_scratch(d) doubles.
void wide_distance_rows(int i0, int m, int n, int d, int G, const double *X, const double *M,
                        double *const *P, const unsigned char *diag, double *out,
                        std::size_t ldo, double *scratch);

// exp_mixture (its arguments, in its order) with the same bits, by an
// eight-lane kernel where wide_lanes(isa) holds; ea and eb are scratch of m
// doubles each.
bool mixture_of_terms(Isa isa, std::size_t m, double wa, double wc, const double *la,
                      const double *lb, double *f, double *v, double eta, double *w, double *ea,
                      double *eb);

// What the density terms of a contaminated part take from its precisions
// P and inflation factors eta, formed once per evaluation: the precisions
// (1 / eta_g) P_g of the bad terms, the log-determinants of both terms
// (log_det_of_precision), the distance scratch and the log-densities of
// both terms over one block (CN_BLOCK x G each).
struct InflatedTerms {
    MatrixList Pb;
    Vec ldg, ldb, scratch, lg, lb, eta;
    Vec eg, eb;  // the exponentials of lg and lb over one block (eight-lane kernels)
    std::vector<unsigned char> diag;  // diagonal_precision of every Pb_g
};
void inflated_terms(int d, int G, double *const *P, const double *eta, InflatedTerms &t);

// contaminated_density (d > 0) of observations i0 .. i0+m-1 only (m <=
// CN_BLOCK), from the distances delta of the good terms (n x G) and the
// terms t of the same P and eta.  f and logf hold the block's own rows,
// f_ig at f[(i - i0) + ldf*g]; v is n x G.  Returns whether some f of the
// block lies in [0, DBL_MIN) (where logf, with small_logs, is written).
// w, when given with v (n x G too), receives the weights v + (1 - v) / eta
// of the new v, with the eta of t.
bool contaminated_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                       const double *M, const double *alpha, int flag, const double *delta,
                       InflatedTerms &t, double *f, double *logf, std::size_t ldf, double *v,
                       bool small_logs, double *w = nullptr);

// get_zfact and get_weights (their arguments that are read) with a chosen
// instruction set.
void zfact(Isa isa, int n, int G, const double *z, const double *w, double *zn, double *zw);
void alpha_weights(Isa isa, int n, int G, const double *z, const double *hold,
                   const double *lower, const double *v, const double *eta, double *alpha,
                   double *w);

// alpha_weights with the sums the M-step shares, each in increasing i:
// ng_g = sum_i z_ig and tw_g = sum_i z_ig w_ig of the new weights.
void good_point_weights(Isa isa, int n, int G, const double *z, const double *hold,
                        const double *lower, const double *v, const double *eta,
                        double *alpha, double *w, double *ng, double *tw);

// The sums of good_point_weights over observations i0 .. i0+m-1 only (columns
// n apart), each running on from the value it holds: s_g += z_ig, t_g +=
// z_ig v_ig and tw_g += z_ig w_ig, with the weights w of those observations
// written (or, with w_ready, read: the weights of those v and eta already
// formed).  Blocks taken in increasing order give the sums of the whole.
void good_point_rows(Isa isa, int i0, int m, int n, int G, const double *z, const double *v,
                     const double *eta, double *w, double *s, double *t, double *tw,
                     bool w_ready = false);
// The alpha update of get_weights from those sums (s_g = sum z, t_g = sum z v).
void alpha_of_sums(int n, int G, const double *hold, const double *lower, const double *s,
                   const double *t, double *alpha);

// eta update of one part, with an n x G scratch for the distances (which
// it leaves there); scratch, when given, holds distance_scratch(d) doubles.
void eta_update(Isa isa, int n, int d, int G, double *X, double *z, double *M, double **P,
                double *v, double *eta, int flag, double *delta, double *scratch = nullptr);

// The densities of one part of every observation under each component
// (flag 0: the covariates, 1: the responses), as a fit's iteration forms
// them: contaminated after the update of eta (v and eta written), normal
// when the part is not contaminated but `modelled`, none otherwise.
void part_densities(Isa isa, int n, int d, int G, double *X, double *z, double *M, double **P,
                    bool contaminated, bool modelled, double *v, double *eta,
                    const double *alpha, int flag, double *f, double *logf, DensityScratch &s,
                    double *delta, double *scratch = nullptr);

// The mixture of a fit's E-step: covariate densities P (null when the
// covariates are not modelled), response densities Q (null without
// responses, whose densities are all exp(-0) = 1), the logarithms of a
// contaminated part kept only where its densities underflow.
inline Mixture fit_mixture(int n, int G, const double *pi, const double *logpi, const double *P,
                           const double *lP, const double *Q, const double *lQ, bool contX,
                           bool contY) {
    Mixture m = one_factor(n, G, pi, logpi, P, lP);
    m.Q = Q;
    m.lQ = lQ;
    m.P_small_logs = contX;
    m.Q_small_logs = contY;
    return m;
}

// Working storage of the conditional M-step, sized once for a fit: the
// covariates and the design [1 | x] held by rows (built once, from x), the
// component sums, the square-root scales and the running sums of the
// regression step.
struct MstepScratch {
    // covariates: room for the covariate part (the normalised memberships of
    // get_zfact, the means and the scatter sums).
    MstepScratch(Isa isa, int n, int p, int q, int G, const double *x, bool covariates);
    Isa isa;
    int n, p, q, G, c1, ld;  // c1 = p + 1 design columns, ld = c1 padded to 4
    // With diagonals_only the scatter matrices of the six diagonal and
    // spherical structures get their diagonals only (the off-diagonal
    // entries NaN): their estimators read nothing else.  For a caller that
    // does not return the scatter matrices.
    bool diagonals_only = false;
    int lx, bx;  // covariates: row length (p padded to 4) and rows per block
    Vec xr;      // n x lx: row i = (x_i, zeros)
    Vec uw;      // n x G: the scatter weights w_X * zn
    Vec ones;    // G ones: the divisors of weights already divided
    Vec zsum, twX;  // G: sum_i zw_X_ig (means); sum_i z_ig w_X_ig (ready sums)
    Vec mu_acc, mu_pad, W_acc, wb, rb, wrb;
    Vec zn, logdet, props;
    Vec zwb;     // 256 x G: normalised weights of a block, when zw_X is not wanted
    // zn sized n x G on first use: only the routines' own forms need it.
    double *normalised() {
        if (zn.size() < count(n, G)) zn.assign(count(n, G), 0.0);
        return zn.data();
    }
    Vec X1r;     // n x ld: row i = (1, x_i, zeros); empty without responses
    Vec ng, T;   // G: sum_i z_ig and sum_i z_ig wY_ig
    Vec s;       // n x G: sqrt(z_ig wY_ig / T_g); empty without responses
    Vec U, Tq;   // G blocks of ld x ld and ld x q: sums of the scaled design
    Vec xs, t, u, uinv;
    Vec s2, r;   // one block of scales sqrt(z wY / n_g); of scaled residuals, per component
    Vec SY;      // G blocks of q x q: residual scatter
    Vec lane_acc;  // p <= 3, q = 1: the sums of t and u, four components side by side
};

// ng_g = sum_i z_ig (the sums of get_pi) and T_g = sum_i z_ig w_ig, each in
// increasing i; a null w stands for weights 1.
void component_sums(int n, int G, const double *z, const double *w, double *ng, double *T);

// The covariate part of mstep_cn before the structure's estimator: zw_X,
// the means mu and the scatter matrices W (diagonals only with
// `diagonals`); ng and tw, when both given, hold sum_i z_ig and
// sum_i z_ig wX_ig.
void covariate_mstep(MstepScratch &s, double *x, double *z, double *mu, double **W,
                     double *wX, double *zwX, bool diagonals, const double *ng,
                     const double *tw);

// The M-step of mstepC with the working storage.  zwY may be null (not
// computed); so may wY, for weights that are all 1.  With sums_ready, s.ng
// and s.T already hold the sums of component_sums and, when K = 1, s.twX
// holds sum_i z_ig wX_ig; zwX may then be null too (not stored).
void mstep_cn(double *x, double *y, int n, int p, int q, int G, double *z, double *mu,
              double **W, double **Sigma, double **invSigma, double tol, int maxit,
              double *D, char **model, double *wX, double *wY, double *zwX, double *zwY,
              double *fitted, double **SigmaY, double **invSigmaY, int K, double **B,
              MstepScratch &s, bool sums_ready);

// The ECM fit of loopC (its arguments, in its order) with a chosen
// instruction set; loopC runs it with best_isa().
void loopC_fit(Isa isa, int *n, int *p, int *q, int *G, double *z, double *sigma, double *invsigma,
               double *mu, double *tol, int *maxit, double *x, double *y, int *labels,
               char **model, int *itmax, double *eps, double *pi, int *iter, double *llik,
               double *llikX, int *classification, double *vX, double *vY, double *etaX,
               double *alphaX, double *holdX, double *lowerX, double *alphaY, double *holdY,
               double *lowerY, double *etaY, double *sigmaY, double *invsigmaY, double *fitted,
               void *unused, int *L, int *M, int *K, double *B);

}  // namespace cn
}  // namespace tavolin

#endif
