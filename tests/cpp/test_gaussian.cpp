// Gaussian mixtures: the M-step and distances, the loopU building blocks and
// stopping rules, the classic driver's E-step, log-likelihood and MAP.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "gaussian/gaussian.h"
#include "internal.h"

namespace {

using V = std::vector<double>;
// NaN marks output that has not been written: a buffer filled with it fails the later comparisons
// wherever the code under test leaves an entry alone. NaN compares unequal even to itself, so the
// tests look for it with std::isnan and not EXPECT_EQ.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Holds a writable copy of a model name and hands it out as the char ** that the entry points
// take. The object must outlive the call, and it should be used in place: ptr in a copied Code
// would still point into the text of the original.
struct Code {
    explicit Code(const char *s) : text(s), ptr(&text[0]) {}
    std::string text;
    // Declared after text because members are initialised in order of declaration, and ptr takes
    // the address of the first character of text.
    char *ptr;
    char **get() { return &ptr; }
};

// Working lists of one M-step.
struct Fit {
    Fit(int G, int d)
        : W(G, d, d, NaN), Sigma(G, d, d, NaN), invSigma(G, d, d, NaN), logdet(G, NaN),
          D(static_cast<std::size_t>(d) * d) {
        // D is the one list that starts with real values, the identity of order d; the others
        // start as NaN.
        tavolin::set_identity(D.data(), d);
    }
    tavolin::MatrixList W, Sigma, invSigma;
    V logdet, D;
    // Runs one M-step into the lists of this object, while mu belongs to the caller. G and d must
    // be those given to the constructor, since the buffers were sized from them.
    void mstep_of(V &X, int n, int d, int G, V &z, V &mu, const char *model) {
        Code c(model);
        mstep(X.data(), n, d, G, z.data(), mu.data(), W.data(), Sigma.data(),
              invSigma.data(), logdet.data(), 1e-10, 100, D.data(), c.get());
    }
};

TEST(MStep, FourCornersUnderOneComponent) {
    // Data are stored by column: the first four numbers are the first coordinate, the last four
    // the second. Around the mean (1, 1) every deviation is 1 or -1, so each variance is 4 / 4 =
    // 1, the cross products cancel and the scatter is the identity with log-determinant 0.
    V X = {0, 2, 0, 2, 0, 0, 2, 2};  // (0,0), (2,0), (0,2), (2,2)
    V z(4, 1.0), mu(2), pi(1);
    for (const char *model : {"EEE", "VVV"}) {
        Fit f(1, 2);
        f.mstep_of(X, 4, 2, 1, z, mu, model);
        // Means and scatter come from small integers and weights of 1/4, which doubles hold
        // exactly, so they are compared without a tolerance.
        EXPECT_EQ(mu, (V{1, 1}));
        EXPECT_EQ(V(f.W[0], f.W[0] + 4), (V{1, 0, 0, 1}));
        EXPECT_EQ(V(f.Sigma[0], f.Sigma[0] + 4), (V{1, 0, 0, 1})) << model;
        const V I = {1, 0, 0, 1};
        for (int t = 0; t < 4; ++t) EXPECT_NEAR(f.invSigma[0][t], I[t], 1e-15) << model;
        EXPECT_NEAR(f.logdet[0], 0.0, 1e-15) << model;
    }
    get_pi(4, 1, z.data(), pi.data());
    EXPECT_EQ(pi[0], 1.0);
}

TEST(MStep, HardMembershipsScaledColumnsAndEmptyComponent) {
    // six observations in two variables; rows 0-2 in component 0, 3-5 in 1
    V X = {1, 2, 6, 10, 11, 15, 0, 3, 3, 1, 1, 4};
    V z = {1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    V mu(4), W0(4), W1(4), pi(2);
    get_mu(2, 2, 6, X.data(), z.data(), mu.data());
    // Means are stored as mu[g + G * a]: first variable of both components, then the second.
    // Component 0 has (1 + 2 + 6) / 3 = 3 and (0 + 3 + 3) / 3 = 2.
    EXPECT_EQ(mu, (V{3, 12, 2, 2}));
    // The deviations of rows 0-2 from (3, 2) are (-2, -2), (-1, 1) and (3, 1). The sums of
    // products are 4 + 1 + 9 = 14, 4 - 1 + 3 = 6 and 4 + 1 + 1 = 6, each divided by the column sum
    // 3.
    Covariance(6, 2, 2, X.data(), z.data(), mu.data(), 0, W0.data());
    // plain covariance of (1,0), (2,3), (6,3) with divisor 3
    EXPECT_NEAR(W0[0], 14.0 / 3, 1e-14);
    EXPECT_NEAR(W0[1], 2.0, 1e-14);
    // Both triangles have to hold the very same double, not just close values.
    EXPECT_EQ(W0[1], W0[2]);
    EXPECT_NEAR(W0[3], 2.0, 1e-14);
    // scaling a column of z leaves means and scatter alone, not proportions
    V z3 = z;
    // Means and scatter divide by the column sum, so the factor 3 cancels. Proportions divide by
    // the number of rows: column 0 now sums to 9, and 9 / 6 = 1.5. They are not rescaled to sum to
    // 1.
    for (int i = 0; i < 6; ++i) z3[i] *= 3.0;
    V mu3(4), W3(4), pi3(2);
    get_mu(2, 2, 6, X.data(), z3.data(), mu3.data());
    Covariance(6, 2, 2, X.data(), z3.data(), mu3.data(), 0, W3.data());
    for (int t = 0; t < 4; ++t) {
        EXPECT_NEAR(mu3[t], mu[t], 1e-14);
        EXPECT_NEAR(W3[t], W0[t], 1e-14);
    }
    get_pi(6, 2, z.data(), pi.data());
    get_pi(6, 2, z3.data(), pi3.data());
    EXPECT_EQ(pi, (V{0.5, 0.5}));
    EXPECT_EQ(pi3, (V{1.5, 0.5}));
    // an empty component has NaN mean and scatter
    V ze = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    get_mu(2, 2, 6, X.data(), ze.data(), mu.data());
    // The column sum of component 1 is 0, so its means are 0 / 0. Its entries in mu are 1 and 3;
    // component 0 is unaffected.
    EXPECT_TRUE(std::isnan(mu[1]) && std::isnan(mu[3]));
    Covariance(6, 2, 2, X.data(), ze.data(), mu.data(), 1, W1.data());
    for (double w : W1) EXPECT_TRUE(std::isnan(w));
}

// Reproducible pseudo-random numbers in (-2, 2) for the kernel checks.
V numbers(std::size_t len, unsigned seed) {
    V v(len);
    // Unsigned arithmetic wraps on overflow by definition, so a given seed yields the same
    // sequence on each run.
    unsigned x = seed * 2654435761u + 1u;
    for (auto &e : v) {
        x = x * 1664525u + 1013904223u;
        // The shift keeps the upper 24 of 32 bits and 16777216 is 2^24, so the quotient is at
        // least 0 and below 1. A quotient of 0.25, for example, becomes 0.25 * 4 - 2 = -1.
        e = (static_cast<double>(x >> 8) / 16777216.0) * 4.0 - 2.0;
    }
    return v;
}

TEST(MStep, BlockedKernelsKeepEachSumInItsOrder) {
    // scatter matrices and log-densities against the plain formulas, bit for
    // bit, for every order up to 11 and a length that leaves partial blocks
    const int n = 300, G = 3;
    for (int d = 1; d <= 11; ++d) {
        V X = numbers(static_cast<std::size_t>(n) * d, d), z = numbers(n * G, 100 + d);
        // Memberships are made non-negative so that a column sum cannot cancel to nearly 0 and
        // blow up the weights z / s.
        for (double &e : z) e = std::fabs(e);
        V mu(static_cast<std::size_t>(G) * d);
        get_mu(d, G, n, X.data(), z.data(), mu.data());
        for (int g = 0; g < G; ++g) {
            V W(static_cast<std::size_t>(d) * d), ref(W.size());
            Covariance(n, d, G, X.data(), z.data(), mu.data(), g, W.data());
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += z[k + n * g];
            for (int b = 0; b < d; ++b)
                for (int a = 0; a < d; ++a) {
                    // The reference adds rows in ascending order and divides the weight by s
                    // before multiplying. Floating-point sums and products depend on their
                    // grouping, so changing either order here or in Covariance can break the exact
                    // comparison below.
                    double acc = 0.0;
                    for (int k = 0; k < n; ++k)
                        acc += (z[k + n * g] / s) * (X[k + n * a] - mu[g + G * a]) *
                               (X[k + n * b] - mu[g + G * b]);
                    ref[a + d * b] = acc;
                }
            EXPECT_EQ(W, ref) << "d = " << d << ", g = " << g;
        }
        // These matrices and the log-determinants are arbitrary numbers, neither symmetric nor
        // matched to each other. That is enough here because both sides only evaluate the same
        // arithmetic on them.
        tavolin::MatrixList P(G, d);
        for (int g = 0; g < G; ++g) {
            V p = numbers(static_cast<std::size_t>(d) * d, 7 * d + g);
            std::copy(p.begin(), p.end(), P[g]);
        }
        V logdet = numbers(G, d), ell(static_cast<std::size_t>(n) * G), delta(ell.size());
        // Whatever best_isa() returns on the machine running the test, the result must equal the
        // plain formula in every bit.
        tavolin::gaussian_log_dens(tavolin::best_isa(), n, d, G, X.data(), mu.data(), P.data(),
                                   logdet.data(), ell.data());
        for (int g = 0; g < G; ++g) {
            mahalanobis2(g, n, d, X.data(), G, mu.data(), P[g], delta.data(), 0);
            for (int i = 0; i < n; ++i) {
                // The parentheses fix the order of the subtractions: half the distance, then half
                // the log-determinant, then the constant. Another grouping may round differently.
                // ASSERT stops at the first mismatch instead of reporting every later row.
                const double want = ((-0.5 * delta[i + n * g]) - (0.5 * logdet[g])) -
                                    ((d * 0.5) * tavolin::LOG_2PI);
                ASSERT_EQ(ell[i + n * g], want) << "d = " << d << ", i = " << i;
            }
        }
    }
}

// Only column 1 of delta is asked for, so the -1 entries of column 0 must survive. The -99 in mu
// must be replaced by the means of z, (1, 0) and (4, 0); the squared distances of 0, 2 and 4 from
// 4 are then 16, 4 and 0.
TEST(MStep, MahalanobisRecomputesMeansAndWritesOneColumn) {
    V X = {0, 2, 4, 0, 0, 0};           // three points on a line, d = 2
    V z = {1, 1, 0, 0, 0, 1};           // components {0, 1} and {2}
    V mu(4, -99.0), P = {1, 0, 0, 4}, delta(6, -1.0);
    mahalanobis(1, 3, 2, X.data(), z.data(), 2, mu.data(), P.data(), delta.data());
    EXPECT_EQ(mu, (V{1, 4, 0, 0}));
    EXPECT_EQ(delta, (V{-1, -1, -1, 16, 4, 0}));
}

TEST(Stopping, AitkenRule) {
    // The history runs from newest to oldest, and a call puts the new value in front and drops the
    // last. The gains 20, 10 and 5 halve each time, so the limit is -95 + 5 = -90. That is 5 above
    // the newest value: a tolerance of 5.0 is not met, 6.0 is.
    double h[3] = {-100, -110, -130};
    EXPECT_EQ(tavolin::aitken_converged(4, h, -95, 5.0), 0);
    EXPECT_EQ(h[0], -95);
    EXPECT_EQ(h[1], -100);
    EXPECT_EQ(h[2], -110);
    double h2[3] = {-100, -110, -130};
    EXPECT_EQ(tavolin::aitken_converged(4, h2, -95, 6.0), 1);
    // never before the third iteration, though the history shifts
    double h3[3] = {-100, -100, -100};
    EXPECT_EQ(tavolin::aitken_converged(2, h3, -100, 1e10), 0);
    EXPECT_EQ(h3[0], -100);
    // equal log-likelihoods at j - 2 and j - 1: converged whatever comes
    double h4[3] = {-50, -50, -70};
    EXPECT_EQ(tavolin::aitken_converged(3, h4, 1e6, 0.0), 1);
    double h5[3] = {-100, -110, -130};
    // A NaN log-likelihood must not count as convergence, even under a huge tolerance.
    EXPECT_EQ(tavolin::aitken_converged(5, h5, NaN, 1e10), 0);
}

TEST(Stopping, StopcritCapsAndOneComponent) {
    double h[3] = {1, 2, 3};
    // The leading arguments are the number of components, the cap and the current iteration. Here
    // iteration 5 has reached the cap of 5; in the next call a single component is enough to stop
    // at iteration 1.
    EXPECT_EQ(stopcrit(3, 5, 5, h, -1, 0.0), 1);
    EXPECT_EQ(stopcrit(1, 5, 1, h, -1, 0.0), 1);
    EXPECT_EQ(h[0], 1);  // early returns leave the history alone
    EXPECT_EQ(stopcrit(3, 0, 1, h, -1, 0.0), 1);   // a cap below 1 counts as 1
    EXPECT_EQ(stopcrit(3, -4, 1, h, -1, 0.0), 1);
    // Neither early return applies, so the value -1 enters the history; at iteration 2 it is still
    // too soon to stop.
    EXPECT_EQ(stopcrit(3, 5, 2, h, -1, 0.0), 0);
    EXPECT_EQ(h[0], -1);
}

TEST(EStepU, SmoothingThenLabels) {
    // n = 4, G = 2, d = 1: component 1 gets expected size below 1
    V pi = {0.5, 0.5};
    V dens = {1, 1, 1, 3, 0, 0, 0, 1};
    V z(8);
    int labels[4] = {0, 0, 2, 0};
    // The posteriors of component 1 are 0, 0, 0 and 0.25, an expected size of 0.25, which is below
    // d = 1. Counting the label of row 2 would make it 1.25 and no smoothing would follow, so
    // sizes have to be taken before labels are applied.
    estepU(4, 1, 2, z.data(), pi.data(), dens.data(), labels);
    // Each of the two entries in a row gains 1e-07, so dividing by 1 + 2e-07 keeps the row sum at
    // 1.
    const double q = 2 * 1e-07 + 1.0;
    EXPECT_DOUBLE_EQ(z[0], (1.0 + 1e-07) / q);
    EXPECT_DOUBLE_EQ(z[4], (0.0 + 1e-07) / q);
    EXPECT_DOUBLE_EQ(z[3], (0.75 + 1e-07) / q);
    EXPECT_EQ(z[2], 0.0);  // the labelled row is an exact indicator
    EXPECT_EQ(z[6], 1.0);
    for (int i : {0, 1, 3})
        for (int g = 0; g < 2; ++g) EXPECT_GT(z[i + 4 * g], 0.0);
    // no smoothing when every expected size exceeds d
    V big = {1, 1, 1, 1, 1, 1, 1, 1};
    // Both expected sizes are 4 * 0.5 = 2, above d = 1, so the posteriors stay exactly 0.5, except
    // in row 2, which its label overwrites.
    estepU(4, 1, 2, z.data(), pi.data(), big.data(), labels);
    EXPECT_EQ(z, (V{0.5, 0.5, 0, 0.5, 0.5, 0.5, 1, 0.5}));
}

TEST(EStepU, LabelsOutsideTheComponentsAreUnlabelled) {
    V pi = {0.5, 0.5}, dens = {1, 3, 3, 1, 1, 1}, z(6, -1.0);
    // Valid labels are 1 to G, here 1 and 2. With d = 0 the expected sizes 2 and 1 both exceed d,
    // so no smoothing blurs the exact posteriors such as 3 / (3 + 1) = 0.75.
    int labels[3] = {-1, 3, 100};
    estepU(3, 0, 2, z.data(), pi.data(), dens.data(), labels);
    EXPECT_EQ(z, (V{0.5, 0.75, 0.75, 0.5, 0.25, 0.25}));
}

TEST(EStepU, NaNColumnsDoNotSmooth) {
    V pi = {0.5, 0.5}, dens = {0, 1, 0, 1}, z(4);
    // Row 0 has density 0 under both components, so its posteriors are 0 / 0 and both column sums
    // become NaN. Row 1 must still get its own 0.5. A null pointer for the labels means that no
    // row is labelled.
    estepU(2, 5, 2, z.data(), pi.data(), dens.data(), nullptr);
    EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[2]));
    EXPECT_EQ(z[1], 0.5);
}

TEST(LlikU, LabelledTermsAndZeroMemberships) {
    V pi = {0.25, 0.75}, dens = {0.5, 0.1, 0.0, 0.2}, z = {1, 0.4, 0, 0.6};
    int labels[2] = {1, 0};
    // Component 2 has membership 0 and density 0 in row 0. In floating point 0 * log(0) is NaN, so
    // that term has to be left out of the sum. The densities are supplied, and the pointers passed
    // as null must not be needed.
    const double l = llikU(2, 1, 2, z.data(), pi.data(), nullptr, nullptr, nullptr, nullptr,
                           nullptr, labels, dens.data());
    // row 0 labelled: only the component it belongs to (0 * log 0 = 0)
    EXPECT_DOUBLE_EQ(l, (std::log(0.25) + std::log(0.5)) + std::log(0.25 * 0.1 + 0.75 * 0.2));
    int none[2] = {0, 0};
    // Unlabelled, row 0 contributes the log of the mixture density, 0.25 * 0.5 + 0.75 * 0 = 0.125.
    const double u = llikU(2, 1, 2, z.data(), pi.data(), nullptr, nullptr, nullptr, nullptr,
                           nullptr, none, dens.data());
    EXPECT_DOUBLE_EQ(u, std::log(0.125) + std::log(0.25 * 0.1 + 0.75 * 0.2));
}

TEST(DensityU, EstimatorLogDeterminantAndMeansOfZ) {
    V X = {0, 1, 3, 0, 2, 2};
    V z = {1, 1, 0, 0, 1, 1}, mu(4, 7.0);
    tavolin::MatrixList S(2, 2), P(2, 2);
    // Sg and Pg are inverse pairs: the first determinant is 2 * 1 - 0.5 * 0.5 = 1.75, the second 1
    // * 3 = 3. The log-determinants must belong to the same matrices.
    V Sg[2] = {{2, 0.5, 0.5, 1}, {1, 0, 0, 3}};
    V Pg[2] = {{1 / 1.75, -0.5 / 1.75, -0.5 / 1.75, 2 / 1.75}, {1, 0, 0, 1 / 3.0}};
    V logdet = {std::log(1.75), std::log(3.0)};
    for (int g = 0; g < 2; ++g)
        for (int t = 0; t < 4; ++t) {
            S[g][t] = Sg[g][t];
            P[g][t] = Pg[g][t];
        }
    V dens(6), ref(6);
    densityU(3, 2, 2, z.data(), S.data(), P.data(), mu.data(), X.data(), logdet.data(),
             dens.data());
    // The initial 7s are replaced by the means of z: rows 0 and 1 give (0.5, 1), rows 1 and 2 give
    // (2, 2).
    EXPECT_EQ(mu, (V{0.5, 2, 1, 2}));
    // get_PX is not handed a log-determinant, so the agreement also ties the one passed to
    // densityU to the matrices in P.
    get_PX(3, 2, X.data(), 2, mu.data(), P.data(), ref.data(), 0);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(dens[k], ref[k], 1e-14 * ref[k]);
}

TEST(LoopU, PrintsOneStarPerIterationAndHandlesEmptySizes) {
    V X = {0, 1, 2, 3, 10, 11, 12, 13};
    V z = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<int> labels(8, 0), cls(8);
    V sigma(2), invsigma(2), mu(2), pi(2);
    int n = 8, d = 1, G = 2, maxit = 10, cap = 3, iter = 0;
    double tol = 1e-8, eps = -1, llik = 0, fin = 0;
    Code model("VVV");
    // Empties the captured console first, so that the stars counted below come from this call
    // alone.
    host::clear();
    loopU(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol, &maxit,
          X.data(), labels.data(), model.get(), &cap, &eps, pi.data(), &iter, &llik, &fin,
          cls.data());
    // With eps = -1 the run goes on to the cap of 3, one star for each iteration.
    EXPECT_EQ(host::console(), "***");
    EXPECT_EQ(iter, 3);
    EXPECT_EQ(cls, (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2}));
    // empty or negative sizes: nothing read or written out of bounds
    for (int bad : {0, -1}) {
        // Sizes are passed by address, so each is spoiled in turn while the others hold valid
        // values. These calls have no expectations of their own; they must simply return without
        // touching the buffers wrongly.
        int nn = bad, dd = 1, GG = 2;
        loopU(&nn, &dd, &GG, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
              &maxit, X.data(), labels.data(), model.get(), &cap, &eps, pi.data(), &iter,
              &llik, &fin, cls.data());
        nn = 8, GG = bad;
        loopU(&nn, &dd, &GG, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
              &maxit, X.data(), labels.data(), model.get(), &cap, &eps, pi.data(), &iter,
              &llik, &fin, cls.data());
        GG = 2, dd = bad;
        loopU(&nn, &dd, &GG, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
              &maxit, X.data(), labels.data(), model.get(), &cap, &eps, pi.data(), &iter,
              &llik, &fin, cls.data());
    }
}

TEST(NoiseEM, TwoClustersBesideABackground) {
    // two tight clusters of 6 points and 4 points spread over [0, 100]
    V X = {10, 10.5, 11, 9.5, 9, 10.2, 50, 50.5, 51, 49.5, 49, 50.2, 0, 30, 75, 100};
    const int n = 16;
    // The background has a column of its own after the G clusters, so z and pi need G + 1 = 3
    // columns or entries, while sigma, invsigma and mu need only G.
    V z(static_cast<std::size_t>(n) * 3, 0.0);
    for (int i = 0; i < 6; ++i) z[i] = 1;
    for (int i = 6; i < 12; ++i) z[n + i] = 1;
    for (int i = 12; i < 16; ++i) z[2 * n + i] = 1;
    std::vector<int> labels(n, 0), cls(n);
    V sigma(2), invsigma(2), mu(2), pi(3);
    int nn = n, d = 1, G = 2, maxit = 10, cap = 200, iter = 0;
    // The background density is constant: uniform over an interval of length 100 it is 1 / 100,
    // given here as its logarithm.
    double tol = 1e-8, eps = 1e-10, logbg = -std::log(100.0), llik = 0, fin = 0;
    Code model("VVV");
    noise_em(&nn, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol, &maxit,
             X.data(), labels.data(), model.get(), &cap, &eps, &logbg, pi.data(), &iter,
             &llik, &fin, cls.data());
    EXPECT_GT(iter, 1);
    // The run has to stop by its tolerance; reaching the cap would mean that it had not converged.
    EXPECT_LT(iter, cap);
    EXPECT_NEAR(pi[0] + pi[1] + pi[2], 1.0, 1e-14);
    EXPECT_TRUE(std::isfinite(fin));
    EXPECT_EQ(llik, fin);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cls[i], 1);
    for (int i = 6; i < 12; ++i) EXPECT_EQ(cls[i], 2);
    // Background rows get the label G + 1, here 3.
    for (int i = 12; i < 16; ++i) EXPECT_EQ(cls[i], 3);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(z[i] + z[n + i] + z[2 * n + i], 1.0, 1e-12);
    // empty or negative sizes: nothing read or written
    for (int bad : {0, -1}) {
        int n2 = bad, d2 = 1, G2 = 2;
        noise_em(&n2, &d2, &G2, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
                 &maxit, X.data(), labels.data(), model.get(), &cap, &eps, &logbg, pi.data(),
                 &iter, &llik, &fin, cls.data());
        n2 = n, G2 = bad;
        noise_em(&n2, &d2, &G2, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
                 &maxit, X.data(), labels.data(), model.get(), &cap, &eps, &logbg, pi.data(),
                 &iter, &llik, &fin, cls.data());
    }
}

TEST(Classic, GetallExamples) {
    // Values run from oldest to newest, the reverse of the history in aitken_converged. The steps
    // are 20 and 10, so the ratio is 0.5, the limit -110 + 10 / (1 - 0.5) = -90, and the result
    // its distance from the middle value, 20.
    V L = {-130, -110, -100};
    EXPECT_EQ(getall(L.data(), 2), 20.0);
    // Equal steps give a ratio of 1, and dividing by 1 - 1 sends the limit to infinity.
    V eq = {-30, -20, -10};
    EXPECT_EQ(getall(eq.data(), 2), Inf);
    // The first step is 0, so the ratio 5 / 0 is infinite and the extrapolated gain shrinks to 0.
    V flat = {-10, -10, -5};
    EXPECT_EQ(getall(flat.data(), 2), 0.0);
    // Both steps are 0, and the ratio 0 / 0 is NaN.
    V still = {-10, -10, -10};
    EXPECT_TRUE(std::isnan(getall(still.data(), 2)));
}

TEST(Classic, OneObservationAndFarObservation) {
    V X = {0.3}, z = {1}, mu(1);
    tavolin::MatrixList S(1, 1, 1, 1.0), P(1, 1, 1, 1.0);
    V logdet = {0};
    weights(X.data(), 1, 1, 1, mu.data(), S.data(), P.data(), logdet.data(), z.data());
    EXPECT_EQ(z[0], 1.0);
    // The mean equals the only observation, so the distance and log-determinant are 0 and only the
    // normalising constant remains.
    EXPECT_EQ(loglik(X.data(), mu.data(), z.data(), 1, 1, 1, P.data(), logdet.data()),
              -0.5 * tavolin::LOG_2PI);
    // the last point is some 100 standard deviations from both components,
    // which start from the memberships of the first six points only
    V X2 = {0, 1, 2, 10, 11, 12, 250};
    V z2 = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0};
    tavolin::MatrixList S2(2, 1, 1, 1.0), P2(2, 1, 1, 1.0);
    V ld2 = {0, 0}, mu2(2);
    // The point 250 lies 249 and 239 from the means 1 and 11. Its exponents, about -31000 and
    // -28560, are far below what exp can represent, so a finite result needs the sum to be formed
    // from logarithms.
    const double l = loglik(X2.data(), mu2.data(), z2.data(), 7, 1, 2, P2.data(), ld2.data());
    EXPECT_TRUE(std::isfinite(l));
    weights(X2.data(), 7, 1, 2, mu2.data(), S2.data(), P2.data(), ld2.data(), z2.data());
    // The log-densities differ by 2440, so the smaller share underflows to exactly 0 and the
    // nearer component gets exactly 1.
    EXPECT_EQ(z2[6], 0.0);
    EXPECT_EQ(z2[13], 1.0);
    EXPECT_GT(z2[0], 0.99);
}

TEST(Classic, MapTiesGoToTheLowerComponent) {
    // components 1 and 2 (0-based) share memberships, hence means and
    // proportions; with equal precisions their posteriors are equal
    V X = {0, 0.5, 4, 4.5, 4.2};
    V z = {1, 1, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 0, 0, 0.5, 0.5, 0.5};
    tavolin::MatrixList S(3, 1, 1, 1.0), P(3, 1, 1, 1.0);
    V logdet = {0, 0, 0}, mu(3);
    std::vector<int> cls(5);
    MAP(z.data(), 5, 3, nullptr, X.data(), 1, mu.data(), S.data(), P.data(), logdet.data(),
        cls.data());
    // z is updated in place, so this compares the new posteriors of row 2. The tie must be exact
    // for the labels below to test the rule: 2 is the 1-based label of the lower of the tied
    // components.
    EXPECT_EQ(z[2 + 5], z[2 + 10]);
    EXPECT_EQ(cls, (std::vector<int>{1, 1, 2, 2, 2}));
    std::vector<int> none(5, -1);
    MAP(z.data(), 5, 0, nullptr, X.data(), 1, mu.data(), S.data(), P.data(), logdet.data(),
        none.data());
    EXPECT_EQ(none, std::vector<int>(5, 1));  // no components: label 1, z unread
}

TEST(Classic, MainLoopCountsAndEmptySizes) {
    V X = {0, 1, 2, 3, 10, 11, 12, 14};
    V z0 = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    Code model("VVV");
    for (int cap : {-1, 2, 3, 4}) {
        // L needs at least three entries whatever the cap: with cap = 2 only two steps are
        // reported, yet all three entries are expected to be finite.
        V z = z0, sigma(2), invsigma(2), mu(2), pi(2), L(cap > 3 ? cap : 3, NaN), D = {5};
        std::vector<int> cls(8);
        int n = 8, d = 1, G = 2, maxit = 10, steps = 0;
        double eps = 0, tol = 1e-8;
        main_loop(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), pi.data(),
                  &cap, &eps, &tol, &maxit, X.data(), nullptr, model.get(), L.data(), &steps,
                  cls.data(), D.data());
        // A cap of -1 still gives three steps, while 2, 3 and 4 are followed as given; with eps =
        // 0 the run does not stop before the cap of 4.
        EXPECT_EQ(steps, cap == 2 ? 2 : cap == 4 ? 4 : 3) << cap;
        for (double l : L) EXPECT_TRUE(std::isfinite(l));
        // D is reset, not used as a starting value: the 5 passed in becomes 1, the identity of
        // order 1.
        EXPECT_EQ(D[0], 1.0);
    }
    for (int bad : {0, -1}) {
        V z = z0, sigma(2), invsigma(2), mu(2), pi(2), L(3), D(1);
        std::vector<int> cls(8);
        // As for loopU, one size at a time is 0 or -1, and the previous one is restored before the
        // next call.
        int n = bad, d = 1, G = 2, maxit = 10, steps = 0, cap = 5;
        double eps = 0, tol = 1e-8;
        main_loop(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), pi.data(),
                  &cap, &eps, &tol, &maxit, X.data(), nullptr, model.get(), L.data(), &steps,
                  cls.data(), D.data());
        n = 8, G = bad;
        main_loop(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), pi.data(),
                  &cap, &eps, &tol, &maxit, X.data(), nullptr, model.get(), L.data(), &steps,
                  cls.data(), D.data());
        G = 2, d = bad;
        main_loop(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), pi.data(),
                  &cap, &eps, &tol, &maxit, X.data(), nullptr, model.get(), L.data(), &steps,
                  cls.data(), D.data());
    }
}

}  // namespace
