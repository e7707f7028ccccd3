// The ECM fit of a mixture of contaminated-normal regressions, its
// log-likelihood with known labels and its posterior memberships.
#include <cmath>

#include "contaminated.h"

using tavolin::count;
using tavolin::Vec;

namespace tavolin {
namespace cn {

namespace {

inline double term(const Mixture &m, std::size_t k, int g) {
    double t = m.pi[g];
    if (m.P) t = t * m.P[k];
    if (m.Q) t = t * m.Q[k];
    return t;
}

inline double log_term(const Mixture &m, std::size_t k, int g) {
    double a = m.logpi[g];
    if (m.lP) a += m.lP[k];
    if (m.lQ) a += m.lQ[k];
    return a;
}

// Row i's log terms into row[]; returns their largest, or NaN when a term is
// NaN or the largest is not finite (then the direct form stands).
double log_terms(const Mixture &m, int i, double *row) {
    double top = -INFINITY;
    bool nan = false;
    for (int g = 0; g < m.G; ++g) {
        const double a = log_term(m, i + count(m.n, g), g);
        row[g] = a;
        if (std::isnan(a)) nan = true;
        else if (a > top) top = a;
    }
    return (nan || !std::isfinite(top)) ? NAN : top;
}

}  // namespace

void posteriors(const Mixture &m, double *z, double *row) {
    const int n = m.n, G = m.G;
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int g = 0; g < G; ++g) {
            row[g] = term(m, i + count(n, g), g);
            s += row[g];
        }
        if (!usable(s)) {
            const double top = log_terms(m, i, row);
            if (!std::isnan(top)) {
                // The row underflows (or overflows): shift by its largest term.
                double e = 0.0;
                for (int g = 0; g < G; ++g) {
                    row[g] = std::exp(row[g] - top);
                    e += row[g];
                }
                for (int g = 0; g < G; ++g) z[i + count(n, g)] = row[g] / e;
                continue;
            }
            for (int g = 0; g < G; ++g) row[g] = term(m, i + count(n, g), g);
        }
        for (int g = 0; g < G; ++g) z[i + count(n, g)] = row[g] / s;
    }
}

double log_likelihood(const Mixture &m, const int *labels, const double *z, double *row) {
    const int n = m.n, G = m.G;
    double l = 0.0;
    for (int i = 0; i < n; ++i) {
        if (labels && labels[i] != 0) {
            for (int g = 0; g < G; ++g) {
                const std::size_t k = i + count(n, g);
                if (z[k] == 0.0) continue;  // 0 log 0 = 0
                const double t = term(m, k, g);
                l += z[k] * (usable(t) ? std::log(t) : log_term(m, k, g));
            }
            continue;
        }
        double s = 0.0;
        for (int g = 0; g < G; ++g) s += term(m, i + count(n, g), g);
        if (usable(s)) {
            l += std::log(s);
            continue;
        }
        const double top = log_terms(m, i, row);
        if (std::isnan(top)) {
            l += std::log(s);
            continue;
        }
        double e = 0.0;
        for (int g = 0; g < G; ++g) e += std::exp(row[g] - top);
        l += top + std::log(e);
    }
    return l;
}

}  // namespace cn
}  // namespace tavolin

namespace {

using tavolin::MatrixList;
using tavolin::cn::Mixture;

void log_of(const double *pi, int G, double *logpi) {
    for (int g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
}

}  // namespace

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
    tavolin::host_call([&] {
        const int N = *n, np = *p, nq = *q, nG = *G;
        const bool modelledX = *K == 1;
        const bool contX = modelledX && *L == 1;
        const bool updateY = *M == 1;
        const bool contY = *M != 0;
        // The counter starts at 1, so a cap below 1 means one iteration.
        const int cap = *itmax < 1 ? 1 : *itmax;
        const std::size_t nG_len = count(N, nG);

        Vec Pd(nG_len, 1.0), lP(nG_len, 0.0), Qd(nG_len), lQ(nG_len);
        Vec wX(nG_len, 1.0), wY(nG_len, 1.0), zwX(nG_len, 1.0), zwY(nG_len, 1.0);
        Vec D(count(np, np));
        tavolin::set_identity(D.data(), np);
        // Matrices the loop may never estimate start as NaN, so that nothing
        // but a defined value reaches the host.
        MatrixList W(nG, np, np, NAN), Sigma(nG, np, np, NAN), invSigma(nG, np, np, NAN);
        MatrixList SigmaY(nG, nq, nq, NAN), invSigmaY(nG, nq, nq, NAN);
        MatrixList Bl(nG, np + 1, nq, NAN);
        tavolin::cn::MstepScratch ms(N, np, nq, nG);
        tavolin::cn::DensityScratch ds(N, nG);
        Vec delta(nG_len), logpi(count(nG)), row(count(nG));
        double history[3] = {0.0, 0.0, 0.0};

        Mixture mix;
        mix.n = N;
        mix.G = nG;
        mix.pi = pi;
        mix.logpi = logpi.data();
        if (modelledX) {
            mix.P = Pd.data();
            mix.lP = lP.data();
        }
        mix.Q = Qd.data();
        mix.lQ = lQ.data();

        int j = 0;
        for (;;) {
            ++j;
            Rprintf("*");
            get_priors(N, nG, z, pi);
            log_of(pi, nG, logpi.data());
            if (contX) get_weights(N, np, nG, z, holdX, lowerX, vX, etaX, pi, alphaX, wX.data());
            if (updateY)
                get_weights(N, np, nG, z, holdY, lowerY, vY, etaY, pi, alphaY, wY.data());
            tavolin::cn::mstep_cn(x, y, N, np, nq, nG, z, mu, W.data(), Sigma.data(),
                                  invSigma.data(), *tol, *maxit, D.data(), model, wX.data(),
                                  wY.data(), zwX.data(), zwY.data(), fitted, SigmaY.data(),
                                  invSigmaY.data(), *K, Bl.data(), ms);
            if (contX) {
                tavolin::cn::eta_update(N, np, nG, x, z, mu, invSigma.data(), vX, etaX, 0,
                                        delta.data());
                tavolin::cn::contaminated_density(N, np, nG, x, mu, invSigma.data(), etaX,
                                                  alphaX, 0, Pd.data(), lP.data(), vX, ds);
            } else if (modelledX) {
                tavolin::cn::normal_density(N, np, nG, x, mu, invSigma.data(), 0, Pd.data(),
                                            lP.data());
            }
            if (contY) {
                tavolin::cn::eta_update(N, nq, nG, y, z, fitted, invSigmaY.data(), vY, etaY, 1,
                                        delta.data());
                tavolin::cn::contaminated_density(N, nq, nG, y, fitted, invSigmaY.data(), etaY,
                                                  alphaY, 1, Qd.data(), lQ.data(), vY, ds);
            } else {
                tavolin::cn::normal_density(N, nq, nG, y, fitted, invSigmaY.data(), 1,
                                            Qd.data(), lQ.data());
            }
            const double l = tavolin::cn::log_likelihood(mix, labels, z, row.data());
            *llik = l;
            // One component with no contaminated part is fitted by one M-step;
            // alpha and eta need the iterations.
            bool stop = (nG == 1 && !contX && !contY) || j >= cap;
            if (!stop) stop = tavolin::aitken_converged(j, history, l, *eps) != 0;
            tavolin::cn::posteriors(mix, z, row.data());
            if (stop) break;
        }

        // Covariate log-likelihood of the last iteration; 0 when the
        // covariates are not modelled (their density is 1).
        double lx = 0.0;
        if (modelledX) {
            Mixture cov = mix;
            cov.Q = nullptr;
            cov.lQ = nullptr;
            lx = tavolin::cn::log_likelihood(cov, nullptr, nullptr, row.data());
        }
        *llikX = lx;
        get_group(nG, N, z, classification);
        Sigma.store(sigma);
        invSigma.store(invsigma);
        SigmaY.store(sigmaY);
        invSigmaY.store(invsigmaY);
        Bl.store(B);
        *iter = j;
    });
}

}  // extern "C"
