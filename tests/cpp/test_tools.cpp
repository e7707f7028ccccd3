/*
 * Tests the random membership table and its labelled rows, the one-dimensional minimiser with its
 * weighted log-likelihood objective, and the smallest gap between values in a column. For the
 * random table, a reference routine replays the host generator draw by draw, so cells and console
 * text can be compared exactly rather than statistically. The generator, console text and load and
 * save counters belong to the host and are shared, so a test seeds and clears them before the call
 * it measures. Minimiser tests pass plain functions with a data pointer, through a counting
 * wrapper where the number of evaluations matters.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "internal.h"
#include "tools/standardise.h"

namespace {

using V = std::vector<double>;
using I = std::vector<int>;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// "%f" always writes six decimals, which is the form the console text is compared in; snprintf
// would cut anything longer than 63 characters, far beyond the variates and proportions formatted
// here.
std::string fixed(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// What rwgpar must produce from a freshly seeded host generator: the
// memberships before the labels are imposed and the console text up to and
// including the table.
struct Expected {
    V z;
    std::string console;
};

// Replays the generator cell by cell, row after row, while storing column-major: cell (i, j) sits
// at i + n * j. The caller must seed again before running the real routine, since this leaves the
// generator advanced.
Expected reference_draws(std::uint64_t seed, int n, int G) {
    host::seed(seed);
    Expected out;
    V U(static_cast<std::size_t>(n) * G);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < G; ++j) {
            // Each cell takes a uniform and then an exponential from the same stream; swapping or
            // batching the two would shift every later value.
            U[i + n * j] = unif_rand();
            out.console += fixed(exp_rand()) + "\n";
        }
    out.z = U;
    // Rows are divided by their own sum, so uniforms (0.2, 0.6) become (0.25, 0.75). The
    // proportions are printed without a separator, one line per row.
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int j = 0; j < G; ++j) s += U[i + n * j];
        for (int j = 0; j < G; ++j) out.z[i + n * j] = U[i + n * j] / s;
        for (int j = 0; j < G; ++j) out.console += fixed(out.z[i + n * j]);
        out.console += "\n";
    }
    return out;
}

// Row i of z set to the indicator of component k (1-based).
void indicator_row(V &z, int n, int G, int i, int k) {
    // A k outside 1..G would zero the whole row, so callers pass only labels that name a
    // component.
    for (int j = 0; j < G; ++j) z[i + n * j] = (j == k - 1) ? 1.0 : 0.0;
}

// All labels are 0, so no row is imposed and the random table survives intact, followed by
// "broke". The -1 fill shows up any cell left unwritten.
TEST(Memberships, RwgparDrawsAlternateAndPrintVariatesThenTable) {
    const int n = 4, G = 3;
    const Expected want = reference_draws(7, n, G);
    host::seed(7);
    host::clear();
    V z(n * G, -1.0);
    I labels(n, 0);
    int nn = n, GG = G;
    rwgpar(z.data(), &nn, &GG, labels.data());
    // Exact equality holds only if the routine does the same arithmetic in the same order;
    // multiplying by a reciprocal instead of dividing could change the last bit.
    EXPECT_EQ(z, want.z);
    EXPECT_EQ(host::console(), want.console + "broke\n");
    EXPECT_EQ(host::rng_loads(), 1);
    EXPECT_EQ(host::rng_saves(), 1);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(z[i] + z[i + n] + z[i + 2 * n], 1.0, 1e-15);
}

TEST(Memberships, RwgparImposesLabelsAfterPrintingTheRandomTable) {
    // Labels (2, 9, 1) with G = 2: the 9 names no component and ends the
    // prefix, so only row 0 is imposed and the 1 after it is ignored.
    const int n = 3, G = 2;
    const Expected want = reference_draws(11, n, G);
    host::seed(11);
    host::clear();
    V z(n * G);
    I labels = {2, 9, 1};
    int nn = n, GG = G;
    rwgpar(z.data(), &nn, &GG, labels.data());
    V expect = want.z;
    indicator_row(expect, n, G, 0, 2);
    EXPECT_EQ(z, expect);
    EXPECT_EQ(host::console(), want.console + "broke\n");

    // The same seed gives the same table and text. Every label is now valid, so all rows are
    // imposed, `expect` can be reused because each row is overwritten, and "broke" is absent.
    host::seed(11);
    host::clear();
    labels = {2, 1, 1};
    rwgpar(z.data(), &nn, &GG, labels.data());
    for (int i = 0; i < n; ++i) indicator_row(expect, n, G, i, labels[i]);
    EXPECT_EQ(z, expect);
    EXPECT_EQ(host::console(), want.console);
}

TEST(Memberships, RwgparEmptySizes) {
    // n <= 0: the state is loaded and saved, nothing else happens.
    for (int n : {0, -3}) {
        host::seed(3);
        host::clear();
        V z(1, -1.0);
        int G = 2, lab = 1;
        rwgpar(z.data(), &n, &G, &lab);
        EXPECT_EQ(z[0], -1.0);
        EXPECT_EQ(host::console(), "");
        EXPECT_EQ(host::rng_loads(), 1);
        EXPECT_EQ(host::rng_saves(), 1);
    }
    // G <= 0: nothing is drawn, n empty lines; no label names a component.
    host::seed(3);
    // Remembers the first variate after this seed; drawing it again after the call proves that the
    // call consumed none.
    const double first = unif_rand();
    host::seed(3);
    host::clear();
    int n = 2, G = 0;
    I labels = {1, 1};
    rwgpar(nullptr, &n, &G, labels.data());
    EXPECT_EQ(host::console(), "\n\nbroke\n");
    EXPECT_EQ(unif_rand(), first);
}

TEST(Memberships, CombinewkPrefixRule) {
    struct Case {
        int G;
        I labels;
        int prefix;  // rows that become indicator rows
        bool broke;
    };
    // Labels are applied from row 0 until the first one outside 1..G. With G = 2, labels (1, 0, 2)
    // turn row 0 into (1, 0), stop at row 1 and leave row 2 alone although its label is valid.
    const std::vector<Case> cases = {
        {2, {2, 0}, 1, true},
        {2, {0, 0, 0}, 0, true},
        {2, {1, 0, 2}, 1, true},
        {3, {3, 1, 2}, 3, false},
        {2, {1, 3, 1}, 1, true},           // 3 is not a component
        {2, {-1, 1}, 0, true},             // nor is -1
        {2, {1, 2, 2147483647}, 2, true},  // an out-of-range last label
        {1, {1}, 1, false},
    };
    for (const Case &c : cases) {
        const int n = static_cast<int>(c.labels.size());
        V z(n * c.G);
        // Cells run from 0.1 to at most 0.9, so an untouched row can't be mistaken for an
        // indicator row.
        for (std::size_t t = 0; t < z.size(); ++t) z[t] = 0.1 * (t + 1);
        V expect = z;
        for (int i = 0; i < c.prefix; ++i) indicator_row(expect, n, c.G, i, c.labels[i]);
        I labels = c.labels;
        host::clear();
        combinewk(z.data(), n, c.G, labels.data());
        SCOPED_TRACE("labels[0] = " + std::to_string(c.labels[0]) + ", n = " + std::to_string(n));
        EXPECT_EQ(z, expect);
        EXPECT_EQ(host::console(), c.broke ? "broke\n" : "");
    }
    // No rows, or no columns to write into.
    host::clear();
    combinewk(nullptr, 0, 2, nullptr);
    EXPECT_EQ(host::console(), "");
    I labels = {1, 1};
    // With G = 0 no label can be valid, so the scan stops at row 0 before the null matrix is
    // touched.
    combinewk(nullptr, 2, 0, labels.data());
    EXPECT_EQ(host::console(), "broke\n");
}

// Objective wrappers that count their evaluations.
struct Counted {
    double (*f)(double, void *);
    void *data;
    long calls = 0;
};

// Has the callback's own signature: the minimiser hands back the Counted record as its data
// pointer, and the wrapped function receives the record's inner pointer.
double counted(double x, void *p) {
    Counted *c = static_cast<Counted *>(p);
    ++c->calls;
    return c->f(x, c->data);
}

double square_03(double x, void *) { return (x - 0.3) * (x - 0.3); }
double always_nan(double, void *) { return NaN; }
double shifted_square(double x, void *) { return (x - 2.0) * (x - 2.0) + 1.0; }
double cubic(double x, void *) { return x * x * x - 2.0 * x - 5.0; }
double abs_shift(double x, void *) { return std::fabs(x - 0.123456789); }
double negcos(double x, void *) { return -std::cos(x); }

// About 1.49e-8. Near a smooth minimum the function changes with the square of the step, so
// smaller relative steps vanish in rounding.
const double SQRT_EPS = std::sqrt(2.220446049250313e-16);

TEST(Minimiser, MachineEpsilon) {
    EXPECT_EQ(r8_epsilon(), std::ldexp(1.0, -52));
    EXPECT_EQ(r8_epsilon(), std::numeric_limits<double>::epsilon());
}

TEST(Minimiser, GmaxValuesAndColumn) {
    V w = {1}, y = {1};
    gmax_data one{0, 1, w.data(), y.data()};
    EXPECT_DOUBLE_EQ(gmax(0.5, &one), std::log(2.0));

    gmax_data none{0, 0, nullptr, nullptr};
    const double empty = gmax(0.3, &none);
    EXPECT_EQ(empty, 0.0);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign left by negating an empty sum needs its
    // own check.
    EXPECT_TRUE(std::signbit(empty));

    // Column 1 of a 2 x 2 pair: weights (2, 2), probabilities (1, 0).
    V W = {1, 1, 2, 2}, Y = {0, 0, 1, 0};
    // Column 1 starts at offset 1 * 2; column 0 holds other numbers, so reading the wrong column
    // changes the result.
    gmax_data col{1, 2, W.data(), Y.data()};
    const double x = 0.2;
    EXPECT_DOUBLE_EQ(gmax(x, &col), -(2.0 * std::log(x) + 2.0 * std::log(1.0 - x)));
}

TEST(Minimiser, GmaxMinimisedAtTheWeightedMean) {
    struct Case {
        int g, n;
        V w, y;
        double want;
    };
    // The expected values are sum(w * y) / sum(w); the last is 1.75 / 4 = 0.4375.
    const std::vector<Case> cases = {
        {0, 4, {1, 1, 1, 1}, {1, 0, 1, 1}, 0.75},
        {1, 2, {1, 1, 2, 2}, {0, 0, 1, 0}, 0.5},
        {0, 3, {0.5, 2, 1.5}, {0.9, 0.2, 0.6}, (0.45 + 0.4 + 0.9) / 4.0},
    };
    for (const Case &c : cases) {
        V w = c.w, y = c.y;
        gmax_data rec{c.g, c.n, w.data(), y.data()};
        double x = -1.0;
        const double fx = local_min2(0.0, 1.0, SQRT_EPS, 1e-10, gmax, &x, &rec);
        EXPECT_NEAR(x, c.want, 1e-7);
        // The returned value must belong to the returned point itself, not to a neighbouring trial
        // point.
        EXPECT_EQ(fx, gmax(x, &rec));
    }
}

TEST(Minimiser, FindsKnownMinimisers) {
    struct Case {
        double (*f)(double, void *);
        double a, b, want;
    };
    // The cubic's slope 3x^2 - 2 vanishes at sqrt(2/3), and abs_shift has a kink at its minimum,
    // where no parabola fits.
    const std::vector<Case> cases = {
        {square_03, 0.0, 1.0, 0.3},
        {shifted_square, 0.0, 3.141592653589793, 2.0},
        {cubic, 0.0, 2.0, std::sqrt(2.0 / 3.0)},
        {abs_shift, -10.0, 10.0, 0.123456789},
        {negcos, -1.0, 5.0, 0.0},
        {square_03, 0.5, 2.0, 0.5},  // minimum at the left end
    };
    for (const Case &c : cases) {
        Counted obj{c.f, nullptr};
        double x = NaN;
        const double fx = local_min2(c.a, c.b, SQRT_EPS, 1e-10, counted, &x, &obj);
        EXPECT_NEAR(x, c.want, 1e-6) << "on [" << c.a << ", " << c.b << "]";
        EXPECT_GE(x, c.a);
        EXPECT_LE(x, c.b);
        EXPECT_EQ(fx, c.f(x, nullptr));
        EXPECT_LT(obj.calls, 100);
    }
}

TEST(Minimiser, DegenerateIntervalEvaluatesOnce) {
    Counted obj{square_03, nullptr};
    double x = NaN;
    const double fx = local_min2(0.8, 0.8, SQRT_EPS, 1e-10, counted, &x, &obj);
    EXPECT_EQ(obj.calls, 1);
    EXPECT_EQ(x, 0.8);
    EXPECT_EQ(fx, square_03(0.8, nullptr));
}

// Inputs where normal convergence can't be relied on must still end. Rows allowing one evaluation
// have an unusable interval or tolerance; for example, 1.7e308 - (-1.7e308) overflows to infinity.
// The others may iterate, but only up to the cap.
TEST(Minimiser, EndsOnHopelessInput) {
    struct Case {
        const char *what;
        double a, b, eps, t;
        double (*f)(double, void *);
        long most_calls;  // evaluations allowed
    };
    // Far above what a solvable problem takes, far below an endless loop.
    const long cap = 200000;
    const std::vector<Case> cases = {
        {"right end +Inf", 0.0, Inf, SQRT_EPS, 1e-10, square_03, 1},
        {"left end -Inf", -Inf, 1.0, SQRT_EPS, 1e-10, square_03, 1},
        {"both ends infinite", -Inf, Inf, SQRT_EPS, 1e-10, square_03, 1},
        {"NaN end", NaN, 1.0, SQRT_EPS, 1e-10, square_03, 1},
        {"width overflows", -1.7e308, 1.7e308, SQRT_EPS, 1e-10, square_03, 1},
        {"NaN tolerance", 0.0, 1.0, SQRT_EPS, NaN, square_03, 1},
        {"NaN objective", 0.0, 1.0, SQRT_EPS, 1e-10, always_nan, cap},
        {"NaN objective, wide", -1e300, 1e300, 0.0, 1e-300, always_nan, cap},
        {"tolerance below the spacing", 0.0, 1.0, 0.0, 1e-20, square_03, cap},
        {"zero tolerance", -1e300, 1e300, 0.0, 0.0, abs_shift, cap},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Counted obj{c.f, nullptr};
        double x = -7.0;
        const double fx = local_min2(c.a, c.b, c.eps, c.t, counted, &x, &obj);
        EXPECT_LE(obj.calls, c.most_calls);
        const double at_x = c.f(x, nullptr);
        // NaN is unequal to itself, so a NaN objective needs a separate check.
        if (std::isnan(at_x))
            EXPECT_TRUE(std::isnan(fx));
        else
            EXPECT_EQ(fx, at_x);
    }
    // Where the tolerance cannot be resolved the best point is still the
    // minimiser.
    double x = NaN;
    // Doubles near 0.3 lie about 5.6e-17 apart, so a tolerance of 1e-20 can't be met by any step.
    local_min2(0.0, 1.0, 0.0, 1e-20, square_03, &x, nullptr);
    EXPECT_NEAR(x, 0.3, 1e-15);
}

}  // namespace

// Sorted, the first column is 1, 2.5, 3, 7 with gaps 1.5, 0.5 and 4, hence 0.5. In the second,
// -0.0 and 0.0 count as one value. The fourth argument is the number of distinct values a column
// needs before its gap is reported instead of 0.
TEST(Resolution, SmallestGapBetweenDistinctValuesOfEachColumn) {
    // columns of 6 rows: ties and a hole; 0 and -0 with others; one value
    // and holes only; values of few distinct levels
    const V x = {3, 1, 1, NaN, 2.5, 7,
                 -0.0, 0.0, 1e-300, 2e-300, 5, 5,
                 4, 4, 4, 4, 4, 4,
                 NaN, NaN, NaN, NaN, NaN, NaN};
    V res(4, -1.0);
    tavolin::column_resolution(6, 4, x.data(), 0, res.data());
    EXPECT_EQ(res[0], 0.5);
    EXPECT_EQ(res[1], 1e-300);
    EXPECT_EQ(res[2], Inf);  // one value: no gap, as min() of none
    EXPECT_EQ(res[3], Inf);
    tavolin::column_resolution(6, 4, x.data(), 5, res.data());
    EXPECT_EQ(res[0], 0.0);  // four distinct values, fewer than five
    EXPECT_EQ(res[1], 0.0);
    tavolin::column_resolution(0, 0, nullptr, 10, res.data());
}
