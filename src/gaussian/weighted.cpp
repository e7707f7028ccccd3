// EM for Gaussian mixtures whose rows carry weights (frequencies, survey
// weights) and whose means and covariances may carry the conjugate prior:
// the M-step of work_scatter on the memberships times the weights, the
// prior's terms, the covariance structure; the E-step and the stopping rule
// of loopU with every row's terms counted with its weight.  Integer weights
// give the fit of the data with each row repeated that many times.
#include <cmath>
#include <limits>

#include "gaussian.h"
#include "../host.h"
#include "../models/prior.h"

using tavolin::count;
using tavolin::Vec;

namespace {

using tavolin::Mixture;

// The weighted fit's working storage: GaussianWork (whose E-step blocks the
// E-step uses) and the weights' own.
struct WeightedFit {
    WeightedFit(tavolin::Isa isa, int n, int d, int G, const double *X, const double *wt)
        : ws(isa, n, d, G, X), zw(count(n, G)), w(wt), total(0.0), lt(count(G)), r(count(n)),
          cs(count(G)), logpi(count(G)), pw(count(G)) {
        for (int i = 0; i < n; ++i) total += w[i];
    }
    tavolin::GaussianWork ws;
    Vec zw;  // n x G: memberships times weights
    const double *w;
    double total;
    Vec lt, r, cs, logpi, pw;
};

// One M-step: means and scatter matrices of the weighted memberships, the
// prior's terms (when given), proportions sum_i w_i z_ig / sum_i w_i, the
// covariance structure.
void weighted_mstep(WeightedFit &F, const double *z, double *mu, double **W,
                    double **Sigma, double **invSigma, double *logdet, double tol, int maxit,
                    double *D, char **model, const tavolin::Prior *prior) {
    tavolin::GaussianWork &ws = F.ws;
    const int n = ws.n, G = ws.G, d = ws.d;
    const std::size_t N = count(n);
    for (int g = 0; g < G; ++g)
        for (std::size_t i = 0; i < N; ++i) F.zw[i + N * g] = F.w[i] * z[i + N * g];
    tavolin::work_scatter(ws, F.zw.data(), mu, W, model);
    for (int g = 0; g < G; ++g) ws.pi[g] = ws.ng[g] / F.total;
    if (prior)
        tavolin::prior_scatter(d, G, ws.ng.data(), mu, W, *prior, model[0], F.pw.data());
    else
        for (int g = 0; g < G; ++g) F.pw[g] = ws.pi[g];
    modeltype(d, F.pw.data(), G, D, W, Sigma, invSigma, logdet, tol, maxit, model);
}

// One E-step: posteriors of every row (weight 0 included) from the
// parameters, the weighted log-likelihood sum_i w_i log sum_g pi_g f_g(x_i)
// into *all, and the monitored one (labelled rows with their class's
// complete-data term) returned.  r receives the rows' membership sums.
double weighted_estep(WeightedFit &F, const double *X, const double *mu, double **P,
                      const double *logdet, const double *pi, const int *labels, double *z,
                      double *all) {
    tavolin::GaussianWork &ws = F.ws;
    const int n = ws.n, d = ws.d, G = ws.G;
    const std::size_t N = count(n);
    double l = 0.0, la = 0.0;
    for (int i0 = 0; i0 < n; i0 += ws.E) {
        const int m = (n - i0 < ws.E) ? n - i0 : ws.E;
        const std::size_t M = count(m);
        tavolin::log_dens_rows(ws.isa, i0, m, n, d, G, X, mu, P, logdet, ws.ell_b.data(), m,
                               ws.dist.data());
        tavolin::exp_array(ws.isa, count(m, G), ws.ell_b.data(), ws.f_b.data());
        const Mixture rows = tavolin::one_factor(m, G, pi, F.logpi.data(), ws.f_b.data(),
                                                 ws.ell_b.data());
        tavolin::row_sums(ws.isa, rows, ws.s_b.data());
        for (std::size_t ii = 0; ii < M; ++ii) {
            const double wi = F.w[i0 + ii];
            double li;
            if (tavolin::usable(ws.s_b[ii])) {
                li = std::log(ws.s_b[ii]);
            } else {
                for (int g = 0; g < G; ++g) F.lt[g] = F.logpi[g] + ws.ell_b[ii + M * g];
                li = tavolin::log_sum_row(G, F.lt.data());
            }
            const int k = tavolin::known_label(labels, static_cast<int>(i0 + ii), G);
            const double lm = k ? F.logpi[k - 1] + ws.ell_b[ii + M * (k - 1)] : li;
            // a row of weight 0 adds nothing, even where its terms are not finite
            if (wi != 0.0) {
                la += wi * li;
                l += wi * lm;
            }
        }
        tavolin::posteriors(ws.isa, rows, ws.s_b.data(), ws.z_b.data(), ws.row_g.data(),
                            F.r.data() + i0);
        for (int g = 0; g < G; ++g)
            for (std::size_t ii = 0; ii < M; ++ii) z[i0 + ii + N * g] = ws.z_b[ii + M * g];
    }
    *all = la;
    return l;
}

// loopU's smoothing of a small component, its size the weighted column sum,
// then the indicator rows of labelled observations.
void weighted_smooth(WeightedFit &F, double *z, const int *labels) {
    const int n = F.ws.n, d = F.ws.d, G = F.ws.G;
    const std::size_t N = count(n);
    for (int g = 0; g < G; ++g) {
        double s = 0.0;
        for (std::size_t i = 0; i < N; ++i) s += F.w[i] * z[i + N * g];
        F.cs[g] = s;
    }
    tavolin::smooth_and_label_sized(n, d, G, z, F.r.data(), F.cs.data(), labels);
}

}  // namespace

extern "C" {

void gauss_em_wp(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
                 double *mu, double *tol, int *maxit, double *X, int *labels, char **model,
                 int *itmax, double *eps, double *pi, int *iter, double *llik,
                 double *finalllik, int *classification, double *weights, int *has_prior,
                 double *prior) {
    tavolin::host_call("gauss_em_wp", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const int cap = *itmax < 1 ? 1 : *itmax;
        if (N <= 0 || p <= 0 || K <= 0) return;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const tavolin::Prior pr = *has_prior ? tavolin::prior_from(p, prior) : tavolin::Prior{};
        const tavolin::Prior *use = *has_prior ? &pr : nullptr;
        Vec D(count(p, p));
        tavolin::set_identity(D.data(), p);
        tavolin::MatrixList W(K, p, p, nan), Sigma(K, p, p, nan), invSigma(K, p, p, nan);
        Vec logdet(count(K), nan);
        WeightedFit F(tavolin::best_isa(), N, p, K, X, weights);
        double history[3] = {0.0, 0.0, 0.0};
        double lall = 0.0;
        int j = 0, stop = 0;
        do {
            ++j;
            weighted_mstep(F, z, mu, W.data(), Sigma.data(), invSigma.data(), logdet.data(),
                           *tol, *maxit, D.data(), model, use);
            for (int g = 0; g < K; ++g) pi[g] = F.ws.pi[g];
            tavolin::log_of(K, pi, F.logpi.data());
            const double l = weighted_estep(F, X, mu, invSigma.data(), logdet.data(), pi,
                                            labels, z, &lall);
            *llik = l;
            stop = std::isnan(l) ? 1 : stopcrit(K, cap, j, history, l, *eps);
            weighted_smooth(F, z, labels);
            tavolin::iteration_mark(j);
        } while (stop == 0);
        *finalllik = lall;
        tavolin::groups_of_defined_rows(K, N, z, classification);
        Sigma.store(sigma);
        invSigma.store(invsigma);
        *iter = j;
    });
}

void gauss_mstep_wp(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
                    double *mu, double *tol, int *maxit, double *X, char **model,
                    double *weights, int *has_prior, double *prior, double *pi,
                    double *logdet) {
    tavolin::host_call("gauss_mstep_wp", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        if (N <= 0 || p <= 0 || K <= 0) return;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const tavolin::Prior pr = *has_prior ? tavolin::prior_from(p, prior) : tavolin::Prior{};
        Vec D(count(p, p));
        tavolin::set_identity(D.data(), p);
        tavolin::MatrixList W(K, p, p, nan), Sigma(K, p, p, nan), invSigma(K, p, p, nan);
        WeightedFit F(tavolin::best_isa(), N, p, K, X, weights);
        weighted_mstep(F, z, mu, W.data(), Sigma.data(), invSigma.data(), logdet, *tol,
                       *maxit, D.data(), model, *has_prior ? &pr : nullptr);
        for (int g = 0; g < K; ++g) pi[g] = F.ws.pi[g];
        Sigma.store(sigma);
        invSigma.store(invsigma);
    });
}

}  // extern "C"
