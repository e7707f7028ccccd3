// The Gaussian EM accelerated by squared extrapolation: against loopU's
// loop on the same start, its trace of log-likelihoods, the cap, and data
// that make the log-likelihood NaN.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gaussian/accelerated.h"
#include "host.h"
#include "internal.h"

namespace {

using V = std::vector<double>;

// n rows of two well separated 2-D groups and a third, elongated one, from
// a fixed generator; z: hard memberships of G starting groups by row index.
struct Data {
    Data(int n_, int G_) : n(n_), G(G_), X(tavolin::count(n_, 2)), z(tavolin::count(n_, G_)) {
        unsigned long s = 12345;
        auto unif = [&s] {
            s = (s * 6364136223846793005UL + 1442695040888963407UL);
            return ((s >> 11) + 0.5) / 9007199254740992.0;
        };
        for (int i = 0; i < n; ++i) {
            const double r = std::sqrt(-2.0 * std::log(unif())), t = 6.283185307179586 * unif();
            const double e1 = r * std::cos(t), e2 = r * std::sin(t);
            const int k = i % 3;
            X[i] = k == 0 ? e1 : (k == 1 ? 4.0 + 0.5 * e1 : 2.0 * e1 + e2);
            X[i + n] = k == 0 ? e2 : (k == 1 ? 1.0 + 0.5 * e2 : 4.0 + 0.3 * e2 + 0.5 * e1);
            z[i + tavolin::count(n) * ((i * 7) % G)] = 1.0;
        }
    }
    int n, G;
    V X, z;
};

struct Code {
    explicit Code(const char *s) : text(s), ptr(&text[0]) {}
    std::string text;
    char *ptr;
};

struct Result {
    Result(int n, int G)
        : z(tavolin::count(n, G)), sigma(tavolin::count(G, 4)), invsigma(tavolin::count(G, 4)),
          mu(tavolin::count(G, 2)), pi(tavolin::count(G)), cls(tavolin::count(n)), trace(4000) {}
    V z, sigma, invsigma, mu, pi;
    std::vector<int> cls;
    V trace;
    int used = 0, iterations = 0;
    double llik = 0.0, final = 0.0;
};

Result accelerated(Data &data, const char *model, int itmax, double eps,
                   tavolin::AcceleratedCounts *counts = nullptr) {
    Result r(data.n, data.G);
    r.z = data.z;
    Code code(model);
    tavolin::AcceleratedSettings set;
    set.itmax = itmax;
    set.eps = eps;
    tavolin::AcceleratedOutput out;
    out.z = r.z.data();
    out.sigma = r.sigma.data();
    out.invsigma = r.invsigma.data();
    out.mu = r.mu.data();
    out.pi = r.pi.data();
    out.llik = &r.llik;
    out.finalllik = &r.final;
    out.classification = r.cls.data();
    out.trace = r.trace.data();
    out.trace_len = static_cast<int>(r.trace.size());
    out.trace_used = &r.used;
    const tavolin::AcceleratedCounts k = tavolin::accelerated_fit(
        tavolin::best_isa(), data.n, 2, data.G, data.X.data(), nullptr, &code.ptr, set, out);
    r.iterations = k.iterations;
    if (counts) *counts = k;
    return r;
}

Result plain(Data &data, const char *model, int itmax, double eps) {
    Result r(data.n, data.G);
    r.z = data.z;
    Code code(model);
    int n = data.n, d = 2, G = data.G, maxit = 10000;
    double tol = 1e-14;
    std::vector<int> labels(data.n, 0);
    tavolin::loopU_fit(tavolin::best_isa(), &n, &d, &G, r.z.data(), r.sigma.data(),
                       r.invsigma.data(), r.mu.data(), &tol, &maxit, data.X.data(),
                       labels.data(), &code.ptr, &itmax, &eps, r.pi.data(), &r.iterations,
                       &r.llik, &r.final, r.cls.data());
    return r;
}

TEST(Accelerated, ReachesThePlainMaximumInFewerSteps) {
    for (const char *model : {"VVV", "EEE", "VVI", "EVE"}) {
        Data data(600, 3);
        const Result p = plain(data, model, 5000, 1e-10);
        tavolin::AcceleratedCounts k;
        const Result a = accelerated(data, model, 5000, 1e-10, &k);
        EXPECT_NEAR(a.final, p.final, 1e-7 * std::fabs(p.final)) << model;
        EXPECT_LE(a.iterations, p.iterations) << model;
        EXPECT_GT(k.accepted, 0) << model;
        for (int t = 1; t < a.used; ++t)
            EXPECT_GE(a.trace[t], a.trace[t - 1] - 1e-9) << model << " at " << t;
        double s = 0.0;
        for (double v : a.pi) s += v;
        EXPECT_NEAR(s, 1.0, 1e-12) << model;
    }
}

TEST(Accelerated, CapOneComponentAndNaNData) {
    Data data(300, 4);
    for (int cap : {1, 2, 3, 4, 7}) {
        const Result a = accelerated(data, "VVV", cap, -1.0);
        EXPECT_EQ(a.iterations, cap);
        for (double v : a.sigma) EXPECT_TRUE(std::isfinite(v));
    }
    Data one(50, 1);
    const Result a1 = accelerated(one, "VVV", 100, 1e-8);
    const Result p1 = plain(one, "VVV", 100, 1e-8);
    EXPECT_EQ(a1.iterations, 1);
    EXPECT_EQ(a1.final, p1.final);
    // A NaN value makes every log-likelihood NaN: the fit stops after its
    // first step, as loopU's does.
    Data bad(100, 2);
    bad.X[5] = std::numeric_limits<double>::quiet_NaN();
    const Result ab = accelerated(bad, "VVV", 100, 1e-8);
    EXPECT_EQ(ab.iterations, 1);
    EXPECT_TRUE(std::isnan(ab.llik));
}

}  // namespace
