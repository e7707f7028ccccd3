// The conjugate prior's terms in the M-step, and the Gaussian EM with
// weighted rows and the prior.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "internal.h"
#include "models/prior.h"
#include "tavolin.h"

namespace {

using V = std::vector<double>;

// The fitting tests loop over this list, so a code added here is run through the weighted, prior
// and summed fits as well.
const char *const kCodes[] = {"EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE",
                              "EEV", "VEV", "VVV", "EVE", "VVE", "VEE", "EVV"};

// Holds a writable copy of a model code and the char ** that the engine's entries take. text is
// declared before ptr because ptr is set from it. ptr points into this object's own string, so use
// the object where it was made and do not copy it.
struct Code {
    explicit Code(const char *s) : text(s), ptr(&text[0]) {}
    std::string text;
    char *ptr;
    char **get() { return &ptr; }
};

// The prior in the engine's layout for d variables: kappa, nu, scalar, mean, scale.
V prior_vec(int d, double kappa, double nu, double scalar, const V &mean, const V &scale) {
    // The length is 3 + d + d * d, 9 for d = 2. The scale matrix is stored by column, and no
    // separate length is passed on, so mean and scale must have exactly d and d * d entries.
    V p = {kappa, nu, scalar};
    p.insert(p.end(), mean.begin(), mean.end());
    p.insert(p.end(), scale.begin(), scale.end());
    return p;
}

TEST(PriorScatter, UnconstrainedByHand) {
    // ng = 4, W = I, mean (1, 1); prior mean 0, kappa 1, nu 4, scale I:
    // S = 4 I + 0.8 (1 1)'(1 1) + I, m = 4 + nu + d + 2 = 12, mean 4/5 (1, 1).
    const int d = 2, G = 1;
    V pv = prior_vec(d, 1.0, 4.0, 1.0, {0, 0}, {1, 0, 0, 1});
    const tavolin::Prior p = tavolin::prior_from(d, pv.data());
    tavolin::MatrixList W(G, d, d);
    W[0][0] = W[0][3] = 1.0;
    V ng = {4.0}, mu = {1.0, 1.0}, w(1);
    // Works in place: mu is pulled towards the prior mean, and W turns from the component's
    // covariance into the estimate under the prior.
    tavolin::prior_scatter(d, G, ng.data(), mu.data(), W.data(), p, "VVV", w.data());
    EXPECT_DOUBLE_EQ(mu[0], 0.8);
    EXPECT_DOUBLE_EQ(mu[1], 0.8);
    // The diagonal is 4 * 1 + 0.8 + 1 = 5.8, where 0.8 = 4 * 1 / (4 + 1) weighs the squared
    // distance between the means. Off the diagonal only the 0.8 remains.
    EXPECT_DOUBLE_EQ(W[0][0], 5.8 / 12);
    EXPECT_DOUBLE_EQ(W[0][1], 0.8 / 12);
    EXPECT_DOUBLE_EQ(W[0][3], 5.8 / 12);
    EXPECT_DOUBLE_EQ(w[0], 1.0);
}

TEST(PriorScatter, CommonCovarianceCountsThePriorOnce) {
    // EEE: Sigma = (sum_g S_g + scale) / (n + nu + d + G + 1).
    const int d = 2, G = 2;
    V pv = prior_vec(d, 0.5, 3.0, 1.0, {0, 0}, {2, 0, 0, 1});
    const tavolin::Prior p = tavolin::prior_from(d, pv.data());
    tavolin::MatrixList W(G, d, d), Sigma(G, d, d), invSigma(G, d, d);
    const V W0 = {1, 0.2, 0.2, 2}, W1 = {3, -0.5, -0.5, 1};
    for (int t = 0; t < 4; ++t) W[0][t] = W0[t], W[1][t] = W1[t];
    V ng = {3.0, 5.0}, mu = {1.0, -1.0, 0.0, 2.0}, w(2), logdet(2), D(4);
    // prior_scatter overwrites the means, and the expected value below needs them as they were.
    const V mu0 = mu;
    tavolin::set_identity(D.data(), d);
    // This must come before modeltype, which takes the W and w written here and needs no knowledge
    // of the prior.
    tavolin::prior_scatter(d, G, ng.data(), mu.data(), W.data(), p, "EEE", w.data());
    Code c("EEE");
    modeltype(d, w.data(), G, D.data(), W.data(), Sigma.data(), invSigma.data(),
              logdet.data(), 1e-10, 100, c.get());
    // n = 3 + 5, nu = 3, d = 2, G = 2 and 1 make 16. Adding nu once per component would give a
    // larger divisor.
    const double den = 8 + 3 + 2 + 2 + 1;
    for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b) {
            // The sum starts from the scale matrix diag(2, 1), added once and not once per
            // component.
            double s = (a == b ? (a == 0 ? 2.0 : 1.0) : 0.0);
            for (int g = 0; g < G; ++g) {
                // k is n * kappa / (n + kappa) with kappa 0.5. For the first entry: 2 + 3 * 1 +
                // 0.4286 + 5 * 3 + 0.4545 = 20.8831, and over 16 that is 1.3052.
                const double n = ng[g], k = n * 0.5 / (n + 0.5);
                const V &Wg = g == 0 ? W0 : W1;
                s += n * Wg[a + 2 * b] + k * mu0[g + 2 * a] * mu0[g + 2 * b];
            }
            EXPECT_NEAR(Sigma[0][a + 2 * b], s / den, 1e-14);
            EXPECT_NEAR(Sigma[1][a + 2 * b], s / den, 1e-14);
        }
    // The weights must still sum to 1 after the prior has changed them.
    EXPECT_NEAR(w[0] + w[1], 1.0, 1e-15);
}

TEST(PriorScatter, EveryStructureHasItAndOthersAreLeftAlone) {
    for (const char *m : kCodes) EXPECT_TRUE(tavolin::prior_structure(m)) << m;
    // Codes are case sensitive, and a null pointer is answered with false.
    EXPECT_FALSE(tavolin::prior_structure("vvv"));
    EXPECT_FALSE(tavolin::prior_structure(nullptr));
    V pv = prior_vec(1, 1.0, 3.0, 1.0, {0}, {1});
    const tavolin::Prior p = tavolin::prior_from(1, pv.data());
    // 7, 5 and -1 are marks: a code without a structure must leave the scatter, the mean and the
    // weight untouched.
    tavolin::MatrixList W(1, 1, 1, 7.0);
    V ng = {2}, mu = {5}, w = {-1};
    tavolin::prior_scatter(1, 1, ng.data(), mu.data(), W.data(), p, "XYZ", w.data());
    EXPECT_EQ(W[0][0], 7.0);
    EXPECT_EQ(mu[0], 5.0);
    EXPECT_EQ(w[0], -1.0);
}

// One EM fit of gauss_em_wp (or loopU when weights is empty).
struct EmFit {
    V z, sigma, invsigma, mu, pi;
    int iter = 0;
    double llik = 0, final = 0;
    std::vector<int> cls;
};
// X is taken by value because the entries want pointers to non-const data, and f.z is both the
// start and the place of the final memberships. An empty weights vector selects loopU; a prior has
// an effect only together with weights.
EmFit em(V X, int n, int d, int G, V z, const char *model, const V &weights, const V *prior) {
    EmFit f;
    f.z = z;
    f.sigma.assign(G * d * d, 0);
    f.invsigma.assign(G * d * d, 0);
    f.mu.assign(G * d, 0);
    f.pi.assign(G, 0);
    f.cls.assign(n, 0);
    // Zero leaves a row unlabelled, so every row is free to move between components.
    std::vector<int> labels(n, 0);
    // itmax and eps govern the EM iterations, while tol and maxit go to the M-step's own
    // iterations.
    double tol = 1e-12, eps = 1e-12;
    int maxit = 1000, itmax = 2000;
    Code c(model);
    // Drops what earlier fits printed.
    host::clear();
    if (weights.empty()) {
        loopU(&n, &d, &G, f.z.data(), f.sigma.data(), f.invsigma.data(), f.mu.data(), &tol,
              &maxit, X.data(), labels.data(), c.get(), &itmax, &eps, f.pi.data(), &f.iter,
              &f.llik, &f.final, f.cls.data());
    } else {
        // Without a prior the array is a single zero, far shorter than a real prior, so has must
        // be 0 in that case.
        V w = weights, p = prior ? *prior : V(1, 0.0);
        int has = prior ? 1 : 0;
        gauss_em_wp(&n, &d, &G, f.z.data(), f.sigma.data(), f.invsigma.data(), f.mu.data(),
                    &tol, &maxit, X.data(), labels.data(), c.get(), &itmax, &eps, f.pi.data(),
                    &f.iter, &f.llik, &f.final, f.cls.data(), w.data(), &has, p.data());
    }
    return f;
}

// Two clusters in two variables; z a soft start.
void two_clusters(int n, V &X, V &z) {
    X.assign(2 * n, 0);
    z.assign(2 * n, 0);
    for (int i = 0; i < n; ++i) {
        const double a = std::sin(1.7 * i), b = std::cos(2.3 * i + 0.4);
        // Rows 0, 3, 6 and so on form the second cluster, shifted by (4, 3): 10 of 30 rows.
        const bool second = i % 3 == 0;
        X[i] = a + (second ? 4 : 0);
        // The share of a correlates the two variables, so the structures with free orientation
        // have something to fit.
        X[i + n] = b + 0.5 * a + (second ? 3 : 0);
        // The start favours the right cluster by 0.8 to 0.2, and the two columns sum to 1 in every
        // row.
        z[i] = second ? 0.2 : 0.8;
        z[i + n] = 1 - z[i];
    }
}

TEST(WeightedEm, IntegerWeightsAreRepeatedRows) {
    const int n = 30, d = 2, G = 2;
    V X, z;
    two_clusters(n, X, z);
    V w(n), Xr, zr;
    std::vector<int> rows;
    for (int i = 0; i < n; ++i) {
        w[i] = i % 4;  // 0..3, rows of weight 0 included
        // For 30 rows this gives 7 full cycles of 0 + 1 + 2 + 3 = 6, then 0 and 1: 43 rows in all.
        for (int k = 0; k < w[i]; ++k) rows.push_back(i);
    }
    const int m = static_cast<int>(rows.size());
    Xr.assign(2 * m, 0);
    zr.assign(2 * m, 0);
    for (int r = 0; r < m; ++r)
        for (int t = 0; t < 2; ++t) {
            Xr[r + m * t] = X[rows[r] + n * t];
            zr[r + m * t] = z[rows[r] + n * t];
        }
    for (const char *model : kCodes) {
        const EmFit a = em(X, n, d, G, z, model, w, nullptr);
        // The empty weights send the repeated rows through loopU, so the weighted entry is checked
        // against the plain one and not against itself.
        const EmFit b = em(Xr, m, d, G, zr, model, {}, nullptr);
        // Both runs go through the same sequence of log-likelihoods up to rounding, so they must
        // also stop at the same iteration.
        EXPECT_EQ(a.iter, b.iter) << model;
        EXPECT_NEAR(a.final, b.final, 1e-9 * std::fabs(b.final)) << model;
        for (std::size_t t = 0; t < a.sigma.size(); ++t)
            EXPECT_NEAR(a.sigma[t], b.sigma[t], 1e-9) << model;
        for (std::size_t t = 0; t < a.mu.size(); ++t) EXPECT_NEAR(a.mu[t], b.mu[t], 1e-9) << model;
        // unit weights are the plain fit
        const EmFit c = em(X, n, d, G, z, model, V(n, 1.0), nullptr);
        const EmFit e = em(X, n, d, G, z, model, {}, nullptr);
        EXPECT_NEAR(c.final, e.final, 1e-10 * std::fabs(e.final)) << model;
    }
}

TEST(WeightedEm, ThePriorKeepsACollapsedComponentFinite) {
    // The second component's rows all lie on one point: without the prior
    // its covariance is singular; with it every structure stays finite.
    const int n = 24, d = 2, G = 2;
    V X(2 * n), z(2 * n);
    for (int i = 0; i < n; ++i) {
        // Rows 16 to 23 are eight copies of the point (5, 5), and z assigns them wholly to the
        // second component, whose scatter is therefore zero at the start.
        const bool dup = i >= 16;
        X[i] = dup ? 5.0 : std::sin(1.3 * i);
        X[i + n] = dup ? 5.0 : std::cos(0.7 * i + 1.0);
        z[i] = dup ? 0.0 : 1.0;
        z[i + n] = 1 - z[i];
    }
    V pv = prior_vec(d, 0.01, 4.0, 0.5, {1.0, 1.0}, {0.5, 0, 0, 0.5});
    for (const char *model : kCodes) {
        const EmFit f = em(X, n, d, G, z, model, V(n, 1.0), &pv);
        EXPECT_TRUE(std::isfinite(f.final)) << model;
        for (double s : f.sigma) EXPECT_TRUE(std::isfinite(s)) << model;
        // With d * d = 4 this is the first variance of the second component; it must be positive,
        // not merely finite.
        EXPECT_GT(f.sigma[4 + 0], 0.0) << model;
    }
}

}  // namespace

namespace {

TEST(PriorFromSums, TheMStepFromSummedBlocksIsTheOneProcessMStep) {
    // Sums of two blocks of rows, about a shift, give the M-step under the
    // prior of all rows at once.
    const int n = 30, d = 2, G = 2;
    V X, z;
    two_clusters(n, X, z);
    V pv = prior_vec(d, 0.01, 4.0, 0.3, {1.0, 1.0}, {0.4, 0.1, 0.1, 0.2});
    for (const char *model : kCodes) {
        Code c(model);
        int N = n, p = d, K = G, len = 0, has = 1, maxit = 100;
        double tol = 1e-12, total = n;
        part_gauss_length(&p, &K, &len);
        // The shift is G x d: (0.5, 0.2) for the first component and (3, 2) for the second. These
        // are not the component means, so the M-step has to correct for the difference.
        V shift = {0.5, 3.0, 0.2, 2.0}, sums(len, 0.0), part(len);
        for (int half = 0; half < 2; ++half) {
            // n must be even, or the last row would belong to neither half.
            int m = n / 2;
            V Xb(2 * m), zb(2 * m);
            for (int i = 0; i < m; ++i)
                for (int t = 0; t < 2; ++t) {
                    Xb[i + m * t] = X[half * m + i + n * t];
                    zb[i + m * t] = z[half * m + i + n * t];
                }
            part_gauss_sums(&m, &p, &K, Xb.data(), zb.data(), shift.data(), part.data());
            // part is not cleared between the halves: the call has to set its entries, and the
            // adding is done here.
            for (int t = 0; t < len; ++t) sums[t] += part[t];
        }
        V D(4), mu(4), sigma(8), inv(8), logdet(2), pi(2);
        tavolin::set_identity(D.data(), d);
        // The prior enters here, once, after the blocks have been added. Put into each block's
        // sums it would count twice.
        part_gauss_mstep_prior(&p, &K, &total, sums.data(), shift.data(), &tol, &maxit, c.get(),
                               D.data(), mu.data(), sigma.data(), inv.data(), logdet.data(),
                               pi.data(), &has, pv.data());
        V w(n, 1.0), mu1(4), sigma1(8), inv1(8), logdet1(2), pi1(2);
        // The reference: unit weights make this the M-step of the unweighted rows under the same
        // prior.
        gauss_mstep_wp(&N, &p, &K, z.data(), sigma1.data(), inv1.data(), mu1.data(), &tol,
                       &maxit, X.data(), c.get(), w.data(), &has, pv.data(), pi1.data(),
                       logdet1.data());
        // The 8 entries are two 2 x 2 matrices, one after the other, in the same layout from both
        // entries.
        for (int t = 0; t < 8; ++t) EXPECT_NEAR(sigma[t], sigma1[t], 1e-10) << model;
        for (int t = 0; t < 4; ++t) EXPECT_NEAR(mu[t], mu1[t], 1e-12) << model;
        for (int g = 0; g < 2; ++g) EXPECT_NEAR(logdet[g], logdet1[g], 1e-9) << model;
    }
}

}  // namespace
