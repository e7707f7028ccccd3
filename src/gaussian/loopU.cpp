// One M-step with its densities for the host.
#include <cmath>

#include "../internal.h"

using tavolin::count;
using tavolin::Vec;

extern "C" {

void densityU(int n, int d, int G, double *z, double **Sigma, double **invSigma,
              double *mu, double *X, double *logdet, double *dens) {
    (void)Sigma;
    Vec delta(count(n, G));
    for (int g = 0; g < G; ++g) mahalanobis(g, n, d, X, z, G, mu, invSigma[g], delta.data());
    const double c = (static_cast<double>(d) * 0.5) * tavolin::LOG_2PI;
    for (int g = 0; g < G; ++g)
        for (int i = 0; i < n; ++i) {
            const std::size_t k = i + count(n, g);
            dens[k] = std::exp(((-0.5 * delta[k]) - (0.5 * logdet[g])) - c);
        }
}

void mstepU(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
            double *mu, double *tol, int *maxit, double *X, char **model,
            double *dens) {
    tavolin::host_call([&] {
        const int N = *n, p = *d, K = *G;
        Vec D(count(p, p));
        tavolin::set_identity(D.data(), p);
        tavolin::MatrixList W(K, p), Sigma(K, p), invSigma(K, p);
        Vec logdet(count(K));
        mstep(X, N, p, K, z, mu, W.data(), Sigma.data(), invSigma.data(), logdet.data(),
              *tol, *maxit, D.data(), model);
        densityU(N, p, K, z, Sigma.data(), invSigma.data(), mu, X, logdet.data(), dens);
        Sigma.store(sigma);
        invSigma.store(invsigma);
    });
}

}  // extern "C"
