// Soundness of the engine at its limits: log-determinants in many dimensions,
// failures and interrupts that end a call cleanly, fits that turn NaN, and a
// contaminated part of weight 0.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contaminated/contaminated.h"
#include "host.h"
#include "internal.h"
#include "primitives/densities.h"
#include "primitives/linalg.h"

namespace {

using V = std::vector<double>;
const double NaN = std::numeric_limits<double>::quiet_NaN();

struct Code {
    explicit Code(const char *s) : text(s), ptr(&text[0]) {}
    Code(const Code &) = delete;
    std::string text;
    char *ptr;
    char **get() { return &ptr; }
};

// A d x d matrix s * (I + r 11') (positive definite for r > -1/d) and its
// log-determinant d log s + log(1 + d r).
V equicorrelated(int d, double s, double r) {
    V A(static_cast<std::size_t>(d) * d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < d; ++i) A[i + static_cast<std::size_t>(d) * j] = s * ((i == j) + r);
    return A;
}

TEST(LogDeterminant, FiniteWhereTheDeterminantOverOrUnderflows) {
    struct Case {
        int d;
        double s, r;
    };
    for (const Case &c : {Case{60, 1e6, 0.0}, Case{120, 1e-4, 0.5}, Case{160, 100.0, 0.0},
                          Case{3, 2.0, 0.25}}) {
        V A = equicorrelated(c.d, c.s, c.r);
        const double want = c.d * std::log(c.s) + std::log1p(c.d * c.r);
        EXPECT_NEAR(tavolin::log_abs_det(A.data(), c.d, c.d), want, 1e-12 * std::fabs(want))
            << c.d;
        // The root of the determinant, and the geometric mean of a diagonal.
        EXPECT_NEAR(tavolin::det_root(A.data(), c.d, c.d), std::exp(want / c.d),
                    1e-12 * std::exp(want / c.d));
    }
    // The product itself keeps its meaning: inf at d = 60 with entries 1e6.
    V A = equicorrelated(60, 1e6, 0.0);
    double det = 0;
    determinant(A.data(), 60, 60, &det);
    EXPECT_EQ(det, std::numeric_limits<double>::infinity());
    EXPECT_NEAR(tavolin::geometric_mean(A.data(), 60, 61), 1e6, 1e-12 * 1e6);
    V tiny(120, 1e-4), mixed = {0.0, 1e-300, 1e-300};
    EXPECT_NEAR(tavolin::geometric_mean(tiny.data(), 120, 1), 1e-4, 1e-12 * 1e-4);
    EXPECT_EQ(tavolin::geometric_mean(mixed.data(), 3, 1), 0.0);
    // A singular matrix: log 0.
    V S = {1, 2, 2, 4};
    EXPECT_EQ(tavolin::log_abs_det(S.data(), 2, 2), -std::numeric_limits<double>::infinity());
}

TEST(LogDeterminant, DensitiesAndUnconstrainedEstimatorsInManyDimensions) {
    // N(0, I / 100) in d = 160 at its mean: log density 80 log 100 - 80 log 2pi.
    const int d = 160, n = 1, G = 1;
    V X(d, 0.0), mu(d, 0.0), P = equicorrelated(d, 100.0, 0.0), dens(1);
    int nn = n, dd = d, GG = G;
    dN(&nn, &dd, &GG, X.data(), mu.data(), P.data(), dens.data());
    const double logf = 80 * std::log(100.0) - 80 * tavolin::LOG_2PI;
    EXPECT_NEAR(std::log(dens[0]), logf, 1e-12 * logf);
    EXPECT_TRUE(std::isfinite(dens[0]));
    // "VVV" and "EEE" on a scatter matrix of determinant 1e360.
    for (const char *code : {"VVV", "EEE", "EVV", "VEE"}) {
        const int k = 60;
        tavolin::MatrixList W(1, k), Sigma(1, k), invSigma(1, k);
        V A = equicorrelated(k, 1e6, 0.1), logdet(1), D(k * k), w = {1.0};
        W.load(A.data());
        tavolin::set_identity(D.data(), k);
        Code model(code);
        modeltype(k, w.data(), 1, D.data(), W.data(), Sigma.data(), invSigma.data(),
                  logdet.data(), 1e-10, 100, model.get());
        const double want = k * std::log(1e6) + std::log1p(k * 0.1);
        EXPECT_NEAR(logdet[0], want, 1e-10 * want) << code;
    }
}

// dN on sizes whose blocks cannot be held: the call ends in the host's error.
TEST(Failures, AllocationFailureEndsInAnErrorNamingTheEntry) {
    int n = 1, d = std::numeric_limits<int>::max(), G = 1;
    V X(1), M(1), P(1), dens(1, -1.0);
    auto call = [&] { dN(&n, &d, &G, X.data(), M.data(), P.data(), dens.data()); };
    EXPECT_FALSE(host::run_catching(call));
    EXPECT_EQ(host::last_error(), "not enough memory for dN: n = 1, d = 2147483647, G = 1");
    EXPECT_EQ(dens[0], -1.0);  // nothing half written
    // A call that succeeds raises nothing.
    d = 1;
    X[0] = 0;
    M[0] = 0;
    P[0] = 1;
    EXPECT_TRUE(host::run_catching(call));
    EXPECT_NEAR(dens[0], 1 / std::sqrt(2 * M_PI), 1e-15);
}

TEST(Failures, LapackFailureGivesNaN) {
    // A singular matrix has no inverse: every entry NaN, not a partial one.
    V A = {1, 2, 2, 4};
    inverse(A.data(), 2);
    for (double a : A) EXPECT_TRUE(std::isnan(a));
    V B = {2, 0, 0, 4};
    inverse(B.data(), 2);
    EXPECT_EQ(B, (V{0.5, 0, 0, 0.25}));
}

// Two well separated groups in one variable, as long fits.
struct Groups {
    int n = 200, d = 1, G = 2;
    V X, z;
    Groups() {
        for (int i = 0; i < n; ++i) X.push_back((i % 2 ? 8.0 : 0.0) + std::sin(1.3 * i));
        z.assign(static_cast<std::size_t>(n) * G, 0.0);
        for (int i = 0; i < n; ++i) z[i + static_cast<std::size_t>(n) * (i % 2)] = 1.0;
    }
};

struct LoopU {
    Groups g;
    V sigma = V(2), invsigma = V(2), mu = V(2), pi = V(2);
    std::vector<int> labels = std::vector<int>(200, 0), cls = std::vector<int>(200, -1);
    int maxit = 10, cap = 50, iter = 0;
    double tol = 1e-8, eps = -1, llik = 0, fin = 0;  // eps < 0: run to the cap
    std::string code = "VVV";
    void operator()() {
        char *model = &code[0];
        loopU(&g.n, &g.d, &g.G, g.z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
              &maxit, g.X.data(), labels.data(), &model, &cap, &eps, pi.data(), &iter, &llik,
              &fin, cls.data());
    }
};

struct MainLoop {
    Groups g;
    V sigma = V(2), invsigma = V(2), mu = V(2), pi = V(2), L = V(50), D = V(1);
    std::vector<int> cls = std::vector<int>(200, -1);
    int maxit = 10, cap = 50, steps = 0;
    double tol = 1e-8, eps = -1;
    std::string code = "VVV";
    void operator()() {
        char *model = &code[0];
        main_loop(&g.n, &g.d, &g.G, g.z.data(), sigma.data(), invsigma.data(), mu.data(),
                  pi.data(), &cap, &eps, &tol, &maxit, g.X.data(), nullptr, &model,
                  L.data(), &steps, cls.data(), D.data());
    }
};

struct LoopC {
    Groups g;
    int p = 1, q = 1, maxit = 10, itmax = 50, iter = 0, L = 1, M = 1, K = 1;
    double tol = 1e-8, eps = -1, llik = 0, llikX = 0;
    V y, sigma = V(2), invsigma = V(2), mu = V(2), pi = V(2), vX = V(400, 0.9),
         vY = V(400, 0.9), etaX = V(2, 2.0), alphaX = V(2, 0.9), holdX = {0},
         lowerX = V(2, 0.5), alphaY = V(2, 0.9), holdY = {0}, lowerY = V(2, 0.5),
         etaY = V(2, 2.0), sigmaY = V(2), invsigmaY = V(2), fitted = V(400), B = V(4);
    std::vector<int> labels = std::vector<int>(200, 0), cls = std::vector<int>(200, -1);
    std::string code = "VVV";
    LoopC() {
        for (int i = 0; i < g.n; ++i) y.push_back(2 * g.X[i] + std::cos(2.1 * i));
    }
    void operator()() {
        char *model = &code[0];
        loopC(&g.n, &p, &q, &g.G, g.z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
              &maxit, g.X.data(), y.data(), labels.data(), &model, &itmax, &eps, pi.data(),
              &iter, &llik, &llikX, cls.data(), vX.data(), vY.data(), etaX.data(),
              alphaX.data(), holdX.data(), lowerX.data(), alphaY.data(), holdY.data(),
              lowerY.data(), etaY.data(), sigmaY.data(), invsigmaY.data(), fitted.data(),
              nullptr, &L, &M, &K, B.data());
    }
};

// An interrupt at an iteration boundary ends each fit with the host's error;
// every owner unwinds first (the leak checker sees what would be left).
TEST(Interrupts, EachDriverEndsAtTheBoundaryWithAnError) {
    LoopU u;
    MainLoop m;
    LoopC c;
    host::interrupt_on_check(2);
    EXPECT_FALSE(host::run_catching(u));
    EXPECT_EQ(host::last_error(), "loopU interrupted at iteration 2");
    host::interrupt_on_check(2);
    EXPECT_FALSE(host::run_catching(m));
    EXPECT_EQ(host::last_error(), "main_loop interrupted at iteration 2");
    host::interrupt_on_check(2);
    EXPECT_FALSE(host::run_catching(c));
    EXPECT_EQ(host::last_error(), "loopC interrupted at iteration 2");
    // Without an interrupt every fit runs to its end, checking once per
    // iteration (the "*" of loopU and loopC printed under its own protection).
    host::interrupt_on_check(0);
    host::clear();
    LoopU u2;
    MainLoop m2;
    LoopC c2;
    EXPECT_TRUE(host::run_catching(u2));
    EXPECT_TRUE(host::run_catching(m2));
    EXPECT_TRUE(host::run_catching(c2));
    EXPECT_GT(u2.iter, 2);
    EXPECT_GT(c2.iter, 2);
    EXPECT_EQ(host::interrupt_checks(), u2.iter + m2.steps + c2.iter);
    EXPECT_EQ(host::console(), std::string(u2.iter + c2.iter, '*'));
}

// A NaN observation makes every mean and covariance NaN: each driver stops
// at the first NaN log-likelihood, and no row is classified.
TEST(NaNFits, StopAtTheFirstNaNAndClassifyNothing) {
    LoopU u;
    u.g.X[7] = NaN;
    u();
    EXPECT_EQ(u.iter, 1);
    EXPECT_TRUE(std::isnan(u.llik) && std::isnan(u.fin));
    EXPECT_EQ(u.cls, std::vector<int>(200, 0));
    MainLoop m;
    m.g.X[7] = NaN;
    m();
    EXPECT_EQ(m.steps, 3);  // the three start-up steps always run
    EXPECT_TRUE(std::isnan(m.L[2]));
    EXPECT_EQ(m.cls, std::vector<int>(200, 0));
    LoopC c;
    c.g.X[7] = NaN;
    c();
    EXPECT_EQ(c.iter, 1);
    EXPECT_EQ(c.cls, std::vector<int>(200, 0));
    // get_group itself keeps its rule: a NaN row is component 1.
    V z = {NaN, NaN};
    int label = -1;
    get_group(2, 1, z.data(), &label);
    EXPECT_EQ(label, 1);
}

// A model code that names no structure ends every fitting entry in an
// error that names the code, whatever its form.
TEST(UnknownModel, EveryFittingEntryNamesTheCode) {
    const std::string list = "must be one of EII, VII";
    for (const char *code : {"XYZ", "vvv", "VVVV", "", "EEE\x01"}) {
        LoopU u;
        u.code = code;
        EXPECT_FALSE(host::run_catching(u)) << code;
        EXPECT_EQ(host::last_error().rfind("loopU: unknown model code", 0), 0u);
        MainLoop m;
        m.code = code;
        EXPECT_FALSE(host::run_catching(m)) << code;
        EXPECT_NE(host::last_error().find("main_loop: unknown model code"), std::string::npos);
        LoopC c;
        c.code = code;
        EXPECT_FALSE(host::run_catching(c)) << code;
        EXPECT_NE(host::last_error().find(list), std::string::npos);
    }
    LoopC c;
    c.code = "XYZ";
    EXPECT_FALSE(host::run_catching(c));
    EXPECT_NE(host::last_error().find("\"XYZ\""), std::string::npos) << host::last_error();
    c.code = "EEE\x01";
    EXPECT_FALSE(host::run_catching(c));
    EXPECT_NE(host::last_error().find("\"EEE?\""), std::string::npos) << host::last_error();
    c.code = std::string(40, 'V');
    EXPECT_FALSE(host::run_catching(c));
    EXPECT_NE(host::last_error().find("\"" + std::string(20, 'V') + "...\""), std::string::npos)
        << host::last_error();
    // Covariates that are not modelled read no code.
    LoopC r;
    r.K = 0;
    r.L = 0;
    r.code = "XYZ";
    EXPECT_TRUE(host::run_catching(r));
}

// With alpha = 1 there are no bad points: a far observation whose inflated
// density dwarfs the plain one still has v = 1, and alpha = 0 gives v = 0.
TEST(ContaminatedWeights, AZeroWeightContributesExactlyZero) {
    const int n = 3, d = 1, G = 1;
    V X = {0.0, 60.0, 1e5}, M = {0.0}, P = {1.0}, eta = {1e6};
    tavolin::MatrixList Pl(G, d);
    Pl.load(P.data());
    for (double a : {1.0, 0.0}) {
        V alpha = {a}, f(n), logf(n), v(n, -1);
        tavolin::cn::DensityScratch s(n, G);
        tavolin::cn::contaminated_density(tavolin::best_isa(), n, d, G, X.data(), M.data(), Pl.data(), eta.data(),
                                          alpha.data(), 0, f.data(), logf.data(), v.data(), s);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(v[i], a) << i;
            const double lg = -0.5 * (X[i] * X[i] + tavolin::LOG_2PI);
            const double lb = lg + 0.5 * X[i] * X[i] * (1 - 1e-6) - 0.5 * std::log(1e6);
            EXPECT_NEAR(logf[i], a == 1 ? lg : lb, 1e-9 * std::fabs(lg)) << i;
            EXPECT_FALSE(std::isnan(f[i]));
        }
    }
}

}  // namespace
