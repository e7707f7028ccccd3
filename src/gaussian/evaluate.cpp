// Evaluation of a fitted Gaussian mixture on data: classification and
// log-likelihood from means, precision matrices and mixing proportions.
// Both work from log-densities, so an observation far from every component
// keeps a finite log-likelihood term and is classified by its log-posterior.
#include <cmath>

#include "gaussian.h"
#include "../host.h"

using tavolin::count;
using tavolin::Vec;

namespace {

// Log-densities and densities of every observation under every component.
void eval_densities(tavolin::Isa isa, int n, int d, int G, double *X, double *mu, double *P,
                    Vec &ell, Vec &dens) {
    tavolin::MatrixList blocks(G, d);
    blocks.load(P);
    ell.assign(count(n, G), 0.0);
    dens.assign(count(n, G), 0.0);
    tavolin::log_PX(isa, n, d, X, G, mu, blocks.data(), ell.data(), 0);
    tavolin::exp_array(isa, ell.size(), ell.data(), dens.data());
}

}  // namespace

extern "C" {

void RestepU(int *classification, int *n, int *d, int *G, double *X, double *mu,
             double *P, double *pi) {
    tavolin::host_call("RestepU", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const tavolin::Isa isa = tavolin::best_isa();
        Vec ell, dens;
        eval_densities(isa, N, p, K, X, mu, P, ell, dens);
        Vec z(count(N, K));
        tavolin::estep_core(isa, N, p, K, z.data(), pi, dens.data(), ell.data(), nullptr);
        tavolin::groups_of_defined_rows(K, N, z.data(), classification);
    });
}

void RllikelihoodU(double *llik, int *n, int *d, int *G, double *X, double *mu,
                   double *P, double *pi) {
    tavolin::host_call("RllikelihoodU", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const int N = *n, p = *d, K = *G;
        const tavolin::Isa isa = tavolin::best_isa();
        Vec ell, dens;
        eval_densities(isa, N, p, K, X, mu, P, ell, dens);
        *llik = tavolin::gaussian_loglik(isa, N, K, pi, dens.data(), ell.data(), nullptr,
                                         nullptr);
    });
}

}  // extern "C"
