// The conjugate prior in the M-step of every covariance structure.
//
// Each estimator maximises sum_g m_g [-log|Sigma_g| - tr(Sigma_g^-1 W_g)] / 2
// over its structure, given weights m_g and matrices W_g.  Under the prior
// the log-posterior of the covariances has the same form with the data's
// scatter S_g = ng_g W_g augmented by the prior's scale and by the spread of
// the data's mean about the prior's mean, and with counts that add the
// prior's degrees of freedom: W_g' = S_g' / m_g.  Structures with one
// covariance (or one variance) share one prior, so its scale is split over
// the components and its degrees of freedom counted once; those whose
// components have shapes of their own take the scale in every component.
#include "prior.h"

#include <cstring>

namespace {

// How the prior enters one structure: the counts m_g = ng_g + extra, the
// part of the scale added to each component's scatter (1 or 1/G; for the
// spherical structures also divided by d, since the scale is that of the
// trace), whether the spread of the mean enters the scatter, and whether
// the means are the posterior means (or the data's means).
struct Rule {
    double extra = 0.0;
    double share = 1.0;
    bool diagonal = false;
    bool mean_term = true;
    bool shrink = true;
};

bool rule_of(const char *code, int d, int G, double nu, Rule &r) {
    const double D = d, K = G;
    // One component: every structure is the spherical, diagonal or
    // unrestricted covariance of that one component, and has its prior.
    const char *m = code;
    if (G == 1 && std::strlen(code) == 3 && std::strchr("EV", code[0]) &&
        std::strchr("EVI", code[1]) && std::strchr("EVI", code[2]) &&
        (code[1] != 'I' || code[2] == 'I'))
        m = code[1] == 'I' ? "VII" : (code[2] == 'I' ? "VVI" : "VVV");
    auto is = [m](const char *c) { return std::strcmp(m, c) == 0; };
    r = Rule{};
    if (is("EII")) {
        r.extra = 1.0 + (nu + 2.0) / (D * K);
        r.share = 1.0 / (D * K);
        r.diagonal = true;
    } else if (is("VII")) {
        r.extra = 1.0 + (nu + 2.0) / D;
        r.share = 1.0 / D;
        r.diagonal = true;
    } else if (is("EEI")) {
        r.extra = 1.0 + (nu + 2.0) / K;
        r.share = 1.0 / K;
        r.diagonal = true;
        r.shrink = false;
    } else if (is("VEI")) {
        r.extra = (nu + 3.0) / D;
        r.diagonal = true;
    } else if (is("EVI")) {
        r.extra = 1.0 + (nu + 2.0) / K;
        r.diagonal = true;
    } else if (is("VVI")) {
        r.extra = nu + 3.0;
        r.diagonal = true;
    } else if (is("EEE")) {
        r.extra = 1.0 + (nu + D + 1.0) / K;
        r.share = 1.0 / K;
    } else if (is("EVE") || is("EVV")) {
        // one volume but a shape per component: the scale in every
        // component, as for EVI and EEV
        r.extra = 1.0 + (nu + D + 1.0) / K;
    } else if (is("EEV")) {
        r.extra = (nu + D + 1.0) / K;
        r.mean_term = false;
        r.shrink = false;
    } else if (is("VEV")) {
        r.extra = 0.0;
    } else if (is("VVV") || is("VVE") || is("VEE")) {
        r.extra = nu + D + 2.0;
    } else {
        return false;
    }
    return true;
}

}  // namespace

namespace tavolin {

bool prior_structure(const char *model) {
    Rule r;
    return model && rule_of(model, 1, 2, 0.0, r);
}

void prior_scatter(int d, int G, const double *ng, double *mu, double **W, const Prior &p,
                   const char *model, double *w, const double *tm) {
    Rule r;
    if (!model || !rule_of(model, d, G, p.nu, r)) return;
    const std::size_t D = count(d);
    Vec e(D);
    double total = 0.0;
    for (int g = 0; g < G; ++g) {
        const double n = ng[g];
        const double m = n + r.extra;
        const double nm = tm ? tm[g] : n;  // the means' weight
        const double c = r.mean_term ? p.kappa * nm / (nm + p.kappa) : 0.0;
        for (int t = 0; t < d; ++t) e[t] = mu[g + count(G, t)] - p.mean[t];
        double *Wg = W[g];
        for (std::size_t b = 0; b < D; ++b)
            for (std::size_t a = 0; a < D; ++a) {
                if (r.diagonal && a != b) continue;
                const double s = r.diagonal ? (a == b ? p.scalar : 0.0) : p.scale[a + D * b];
                Wg[a + D * b] = ((n * Wg[a + D * b] + c * e[a] * e[b]) + r.share * s) / m;
            }
        if (r.shrink)
            for (int t = 0; t < d; ++t)
                mu[g + count(G, t)] = (nm * mu[g + count(G, t)] + p.kappa * p.mean[t]) /
                                      (nm + p.kappa);
        w[g] = m;
        total += m;
    }
    for (int g = 0; g < G; ++g) w[g] /= total;
}

}  // namespace tavolin
