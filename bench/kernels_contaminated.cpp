// Kernel benchmarks of the contaminated fit at the size of bench/loopC.R
// (n = 1e5, p = 3, q = 1, G = 3): the regression step of the M-step (weighted
// least squares and residual covariances of every component), plain and
// AVX2; the response densities; the E-step (row sums, log-likelihood and
// posteriors).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "contaminated/contaminated.h"
#include "internal.h"

namespace {

// Times the two halves of an iteration of the contaminated regression fit on one synthetic data
// set. The first benchmark repeats the M-step's regression from fixed memberships. The second runs
// that step once, untimed, to obtain fitted values, inverse covariances and component sizes, then
// repeats densities, row sums, log-likelihood and posteriors. New posteriors are not fed back, so
// iterations repeat the same work.
constexpr int N = 100000, P = 3, Q = 1, G = 3;

// Holds the inputs and the output buffers of mstep_cn. Each matrix in B is (P + 1) x Q, here 4 x
// 1, leaving room for an intercept beside the three covariates.
struct Regression {
    std::vector<double> x, y, z, fitted;
    tavolin::MatrixList SY, iSY, B;
    Regression()
        : x(static_cast<std::size_t>(N) * P), y(static_cast<std::size_t>(N) * Q),
          z(static_cast<std::size_t>(N) * G), fitted(static_cast<std::size_t>(N) * Q * G),
          SY(G, Q), iSY(G, Q), B(G, P + 1, Q) {
        std::mt19937_64 rng(7);
        std::normal_distribution<double> nd;
        std::uniform_real_distribution<double> ud(0.05, 1.0);
        for (auto &v : x) v = nd(rng);
        for (int i = 0; i < N; ++i) {
            // The columns of x are N apart, so x[i + N] is the second covariate; the third has no
            // effect. Covariates 2 and 4 give 1 + 2 - 2 = 1 before noise.
            y[i] = 1.0 + x[i] - 0.5 * x[i + N] + nd(rng);
            double s = 0;
            for (int g = 0; g < G; ++g) s += (z[i + static_cast<std::size_t>(N) * g] = ud(rng));
            for (int g = 0; g < G; ++g) z[i + static_cast<std::size_t>(N) * g] /= s;
        }
    }
};

// One regression step with unit weights, as loopC runs it for K = 0, M = 0.
void BM_regression_step(benchmark::State &st) {
    Regression R;
    tavolin::cn::MstepScratch s(st.range(0) == 0 ? tavolin::Isa::plain : tavolin::best_isa(),
                                N, P, Q, G, R.x.data(), false);
    char code[] = "VVV";
    char *model = code;
    for (auto _ : st) {
        tavolin::cn::mstep_cn(R.x.data(), R.y.data(), N, P, Q, G, R.z.data(), nullptr, nullptr,
                              nullptr, nullptr, 1e-8, 10, nullptr, &model, nullptr, nullptr,
                              nullptr, nullptr, R.fitted.data(), R.SY.data(), R.iSY.data(), 0,
                              R.B.data(), s, false);
        benchmark::DoNotOptimize(R.fitted.data());
    }
    // Reads the set held by the scratch, so argument 1 is labelled plain whenever best_isa does
    // not return avx2.
    st.SetLabel(s.isa == tavolin::Isa::avx2 ? "avx2" : "plain");
}

// The response densities and the E-step that follow it.
void BM_densities_estep(benchmark::State &st) {
    Regression R;
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::cn::MstepScratch s(isa, N, P, Q, G, R.x.data(), false);
    char code[] = "VVV";
    char *model = code;
    // Must come before the proportions and the loop, which read s.ng, R.fitted and R.iSY.
    tavolin::cn::mstep_cn(R.x.data(), R.y.data(), N, P, Q, G, R.z.data(), nullptr, nullptr,
                          nullptr, nullptr, 1e-8, 10, nullptr, &model, nullptr, nullptr, nullptr,
                          nullptr, R.fitted.data(), R.SY.data(), R.iSY.data(), 0, R.B.data(), s,
                          false);
    const std::size_t nG = static_cast<std::size_t>(N) * G;
    // z is a copy, so posteriors leaves R.z untouched.
    std::vector<double> Qd(nG), lQ(nG), sums(N), z(R.z), row(G), pi(G), logpi(G);
    for (int g = 0; g < G; ++g) {
        pi[g] = s.ng[g] / N;
        logpi[g] = std::log(pi[g]);
    }
    // The mixture holds bare pointers into the vectors above, which must not be resized while it
    // is in use.
    tavolin::Mixture m;
    m.n = N;
    m.G = G;
    m.pi = pi.data();
    m.logpi = logpi.data();
    m.Q = Qd.data();
    m.lQ = lQ.data();
    for (auto _ : st) {
        // Fills the arrays m.Q and m.lQ point to, so it has to precede row_sums, whose sums the
        // next two calls read.
        tavolin::cn::normal_density(isa, N, Q, G, R.y.data(), R.fitted.data(), R.iSY.data(), 1,
                                    Qd.data(), lQ.data());
        tavolin::row_sums(isa, m, sums.data());
        double l = tavolin::log_likelihood(m, sums.data(), tavolin::Labelled{}, row.data());
        tavolin::posteriors(isa, m, sums.data(), z.data(), row.data());
        benchmark::DoNotOptimize(l);
        benchmark::DoNotOptimize(z.data());
    }
}

}  // namespace

// Argument 0 selects the plain code, 1 the best instruction set available.
BENCHMARK(BM_regression_step)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_densities_estep)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
