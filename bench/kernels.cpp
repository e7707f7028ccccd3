// Kernel benchmarks: distances, scatter matrices, means, densities, E-steps
// and each covariance structure's M-step, at d = 5, 10, 20.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "internal.h"

namespace {

constexpr int N = 100000;
constexpr int G = 5;

struct Data {
    int n, d;
    std::vector<double> X, z, mu;
    tavolin::MatrixList P;
    Data(int n_, int d_) : n(n_), d(d_), X(static_cast<std::size_t>(n_) * d_),
                           z(static_cast<std::size_t>(n_) * G), mu(static_cast<std::size_t>(G) * d_),
                           P(G, d_) {
        std::mt19937_64 rng(42);
        std::normal_distribution<double> nd;
        std::uniform_real_distribution<double> ud(0.05, 1.0);
        for (auto &x : X) x = nd(rng);
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int g = 0; g < G; ++g) s += (z[i + static_cast<std::size_t>(n) * g] = ud(rng));
            for (int g = 0; g < G; ++g) z[i + static_cast<std::size_t>(n) * g] /= s;
        }
        get_mu(d, G, n, X.data(), z.data(), mu.data());
        for (int g = 0; g < G; ++g)
            for (int j = 0; j < d; ++j)
                for (int i = 0; i < d; ++i)
                    P[g][i + d * j] = (i == j) ? 1.0 + 0.1 * g : (i + j == d - 1 ? 0.05 : 0.0);
    }
};

void BM_distances(benchmark::State &st) {
    Data D(N, static_cast<int>(st.range(0)));
    std::vector<double> delta(static_cast<std::size_t>(N) * G);
    for (auto _ : st) {
        get_delta(D.n, D.d, D.X.data(), G, D.mu.data(), D.P.data(), delta.data(), 0);
        benchmark::DoNotOptimize(delta.data());
    }
}

void BM_densities(benchmark::State &st) {
    Data D(N, static_cast<int>(st.range(0)));
    std::vector<double> dens(static_cast<std::size_t>(N) * G);
    for (auto _ : st) {
        get_PX(D.n, D.d, D.X.data(), G, D.mu.data(), D.P.data(), dens.data(), 0);
        benchmark::DoNotOptimize(dens.data());
    }
}

void BM_means(benchmark::State &st) {
    Data D(N, static_cast<int>(st.range(0)));
    for (auto _ : st) {
        get_mu(D.d, G, D.n, D.X.data(), D.z.data(), D.mu.data());
        benchmark::DoNotOptimize(D.mu.data());
    }
}

void BM_scatter(benchmark::State &st) {
    Data D(N, static_cast<int>(st.range(0)));
    tavolin::MatrixList W(G, D.d);
    for (auto _ : st) {
        for (int g = 0; g < G; ++g)
            Covariance(D.n, D.d, G, D.X.data(), D.z.data(), D.mu.data(), g, W[g]);
        benchmark::DoNotOptimize(W[0]);
    }
}

void BM_gaussian_estep(benchmark::State &st) {
    Data D(N, static_cast<int>(st.range(0)));
    std::vector<double> logdet(G, 0.0), z = D.z, pi(G);
    tavolin::MatrixList Sigma(G, D.d);
    for (auto _ : st) {
        z = D.z;
        weights(D.X.data(), D.n, D.d, G, D.mu.data(), Sigma.data(), D.P.data(), logdet.data(),
                z.data());
        benchmark::DoNotOptimize(z.data());
    }
}

// One structure's estimator from fixed scatter matrices.
void BM_structure(benchmark::State &st, std::string code) {
    const int d = static_cast<int>(st.range(0));
    Data D(N / 10, d);
    tavolin::MatrixList W(G, d), Sigma(G, d), invSigma(G, d);
    for (int g = 0; g < G; ++g) Covariance(D.n, d, G, D.X.data(), D.z.data(), D.mu.data(), g, W[g]);
    std::vector<double> pi(G), logdet(G), Dm(static_cast<std::size_t>(d) * d);
    get_pi(D.n, G, D.z.data(), pi.data());
    char *model = code.data();
    for (auto _ : st) {
        tavolin::set_identity(Dm.data(), d);
        modeltype(d, pi.data(), G, Dm.data(), W.data(), Sigma.data(), invSigma.data(),
                  logdet.data(), 1e-10, 1000, &model);
        benchmark::DoNotOptimize(logdet.data());
    }
}

}  // namespace

BENCHMARK(BM_distances)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_densities)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_means)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scatter)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gaussian_estep)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

#define STRUCTURE(code) \
    BENCHMARK_CAPTURE(BM_structure, code, std::string(#code))->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond)
STRUCTURE(EII); STRUCTURE(VII); STRUCTURE(EEI); STRUCTURE(VEI); STRUCTURE(EVI); STRUCTURE(VVI);
STRUCTURE(EEE); STRUCTURE(EEV); STRUCTURE(VEV); STRUCTURE(VVV); STRUCTURE(EVE); STRUCTURE(VVE);
STRUCTURE(VEE); STRUCTURE(EVV);

BENCHMARK_MAIN();
