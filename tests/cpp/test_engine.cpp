// k-means starts and the evaluation of fitted parameters on rows.
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/host.h"
#include "host.h"
#include "internal.h"
#include "mixture/evaluation.h"
#include "tools/kmeans.h"

namespace {

using Vec = std::vector<double>;

// n rows around G centres on a line (d = 2), spaced far apart; row i
// belongs to group i % G.
Vec grouped_rows(int n, int G, double spacing) {
    Vec x(2 * n);
    for (int i = 0; i < n; ++i) {
        const int g = i % G;
        const double jitter = 0.01 * ((i * 7919) % 101) / 101.0;
        x[i] = spacing * g + jitter;
        x[i + n] = -spacing * g + 0.5 * jitter;
    }
    return x;
}

double total_ss(int n, int d, const Vec &x, int G, const std::vector<int> &cl) {
    Vec sum(G * d, 0.0), size(G, 0.0);
    for (int i = 0; i < n; ++i) {
        size[cl[i]] += 1;
        for (int t = 0; t < d; ++t) sum[cl[i] + G * t] += x[i + n * t];
    }
    double ss = 0.0;
    for (int i = 0; i < n; ++i)
        for (int t = 0; t < d; ++t) {
            const double u = x[i + n * t] - sum[cl[i] + G * t] / size[cl[i]];
            ss += u * u;
        }
    return ss;
}

struct Kmeans {
    Kmeans(int n, int d, int G) : n(n), d(d), G(G), cl(n), centers(G * d) {}
    double run(const Vec &x, int runs, const double *fixed = nullptr, int k0 = 0) {
        return tavolin::kmeans_best(n, d, x.data(), G, runs, fixed, k0, 50, cl.data(),
                                    centers.data());
    }
    int n, d, G;
    std::vector<int> cl;
    Vec centers;
};

}  // namespace

TEST(Kmeans, SeparatedGroupsAreFoundAndTheSumOfSquaresIsTheirs) {
    const int n = 300, d = 2, G = 3;
    const Vec x = grouped_rows(n, G, 10.0);
    host::seed(7);
    Kmeans km(n, d, G);
    const double ss = km.run(x, 3);
    // Each group is one cluster (in some order).
    for (int i = G; i < n; ++i) EXPECT_EQ(km.cl[i], km.cl[i % G]) << i;
    EXPECT_NE(km.cl[0], km.cl[1]);
    EXPECT_NE(km.cl[1], km.cl[2]);
    EXPECT_NE(km.cl[0], km.cl[2]);
    EXPECT_NEAR(ss, total_ss(n, d, x, G, km.cl), 1e-9 * (1 + ss));
    // The same seed gives the same run, bit for bit.
    host::seed(7);
    Kmeans again(n, d, G);
    EXPECT_EQ(again.run(x, 3), ss);
    EXPECT_EQ(again.cl, km.cl);
    EXPECT_EQ(again.centers, km.centers);
}

TEST(Kmeans, ASampleOfRowsFindsTheGroupsOfEveryRow) {
    const int n = 3000, d = 2, G = 3;
    const Vec x = grouped_rows(n, G, 10.0);
    std::vector<int> cl(n), again(n);
    Vec c(G * d), c2(G * d);
    host::seed(5);
    const double ss = tavolin::kmeans_start(n, d, x.data(), G, 2, nullptr, 0, 50, 200, cl.data(),
                                            c.data());
    for (int i = G; i < n; ++i) EXPECT_EQ(cl[i], cl[i % G]) << i;
    EXPECT_NEAR(ss, total_ss(n, d, x, G, cl), 1e-9 * (1 + ss));
    host::seed(5);
    EXPECT_EQ(tavolin::kmeans_start(n, d, x.data(), G, 2, nullptr, 0, 50, 200, again.data(),
                                    c2.data()),
              ss);
    EXPECT_EQ(again, cl);
}

TEST(Kmeans, ImposedCentresKeepTheirNumbers) {
    const int n = 300, d = 2, G = 3;
    const Vec x = grouped_rows(n, G, 10.0);
    // The centre of group 2 imposed as the first centre: cluster 0 is group 2.
    const double fixed[2] = {20.0, -20.0};
    host::seed(3);
    Kmeans km(n, d, G);
    km.run(x, 2, fixed, 1);
    for (int i = 2; i < n; i += G) EXPECT_EQ(km.cl[i], 0) << i;
}

TEST(Kmeans, SingleMovesLowerTheSumOfSquaresOfLloydsFixedPoint) {
    // Lloyd stops here (every row nearest its own centre), but moving row 2
    // to the other cluster lowers the total: 0, 2 | 3 with centres 1, 3 is a
    // fixed point of Lloyd's passes with ss 2; {0}, {2, 3} has ss 0.5.
    const int n = 3, d = 1, G = 2;
    const Vec x = {0.0, 2.0, 3.0};
    tavolin::KmeansRun run(n, d, G);
    run.centers = {1.0, 3.0};
    tavolin::kmeans_iterate(n, d, x.data(), G, 50, run);
    EXPECT_EQ(run.cl[0], 0);
    EXPECT_EQ(run.cl[1], 1);
    EXPECT_EQ(run.cl[2], 1);
    EXPECT_DOUBLE_EQ(run.ss, 0.5);
}

TEST(Kmeans, DegenerateDataGiveFiniteResults) {
    // All rows equal; more clusters than distinct rows; fewer rows than clusters.
    struct Case {
        int n, G;
        Vec x;
    };
    const std::vector<Case> cases = {{5, 3, Vec(5, 1.5)}, {4, 3, {1, 1, 2, 2}}, {2, 4, {0, 1}}};
    for (const Case &c : cases) {
        host::seed(1);
        Kmeans km(c.n, 1, c.G);
        const double ss = km.run(c.x, 3);
        EXPECT_TRUE(std::isfinite(ss)) << c.n;
        EXPECT_EQ(ss, 0.0) << c.n;
        for (int i = 0; i < c.n; ++i) {
            EXPECT_GE(km.cl[i], 0);
            EXPECT_LT(km.cl[i], c.G);
        }
    }
}

TEST(Kmeans, SeedsFollowTheirWeights) {
    // One row far from the others: with the first centre among the close rows,
    // the second is the far row (every other weight is 0).
    const int n = 6, d = 1, G = 2;
    const Vec x = {0, 0, 0, 0, 0, 100};
    Vec c(G * d), dist2(n);
    for (int s = 1; s <= 5; ++s) {
        host::seed(s);
        c[0] = 0.0;
        tavolin::kmeanspp_seeds(n, d, x.data(), G, 1, c.data(), dist2.data());
        EXPECT_EQ(c[1], 100.0);
    }
}

TEST(Kmeans, AnInterruptEndsTheEntryCleanly) {
    const int n = 3000, d = 2, G = 4;
    const Vec x = grouped_rows(n, 7, 1.0);
    Kmeans km(n, d, G);
    host::seed(2);
    host::interrupt_on_check(1);
    bool interrupted = false;
    try {
        km.run(x, 5);
    } catch (const tavolin::Interrupted &) {
        interrupted = true;
    }
    host::interrupt_on_check(0);
    EXPECT_TRUE(interrupted);
}

namespace {

// Two components in two dimensions with covariance matrices of their own.
struct TwoComponents {
    Vec mean = {0.0, 0.0, 3.0, 1.0};
    Vec sigma = {1.0, 0.3, 0.3, 2.0, 0.5, -0.1, -0.1, 0.8};
    Vec pro = {0.4, 0.6};
    Vec alpha = {0.9, 0.7};
    Vec eta = {4.0, 9.0};
    tavolin::EvalParameters par(bool cn) const {
        return tavolin::EvalParameters(2, 2, mean.data(), sigma.data(), pro.data(),
                                       cn ? alpha.data() : nullptr, cn ? eta.data() : nullptr);
    }
};

// log N(x; m, c * S) in two dimensions, by the explicit inverse.
double log_normal2(double x1, double x2, const double *m, const double *S, double c) {
    const double a = c * S[0], b = c * S[1], e = c * S[3];
    const double det = a * e - b * b;
    const double u = x1 - m[0], v = x2 - m[1];
    const double q = (e * u * u - 2 * b * u * v + a * v * v) / det;
    return -std::log(2 * M_PI) - 0.5 * std::log(det) - 0.5 * q;
}

struct Evaluated {
    Evaluated(int n, int G) : z(n * G), logdens(n), v(n * G), cl(n) {
        out.z = z.data();
        out.logdens = logdens.data();
        out.v = v.data();
        out.classification = cl.data();
    }
    Vec z, logdens, v;
    std::vector<int> cl;
    tavolin::EvalOutput out;
};

}  // namespace

TEST(Evaluation, PosteriorsAndDensitiesMatchTheDirectFormulas) {
    const int n = 4;
    const Vec x = {0.1, 2.5, -1.0, 4.0, 0.2, 1.5, 0.7, -2.0};
    TwoComponents tc;
    for (const bool cn : {false, true}) {
        Evaluated e(n, 2);
        ASSERT_EQ(tavolin::evaluate_rows(n, x.data(), tc.par(cn), nullptr, e.out), 0);
        double ll = 0.0;
        for (int i = 0; i < n; ++i) {
            double term[2], good[2];
            for (int g = 0; g < 2; ++g) {
                const double *m = tc.mean.data() + 2 * g, *S = tc.sigma.data() + 4 * g;
                const double f = std::exp(log_normal2(x[i], x[i + n], m, S, 1.0));
                const double a = cn ? tc.alpha[g] : 1.0;
                const double fb = cn ? std::exp(log_normal2(x[i], x[i + n], m, S, tc.eta[g])) : 0;
                term[g] = tc.pro[g] * (a * f + (1 - a) * fb);
                good[g] = a * f / (a * f + (1 - a) * fb);
            }
            const double s = term[0] + term[1];
            ll += std::log(s);
            EXPECT_NEAR(e.logdens[i], std::log(s), 1e-12);
            for (int g = 0; g < 2; ++g) {
                EXPECT_NEAR(e.z[i + n * g], term[g] / s, 1e-12);
                if (cn) EXPECT_NEAR(e.v[i + n * g], good[g], 1e-12);
            }
            EXPECT_EQ(e.cl[i], term[1] > term[0] ? 2 : 1);
        }
        EXPECT_NEAR(e.out.loglik, ll, 1e-10);
        EXPECT_EQ(e.out.unresolved, 0);
    }
}

TEST(Evaluation, RowsFarFromEveryComponentGetTheLimitOfTheirPosteriors) {
    // At 1e200 every density underflows and the squared distances overflow;
    // the component of the smaller scaled distance takes the row.
    const int n = 3;
    const Vec x = {1e200, -1e250, 1e300, 1e200, 1e250, 0.0};
    TwoComponents tc;
    for (const bool cn : {false, true}) {
        Evaluated e(n, 2);
        ASSERT_EQ(tavolin::evaluate_rows(n, x.data(), tc.par(cn), nullptr, e.out), 0);
        EXPECT_EQ(e.out.unresolved, 0);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(e.logdens[i], -std::numeric_limits<double>::infinity());
            EXPECT_EQ(e.z[i] + e.z[i + n], 1.0) << i;
            EXPECT_GE(e.cl[i], 1);
            // Far out, the inflated part of a contaminated component dominates.
            if (cn) EXPECT_EQ(e.v[i + n * (e.cl[i] - 1)], 0.0);
        }
        // Row 0 lies along (1, 1): u' S^-1 u for u = (1, 1) decides, scaled by the
        // inflations when contaminated.
        const double q1 = (2.0 - 2 * 0.3 + 1.0) / (2.0 - 0.09);      // S1 along (1, 1)
        const double q2 = (0.8 + 2 * 0.1 + 0.5) / (0.4 - 0.01);      // S2 along (1, 1)
        const int nearer = cn ? (q1 / 4.0 < q2 / 9.0 ? 1 : 2) : (q1 < q2 ? 1 : 2);
        EXPECT_EQ(e.cl[0], nearer);
    }
}

TEST(Evaluation, RowsThatCannotBeOrderedAreMissingAndCounted) {
    // The residual itself overflows (x - mean beyond the largest double).
    const int n = 2;
    const Vec x = {1.7e308, 0.0, 1.7e308, 0.0};
    TwoComponents tc;
    tc.mean = {-1e308, -1e308, -1e308, -1e308};
    Evaluated e(n, 2);
    ASSERT_EQ(tavolin::evaluate_rows(n, x.data(), tc.par(false), nullptr, e.out), 0);
    EXPECT_EQ(e.out.unresolved, 1);
    EXPECT_TRUE(std::isnan(e.z[0]));
    EXPECT_EQ(e.cl[0], INT_MIN);
    EXPECT_EQ(e.logdens[0], -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(e.z[1] + e.z[1 + n], 1.0, 1e-15);
}

TEST(Evaluation, LabelsGiveIndicatorRowsAndSingularComponentsAreNamed) {
    const int n = 3;
    const Vec x = {0.0, 3.0, 1.0, 0.0, 1.0, 0.5};
    TwoComponents tc;
    const int labels[3] = {2, 0, INT_MIN};
    Evaluated e(n, 2);
    ASSERT_EQ(tavolin::evaluate_rows(n, x.data(), tc.par(false), labels, e.out), 0);
    EXPECT_EQ(e.z[0], 0.0);
    EXPECT_EQ(e.z[0 + n], 1.0);
    EXPECT_EQ(e.cl[0], 2);
    EXPECT_GT(e.z[1 + n], 0.5);  // unlabelled rows keep their posteriors
    EXPECT_GT(e.z[2], 0.0);
    EXPECT_LT(e.z[2], 1.0);
    // Not positive definite: the component is named and nothing is written.
    tc.sigma[4 + 1] = tc.sigma[4 + 2] = 5.0;
    Evaluated bad(n, 2);
    bad.z.assign(n * 2, -1.0);
    EXPECT_EQ(tavolin::evaluate_rows(n, x.data(), tc.par(true), nullptr, bad.out), 2);
    EXPECT_EQ(bad.z[0], -1.0);
}

TEST(Evaluation, AnInterruptEndsTheEvaluationBetweenBlocksOfRows) {
    const int n = 10000;
    Vec x(2 * n);
    for (int i = 0; i < 2 * n; ++i) x[i] = (i % 17) * 0.1;
    TwoComponents tc;
    Evaluated e(n, 2);
    host::interrupt_on_check(2);
    bool interrupted = false;
    try {
        tavolin::evaluate_rows(n, x.data(), tc.par(true), nullptr, e.out);
    } catch (const tavolin::Interrupted &) {
        interrupted = true;
    }
    host::interrupt_on_check(0);
    EXPECT_TRUE(interrupted);
}
