// The dispatcher from a model code to its covariance estimator, the weighted
// sum of scatter matrices, and the two unconstrained structures.
#include <cmath>

#include "../host.h"
#include "../primitives/linalg.h"
#include "codes.h"

using tavolin::count;
using tavolin::Vec;

extern "C" {

// Only model[0] is read. D matters to EVE and VVE alone: they start from the orientation it holds
// and overwrite it with the one they end on, so it must be initialised before the call and kept
// between M-steps. tol and maxit reach only the structures fitted by iteration.
void modeltype(int d, double *w, int G, double *D, double **W, double **Sigma,
               double **invSigma, double *logdet, double tol, int maxit,
               char **model) {
    const char *code = model ? model[0] : nullptr;
    // A code that names no structure would leave every covariance matrix
    // unwritten: the entry running this step ends in an error naming it.
    const tavolin::StructureCode *s = tavolin::find_structure(code);
    if (!s) {
        tavolin::UnknownModel unknown(code);
        // Collects every accepted code first, so that the exception carries the alternatives along
        // with the rejected code.
        for (const tavolin::StructureCode &t : tavolin::structure_codes) unknown.allow(t.code);
        throw unknown;
    }
    using tavolin::Structure;
    // There is no default case: a structure added to the table also needs a case here, or its
    // outputs stay unwritten.
    switch (s->id) {
    case Structure::EII: msEII(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::VII: msVII(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::EEI: msEEI(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::VEI: msVEI(d, w, G, W, Sigma, invSigma, logdet, tol, maxit); break;
    case Structure::EVI: msEVI(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::VVI: msVVI(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::EEE: msEEE(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::EEV: msEEV(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::VEV: msVEV(d, w, G, W, Sigma, invSigma, logdet, tol, maxit); break;
    case Structure::VVV: msVVV(d, w, G, W, Sigma, invSigma, logdet); break;
    case Structure::EVE: msEVE(d, w, G, W, Sigma, invSigma, logdet, tol, maxit, D); break;
    case Structure::VVE: msVVE(d, w, G, W, Sigma, invSigma, logdet, tol, maxit, D); break;
    case Structure::VEE: msVEE(d, w, G, W, Sigma, invSigma, logdet, tol, maxit); break;
    case Structure::EVV: msEVV(d, w, G, W, Sigma, invSigma, logdet); break;
    }
}

// The weights are used as given, without normalising: msEEE divides by their sum afterwards, while
// msVEE passes reciprocal volumes. S is cleared first and must not overlap any W[g]. With weights
// 0.25 and 0.75 and entries 4 and 8, S becomes 1, then 7.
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
    // Dividing by the weight sum makes counts and proportions equivalent: entries 2 and 4 give 3.4
    // under weights 30 and 70 or 0.3 and 0.7.
    for (std::size_t t = 0; t < dd; ++t) S[t] = S[t] / s;
    const double ld = tavolin::log_abs_det(S.data(), d, d);
    ginv(d, d, S.data(), Sinv.data());
    // The components share one covariance, so a single inverse and log-determinant are copied into
    // each one's own arrays.
    for (int g = 0; g < G; ++g) {
        for (std::size_t t = 0; t < dd; ++t) {
            Sigma[g][t] = S[t];
            invSigma[g][t] = Sinv[t];
        }
        logdet[g] = ld;
    }
}

// Each W[g] is already its component's estimate, so a weight would cancel out. Any prior must have
// been folded into W beforehand, as prior_scatter does.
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
