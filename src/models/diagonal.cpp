// The six covariance structures with diagonal matrices: spherical ("EII",
// "VII") and axis-aligned ("EEI", "VEI", "EVI", "VVI").  Every result is
// diagonal, so inverses and log-determinants come from the diagonal entries.
#include <cmath>

#include "../primitives/linalg.h"

using tavolin::count;
using tavolin::Vec;

namespace {

// The "previous" objective of the first test of the "VEI" alternation: far
// from the first objective of ordinary data, so that a second pass runs.
constexpr double VEI_FIRST_PREVIOUS = 100000.0;

// Offset of diagonal entry j of a d x d column-major block.
inline std::size_t diag_at(int d, int j) { return static_cast<std::size_t>(j) * (count(d) + 1); }

// Sets every entry of every Sigma_g and invSigma_g block to 0.
void zero_blocks(int d, int G, double **Sigma, double **invSigma) {
    const std::size_t dd = count(d, d);
    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) {
            Sigma[g][t] = 0.0;
            invSigma[g][t] = 0.0;
        }
}

double sum_of(const double *w, int G) {
    double s = 0.0;
    for (int g = 0; g < G; ++g) s += w[g];
    return s;
}

// Pooled scatter matrix sum_g w_g W_g / sum_g w_g (one division per entry).
Vec pooled_scatter(int d, double *w, int G, double **W) {
    Vec S(count(d, d));
    sumSkwt(W, w, d, G, S.data());
    const double s = sum_of(w, G);
    for (double &v : S) v = v / s;
    return S;
}

// Spherical block pair: Sigma = v I, invSigma = iv I (blocks already zero).
void write_spherical(int d, double v, double iv, double *Sigma, double *invSigma) {
    for (int j = 0; j < d; ++j) {
        Sigma[diag_at(d, j)] = v;
        invSigma[diag_at(d, j)] = iv;
    }
}

// Sigma = diag(S), invSigma = diag(1 / S_jj); returns sum_j log S_jj.
double write_diagonal_of(int d, const double *S, double *Sigma, double *invSigma) {
    double ld = 0.0;
    for (int j = 0; j < d; ++j) {
        const double s = S[diag_at(d, j)];
        Sigma[diag_at(d, j)] = s;
        invSigma[diag_at(d, j)] = 1.0 / s;
        ld += std::log(s);
    }
    return ld;
}

// One pass of the "VEI" alternation: the common shape B from the current
// volumes, then the volumes from B.  Returns d * sum_g w_g (1 + log lambda_g).
double vei_pass(int d, double *w, int G, double **W, double *lambda, double *rho,
                double *M, double *B) {
    for (int g = 0; g < G; ++g) rho[g] = w[g] / lambda[g];
    sumSkwt(W, rho, d, G, M);
    const double root = tavolin::geometric_mean(M, d, count(d) + 1);
    for (int j = 0; j < d; ++j) B[diag_at(d, j)] = M[diag_at(d, j)] / root;
    for (int g = 0; g < G; ++g) {
        double s = 0.0;
        for (int j = 0; j < d; ++j) s += W[g][diag_at(d, j)] / B[diag_at(d, j)];
        lambda[g] = s / d;
    }
    double L = 0.0;
    for (int g = 0; g < G; ++g) L += w[g] * (1.0 + std::log(lambda[g]));
    return d * L;
}

}  // namespace

extern "C" {

void msEII(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    zero_blocks(d, G, Sigma, invSigma);
    const Vec S = pooled_scatter(d, w, G, W);
    const double lambda = tavolin::trace(d, S.data()) / d;
    for (int g = 0; g < G; ++g) {
        write_spherical(d, lambda, 1.0 / lambda, Sigma[g], invSigma[g]);
        logdet[g] = d * std::log(lambda);
    }
}

void msVII(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    (void)w;
    zero_blocks(d, G, Sigma, invSigma);
    for (int g = 0; g < G; ++g) {
        const double t = tavolin::trace(d, W[g]);
        write_spherical(d, t / d, d / t, Sigma[g], invSigma[g]);
        logdet[g] = d * std::log(t) - d * std::log(static_cast<double>(d));
    }
}

void msEEI(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    zero_blocks(d, G, Sigma, invSigma);
    const Vec S = pooled_scatter(d, w, G, W);
    for (int g = 0; g < G; ++g) logdet[g] = write_diagonal_of(d, S.data(), Sigma[g], invSigma[g]);
}

void msVVI(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    (void)w;
    zero_blocks(d, G, Sigma, invSigma);
    for (int g = 0; g < G; ++g) logdet[g] = write_diagonal_of(d, W[g], Sigma[g], invSigma[g]);
}

void msEVI(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    zero_blocks(d, G, Sigma, invSigma);
    Vec m(count(G, d)), s(count(G));
    for (int g = 0; g < G; ++g)
        for (int j = 0; j < d; ++j) m[g + count(G, j)] = w[g] * W[g][diag_at(d, j)];
    // (with no variables the empty product's root, 1)
    for (int g = 0; g < G; ++g)
        s[g] = d > 0 ? tavolin::geometric_mean(m.data() + g, d, count(G)) : 1.0;
    const double lambda = sum_of(s.data(), G) / sum_of(w, G);
    for (int g = 0; g < G; ++g) {
        for (int j = 0; j < d; ++j) {
            const double a = m[g + count(G, j)] / s[g];
            Sigma[g][diag_at(d, j)] = lambda * a;
            invSigma[g][diag_at(d, j)] = (1.0 / a) * (1.0 / lambda);
        }
        logdet[g] = d * std::log(lambda);
    }
}

void msVEI(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet, double tol, int maxit) {
    zero_blocks(d, G, Sigma, invSigma);
    const std::size_t dd = count(d, d);
    Vec lambda(count(G)), rho(count(G)), M(dd), B(dd);
    for (int g = 0; g < G; ++g) lambda[g] = tavolin::trace(d, W[g]) / d;

    double L = vei_pass(d, w, G, W, lambda.data(), rho.data(), M.data(), B.data());
    int passes = 1;
    double previous = VEI_FIRST_PREVIOUS;
    // A NaN difference fails the test and ends the alternation.
    while (std::fabs(previous - L) > tol && passes < maxit) {
        previous = L;
        L = vei_pass(d, w, G, W, lambda.data(), rho.data(), M.data(), B.data());
        ++passes;
    }

    for (int g = 0; g < G; ++g) {
        for (std::size_t t = 0; t < dd; ++t) Sigma[g][t] = lambda[g] * B[t];
        for (int j = 0; j < d; ++j)
            invSigma[g][diag_at(d, j)] = (1.0 / B[diag_at(d, j)]) * (1.0 / lambda[g]);
        logdet[g] = d * std::log(lambda[g]);
    }
}

}  // extern "C"
