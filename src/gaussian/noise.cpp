// EM for a mixture of G Gaussian components and one uniform background
// component of constant density (1 / volume of the region the data fill).
//
// The memberships are n x (G + 1), the background in the last column.  The
// M-step of the Gaussian components reads their own G columns (the means
// and scatter matrices weighted by those memberships alone); the
// proportions are the column sums of all G + 1 columns over n.  The E-step,
// log-likelihood and stopping rule are those of the Gaussian driver with
// the background as one more component whose log-density is the constant.
// Under the conjugate prior (noise_em_prior) the components' M-step is its
// posterior mode's; the background's proportion takes no prior.
#include <cmath>
#include <cstring>
#include <limits>

#include "gaussian.h"
#include "../models/codes.h"
#include "../models/prior.h"
#include "../host.h"

TAVOLIN_VECTOR_CODE

using tavolin::count;
using tavolin::Vec;

namespace tavolin {

// The EVV estimator forms its common volume as sum_g |pi_g W_g|^(1/d), which
// is the estimate when the proportions it is given sum to 1.  Beside the
// background they sum to s = 1 - pi_background, and the estimate is that
// sum divided by s (the shapes and orientations are unchanged): the
// covariances are divided by s.
void rescale_common_volume(int d, int G, double s, double **Sigma, double **invSigma,
                           double *logdet) {
    if (!(s > 0.0) || s == 1.0) return;
    const std::size_t dd = count(d, d);
    for (int g = 0; g < G; ++g) {
        for (std::size_t t = 0; t < dd; ++t) {
            Sigma[g][t] /= s;
            invSigma[g][t] *= s;
        }
        logdet[g] -= d * std::log(s);
    }
}

namespace {

void noise_fit(Isa isa, int N, int p, int K, double *z, double *sigma, double *invsigma,
               double *mu, double tol, int maxit, double *X, int *labels, char **model,
               int itmax, double eps, double logbg, double *pi, int *iter, double *llik,
               double *finalllik, int *classification, const Prior *prior) {
    const int cap = itmax < 1 ? 1 : itmax;
    const int K1 = K + 1;
    const std::size_t NG = count(N, K);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Vec D(count(p, p));
    set_identity(D.data(), p);
    MatrixList W(K, p, p, nan), Sigma(K, p, p, nan), invSigma(K, p, p, nan);
    Vec logdet(count(K), nan), ell(count(N, K1)), dens(count(N, K1)), cs(count(K1));
    Vec pw(count(K));  // the structure's weights under the prior
    GaussianWork ws(isa, N, p, K, X);
    double history[3] = {0.0, 0.0, 0.0};
    double l = nan;
    int j = 0;
    int stop = 0;
    do {
        ++j;
        // the Gaussian components from their own memberships (the first K
        // columns of z); every proportion over all n rows.  Under the prior
        // the structure reads the prior's scatter and weights (which sum to 1).
        if (prior) {
            work_scatter(ws, z, mu, W.data(), model);
            prior_scatter(p, K, ws.ng.data(), mu, W.data(), *prior, model[0], pw.data());
            modeltype(p, pw.data(), K, D.data(), W.data(), Sigma.data(), invSigma.data(),
                      logdet.data(), tol, maxit, model);
        } else {
            work_mstep(ws, X, z, mu, W.data(), Sigma.data(), invSigma.data(), logdet.data(),
                       tol, maxit, D.data(), model);
        }
        column_sums(N, K1, z, cs.data());
        for (int g = 0; g < K1; ++g) pi[g] = cs[g] / static_cast<double>(N);
        const StructureCode *code = find_structure(*model);
        if (!prior && code && code->id == Structure::EVV) {
            double s = 0.0;
            for (int g = 0; g < K; ++g) s += pi[g];
            rescale_common_volume(p, K, s, Sigma.data(), invSigma.data(), logdet.data());
        }
        work_log_dens(ws, X, mu, invSigma.data(), logdet.data(), ell.data());
        for (std::size_t i = 0; i < count(N); ++i) ell[NG + i] = logbg;
        exp_array(isa, count(N, K1), ell.data(), dens.data());
        l = gaussian_loglik(isa, N, K1, pi, dens.data(), ell.data(), labels, z);
        *llik = l;
        // with the background there are always two components: G = 1 iterates too
        stop = std::isnan(l) ? 1 : stopcrit(K1, cap, j, history, l, eps);
        estep_core(isa, N, p, K1, z, pi, dens.data(), ell.data(), labels);
        iteration_mark(j, false);
    } while (stop == 0);
    // the mixture log-likelihood, labels aside
    *finalllik = gaussian_loglik(isa, N, K1, pi, dens.data(), ell.data(), nullptr, z);
    groups_of_defined_rows(K1, N, z, classification);
    Sigma.store(sigma);
    invSigma.store(invsigma);
    *iter = j;
}

}  // namespace

}  // namespace tavolin

extern "C" {

void noise_em(int *n, int *d, int *G, double *z, double *sigma, double *invsigma, double *mu,
              double *tol, int *maxit, double *X, int *labels, char **model, int *itmax,
              double *eps, double *logbg, double *pi, int *iter, double *llik,
              double *finalllik, int *classification) {
    // no rows, variables or Gaussian components: nothing to fit or write
    if (*n < 1 || *d < 1 || *G < 1) return;
    tavolin::host_call("noise_em", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        tavolin::noise_fit(tavolin::best_isa(), *n, *d, *G, z, sigma, invsigma, mu, *tol,
                           *maxit, X, labels, model, *itmax, *eps, *logbg, pi, iter, llik,
                           finalllik, classification, nullptr);
    });
}

void noise_em_prior(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
                    double *mu, double *tol, int *maxit, double *X, int *labels, char **model,
                    int *itmax, double *eps, double *logbg, double *pi, int *iter,
                    double *llik, double *finalllik, int *classification, int *has_prior,
                    double *prior) {
    if (*n < 1 || *d < 1 || *G < 1) return;
    tavolin::host_call("noise_em_prior", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const tavolin::Prior pr = *has_prior ? tavolin::prior_from(*d, prior) : tavolin::Prior{};
        tavolin::noise_fit(tavolin::best_isa(), *n, *d, *G, z, sigma, invsigma, mu, *tol,
                           *maxit, X, labels, model, *itmax, *eps, *logbg, pi, iter, llik,
                           finalllik, classification, *has_prior ? &pr : nullptr);
    });
}

}  // extern "C"
