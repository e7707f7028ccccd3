// The ECM fit of contaminated-normal mixtures (of regressions) whose rows
// carry weights (frequencies, survey weights) and whose covariate means and
// good-point covariances may carry the conjugate prior.  Every sum over the
// rows of the conditional M-step (proportions, alpha, the means, scatter
// matrices and regressions, eta) takes the memberships times the row
// weights; the densities and posteriors of a row do not depend on its
// weight, and its log-likelihood term counts with it.  Integer weights give
// the fit of the data with each row repeated that many times.
//
// The same fit runs beside a uniform background component of constant
// density (cn_noise_em): the memberships are n x (G + 1), the background in
// the last column, and the background is one more term of every row's
// mixture.  The components' M-step reads their own G columns; every
// proportion is its column's weighted sum over the total weight.
#include <cmath>
#include <limits>

#include "contaminated.h"
#include "regression.h"
#include "../gaussian/gaussian.h"
#include "../host.h"
#include "../models/codes.h"
#include "../models/prior.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::Mixture;

// log of the term pi_g P_ig Q_ig of entry k, from the factors' logarithms
// where the term itself is not a usable double.
double log_term_of(const Mixture &m, std::size_t k, int g) {
    double t = m.pi[g];
    if (m.P) t *= m.P[k];
    if (m.Q) t *= m.Q[k];
    if (tavolin::usable(t)) return std::log(t);
    double l = m.logpi[g];
    if (m.P) l += tavolin::factor_log(m.P, m.lP, m.P_small_logs, k);
    if (m.Q) l += tavolin::factor_log(m.Q, m.lQ, m.Q_small_logs, k);
    return l;
}

// sum_i w_i l_i over the rows of weight other than 0: l_i = log s_i for a
// row without a label (from its log terms where s_i is not usable), and
// sum_g z_ig log(pi_g P_ig Q_ig) for a labelled one (0 log 0 = 0).  row is
// scratch of G doubles.
double weighted_log_likelihood(const Mixture &m, const double *sums, const double *w,
                               const int *labels, const double *z, double *row) {
    const std::size_t n = count(m.n);
    double l = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (w[i] == 0.0) continue;
        double li = 0.0;
        if (labels && labels[i] != 0) {
            for (int g = 0; g < m.G; ++g) {
                const std::size_t k = i + n * g;
                if (z[k] != 0.0) li += z[k] * log_term_of(m, k, g);
            }
        } else if (tavolin::usable(sums[i])) {
            li = std::log(sums[i]);
        } else {
            for (int g = 0; g < m.G; ++g) row[g] = log_term_of(m, i + n * g, g);
            li = tavolin::log_sum_row(m.G, row);
        }
        l += w[i] * li;
    }
    return l;
}

// What the fit reads besides loopC's arguments: the row weights, their
// total, the prior of the covariates and that of the error covariances
// (each null without one).
struct RowWeights {
    const double *w;
    double total;
    const tavolin::Prior *prior;
    const tavolin::cn::ErrorPrior *prior_y;
};

// A uniform background beside the components (`on`), of log-density
// `logdens` at every row.
struct Background {
    bool on = false;
    double logdens = 0.0;
};

// The rows' labels in 1..G become indicator rows of the n x K memberships z
// (the background's column, when there is one, 0).
void impose_labels(int n, int G, int K, const int *labels, double *z) {
    if (!labels) return;
    const std::size_t N = count(n);
    for (std::size_t i = 0; i < N; ++i) {
        const int k = labels[i];
        if (k < 1 || k > G) continue;
        for (int g = 0; g < K; ++g) z[i + N * g] = 0.0;
        z[i + N * (k - 1)] = 1.0;
    }
}

}  // namespace

namespace tavolin {
namespace cn {
namespace {

void weighted_fit(Isa isa, int *n, int *p, int *q, int *G, double *z, double *sigma,
                  double *invsigma, double *mu, double *tol, int *maxit, double *x, double *y,
                  int *labels, char **model, int *itmax, double *eps, double *pi, int *iter,
                  double *llik, double *llikX, int *classification, double *vX, double *vY,
                  double *etaX, double *alphaX, double *holdX, double *lowerX, double *alphaY,
                  double *holdY, double *lowerY, double *etaY, double *sigmaY,
                  double *invsigmaY, double *fitted, int *L, int *M, int *K, double *B,
                  const RowWeights &rw, const Background &bg = Background{}) {
    const int N = *n, np = *p, nq = *q, nG = *G;
    const bool modelledX = *K == 1;
    const bool contX = modelledX && *L == 1;
    const bool updateY = *M == 1;
    const bool contY = *M != 0;
    const int cap = *itmax < 1 ? 1 : *itmax;
    const std::size_t nG_len = count(N, nG), NN = count(N);
    // the mixture's terms: the components, then the background
    const int K1 = bg.on ? nG + 1 : nG;

    const std::size_t lenX = modelledX ? nG_len : 0;
    Vec Pd(modelledX ? count(N, K1) : 0, 1.0), lP(modelledX ? count(N, K1) : 0, 0.0);
    Vec wX(lenX, 1.0), zwX(lenX, 1.0);
    if (bg.on && modelledX)
        for (std::size_t i = 0; i < NN; ++i) {
            Pd[nG_len + i] = std::exp(bg.logdens);
            lP[nG_len + i] = bg.logdens;
        }
    const bool withQ = nq > 0 || contY;
    Vec wY(updateY ? nG_len : 0, 1.0), Qd(withQ ? nG_len : 0), lQ(withQ ? nG_len : 0);
    Vec zr(nG_len);  // memberships times the row weights
    Vec D(count(np, np));
    set_identity(D.data(), np);
    MatrixList W(nG, np, np, NAN), Sigma(nG, np, np, NAN), invSigma(nG, np, np, NAN);
    MatrixList SigmaY(nG, nq, nq, NAN), invSigmaY(nG, nq, nq, NAN);
    MatrixList Bl(nG, np + 1, nq, NAN);
    MstepScratch ms(isa, N, np, nq, nG, x, modelledX);
    DensityScratch ds(contX || contY ? N : 0, nG);
    double *delta = ds.lgood.data();
    Vec logpi(count(K1)), row(count(K1)), sums(NN), pw(count(nG));
    double *wYp = updateY ? wY.data() : nullptr;
    const bool diagonals = diagonal_structure(model);
    double history[3] = {0.0, 0.0, 0.0};

    const Mixture mix = fit_mixture(N, K1, pi, logpi.data(), modelledX ? Pd.data() : nullptr,
                                    modelledX ? lP.data() : nullptr,
                                    withQ ? Qd.data() : nullptr, withQ ? lQ.data() : nullptr,
                                    contX, contY);

    int j = 0;
    for (;;) {
        ++j;
        // (the background's fit prints no marks)
        iteration_mark(j, !bg.on);
        // (a row of weight 0 adds nothing, even with memberships that are not numbers)
        for (int g = 0; g < nG; ++g)
            for (std::size_t i = 0; i < NN; ++i)
                zr[i + NN * g] = rw.w[i] == 0.0 ? 0.0 : rw.w[i] * z[i + NN * g];
        double *Z = zr.data();
        if (contX)
            good_point_weights(isa, N, nG, Z, holdX, lowerX, vX, etaX, alphaX, wX.data(),
                               ms.ng.data(), ms.twX.data());
        if (updateY) alpha_weights(isa, N, nG, Z, holdY, lowerY, vY, etaY, alphaY, wYp);
        if (contX && !updateY)
            ms.T = ms.ng;  // weights w_Y of 1: the same sums
        else
            component_sums(N, nG, Z, wYp, ms.ng.data(), ms.T.data());
        if (modelledX && !contX) ms.twX = ms.ng;
        for (int g = 0; g < nG; ++g) pi[g] = ms.ng[g] / rw.total;
        if (bg.on) {
            double s0 = 0.0;
            for (std::size_t i = 0; i < NN; ++i)
                if (rw.w[i] != 0.0) s0 += rw.w[i] * z[i + nG_len];
            pi[nG] = s0 / rw.total;
        }
        log_of(K1, pi, logpi.data());
        if (modelledX) {
            // The covariate part: the means and scatter matrices of z w_X times
            // the row weights, the prior's terms, the structure.
            covariate_mstep(ms, x, Z, mu, W.data(), wX.data(), zwX.data(), diagonals,
                            ms.ng.data(), ms.twX.data());
            if (rw.prior)
                prior_scatter(np, nG, ms.ng.data(), mu, W.data(), *rw.prior, model[0],
                              pw.data(), ms.twX.data());
            else
                for (int g = 0; g < nG; ++g) pw[g] = pi[g];
            if (np > 0)
                modeltype(np, pw.data(), nG, D.data(), W.data(), Sigma.data(),
                          invSigma.data(), ms.logdet.data(), *tol, *maxit, model);
            // (the common volume of EVV formed from proportions that sum to
            // less than 1 beside the background)
            const StructureCode *code = find_structure(*model);
            if (bg.on && np > 0 && !rw.prior && code && code->id == Structure::EVV) {
                double s = 0.0;
                for (int g = 0; g < nG; ++g) s += pi[g];
                rescale_common_volume(np, nG, s, Sigma.data(), invSigma.data(),
                                      ms.logdet.data());
            }
        }
        // The regressions (K = 0: the covariate part is done).
        mstep_cn(x, y, N, np, nq, nG, Z, mu, W.data(), Sigma.data(), invSigma.data(), *tol,
                 *maxit, D.data(), model, wX.data(), wYp, zwX.data(), nullptr, fitted,
                 SigmaY.data(), invSigmaY.data(), 0, Bl.data(), ms, true);
        // The error covariances at their posterior mode (their scatter is
        // n_g times the M-step's), before the inflations read them.
        if (rw.prior_y)
            for (int g = 0; g < nG; ++g) {
                double *S = SigmaY[g];
                for (std::size_t k = 0; k < count(nq, nq); ++k) S[k] *= ms.ng[g];
                error_mode(nq, ms.ng[g], *rw.prior_y, S);
                ginv(nq, nq, S, invSigmaY[g]);
            }
        part_densities(isa, N, np, nG, x, Z, mu, invSigma.data(), contX, modelledX, vX, etaX,
                       alphaX, 0, Pd.data(), lP.data(), ds, delta);
        part_densities(isa, N, nq, nG, y, Z, fitted, invSigmaY.data(), contY, withQ, vY, etaY,
                       alphaY, 1, Qd.data(), lQ.data(), ds, delta);
        row_sums(isa, mix, sums.data());
        const double l = weighted_log_likelihood(mix, sums.data(), rw.w, labels, z, row.data());
        *llik = l;
        bool stop = (nG == 1 && !contX && !contY && !bg.on) || j >= cap || std::isnan(l);
        if (!stop) stop = aitken_converged(j, history, l, *eps) != 0;
        posteriors(isa, mix, sums.data(), z, row.data());
        if (bg.on) impose_labels(N, nG, K1, labels, z);
        if (stop) break;
    }

    double lx = 0.0;
    if (modelledX) {
        Mixture cov = mix;
        cov.Q = nullptr;
        cov.lQ = nullptr;
        row_sums(isa, cov, sums.data());
        lx = weighted_log_likelihood(cov, sums.data(), rw.w, nullptr, nullptr, row.data());
    }
    *llikX = lx;
    groups_of_defined_rows(K1, N, z, classification);
    Sigma.store(sigma);
    invSigma.store(invsigma);
    SigmaY.store(sigmaY);
    invSigmaY.store(invsigmaY);
    Bl.store(B);
    *iter = j;
}

}  // namespace
}  // namespace cn
}  // namespace tavolin

extern "C" {

void cn_em_wp(int *n, int *p, int *q, int *G, double *z, double *sigma, double *invsigma,
              double *mu, double *tol, int *maxit, double *x, double *y, int *labels,
              char **model, int *itmax, double *eps, double *pi, int *iter, double *llik,
              double *llikX, int *classification, double *vX, double *vY, double *etaX,
              double *alphaX, double *holdX, double *lowerX, double *alphaY, double *holdY,
              double *lowerY, double *etaY, double *sigmaY, double *invsigmaY, double *fitted,
              void *unused, int *L, int *M, int *K, double *B, double *weights,
              int *has_prior, double *prior) {
    (void)unused;
    tavolin::host_call("cn_em_wp", {{"n", *n}, {"p", *p}, {"q", *q}, {"G", *G}}, [&] {
        if (*n <= 0 || *G <= 0 || *p < 0 || *q < 0) return;
        // *has_prior: 1 the covariates' prior (first in `prior`), 2 that of
        // the error covariances (after it), 3 both.
        const bool onX = (*has_prior & 1) && *p > 0, onY = (*has_prior & 2) && *q > 0;
        const tavolin::Prior pr = onX ? tavolin::prior_from(*p, prior) : tavolin::Prior{};
        const tavolin::cn::ErrorPrior py =
            onY ? tavolin::cn::error_prior_from(
                      prior + ((*has_prior & 1) ? tavolin::prior_length(*p) : 0))
                : tavolin::cn::ErrorPrior{};
        double total = 0.0;
        for (int i = 0; i < *n; ++i) total += weights[i];
        const RowWeights rw{weights, total, onX ? &pr : nullptr, onY ? &py : nullptr};
        tavolin::cn::weighted_fit(tavolin::best_isa(), n, p, q, G, z, sigma, invsigma, mu, tol,
                                  maxit, x, y, labels, model, itmax, eps, pi, iter, llik, llikX,
                                  classification, vX, vY, etaX, alphaX, holdX, lowerX, alphaY,
                                  holdY, lowerY, etaY, sigmaY, invsigmaY, fitted, L, M, K, B,
                                  rw);
    });
}

}  // extern "C"

namespace {

// The fit of cn_noise_em, with the covariates' prior `pr` (null without one).
void noise_fit(int *n, int *p, int *G, double *z, double *sigma, double *invsigma, double *mu,
               double *tol, int *maxit, double *x, int *labels, char **model, int *itmax,
               double *eps, double *pi, int *iter, double *llik, double *finalllik,
               int *classification, double *v, double *eta, double *alpha, double *hold,
               double *lower, double *weights, double *logbg, const tavolin::Prior *pr) {
    if (*n <= 0 || *G <= 0 || *p <= 0) return;
    const std::size_t nG = count(*n, *G);
    // no responses: their parts of the fit are empty
    int q = 0, L = 1, M = 0, K = 1;
    Vec y(1), vY(nG), etaY(count(*G), tavolin::cn::ETA_FLOOR), alphaY(count(*G), 1.0),
        sigmaY(1), invsigmaY(1), fitted(1), B(count(*p + 1, 1) * count(*G));
    double holdY = 0.0;
    double total = 0.0;
    for (int i = 0; i < *n; ++i) total += weights[i];
    const RowWeights rw{weights, total, pr, nullptr};
    Background bg;
    bg.on = true;
    bg.logdens = *logbg;
    tavolin::cn::weighted_fit(tavolin::best_isa(), n, p, &q, G, z, sigma, invsigma, mu, tol,
                              maxit, x, y.data(), labels, model, itmax, eps, pi, iter, llik,
                              finalllik, classification, v, vY.data(), eta, alpha, hold, lower,
                              alphaY.data(), &holdY, lower, etaY.data(), sigmaY.data(),
                              invsigmaY.data(), fitted.data(), &L, &M, &K, B.data(), rw, bg);
}

}  // namespace

extern "C" {

void cn_noise_em(int *n, int *p, int *G, double *z, double *sigma, double *invsigma,
                 double *mu, double *tol, int *maxit, double *x, int *labels, char **model,
                 int *itmax, double *eps, double *pi, int *iter, double *llik,
                 double *finalllik, int *classification, double *v, double *eta,
                 double *alpha, double *hold, double *lower, double *weights,
                 double *logbg) {
    tavolin::host_call("cn_noise_em", {{"n", *n}, {"p", *p}, {"G", *G}}, [&] {
        noise_fit(n, p, G, z, sigma, invsigma, mu, tol, maxit, x, labels, model, itmax, eps,
                  pi, iter, llik, finalllik, classification, v, eta, alpha, hold, lower,
                  weights, logbg, nullptr);
    });
}

void cn_noise_em_prior(int *n, int *p, int *G, double *z, double *sigma, double *invsigma,
                       double *mu, double *tol, int *maxit, double *x, int *labels,
                       char **model, int *itmax, double *eps, double *pi, int *iter,
                       double *llik, double *finalllik, int *classification, double *v,
                       double *eta, double *alpha, double *hold, double *lower,
                       double *weights, double *logbg, int *has_prior, double *prior) {
    tavolin::host_call("cn_noise_em_prior", {{"n", *n}, {"p", *p}, {"G", *G}}, [&] {
        const bool on = *has_prior != 0 && *p > 0;
        const tavolin::Prior pr = on ? tavolin::prior_from(*p, prior) : tavolin::Prior{};
        noise_fit(n, p, G, z, sigma, invsigma, mu, tol, maxit, x, labels, model, itmax, eps,
                  pi, iter, llik, finalllik, classification, v, eta, alpha, hold, lower,
                  weights, logbg, on ? &pr : nullptr);
    });
}

}  // extern "C"
