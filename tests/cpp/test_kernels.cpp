// The vector kernels of the Gaussian fits: the AVX2 and the plain code paths
// give the same bits as each other and as the formulas, down to whole fits.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contaminated/contaminated.h"
#include "gaussian/gaussian.h"
#include "internal.h"

namespace {

using V = std::vector<double>;
using tavolin::Isa;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Follows the library's own choice and not the processor alone, so the AVX2 halves of the tests
// are left out whenever best_isa() settles on another path.
bool have_avx2() { return tavolin::best_isa() == Isa::avx2; }

// Same bits, NaN included.
bool same_bits(const double *a, const double *b, std::size_t len) {
    // Comparing bytes is stricter than ==: +0 and -0 differ, and a NaN matches only a NaN of the
    // same sign and payload. Equal NaN do pass, so a test that needs finite results must ask for
    // that separately.
    return std::memcmp(a, b, len * sizeof(double)) == 0;
}

// A linear congruential generator in wrapping unsigned arithmetic: the same seed gives the same
// data in each run, so a failure can be repeated.
V numbers(std::size_t len, unsigned seed, double scale = 2.0) {
    V v(len);
    unsigned x = seed * 2654435761u + 1u;
    for (double &e : v) {
        x = x * 1664525u + 1013904223u;
        // The shift drops the 8 lowest bits, the least random ones of such a generator, and leaves
        // 24. Dividing by 2^24 gives [0, 1), stretched to [-scale, scale): a shifted value of 0
        // becomes -scale, 8388608 becomes 0.
        e = ((static_cast<double>(x >> 8) / 16777216.0) * 2.0 - 1.0) * scale;
    }
    return v;
}

// Memberships with rows summing to 1.
V memberships(int n, int G, unsigned seed) {
    V z = numbers(static_cast<std::size_t>(n) * G, seed);
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        // Stores the raw value and adds it in one go. The 0.01 keeps each entry positive, so s is
        // at least 0.01 * G and the division below is never by zero.
        for (int g = 0; g < G; ++g) s += (z[i + n * g] = std::fabs(z[i + n * g]) + 0.01);
        for (int g = 0; g < G; ++g) z[i + n * g] /= s;
    }
    return z;
}

// A writable copy of a model name behind the char ** that the fits take. ptr points into this
// object's own text, so text must be declared first, and the object has to stay in place: a copy's
// ptr would still point into the original.
struct Code {
    explicit Code(const char *s) : text(s), ptr(&text[0]) {}
    std::string text;
    char *ptr;
    char **get() { return &ptr; }
};

// The arguments one M-step writes to. The matrices and logdet start as NaN, so an entry that the
// M-step leaves alone can be told from one it computed; the W check for diagonal models relies on
// this.
struct Step {
    Step(int G, int d)
        : W(G, d, d, NaN), Sigma(G, d, d, NaN), invSigma(G, d, d, NaN), logdet(G, NaN),
          mu(static_cast<std::size_t>(G) * d), D(static_cast<std::size_t>(d) * d) {
        // Each Step starts from the same D, so the reference and the kernels set out from equal
        // arguments.
        tavolin::set_identity(D.data(), d);
    }
    tavolin::MatrixList W, Sigma, invSigma;
    V logdet, mu, D;
};

void expect_same_lists(const tavolin::MatrixList &a, const tavolin::MatrixList &b,
                       const std::string &what) {
    for (int g = 0; g < a.size(); ++g)
        EXPECT_TRUE(same_bits(a[g], b[g], a.block_size())) << what << ", g = " << g;
}

TEST(Kernels, MStepAndLogDensitiesMatchThePlainFormulasUnderBothPaths) {
    // partial blocks of observations, every padding of the variables, a
    // structure with full and one with diagonal scatter matrices
    const int n = 301, G = 3;
    for (int d : {1, 2, 3, 4, 5, 7, 8, 9, 10, 13, 20}) {
        V X = numbers(static_cast<std::size_t>(n) * d, d), z = memberships(n, G, 50 + d);
        for (const char *model : {"VVV", "VVI", "EEE", "EII"}) {
            const std::string where = std::string(model) + ", d = " + std::to_string(d);
            // True for VVI and EII, the models for which only the diagonal of W is compared with
            // the reference.
            const bool diag = model[2] == 'I';
            // reference: the exported M-step, sums one term at a time
            Step ref(G, d);
            Code c(model);
            // Called once for each model, outside the loop over the paths: both paths are held to
            // this one result and so to each other.
            mstep(X.data(), n, d, G, z.data(), ref.mu.data(), ref.W.data(), ref.Sigma.data(),
                  ref.invSigma.data(), ref.logdet.data(), 1e-10, 100, ref.D.data(), c.get());
            for (Isa isa : {Isa::plain, Isa::avx2}) {
                if (isa == Isa::avx2 && !have_avx2()) continue;
                // The workspace carries state between the calls: work_mstep leaves the proportions
                // in ws.pi, checked below, and work_log_dens then runs on the same workspace. Each
                // path gets its own workspace and a fresh Step, so nothing carries over from the
                // other path.
                tavolin::GaussianWork ws(isa, n, d, G, X.data());
                Step s(G, d);
                tavolin::work_mstep(ws, X.data(), z.data(), s.mu.data(), s.W.data(),
                                    s.Sigma.data(), s.invSigma.data(), s.logdet.data(), 1e-10,
                                    100, s.D.data(), c.get());
                EXPECT_TRUE(same_bits(s.mu.data(), ref.mu.data(), s.mu.size())) << where;
                for (int g = 0; g < G; ++g)
                    for (int b = 0; b < d; ++b)
                        for (int a = 0; a < d; ++a) {
                            const double got = s.W[g][a + d * b], want = ref.W[g][a + d * b];
                            // For a diagonal model work_mstep must not touch W off the diagonal:
                            // the NaN from Step has to be there still. The reference is not
                            // consulted for these entries.
                            if (diag && a != b)
                                EXPECT_TRUE(std::isnan(got)) << where;
                            else
                                EXPECT_TRUE(same_bits(&got, &want, 1)) << where;
                        }
                expect_same_lists(s.Sigma, ref.Sigma, where);
                expect_same_lists(s.invSigma, ref.invSigma, where);
                EXPECT_TRUE(same_bits(s.logdet.data(), ref.logdet.data(), G)) << where;
                V pi(G);
                get_pi(n, G, z.data(), pi.data());
                EXPECT_TRUE(same_bits(ws.pi.data(), pi.data(), G)) << where;

                V ell(static_cast<std::size_t>(n) * G), delta(ell.size());
                tavolin::work_log_dens(ws, X.data(), s.mu.data(), s.invSigma.data(),
                                       s.logdet.data(), ell.data());
                for (int g = 0; g < G; ++g) {
                    // the distance formula, one term at a time
                    for (int i = 0; i < n; ++i) {
                        double total = 0.0;
                        for (int a = 0; a < d; ++a) {
                            // The order of the operations is part of what is tested. The residuals
                            // are first summed against column a of the precision matrix, and only
                            // then multiplied by residual a; another order could round differently
                            // and change the last bits.
                            double sa = 0.0;
                            for (int t = 0; t < d; ++t)
                                sa += (X[i + n * t] - s.mu[g + G * t]) * s.invSigma[g][t + d * a];
                            total += sa * (X[i + n * a] - s.mu[g + G * a]);
                        }
                        // The brackets fix the rounding: half the log determinant is subtracted
                        // before the constant term. Adding the two constants first could give
                        // other bits.
                        const double want = ((-0.5 * total) - (0.5 * s.logdet[g])) -
                                            ((d * 0.5) * tavolin::LOG_2PI);
                        // An ASSERT ends the test at the first wrong entry; otherwise one faulty
                        // kernel could report up to 301 * 3 = 903 failures for each model and
                        // dimension.
                        ASSERT_TRUE(same_bits(&ell[i + n * g], &want, 1)) << where << ", i = " << i;
                    }
                }
            }
        }
    }
}

TEST(Kernels, DiagonalDistancesWithInfiniteOrMissingData) {
    // a zero off the diagonal times an infinite residual is NaN in the
    // formula; the shortcut for diagonal precision matrices must agree
    const int n = 40, d = 3, G = 1;
    V X = numbers(static_cast<std::size_t>(n) * d, 9);
    // Observation 3 has an infinite first variable. For a = 1 the formula forms Inf * 0 = NaN, so
    // its total is NaN although P is diagonal. Observations 7 and 11 do the same through the
    // second and third variables.
    X[3] = Inf;
    X[n + 7] = -Inf;
    X[2 * n + 11] = NaN;
    // Observation 20 overflows without any infinite input: its first residual is about 1e308, and
    // times the precision 2.0 it exceeds the largest double, about 1.8e308. The total is +Inf, not
    // NaN, and the kernel must tell these apart.
    X[20] = 1e308;
    X[n + 20] = -1e308;
    V mu = {0.5, -1e308, 0.25};
    V P = {2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 4.0};  // P_22 = 0 as well
    for (Isa isa : {Isa::plain, Isa::avx2}) {
        if (isa == Isa::avx2 && !have_avx2()) continue;
        V out(n), scratch(tavolin::distance_scratch(d));
        tavolin::distances(isa, 0, n, d, X.data(), G, mu.data(), P.data(), 0, out.data(),
                           scratch.data());
        for (int i = 0; i < n; ++i) {
            double total = 0.0;
            for (int a = 0; a < d; ++a) {
                double sa = 0.0;
                for (int t = 0; t < d; ++t) sa += (X[i + n * t] - mu[t]) * P[t + d * a];
                total += sa * (X[i + n * a] - mu[a]);
            }
            // Only the presence of a NaN is compared here, since its sign and payload may depend
            // on the order of operations. The other values, infinities included, must be equal.
            if (std::isnan(total))
                EXPECT_TRUE(std::isnan(out[i])) << "i = " << i;
            else
                EXPECT_EQ(out[i], total) << "i = " << i;
        }
    }
}

TEST(Kernels, EightLaneDistancesHaveTheBitsOfTheFourLaneOnes) {
    if (!tavolin::wide_lanes(tavolin::best_isa())) GTEST_SKIP() << "no AVX-512 here";
    // Blocks whole and cut short, full and diagonal precision matrices (one
    // diagonal with a zero on it), far, infinite and missing data.
    const int n = 301, G = 3;
    // d is the number of variables, i0 the first observation and m how many follow from there.
    // Each case keeps i0 + m within n; 256 + 45 and 300 + 1 end exactly at 301.
    struct Case { int d, i0, m; };
    for (const Case c : {Case{1, 0, 256}, Case{3, 256, 45}, Case{10, 0, 256}, Case{10, 7, 31},
                         Case{5, 300, 1}, Case{4, 33, 200}}) {
        const int d = c.d;
        V X = numbers(static_cast<std::size_t>(n) * d, 40 + d, 3.0);
        // Falls back to observation 0 where i0 + 3 would lie past the data: with i0 = 300 the
        // index 303 is not below 301.
        X[c.i0 + 3 < n ? c.i0 + 3 : 0] = 1e300;
        // Leaves out the block of one observation, since rows 10 and 17 of a block exist only in
        // the longer ones. The NaN goes into the last variable, the Inf into the first.
        if (c.m > 20) {
            X[c.i0 + 10] = Inf;
            X[c.i0 + 17 + static_cast<std::size_t>(n) * (d - 1)] = NaN;
        }
        V mu = numbers(static_cast<std::size_t>(G) * d, 7);
        tavolin::MatrixList P(G, d, d, 0.0);
        for (int g = 0; g < G; ++g)
            for (int b = 0; b < d; ++b)
                for (int a = 0; a < d; ++a)
                    P[g][a + d * b] = a == b ? 1.0 + 0.5 * g + 0.1 * a
                                             : (g == 1 ? 0.0 : 0.03 * (a + b + g));
        // Index d + 1 is entry (1, 1), on the diagonal, which exists only for d > 1.
        if (d > 1) P[1][d + 1] = 0.0;
        std::vector<unsigned char> diag(G);
        for (int g = 0; g < G; ++g) diag[g] = tavolin::diagonal_precision(d, P[g]) ? 1 : 0;
        // Makes sure that both the diagonal and the full kernel are exercised: component 1 must
        // count as diagonal despite its zero, component 0 must not. With d = 1 every matrix is
        // diagonal, hence the exception.
        ASSERT_TRUE(diag[1] && (d == 1 || !diag[0]));
        // The two results are laid out differently: want is a whole n x G matrix, got holds 256
        // places for each component. Both start at -1, so an entry that only one of the two
        // kernels writes shows up.
        V want(static_cast<std::size_t>(n) * G, -1.0), got(static_cast<std::size_t>(G) * 256, -1.0),
            scratch(tavolin::distance_scratch(d));
        tavolin::distance_rows(Isa::avx2, c.i0, c.m, n, d, G, X.data(), mu.data(), P.data(), 0,
                               want.data(), scratch.data(), diag.data());
        tavolin::cn::wide_distance_rows(c.i0, c.m, n, d, G, X.data(), mu.data(), P.data(),
                                        diag.data(), got.data(), 256, scratch.data());
        // For i0 = 7 and g = 1, the block starts at 301 + 7 = 308 in want and at 256 in got.
        for (int g = 0; g < G; ++g)
            EXPECT_TRUE(same_bits(want.data() + static_cast<std::size_t>(n) * g + c.i0,
                                  got.data() + 256 * g, c.m))
                << "d = " << d << ", i0 = " << c.i0 << ", m = " << c.m << ", g = " << g;
    }
}

TEST(Kernels, ExponentialBelowTheCutIsZero) {
    // exp_of skips std::exp where std::exp returns +0
    for (double x = -746.0; x > -2000.0; x -= 0.37) {
        const double e = std::exp(x);
        EXPECT_TRUE(e == 0.0 && !std::signbit(e)) << x;
        const double f = tavolin::exp_of(x);
        EXPECT_TRUE(same_bits(&e, &f, 1));
    }
    // Still above the cut: exp(-745) is the smallest subnormal number and not zero, so a cut
    // placed too high would fail here.
    EXPECT_EQ(tavolin::exp_of(-745.0), std::exp(-745.0));
    EXPECT_EQ(tavolin::exp_of(-Inf), 0.0);
    // A NaN must not be taken for an argument below the cut and turned into 0.
    EXPECT_TRUE(std::isnan(tavolin::exp_of(NaN)));
}

TEST(Kernels, VectorExponentialHasTheBitsOfStdExp) {
    // Every range the algorithm treats its own way: tiny arguments, the main
    // path, the boundaries at 2^-54 and 512, subnormal and overflowing
    // results, infinities, NaN; then dense sweeps and random bit patterns.
    V x = {0.0, -0.0, 0x1p-54, -0x1p-54, std::nextafter(0x1p-54, 0.0), 0x1p-60, 1e-310,
           512.0, -512.0, std::nextafter(512.0, 0.0), std::nextafter(-512.0, 0.0), 709.78,
           709.79, 710.0, -708.4, -708.39, -745.13, -745.14, -746.0, -1e4, 1e4, Inf, -Inf,
           NaN, 1.0, -1.0, 0.5, std::log(2.0), -std::log(2.0), 1e-10, -1e-10};
    for (double t = -750.0; t < 720.0; t += 0.0013) x.push_back(t);
    for (double t = -2.0; t < 2.0; t += 1.3e-5) x.push_back(t);
    // The state of this xorshift generator must not be zero, or it would stay zero for ever.
    unsigned long long u = 88172645463325252ULL;
    for (int k = 0; k < 500000; ++k) {
        u ^= u << 13, u ^= u >> 7, u ^= u << 17;
        double v;
        // Reads the 64 random bits as a double, so the exponents spread over the whole range and
        // subnormals and NaN turn up too. memcpy does this without breaking the aliasing rules.
        std::memcpy(&v, &u, sizeof v);
        x.push_back(v);
        // A value of the order of a log-density: 52 random bits within (-1024, 1024).
        x.push_back(std::ldexp(static_cast<double>(u >> 11), -43) - 1024.0);
    }
    V want(x.size()), shifted(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        want[k] = tavolin::exp_of(x[k]);
        // The shift is added before the exponential is taken, with the rounding of that sum;
        // exp(-1.25) * exp(x) would give other bits.
        shifted[k] = tavolin::exp_of(-1.25 + x[k]);
    }
    for (Isa isa : {Isa::plain, Isa::avx2}) {
        if (isa == Isa::avx2 && !have_avx2()) continue;
        // Lengths that leave 0 .. 3 elements after the last group of four.
        for (std::size_t cut : {x.size(), std::size_t{1001}, std::size_t{1002}, std::size_t{1003}}) {
            // The 7.0 shows up elements that a kernel forgets, above all those after the last
            // group of four.
            V y(cut, 7.0), ys(cut, 7.0);
            tavolin::exp_array(isa, cut, x.data(), y.data());
            tavolin::exp_shifted(isa, cut, -1.25, x.data(), ys.data());
            std::size_t bad = 0;
            for (std::size_t k = 0; k < cut; ++k)
                if (!same_bits(&y[k], &want[k], 1) || !same_bits(&ys[k], &shifted[k], 1)) {
                    // Prints the first five arguments that fail and counts the rest, so that a
                    // broken kernel does not flood the log with the millions of arguments tried.
                    if (++bad <= 5) ADD_FAILURE() << "x = " << x[k];
                }
            EXPECT_EQ(bad, 0u);
        }
        // Input and output are the same array here, so a kernel that read an element after
        // overwriting it would fail. The 1001 elements are a prefix of x, so want still applies.
        V inplace(x.begin(), x.begin() + 1001);
        tavolin::exp_array(isa, inplace.size(), inplace.data(), inplace.data());
        EXPECT_TRUE(same_bits(inplace.data(), want.data(), inplace.size()));
    }
}

// The two-term mixture of exponentials against its formula with exp_of, under
// both paths: weights of 0 and 1 (a term of weight 0 is 0 even where its
// exponential overflows), terms that underflow, overflow or are NaN, and
// lengths that leave 0 .. 3 terms after the last group of four.
TEST(Kernels, ExponentialMixtureHasTheBitsOfItsFormula) {
    // Pairs of log terms: all 100 combinations of the special values, then 400 ordinary ones, 500
    // in all. The lengths tried are then 500, 499, 498 and 497, which leave 0, 3, 2 and 1 after
    // groups of four.
    V la, lb;
    const V special = {0.0, -1.0, -745.5, -800.0, -Inf, 710.0, Inf, NaN, -708.0, 3.5};
    for (double a : special)
        for (double b : special) {
            la.push_back(a);
            lb.push_back(b);
        }
    for (int k = 0; k < 400; ++k) {
        la.push_back(-0.37 * k + std::sin(1.1 * k));
        lb.push_back(-0.29 * k + std::cos(0.7 * k));
    }
    const double eta = 1.7;
    for (const auto &wts : {std::pair<double, double>{0.8, 0.2}, {1.0, 0.0}, {0.0, 1.0}})
        for (std::size_t m : {la.size(), la.size() - 1, la.size() - 2, la.size() - 3}) {
            const double wa = wts.first, wc = wts.second;
            V f0(m), v0(m), w0(m);
            bool small0 = false;
            for (std::size_t k = 0; k < m; ++k) {
                const double ea = tavolin::exp_of(la[k]), eb = tavolin::exp_of(lb[k]);
                // Without the test for a zero weight, 0 * exp(710) would be 0 * Inf = NaN and
                // spoil the density of the other term.
                f0[k] = (wc == 0.0 ? 0.0 : wc * eb) + (wa == 0.0 ? 0.0 : wa * ea);
                // No such guard here: with wa = 0 and ea = Inf the numerator is NaN, and v and w
                // are then NaN although f may be finite. The kernels must reproduce that, as well
                // as the 0 / 0 where both terms underflow.
                v0[k] = (wa * ea) / f0[k];
                w0[k] = v0[k] + (1 - v0[k]) / eta;
                // Notes a density of zero or in the subnormal range. A NaN fails both comparisons
                // and does not set the flag.
                small0 |= f0[k] >= 0.0 && f0[k] < DBL_MIN;
            }
            for (Isa isa : {Isa::plain, Isa::avx2}) {
                if (isa == Isa::avx2 && !have_avx2()) continue;
                V f(m), v(m), w(m), f2(m);
                const bool small =
                    tavolin::exp_mixture(isa, m, wa, wc, la.data(), lb.data(), f.data(), v.data(),
                                         eta, w.data());
                EXPECT_EQ(small, small0);
                EXPECT_TRUE(same_bits(f.data(), f0.data(), m)) << "m = " << m;
                EXPECT_TRUE(same_bits(v.data(), v0.data(), m)) << "m = " << m;
                EXPECT_TRUE(same_bits(w.data(), w0.data(), m)) << "m = " << m;
                // With null v and w only the density is wanted; it must not change for that.
                tavolin::exp_mixture(isa, m, wa, wc, la.data(), lb.data(), f2.data(), nullptr,
                                     eta, nullptr);
                EXPECT_TRUE(same_bits(f2.data(), f0.data(), m)) << "m = " << m;
                // the contaminated fit's form (eight lanes where the processor has them)
                V f3(m), v3(m), w3(m), ea(m), eb(m);
                // ea and eb are arrays that this form also asks for; the test compares only the
                // flag, f, v and w.
                EXPECT_EQ(tavolin::cn::mixture_of_terms(isa, m, wa, wc, la.data(), lb.data(),
                                                        f3.data(), v3.data(), eta, w3.data(),
                                                        ea.data(), eb.data()),
                          small0);
                EXPECT_TRUE(same_bits(f3.data(), f0.data(), m) &&
                            same_bits(v3.data(), v0.data(), m) &&
                            same_bits(w3.data(), w0.data(), m))
                    << "m = " << m << ", eight lanes " << tavolin::wide_lanes(isa);
            }
        }
}

TEST(Kernels, VectorExponentialPassesItsCheckWhereItIsExact) {
    // With glibc 2.28 or later on a processor with AVX2 and FMA, the check
    // run where the instruction set is chosen must pass: otherwise the fits
    // run plain and every AVX2 test here is skipped without a word.
#if TAVOLIN_HAVE_AVX2 && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 28)
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        GTEST_SKIP() << "no AVX2 with FMA on this processor";
    // Asked separately from best_isa(), so that a failure shows whether the exponential or the
    // choice of the instruction set is to blame.
    EXPECT_TRUE(tavolin::vector_exp_agrees());
    EXPECT_EQ(tavolin::best_isa(), Isa::avx2);
#else
    GTEST_SKIP() << "no vector exponential in this build";
#endif
}

TEST(Kernels, FitsAreTheSameUnderBothPaths) {
    if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    int n = 257, d = 5, G = 3, maxit = 50, cap = 6;
    double tol = 1e-10, eps = -1.0;
    V X = numbers(static_cast<std::size_t>(n) * d, 77);
    for (int i = 0; i < n; ++i) X[i] += 3.0 * (i % 3);  // three groups along x_1
    const V z0 = memberships(n, G, 5);
    std::vector<int> labels(n, 0);
    labels[4] = 2;
    for (const char *model : {"VVV", "EEE", "VVI", "EII", "VEV", "EVE", "VVE"}) {
        // First index the path, second the result: memberships and the two log-likelihoods of
        // loopU_fit, then memberships and L of main_loop_fit. The part number in a failure message
        // is this second index.
        V out[2][4];
        for (int k = 0; k < 2; ++k) {
            const Isa isa = k ? Isa::avx2 : Isa::plain;
            Code c(model);
            // Both fits write to the memberships, so each gets its own copy of z0.
            V z = z0, sigma(static_cast<std::size_t>(G) * d * d), inv(sigma.size()),
                mu(static_cast<std::size_t>(G) * d), pi(G), ll(2);
            int iter = 0;
            std::vector<int> cls(n);
            tavolin::loopU_fit(isa, &n, &d, &G, z.data(), sigma.data(), inv.data(), mu.data(),
                               &tol, &maxit, X.data(), labels.data(), c.get(), &cap, &eps,
                               pi.data(), &iter, &ll[0], &ll[1], cls.data());
            out[k][0] = z;
            out[k][1] = ll;
            V zc = z0, L(cap), Dm(static_cast<std::size_t>(d) * d), pic(G);
            int steps = 0;
            tavolin::main_loop_fit(isa, &n, &d, &G, zc.data(), sigma.data(), inv.data(),
                                   mu.data(), pic.data(), &cap, &eps, &tol, &maxit, X.data(),
                                   nullptr, c.get(), L.data(), &steps, cls.data(), Dm.data());
            out[k][2] = zc;
            out[k][3] = L;
        }
        for (int part = 0; part < 4; ++part)
            EXPECT_TRUE(same_bits(out[0][part].data(), out[1][part].data(), out[0][part].size()))
                << model << ", part " << part;
        // Equal bits alone would also accept a fit that ends in the same NaN on both paths.
        EXPECT_TRUE(std::isfinite(out[0][1][1])) << model;
    }
}

// A whole contaminated fit, covariates and responses both contaminated, and
// one with the covariates not modelled: every output the same bits on both
// instruction sets.
TEST(Kernels, ContaminatedFitsAreTheSameUnderBothPaths) {
    if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    int n = 203, p = 2, q = 2, G = 3, maxit = 50, cap = 6;
    double tol = 1e-10, eps = -1.0;
    V x = numbers(static_cast<std::size_t>(n) * p, 91);
    for (int i = 0; i < n; ++i) x[i] += 3.0 * (i % 3);
    V y = numbers(static_cast<std::size_t>(n) * q, 92, 0.5);
    // Gives each group its own regression for the first response: -x_1, x_2 - x_1 and 2 x_2 - x_1,
    // plus noise within 0.5. x[i + n] is the second covariate.
    for (int i = 0; i < n; ++i) y[i] += (i % 3) * x[i + n] - x[i];
    const V z0 = memberships(n, G, 9);
    std::vector<int> labels(n, 0);
    labels[7] = 1;
    const std::size_t nG = static_cast<std::size_t>(n) * G;
    for (const char *model : {"VVV", "EEI", "EVE"})
        for (int K : {1, 0}) {
            std::vector<V> out[2];
            for (int k = 0; k < 2; ++k) {
                const Isa isa = k ? Isa::avx2 : Isa::plain;
                Code c(model);
                int iter = 0, L = 1, M = 1;
                double llik = 0, llikX = 0;
                V z = z0, sigma(static_cast<std::size_t>(G) * p * p), inv(sigma.size()),
                    mu(static_cast<std::size_t>(G) * p), pi(G), vX(nG, 0.9), vY(nG, 0.8),
                    etaX(G, 2.0), alphaX(G, 0.9), holdX = {0}, lowerX(G, 0.5),
                    alphaY(G, 0.85), holdY = {0}, lowerY(G, 0.5), etaY(G, 3.0),
                    sigmaY(static_cast<std::size_t>(G) * q * q), invY(sigmaY.size()),
                    fitted(nG * q), B(static_cast<std::size_t>(G) * (p + 1) * q);
                std::vector<int> cls(n);
                tavolin::cn::loopC_fit(isa, &n, &p, &q, &G, z.data(), sigma.data(), inv.data(),
                                       mu.data(), &tol, &maxit, x.data(), y.data(),
                                       labels.data(), c.get(), &cap, &eps, pi.data(), &iter,
                                       &llik, &llikX, cls.data(), vX.data(), vY.data(),
                                       etaX.data(), alphaX.data(), holdX.data(), lowerX.data(),
                                       alphaY.data(), holdY.data(), lowerY.data(), etaY.data(),
                                       sigmaY.data(), invY.data(), fitted.data(), nullptr, &L,
                                       &M, &K, B.data());
                // The part number in a failure message counts along this list, from 0 for z to 15
                // for the last vector. iter is stored as a double so that it goes through the same
                // comparison.
                out[k] = {z, sigma, inv, mu, pi, vX, vY, etaX, alphaX, alphaY, etaY,
                          sigmaY, invY, fitted, B, V{llik, llikX, double(iter)}};
            }
            for (std::size_t part = 0; part < out[0].size(); ++part)
                EXPECT_TRUE(
                    same_bits(out[0][part].data(), out[1][part].data(), out[0][part].size()))
                    << model << ", K = " << K << ", part " << part;
            EXPECT_TRUE(std::isfinite(out[0].back()[0])) << model;
            // With eps = -1 the fit is expected to use up all of its cap = 6 iterations, so the
            // comparison covers repeated steps and not just an early stop.
            EXPECT_EQ(out[0].back()[2], cap) << model;
        }
}

}  // namespace
