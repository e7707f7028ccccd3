// The dispatcher from a model code to its covariance estimator, the weighted
// sum of scatter matrices, and the two unconstrained structures.
#include <cmath>
#include <cstring>

#include "../host.h"
#include "../primitives/linalg.h"

using tavolin::count;
using tavolin::Vec;

namespace {

// Whether code is one of the fourteen structures.
bool known_code(const char *code) {
    static const char *const codes[] = {"EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE",
                                        "EEV", "VEV", "VVV", "EVE", "VVE", "VEE", "EVV"};
    if (!code) return false;
    for (const char *c : codes)
        if (std::strcmp(code, c) == 0) return true;
    return false;
}

}  // namespace

extern "C" {

void modeltype(int d, double *w, int G, double *D, double **W, double **Sigma,
               double **invSigma, double *logdet, double tol, int maxit,
               char **model) {
    const char *code = model ? model[0] : nullptr;
    // A code that names no structure would leave every covariance matrix
    // unwritten: the entry running this step ends in an error naming it.
    if (!known_code(code)) throw tavolin::UnknownModel(code);
    // Each code has its own test; at most one matches.
    if (std::strcmp(code, "EII") == 0) msEII(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "VII") == 0) msVII(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "EEI") == 0) msEEI(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "VEI") == 0) msVEI(d, w, G, W, Sigma, invSigma, logdet, tol, maxit);
    if (std::strcmp(code, "EVI") == 0) msEVI(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "VVI") == 0) msVVI(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "EEE") == 0) msEEE(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "EEV") == 0) msEEV(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "VEV") == 0) msVEV(d, w, G, W, Sigma, invSigma, logdet, tol, maxit);
    if (std::strcmp(code, "VVV") == 0) msVVV(d, w, G, W, Sigma, invSigma, logdet);
    if (std::strcmp(code, "EVE") == 0) msEVE(d, w, G, W, Sigma, invSigma, logdet, tol, maxit, D);
    if (std::strcmp(code, "VVE") == 0) msVVE(d, w, G, W, Sigma, invSigma, logdet, tol, maxit, D);
    if (std::strcmp(code, "VEE") == 0) msVEE(d, w, G, W, Sigma, invSigma, logdet, tol, maxit);
    if (std::strcmp(code, "EVV") == 0) msEVV(d, w, G, W, Sigma, invSigma, logdet);
}

void sumSkwt(double **W, double *w, int d, int G, double *S) {
    const std::size_t dd = count(d, d);
    for (std::size_t t = 0; t < dd; ++t) S[t] = 0.0;
    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) S[t] = w[g] * W[g][t] + S[t];
}

void msEEE(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    const std::size_t dd = count(d, d);
    Vec S(dd), Sinv(dd);
    sumSkwt(W, w, d, G, S.data());
    double s = 0.0;
    for (int g = 0; g < G; ++g) s += w[g];
    for (std::size_t t = 0; t < dd; ++t) S[t] = S[t] / s;
    const double ld = tavolin::log_abs_det(S.data(), d, d);
    ginv(d, d, S.data(), Sinv.data());
    for (int g = 0; g < G; ++g) {
        for (std::size_t t = 0; t < dd; ++t) {
            Sigma[g][t] = S[t];
            invSigma[g][t] = Sinv[t];
        }
        logdet[g] = ld;
    }
}

void msVVV(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet) {
    (void)w;
    const std::size_t dd = count(d, d);
    for (int g = 0; g < G; ++g) {
        ginv(d, d, W[g], invSigma[g]);
        for (std::size_t t = 0; t < dd; ++t) Sigma[g][t] = W[g][t];
    }
    for (int g = 0; g < G; ++g) logdet[g] = tavolin::log_abs_det(W[g], d, d);
}

}  // extern "C"
