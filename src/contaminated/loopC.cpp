// The ECM fit of a mixture of contaminated-normal regressions, its
// log-likelihood with known labels and its posterior memberships.
#include <algorithm>
#include <cmath>

#include "contaminated.h"
#include "../host.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;


using tavolin::Labelled;
using tavolin::MatrixList;
using tavolin::Mixture;

namespace tavolin {
namespace cn {

namespace {

// The E-step of the fitting loop over one block of observations at a time:
// the block's covariate factor as the density pass leaves it, the response
// factor copied from the mixture's n x G arrays, their row sums, the
// log-likelihood terms (labelled rows reading z before it is replaced) and
// the posteriors written over the block's rows of z.
struct BlockEstep {
    BlockEstep(int G, bool withQ)
        : P(count(CN_BLOCK, G)), lP(count(CN_BLOCK, G)), Q(withQ ? count(CN_BLOCK, G) : 0),
          lQ(withQ ? count(CN_BLOCK, G) : 0), s(G > 0 ? count(CN_BLOCK) : 0) {}
    Vec P, lP, Q, lQ, s;

    // The covariate factor of the block is already in P and lP (m rows apart).
    void rows(Isa isa, const Mixture &mix, int i0, int m, const int *labels, double *zf,
              double *row, double *l) {
        const std::size_t N = count(mix.n), M = count(m);
        const int G = mix.G;
        Mixture b = mix;
        b.n = m;
        b.P = P.data();
        b.lP = lP.data();
        copy_block(mix.Q, Q, i0, M, N, G, b.Q);
        copy_block(mix.lQ, lQ, i0, M, N, G, b.lQ);
        row_sums(isa, b, s.data());
        add_log_likelihood(b, s.data(), Labelled{labels ? labels + i0 : nullptr, zf + i0, N},
                           row, l);
        posteriors(isa, b, s.data(), zf + i0, row, nullptr, N);
    }

    static void copy_block(const double *from, Vec &to, int i0, std::size_t M, std::size_t N,
                           int G, const double *&out) {
        if (!from) return;
        for (int g = 0; g < G; ++g)
            std::copy(from + N * g + i0, from + N * g + i0 + M, to.begin() + M * g);
        out = to.data();
    }
};

}  // namespace

void loopC_fit(Isa isa, int *n, int *p, int *q, int *G, double *z, double *sigma, double *invsigma,
               double *mu, double *tol, int *maxit, double *x, double *y, int *labels,
               char **model, int *itmax, double *eps, double *pi, int *iter, double *llik,
               double *llikX, int *classification, double *vX, double *vY, double *etaX,
               double *alphaX, double *holdX, double *lowerX, double *alphaY, double *holdY,
               double *lowerY, double *etaY, double *sigmaY, double *invsigmaY, double *fitted,
               void *unused, int *L, int *M, int *K, double *B) {
    (void)unused;
    const int N = *n, np = *p, nq = *q, nG = *G;
    const bool modelledX = *K == 1;
    const bool contX = modelledX && *L == 1;
    const bool updateY = *M == 1;
    const bool contY = *M != 0;
    // The counter starts at 1, so a cap below 1 means one iteration.
    const int cap = *itmax < 1 ? 1 : *itmax;
    const std::size_t nG_len = count(N, nG);

    // Storage a variant never reads is not allocated: the covariate
    // densities and weights without covariates, the weights w_Y of
    // responses that are not contaminated (all 1: the M-step is given
    // none), the distances and density terms without contamination.
    const std::size_t lenX = modelledX ? nG_len : 0;
    Vec Pd(lenX, 1.0), lP(lenX, 0.0), wX(lenX, 1.0);
    const bool withQ = nq > 0 || contY;  // see mix.Q below
    Vec wY(updateY ? nG_len : 0, 1.0), Qd(withQ ? nG_len : 0), lQ(withQ ? nG_len : 0);
    Vec D(count(np, np));
    tavolin::set_identity(D.data(), np);
    // Matrices the loop may never estimate start as NaN, so that nothing
    // but a defined value reaches the host.
    MatrixList W(nG, np, np, NAN), Sigma(nG, np, np, NAN), invSigma(nG, np, np, NAN);
    MatrixList SigmaY(nG, nq, nq, NAN), invSigmaY(nG, nq, nq, NAN);
    MatrixList Bl(nG, np + 1, nq, NAN);
    tavolin::cn::MstepScratch ms(isa, N, np, nq, nG, x, modelledX);
    ms.diagonals_only = true;  // the scatter matrices are not returned
    tavolin::cn::DensityScratch ds(contX || contY ? N : 0, nG);
    // The distances of the eta updates, from which the good terms' densities
    // are then formed.
    double *delta = ds.lgood.data();
    Vec logpi(count(nG)), row(count(nG));
    Vec sums(count(N));
    double *wYp = updateY ? wY.data() : nullptr;
    double history[3] = {0.0, 0.0, 0.0};

    // Without responses (and no contamination of them) every response
    // density is exp(-0) = 1 and its logarithm -0, which change no term and
    // no log term: the factor is left out.
    const Mixture mix = tavolin::cn::fit_mixture(
        N, nG, pi, logpi.data(), modelledX ? Pd.data() : nullptr,
        modelledX ? lP.data() : nullptr, withQ ? Qd.data() : nullptr,
        withQ ? lQ.data() : nullptr, contX, contY);

    // With contaminated covariates the E-step runs block by block of
    // observations inside their density pass (BlockEstep), and the next
    // iteration's weights w_X and their sums with it; the response densities
    // come first, since they read nothing the covariate part writes.
    const bool fused = contX && np > 0 && N > 0 && nG > 0;
    BlockEstep be(fused ? nG : 0, withQ);
    Vec tX(count(nG));  // sum_i z_ig vX_ig of the next alpha update
    bool sums_ahead = false;  // ms.ng, tX and ms.twX hold the sums of z and vX

    tavolin::cn::InflatedTerms terms;
    Vec scratchX(contX ? tavolin::distance_scratch(np) : 0);
    Vec scratchY(contY ? tavolin::distance_scratch(nq) : 0);
    // The response densities Q (and v_Y, eta_Y).
    const auto response_densities = [&] {
        tavolin::cn::part_densities(isa, N, nq, nG, y, z, fitted, invSigmaY.data(), contY, withQ,
                                    vY, etaY, alphaY, 1, Qd.data(), lQ.data(), ds, delta,
                                    scratchY.data());
    };

    int j = 0;
    for (;;) {
        ++j;
        tavolin::iteration_mark(j);
        // The weights, and the column sums the M-step shares: n_g = sum_i z_ig
        // (also the proportions of get_priors, which get_weights does not
        // read), sum_i z_ig wX_ig and sum_i z_ig wY_ig, each in increasing i.
        if (contX && sums_ahead)
            tavolin::cn::alpha_of_sums(N, nG, holdX, lowerX, ms.ng.data(), tX.data(), alphaX);
        else if (contX)
            tavolin::cn::good_point_weights(isa, N, nG, z, holdX, lowerX, vX, etaX, alphaX, wX.data(),
                                            ms.ng.data(), ms.twX.data());
        if (updateY)
            tavolin::cn::alpha_weights(isa, N, nG, z, holdY, lowerY, vY, etaY, alphaY, wYp);
        if (contX && !updateY)
            ms.T = ms.ng;  // weights w_Y of 1: z * 1 is z, the same sums
        else
            tavolin::cn::component_sums(N, nG, z, wYp, ms.ng.data(), ms.T.data());
        if (modelledX && !contX) ms.twX = ms.ng;  // weights w_X of 1
        for (int g = 0; g < nG; ++g) pi[g] = ms.ng[g] / static_cast<double>(N);
        tavolin::log_of(nG, pi, logpi.data());
        tavolin::cn::mstep_cn(x, y, N, np, nq, nG, z, mu, W.data(), Sigma.data(),
                              invSigma.data(), *tol, *maxit, D.data(), model, wX.data(),
                              wYp, nullptr, nullptr, fitted, SigmaY.data(),
                              invSigmaY.data(), *K, Bl.data(), ms, true);
        // (fused: the covariate part comes with the E-step, below)
        if (!fused)
            tavolin::cn::part_densities(isa, N, np, nG, x, z, mu, invSigma.data(), contX,
                                        modelledX, vX, etaX, alphaX, 0, Pd.data(), lP.data(), ds,
                                        delta, scratchX.data());
        response_densities();
        double l = 0.0;
        if (fused) {
            tavolin::cn::eta_update(isa, N, np, nG, x, z, mu, invSigma.data(), vX, etaX, 0,
                                    delta, scratchX.data());
            tavolin::cn::inflated_terms(np, nG, invSigma.data(), etaX, terms);
            std::fill(ms.ng.begin(), ms.ng.end(), 0.0);
            std::fill(tX.begin(), tX.end(), 0.0);
            std::fill(ms.twX.begin(), ms.twX.end(), 0.0);
            for (int i0 = 0; i0 < N; i0 += CN_BLOCK) {
                const int m = std::min(CN_BLOCK, N - i0);
                // the block's densities straight into the E-step's rows
                tavolin::cn::contaminated_rows(isa, i0, m, N, np, nG, x, mu, alphaX, 0, delta,
                                               terms, be.P.data(), be.lP.data(), count(m), vX,
                                               true, wX.data());
                be.rows(isa, mix, i0, m, labels, z, row.data(), &l);
                tavolin::cn::good_point_rows(isa, i0, m, N, nG, z, vX, etaX, wX.data(),
                                             ms.ng.data(), tX.data(), ms.twX.data(), true);
            }
            sums_ahead = true;
        } else {
            tavolin::row_sums(isa, mix, sums.data());
            l = tavolin::log_likelihood(mix, sums.data(), Labelled{labels, z, count(N)},
                                        row.data());
        }
        *llik = l;
        // One component with no contaminated part is fitted by one M-step;
        // alpha and eta need the iterations.
        // Once the log-likelihood is NaN every later one is NaN too.
        bool stop = (nG == 1 && !contX && !contY) || j >= cap || std::isnan(l);
        if (!stop) stop = tavolin::aitken_converged(j, history, l, *eps) != 0;
        if (!fused) tavolin::posteriors(isa, mix, sums.data(), z, row.data());
        if (stop) break;
    }

    // Covariate log-likelihood of the last iteration; 0 when the
    // covariates are not modelled (their density is 1).  The block pass
    // kept its densities by blocks: those of the last iteration once more,
    // whole, from the same distances and parameters.
    double lx = 0.0;
    if (fused)
        tavolin::cn::contaminated_density(isa, N, np, nG, x, mu, invSigma.data(), etaX, alphaX, 0,
                                          Pd.data(), lP.data(), nullptr, ds, delta, true);
    if (modelledX) {
        Mixture cov = mix;
        cov.Q = nullptr;
        cov.lQ = nullptr;
        tavolin::row_sums(isa, cov, sums.data());
        lx = tavolin::log_likelihood(cov, sums.data(), Labelled{}, row.data());
    }
    *llikX = lx;
    tavolin::groups_of_defined_rows(nG, N, z, classification);
    Sigma.store(sigma);
    invSigma.store(invsigma);
    SigmaY.store(sigmaY);
    invSigmaY.store(invsigmaY);
    Bl.store(B);
    *iter = j;
}

}  // namespace cn
}  // namespace tavolin

extern "C" {

void llikelihood(int n, int G, double *z, double *pi, int *labels, double *out, double *P,
                 double *Q) {
    double l = 0.0;
    for (int i = 0; i < n; ++i) {
        if (labels[i] != 0) {
            for (int g = 0; g < G; ++g) {
                const std::size_t k = i + count(n, g);
                if (z[k] == 0.0) continue;  // 0 log 0 = 0
                l += z[k] * std::log((pi[g] * P[k]) * Q[k]);
            }
            continue;
        }
        double s = 0.0;
        for (int g = 0; g < G; ++g) {
            const std::size_t k = i + count(n, g);
            s += (pi[g] * P[k]) * Q[k];
        }
        l += std::log(s);
    }
    *out = l;
}

void estepC(int n, int d, int G, double *z, double *pi, double *P, int *labels,
            double *alpha, double *Q) {
    (void)d;
    (void)labels;
    (void)alpha;
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int g = 0; g < G; ++g) {
            const std::size_t k = i + count(n, g);
            s += (pi[g] * P[k]) * Q[k];
        }
        for (int g = 0; g < G; ++g) {
            const std::size_t k = i + count(n, g);
            z[k] = ((pi[g] * P[k]) * Q[k]) / s;
        }
    }
}

void loopC(int *n, int *p, int *q, int *G, double *z, double *sigma, double *invsigma,
           double *mu, double *tol, int *maxit, double *x, double *y, int *labels,
           char **model, int *itmax, double *eps, double *pi, int *iter, double *llik,
           double *llikX, int *classification, double *vX, double *vY, double *etaX,
           double *alphaX, double *holdX, double *lowerX, double *alphaY, double *holdY,
           double *lowerY, double *etaY, double *sigmaY, double *invsigmaY, double *fitted,
           void *unused, int *L, int *M, int *K, double *B) {
    (void)unused;
    tavolin::host_call("loopC", {{"n", *n}, {"p", *p}, {"q", *q}, {"G", *G}}, [&] {
        tavolin::cn::loopC_fit(tavolin::best_isa(), n, p, q, G, z, sigma, invsigma, mu, tol,
                               maxit, x, y, labels, model, itmax, eps, pi, iter, llik, llikX,
                               classification, vX, vY, etaX, alphaX, holdX, lowerX, alphaY,
                               holdY, lowerY, etaY, sigmaY, invsigmaY, fitted, unused, L, M, K,
                               B);
    });
}

}  // extern "C"
