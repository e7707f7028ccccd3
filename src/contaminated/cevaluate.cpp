// Classification and log-likelihood of data under given contaminated-normal
// mixture parameters.
#include <cmath>

#include "contaminated.h"
#include "../host.h"

using tavolin::count;
using tavolin::Vec;

namespace {

// Contaminated densities f (component means) with their logarithms, and the
// mixture of pi_g f_ig over them.
struct Evaluation {
    // The body's order matters: densities and log proportions are computed first, then mix is
    // pointed at them, and only then can row_sums read mix.
    Evaluation(tavolin::Isa isa, int n, int d, int G, double *X, double *mu, double *P, double *eta,
               double *alpha, double *pi)
        : f(count(n, G)), logf(count(n, G)), logpi(count(G)), row(count(G)), sums(count(n)) {
        tavolin::MatrixList blocks(G, d);
        // P holds precision matrices, not covariances: the inflated part uses P / eta, so eta = 4
        // scales a block by 0.25.
        blocks.load(P);
        tavolin::cn::DensityScratch s(n, G);
        // The null v skips the good-point probabilities, so only f and logf are written.
        tavolin::cn::contaminated_density(isa, n, d, G, X, mu, blocks.data(), eta, alpha, 0,
                                          f.data(), logf.data(), nullptr, s);
        tavolin::log_of(G, pi, logpi.data());
        // mix borrows its arrays: pi stays the caller's, the rest live in this object's vectors,
        // so a copied Evaluation would still point into the original.
        mix.n = n;
        mix.G = G;
        mix.pi = pi;
        mix.logpi = logpi.data();
        mix.P = f.data();
        mix.lP = logf.data();
        tavolin::row_sums(isa, mix, sums.data());
    }
    // f and logf are stored by component: with n = 3, observation 1 of component 1 is at index 4.
    // row is working space of length G for the callers.
    Vec f, logf, logpi, row, sums;
    tavolin::Mixture mix;
};

}  // namespace

extern "C" {

void RestepC(int *classification, int *n, int *d, int *G, double *X, double *mu, double *P,
             double *eta, double *alpha, double *pi) {
    tavolin::host_call("RestepC", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const tavolin::Isa isa = tavolin::best_isa();
        Evaluation e(isa, *n, *d, *G, X, mu, P, eta, alpha, pi);
        // The posteriors are needed only to derive the labels and are dropped on return.
        Vec z(count(*n, *G));
        tavolin::posteriors(isa, e.mix, e.sums.data(), z.data(), e.row.data());
        tavolin::groups_of_defined_rows(*G, *n, z.data(), classification);
    });
}

void RllikelihoodC(double *llik, int *n, int *d, int *G, double *X, double *mu, double *P,
                   double *eta, double *alpha, double *pi) {
    tavolin::host_call("RllikelihoodC", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        const tavolin::Isa isa = tavolin::best_isa();
        Evaluation e(isa, *n, *d, *G, X, mu, P, eta, alpha, pi);
        *llik = tavolin::log_likelihood(e.mix, e.sums.data(), tavolin::Labelled{}, e.row.data());
    });
}

}  // extern "C"
