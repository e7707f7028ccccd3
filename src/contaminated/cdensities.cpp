// Contaminated normal densities alpha N(mu, Sigma) + (1 - alpha) N(mu, eta Sigma)
// and the good-point probabilities of the fitting loop.
#include <algorithm>
#include <cmath>

#include "contaminated.h"
#include "../host.h"

using tavolin::count;

namespace tavolin {
namespace cn {

namespace {

// w * f, and exactly 0 for a weight of 0 whatever f is.
inline double weighted(double w, double f) { return w == 0.0 ? 0.0 : w * f; }

}  // namespace

void normal_density(Isa isa, int n, int d, int G, double *X, double *M, double **P, int flag,
                    double *dens, double *logdens) {
    const std::size_t len = count(n, G);
    if (len == 0) return;
    Vec own;
    double *ld = logdens;
    if (!ld) {
        own.resize(len);
        ld = own.data();
    }
    log_PX(isa, n, d, X, G, M, P, ld, flag);
    if (dens) exp_array(isa, len, ld, dens);
}

void contaminated_density(Isa isa, int n, int d, int G, double *X, double *M, double **P,
                          const double *eta, const double *alpha, int flag, double *f,
                          double *logf, double *v, DensityScratch &s) {
    if (count(n, G) == 0) return;
    if (d <= 0) {  // no variables: the density is 1 and v is the prior alpha
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < n; ++i) {
                const std::size_t k = count(n, g) + i;
                f[k] = 1.0;
                if (logf) logf[k] = 0.0;
                if (v) v[k] = alpha[g];
            }
        return;
    }
    double *lg = s.lgood.data(), *lb = s.lbad.data();
    log_PX(isa, n, d, X, G, M, P, lg, flag);
    log_PXbad(isa, n, d, X, G, M, P, const_cast<double *>(eta), lb, flag);
    // The two exponentials of a block of observations, then the combination.
    constexpr int B = 256;
    double goods[B], bads[B];
    for (int g = 0; g < G; ++g) {
        const double a = alpha[g], c = 1 - a;
        const std::size_t off = count(n, g);
        for (int i = 0; i < n; ++i) {
            const std::size_t k = off + i;
            const int j = i % B;
            if (j == 0) {
                const std::size_t m = count(std::min(B, n - i));
                exp_array(isa, m, lg + k, goods);
                exp_array(isa, m, lb + k, bads);
            }
            const double good = goods[j], bad = bads[j];
            // A part of weight 0 contributes exactly 0, even where its
            // density overflows (0 * Inf would be NaN).
            const double fk = weighted(c, bad) + weighted(a, good);
            f[k] = fk;
            if (!logf && !v) continue;
            if (!(fk >= 0.0 && fk < DBL_MIN)) {
                if (logf) logf[k] = std::log(fk);
                if (v) v[k] = a * good / fk;
                continue;
            }
            // f underflows: both terms shifted by the larger log-density of
            // the parts that have weight.
            const double top = c == 0.0 ? lg[k] : (a == 0.0 ? lb[k] : std::max(lg[k], lb[k]));
            if (top == -INFINITY) {  // a density that is 0 in log space too
                if (logf) logf[k] = -INFINITY;
                if (v) v[k] = 0.0;
                continue;
            }
            const double eg = weighted(a, std::exp(lg[k] - top));
            const double sum = weighted(c, std::exp(lb[k] - top)) + eg;
            if (logf) logf[k] = top + std::log(sum);
            if (v) v[k] = eg / sum;
        }
    }
}

}  // namespace cn
}  // namespace tavolin

extern "C" {

void density2(int n, int d, int G, double *z, double *eta, double **P, double *M,
              double *X, double *w, double *alpha, int *labels, double *v, double *f,
              int flag) {
    (void)z;
    (void)w;
    (void)labels;
    tavolin::cn::DensityScratch s(n, G);
    tavolin::cn::contaminated_density(tavolin::best_isa(), n, d, G, X, M, P, eta, alpha, flag,
                                      f, nullptr, v, s);
}

void dCN(int *n, int *d, int *G, double *X, double *M, double *P, double *eta,
         double *alpha, double *f, int *flag) {
    tavolin::host_call("dCN", {{"n", *n}, {"d", *d}, {"G", *G}}, [&] {
        tavolin::MatrixList blocks(*G, *d);
        blocks.load(P);
        tavolin::cn::DensityScratch s(*n, *G);
        tavolin::cn::contaminated_density(tavolin::best_isa(), *n, *d, *G, X, M, blocks.data(),
                                          eta, alpha, *flag, f, nullptr, nullptr, s);
    });
}

}  // extern "C"
