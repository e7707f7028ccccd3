// Kernel benchmarks: distances, scatter matrices, means, densities, E-steps
// and each covariance structure's M-step, at d = 5, 10, 20.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gaussian/gaussian.h"
#include "internal.h"

namespace {

// Times the Gaussian mixture kernels on synthetic data, from single passes over the rows up to
// five-iteration fits. Each benchmark except the one for exponentials builds a Data object before
// its timed loop, so generating inputs costs nothing in the reported time. Inside the loop a
// kernel writes into buffers allocated beforehand, and one of those results is then passed to
// DoNotOptimize. Inputs that a kernel overwrites are restored at the top of the iteration, and
// that copy is timed too. The registrations at the end choose dimension, instruction set and
// covariance structure.
constexpr int N = 100000;
constexpr int G = 5;

// Synthetic input shared by the benchmarks: X is n x d, z is n x G and mu is G x d, all
// column-major, while P holds one d x d matrix per component. The fixed seed gives the same
// numbers on each construction with the same sizes and standard library.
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
            // Draws start at 0.05, so the sum over five components is at least 0.25 and the
            // division below is well defined. Afterwards each row of z sums to one up to rounding.
            for (int g = 0; g < G; ++g) s += (z[i + static_cast<std::size_t>(n) * g] = ud(rng));
            for (int g = 0; g < G; ++g) z[i + static_cast<std::size_t>(n) * g] /= s;
        }
        // Needs X filled and z normalised, because the means are weighted by these memberships.
        get_mu(d, G, n, X.data(), z.data(), mu.data());
        // Builds symmetric positive definite matrices: the diagonal is 1 + 0.1 g and the
        // antidiagonal 0.05. For odd d the two meet in the centre, where the i == j test comes
        // first; with d = 5, entry (2, 2) of component 3 is 1.3, not 0.05. A row has at most one
        // off-diagonal entry, so the diagonal dominates.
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
        // Overwrites D.mu, but X and z stay as they were, so successive iterations do the same
        // work.
        get_mu(D.d, G, D.n, D.X.data(), D.z.data(), D.mu.data());
        benchmark::DoNotOptimize(D.mu.data());
    }
}

void BM_scatter(benchmark::State &st) {
    Data D(N, static_cast<int>(st.range(0)));
    tavolin::MatrixList W(G, D.d);
    for (auto _ : st) {
        // One timed iteration covers all G components, not a single Covariance call.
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
        // Restores the memberships, since weights writes its result into z. The vector already has
        // the right size, so this copies 500000 doubles without allocating.
        z = D.z;
        weights(D.X.data(), D.n, D.d, G, D.mu.data(), Sigma.data(), D.P.data(), logdet.data(),
                z.data());
        benchmark::DoNotOptimize(z.data());
    }
}

// The drivers' M-step (means, scatter matrices, proportions, structure) and
// log-densities with their working storage, under each instruction set.
// n x G exponentials of log-densities spread over (-200, 0), as an E-step
// takes them.
void BM_exp(benchmark::State &st, tavolin::Isa isa) {
    std::vector<double> x(static_cast<std::size_t>(N) * G), y(x.size());
    std::mt19937_64 rng(7);
    // The smallest result is about exp(-200) = 1.4e-87, far above the smallest normal double, so
    // subnormal results do not distort the timing.
    std::uniform_real_distribution<double> ud(-200.0, 0.0);
    for (auto &v : x) v = ud(rng);
    for (auto _ : st) {
        tavolin::exp_array(isa, x.size(), x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_work_mstep(benchmark::State &st, std::string code, tavolin::Isa isa) {
    const int d = static_cast<int>(st.range(0));
    Data D(N, d);
    // The workspace is constructed once, outside the loop, so its setup is not part of the
    // measured M-step.
    tavolin::GaussianWork ws(isa, D.n, d, G, D.X.data());
    tavolin::MatrixList W(G, d), Sigma(G, d), invSigma(G, d);
    std::vector<double> logdet(G), Dm(static_cast<std::size_t>(d) * d);
    // The interface takes a char **, so model points into this function's own copy of the string,
    // which must outlive the loop.
    char *model = code.data();
    for (auto _ : st) {
        // Resets the matrix so that an iteration does not start from what the preceding call left
        // in it.
        tavolin::set_identity(Dm.data(), d);
        tavolin::work_mstep(ws, D.X.data(), D.z.data(), D.mu.data(), W.data(), Sigma.data(),
                            invSigma.data(), logdet.data(), 1e-10, 1000, Dm.data(), &model);
        benchmark::DoNotOptimize(logdet.data());
    }
}

void BM_work_log_dens(benchmark::State &st, bool diagonal, tavolin::Isa isa) {
    const int d = static_cast<int>(st.range(0));
    Data D(N, d);
    // Clears everything off the diagonal, leaving 1 + 0.1 g on it. This is the only difference in
    // input between the diagonal and full cases.
    if (diagonal)
        for (int g = 0; g < G; ++g)
            for (int j = 0; j < d; ++j)
                for (int i = 0; i < d; ++i)
                    if (i != j) D.P[g][i + d * j] = 0.0;
    tavolin::GaussianWork ws(isa, D.n, d, G, D.X.data());
    std::vector<double> logdet(G, 0.5), ell(static_cast<std::size_t>(N) * G);
    for (auto _ : st) {
        tavolin::work_log_dens(ws, D.X.data(), D.mu.data(), D.P.data(), logdet.data(),
                               ell.data());
        benchmark::DoNotOptimize(ell.data());
    }
}

// One loopU or main_loop iteration (a fit of 5 iterations, per iteration).
void BM_fit(benchmark::State &st, std::string code, bool classic) {
    const int d = static_cast<int>(st.range(0));
    Data D(N, d);
    // cap limits the EM iterations and maxit the inner iterations of the M-step. With eps
    // negative, a convergence test on the size of a change cannot succeed, since a magnitude is
    // never below -1.
    int n = D.n, dd = d, g = G, maxit = 100, cap = 5, iter = 0, steps = 0;
    double tol = 1e-8, eps = -1.0, ll = 0.0, fl = 0.0;
    // Declaration order matters here: inv takes its size from sigma. L has cap entries, so it
    // grows with the iteration limit.
    std::vector<double> z, sigma(static_cast<std::size_t>(G) * d * d), inv(sigma.size()),
        mu(static_cast<std::size_t>(G) * d), pi(G), L(cap), Dm(static_cast<std::size_t>(d) * d);
    // Known classes are numbered from 1 to G, so zeros leave every row unlabelled.
    std::vector<int> labels(N, 0), cls(N);
    char *model = code.data();
    for (auto _ : st) {
        // The fit updates z in place; without this copy a later run would start from memberships
        // already fitted.
        z = D.z;
        // The two drivers order their arguments differently: main_loop_fit takes cap and eps
        // before tol and maxit, loopU_fit takes them after the model.
        if (classic)
            tavolin::main_loop_fit(tavolin::best_isa(), &n, &dd, &g, z.data(), sigma.data(),
                                   inv.data(), mu.data(), pi.data(), &cap, &eps, &tol, &maxit,
                                   D.X.data(), nullptr, &model, L.data(), &steps, cls.data(),
                                   Dm.data());
        else
            tavolin::loopU_fit(tavolin::best_isa(), &n, &dd, &g, z.data(), sigma.data(),
                               inv.data(), mu.data(), &tol, &maxit, D.X.data(), labels.data(),
                               &model, &cap, &eps, pi.data(), &iter, &ll, &fl, cls.data());
        benchmark::DoNotOptimize(z.data());
    }
    // The reported time is for the whole run, so divide it by five for one iteration.
    st.SetLabel("5 EM iterations per run");
}

// One structure's estimator from fixed scatter matrices.
void BM_structure(benchmark::State &st, std::string code) {
    const int d = static_cast<int>(st.range(0));
    // The rows only feed the scatter matrices and proportions computed before the loop, so a tenth
    // of them is enough; the timed call sees only d, G and these summaries.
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

BENCHMARK_CAPTURE(BM_exp, avx2, tavolin::Isa::avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_exp, plain, tavolin::Isa::plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_work_mstep, VVV_avx2, std::string("VVV"), tavolin::Isa::avx2)
    ->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
// Registered at d = 10 alone, to be compared with the AVX2 case of the same dimension.
BENCHMARK_CAPTURE(BM_work_mstep, VVV_plain, std::string("VVV"), tavolin::Isa::plain)
    ->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_work_mstep, VVI_avx2, std::string("VVI"), tavolin::Isa::avx2)
    ->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_work_log_dens, full_avx2, false, tavolin::Isa::avx2)
    ->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_work_log_dens, full_plain, false, tavolin::Isa::plain)
    ->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_work_log_dens, diagonal_avx2, true, tavolin::Isa::avx2)
    ->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
// The code serves both as part of the benchmark's name and as the string passed in: FIT(EII)
// registers loopU_EII and main_loop_EII. The last line has no semicolon, because the use supplies
// it.
#define FIT(code) \
    BENCHMARK_CAPTURE(BM_fit, loopU_##code, std::string(#code), false)->Arg(10)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_fit, main_loop_##code, std::string(#code), true)->Arg(10)->Unit(benchmark::kMillisecond)
FIT(EII); FIT(VVI); FIT(EEE); FIT(VVV);

// Reported in microseconds, as the timed work does not grow with the number of rows.
#define STRUCTURE(code) \
    BENCHMARK_CAPTURE(BM_structure, code, std::string(#code))->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond)
STRUCTURE(EII); STRUCTURE(VII); STRUCTURE(EEI); STRUCTURE(VEI); STRUCTURE(EVI); STRUCTURE(VVI);
STRUCTURE(EEE); STRUCTURE(EEV); STRUCTURE(VEV); STRUCTURE(VVV); STRUCTURE(EVE); STRUCTURE(VVE);
STRUCTURE(VEE); STRUCTURE(EVV);

BENCHMARK_MAIN();
