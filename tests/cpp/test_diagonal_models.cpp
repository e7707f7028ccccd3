// Diagonal, spherical and "VEE" covariance structures, through modeltype.
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "primitives/densities.h"
#include "primitives/linalg.h"

namespace {

using V = std::vector<double>;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
// Finite and exactly representable in binary, so an output that was never written compares equal
// to it, while a computed infinity or NaN does not.
const double SENTINEL = 7.25;

// Results of one call, copied out of the library's containers. Entry g of each member belongs to
// weight w[g], and each matrix is a column-major d x d block.
struct Fit {
    std::vector<V> Sigma, invSigma;
    V logdet;
};

// Runs one structure through modeltype on G scatter matrices of order d.
// Every output starts as a sentinel so that unwritten entries show.
Fit run(const std::string &code, int d, V w, const std::vector<V> &Ws, double tol = 1e-12,
        int maxit = 1000) {
    // The weights fix the number of components, so Ws needs at least that many matrices of d * d
    // entries. This is not checked.
    const int G = static_cast<int>(w.size());
    tavolin::MatrixList W(G, d), S(G, d, d, SENTINEL), P(G, d, d, SENTINEL);
    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < W.block_size(); ++t) W[g][t] = Ws[g][t];
    // D goes in as the identity and is not returned, so these tests see a model only through
    // Sigma, its inverse and the log-determinants.
    V logdet(G, SENTINEL), D(tavolin::count(d, d));
    tavolin::set_identity(D.data(), d);
    // modeltype takes the code as an array of mutable C strings, hence the local copy. The weights
    // and scatters are local copies too, so the shared fixtures stay the same from one run to the
    // next.
    std::string c = code;
    char *model[] = {&c[0]};
    modeltype(d, w.data(), G, D.data(), W.data(), S.data(), P.data(), logdet.data(), tol, maxit,
              model);
    Fit f;
    for (int g = 0; g < G; ++g) {
        // The blocks are copied before S and P go out of scope. With d = 0 the range is empty and
        // so is the vector.
        f.Sigma.emplace_back(S[g], S[g] + S.block_size());
        f.invSigma.emplace_back(P[g], P[g] + P.block_size());
    }
    f.logdet = logdet;
    return f;
}

V diag2(double a, double b) { return {a, 0, 0, b}; }

// Largest entrywise error relative to b. The floor on the denominator makes 0 against 0 count as
// no error, while a nonzero entry against an exact 0 gives a huge ratio: 1e-17 against 0 yields
// 1e283.
double max_rel(const V &a, const V &b) {
    double m = 0.0;
    for (std::size_t t = 0; t < a.size(); ++t)
        m = std::fmax(m, std::fabs(a[t] - b[t]) / std::fmax(std::fabs(b[t]), 1e-300));
    return m;
}

// A * B for d x d column-major matrices.
V mul(const V &A, const V &B, int d) {
    V C(tavolin::count(d, d), 0.0);
    for (int j = 0; j < d; ++j)
        for (int k = 0; k < d; ++k)
            for (int i = 0; i < d; ++i) C[i + d * j] += A[i + d * k] * B[k + d * j];
    return C;
}

// Recomputes the log-determinant from the matrix alone, as a check on the value the model reports.
// It needs a positive determinant, since the logarithm of 0 is -Inf and that of a negative number
// is NaN.
double logdet_of(const V &A, int d) {
    V M = A;
    double det = 0.0;
    determinant(M.data(), d, d, &det);
    return std::log(det);
}

// Three symmetric positive-definite 3 x 3 scatter matrices, not proportional.
const std::vector<V> W3 = {
    {4.0, 1.0, 0.5, 1.0, 3.0, -0.4, 0.5, -0.4, 2.0},
    {1.0, -0.2, 0.1, -0.2, 2.5, 0.3, 0.1, 0.3, 0.6},
    {9.0, 2.0, -1.0, 2.0, 1.5, 0.2, -1.0, 0.2, 3.0},
};
const V w3 = {0.2, 0.5, 0.3};

const char *const kCodes[] = {"EII", "VII", "EEI", "VEI", "EVI", "VVI", "VEE"};

TEST(DiagonalModels, EveryOutputIsWrittenAndConsistent) {
    for (const char *code : kCodes) {
        SCOPED_TRACE(code);
        const Fit f = run(code, 3, w3, W3);
        for (int g = 0; g < 3; ++g) {
            const V I = mul(f.invSigma[g], f.Sigma[g], 3);
            V E(9, 0.0);
            tavolin::set_identity(E.data(), 3);
            for (int t = 0; t < 9; ++t) EXPECT_NEAR(I[t], E[t], 1e-12);
            EXPECT_NEAR(f.logdet[g], logdet_of(f.Sigma[g], 3), 1e-12);
            // "VEE" is the one code in kCodes whose matrices may have off-diagonal entries.
            const bool diagonal = std::string(code) != "VEE";
            if (diagonal)
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i)
                        if (i != j) {
                            // Exact comparison on purpose: the zeros must be stored, not left over
                            // from rounding, and an entry the model skipped would still hold the
                            // sentinel.
                            EXPECT_EQ(f.Sigma[g][i + 3 * j], 0.0);
                            EXPECT_EQ(f.invSigma[g][i + 3 * j], 0.0);
                        }
        }
    }
}

TEST(DiagonalModels, ClosedFormsOnTwoCrossedDiagonals) {
    // W_1 = diag(1, 4), W_2 = diag(4, 1), equal weights.
    const std::vector<V> W = {diag2(1, 4), diag2(4, 1)};
    struct Case {
        const char *code;
        V s1, s2;
        double ld1, ld2;
    };
    // Averaging gives 0.5 * 1 + 0.5 * 4 = 2.5 on both axes, with determinant 2.5^2. Each scatter
    // on its own has determinant 4 = 2^2. Since those determinants agree, the common volume of
    // "EVI" costs nothing and it matches "VVI".
    const double l25 = 2 * std::log(2.5), l2 = 2 * std::log(2.0);
    const Case cases[] = {
        {"EII", diag2(2.5, 2.5), diag2(2.5, 2.5), l25, l25},
        {"VII", diag2(2.5, 2.5), diag2(2.5, 2.5), l25, l25},
        {"EEI", diag2(2.5, 2.5), diag2(2.5, 2.5), l25, l25},
        {"VVI", diag2(1, 4), diag2(4, 1), l2, l2},
        {"EVI", diag2(1, 4), diag2(4, 1), l2, l2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const Fit f = run(c.code, 2, {0.5, 0.5}, W);
        EXPECT_LT(max_rel(f.Sigma[0], c.s1), 1e-15);
        EXPECT_LT(max_rel(f.Sigma[1], c.s2), 1e-15);
        EXPECT_NEAR(f.logdet[0], c.ld1, 1e-15);
        EXPECT_NEAR(f.logdet[1], c.ld2, 1e-15);
        // In a 2 x 2 column-major block, entries 0 and 3 are the diagonal.
        EXPECT_NEAR(f.invSigma[0][0], 1.0 / c.s1[0], 1e-15);
        EXPECT_NEAR(f.invSigma[1][3], 1.0 / c.s2[3], 1e-15);
    }
}

TEST(DiagonalModels, PooledStructuresIgnoreTheScaleOfTheWeights) {
    for (const char *code : {"EII", "EEI", "EVI", "VEE"}) {
        SCOPED_TRACE(code);
        const Fit a = run(code, 3, w3, W3);
        // These are the weights of w3 times ten. The common factor has to cancel, up to rounding.
        const Fit b = run(code, 3, {2.0, 5.0, 3.0}, W3);
        for (int g = 0; g < 3; ++g) {
            EXPECT_LT(max_rel(b.Sigma[g], a.Sigma[g]), 1e-13);
            EXPECT_NEAR(b.logdet[g], a.logdet[g], 1e-13);
        }
    }
}

TEST(DiagonalModels, OneComponentCollapsesPairsOfStructures) {
    const std::vector<V> W = {W3[0]};
    const Fit eei = run("EEI", 3, {0.4}, W), vvi = run("VVI", 3, {0.4}, W);
    const Fit eii = run("EII", 3, {0.4}, W), vii = run("VII", 3, {0.4}, W);
    EXPECT_LT(max_rel(eei.Sigma[0], vvi.Sigma[0]), 1e-15);
    EXPECT_LT(max_rel(eii.Sigma[0], vii.Sigma[0]), 1e-15);
    EXPECT_NEAR(eii.logdet[0], vii.logdet[0], 1e-14);
    // The diagonal of W3[0] is (4, 3, 2). "EEI" keeps its first entry, "EII" replaces all three by
    // their mean 9 / 3 = 3, and the weight 0.4 drops out of both.
    EXPECT_DOUBLE_EQ(eei.Sigma[0][0], 4.0);
    EXPECT_DOUBLE_EQ(eii.Sigma[0][0], 3.0);
}

TEST(VEI, OnePassUsesTheStartVolumes) {
    // lambda = (5, 2.5) at the start; M = diag(1.25, 0.75), so
    // B = diag(sqrt(5/3), sqrt(3/5)).
    const std::vector<V> W = {diag2(1, 9), diag2(4, 1)};
    // M comes from 0.25 * 1 / 5 + 0.75 * 4 / 2.5 = 1.25 and 0.25 * 9 / 5 + 0.75 * 1 / 2.5 = 0.75.
    // Dividing by the root of its determinant leaves b1 * b2 = 1.
    const double b1 = std::sqrt(5.0 / 3.0), b2 = std::sqrt(3.0 / 5.0);
    // The volumes are updated after B, as tr(W_g B^-1) / 2, so they already use the new shape.
    const double l1 = (1 / b1 + 9 / b2) / 2, l2 = (4 / b1 + 1 / b2) / 2;
    // Caps below 1 must behave like a cap of 1: one pass is still made.
    for (int maxit : {1, 0, -3}) {
        SCOPED_TRACE(maxit);
        const Fit f = run("VEI", 2, {0.25, 0.75}, W, 1e-12, maxit);
        EXPECT_LT(max_rel(f.Sigma[0], diag2(l1 * b1, l1 * b2)), 1e-15);
        EXPECT_LT(max_rel(f.Sigma[1], diag2(l2 * b1, l2 * b2)), 1e-15);
        // B has determinant 1, so only the volume contributes to the log-determinant.
        EXPECT_NEAR(f.logdet[0], 2 * std::log(l1), 1e-15);
    }
    // A second pass must move the result visibly; otherwise the checks above could not tell one
    // pass from several.
    const Fit two = run("VEI", 2, {0.25, 0.75}, W, 1e-12, 2);
    EXPECT_GT(std::fabs(two.Sigma[0][0] - l1 * b1), 1e-6);
}

TEST(VEI, EqualDiagonalScattersGiveTheirCommonMatrix) {
    // |S| = 16, so lambda = 4 and B = diag(0.5, 2).
    const Fit f = run("VEI", 2, {0.3, 0.7}, {diag2(2, 8), diag2(2, 8)});
    for (int g = 0; g < 2; ++g) {
        EXPECT_LT(max_rel(f.Sigma[g], diag2(2, 8)), 1e-14);
        EXPECT_NEAR(f.logdet[g], 2 * std::log(4.0), 1e-14);
    }
}

// Stationarity of a "VEE" fit: Psi is proportional to sum_g w_g W_g / lambda_g
// and lambda_g = tr(W_g Psi^-1) / d.
void expect_vee_stationary(const Fit &f, const std::vector<V> &W, const V &w, int d,
                           double tolerance) {
    const int G = static_cast<int>(w.size());
    V lambda(G), S(tavolin::count(d, d), 0.0);
    // Psi has determinant 1, so |Sigma_g| = lambda_g^d and the volume can be read back from the
    // log-determinant.
    for (int g = 0; g < G; ++g) lambda[g] = std::exp(f.logdet[g] / d);
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < d * d; ++t) S[t] += w[g] * W[g][t] / lambda[g];
    // Dividing S by the d-th root of its determinant gives it determinant 1, which turns
    // "proportional to" into an equality that can be tested.
    const double scale = std::exp(logdet_of(S, d) / d);
    for (int g = 0; g < G; ++g) {
        V target(S);
        for (double &v : target) v = v / scale * lambda[g];
        EXPECT_LT(max_rel(f.Sigma[g], target), tolerance) << "component " << g;
        // Using Sigma_g^-1 in place of Psi^-1 divides the volume condition by lambda_g, so the
        // trace over d must be 1 whatever the volume.
        const V P = mul(W[g], f.invSigma[g], d);
        double tr = 0.0;
        for (int i = 0; i < d; ++i) tr += P[i + d * i];
        EXPECT_NEAR(tr / d, 1.0, tolerance) << "component " << g;
    }
}

// The alternation stops on the relative change of its objective, which is
// flat at the minimum: a change of 1e-14 leaves about 1e-6 in the matrices
// (two passes leave errors of order 1 on these scatters).
const double kVeeFloor = 1e-5;

TEST(VEE, TightToleranceReachesTheStationaryPoint) {
    const Fit f = run("VEE", 3, w3, W3, 1e-14, 100000);
    expect_vee_stationary(f, W3, w3, 3, kVeeFloor);
    // Guards against a fit that gives these components one common volume.
    EXPECT_NE(f.logdet[0], f.logdet[1]);
}

TEST(VEE, SmallUnitsGiveTheSameFitRescaled) {
    // Volumes below 1 make the objective negative; the stopping rule must
    // not depend on its sign.
    std::vector<V> small = W3;
    for (V &W : small)
        for (double &v : W) v *= 1e-6;
    // Scaling all scatters by 1e-6 should scale only the volumes and leave Psi alone, so this fit
    // times 1e-6 is the reference for the other.
    const Fit a = run("VEE", 3, w3, W3, 1e-14, 100000);
    const Fit b = run("VEE", 3, w3, small, 1e-14, 100000);
    expect_vee_stationary(b, small, w3, 3, kVeeFloor);
    for (int g = 0; g < 3; ++g) {
        V scaled = a.Sigma[g];
        for (double &v : scaled) v *= 1e-6;
        EXPECT_LT(max_rel(b.Sigma[g], scaled), kVeeFloor);
    }
}

TEST(VEE, OnePassScalesThePooledScatter) {
    // maxit <= 1: Psi = M / |M|^(1/d) with M = sum_g w_g W_g.
    for (int maxit : {1, 0}) {
        SCOPED_TRACE(maxit);
        const Fit f = run("VEE", 3, w3, W3, 1e-14, maxit);
        V M(9, 0.0);
        for (int g = 0; g < 3; ++g)
            for (int t = 0; t < 9; ++t) M[t] += w3[g] * W3[g][t];
        const double root = std::exp(logdet_of(M, 3) / 3);
        for (int g = 0; g < 3; ++g) {
            V Psi = f.Sigma[g];
            // Dividing by the recovered volume isolates Psi, which depends only on the pooled
            // scatter after a single pass.
            const double lambda = std::exp(f.logdet[g] / 3);
            for (double &v : Psi) v /= lambda;
            for (int t = 0; t < 9; ++t) EXPECT_NEAR(Psi[t], M[t] / root, 1e-13);
        }
    }
}

TEST(VEE, OneComponentAndProportionalScattersAreReproduced) {
    const Fit one = run("VEE", 3, {0.7}, {W3[0]}, 1e-14, 1000);
    EXPECT_LT(max_rel(one.Sigma[0], W3[0]), 1e-13);
    std::vector<V> W = {W3[1], W3[1], W3[1]};
    // Every scatter is a multiple of W3[1], so any weighted sum is proportional to it and the
    // first Psi is already final. That is why the bound here is far tighter than kVeeFloor.
    const V c = {0.5, 2.0, 7.0};
    for (int g = 0; g < 3; ++g)
        for (double &v : W[g]) v *= c[g];
    const Fit f = run("VEE", 3, w3, W, 1e-14, 1000);
    for (int g = 0; g < 3; ++g) EXPECT_LT(max_rel(f.Sigma[g], W[g]), 1e-13);
}

TEST(DiagonalModels, SingularAndEmptyComponentsGiveNonFiniteValues) {
    // Component 1 has a zero scatter matrix; component 2 is ordinary.
    const std::vector<V> W = {V(4, 0.0), diag2(2, 3)};
    const Fit vvi = run("VVI", 2, {0.5, 0.5}, W);
    EXPECT_EQ(vvi.invSigma[0][0], Inf);
    EXPECT_EQ(vvi.logdet[0], -Inf);
    // The degenerate component must not spoil its neighbour, because "VVI" shares nothing between
    // components.
    EXPECT_EQ(vvi.Sigma[1][3], 3.0);
    const Fit vii = run("VII", 2, {0.5, 0.5}, W);
    EXPECT_EQ(vii.logdet[0], -Inf);
    // The iterative structures end even with no tolerance and no real cap.
    for (const char *code : {"VEI", "VEE"}) {
        SCOPED_TRACE(code);
        // With zero tolerance and INT_MAX passes, the loop has to end by itself on non-finite
        // values; if it did not, this test would hang rather than fail.
        const Fit f = run(code, 2, {0.5, 0.5}, W, 0.0, INT_MAX);
        EXPECT_FALSE(std::isfinite(f.logdet[0]));
    }
    // A component without weight, as the M-step leaves it (0/0 scatter).
    const std::vector<V> nan = {V(4, NaN), diag2(2, 3)};
    for (const char *code : kCodes) {
        SCOPED_TRACE(code);
        // A zero weight does not hide the NaN scatter, since 0 * NaN is NaN, so pooled sums carry
        // it as well. The checks use isnan because NaN never compares equal to itself.
        const Fit f = run(code, 2, {0.0, 1.0}, nan, 0.0, INT_MAX);
        EXPECT_TRUE(std::isnan(f.logdet[0]));
        EXPECT_TRUE(std::isnan(f.Sigma[0][0]));
    }
}

TEST(DiagonalModels, ZeroSizesWriteNothingOutsideTheArrays) {
    for (const char *code : kCodes) {
        SCOPED_TRACE(code);
        // d = 0: empty blocks; each log-determinant is written.
        const Fit f = run(code, 0, {0.5, 0.5}, {V(), V()}, 0.0, 50);
        // Only the fact of writing is tested, so a NaN or an infinity passes too.
        for (double ld : f.logdet) EXPECT_NE(ld, SENTINEL);
        // G = 0: nothing to write.
        const Fit e = run(code, 2, {}, {}, 0.0, 50);
        EXPECT_TRUE(e.logdet.empty());
    }
}

TEST(DiagonalModels, UnknownCodesAreRefused) {
    // Matching must cover case and full length: "VE" is the start of two valid codes, and "VEEE"
    // begins with a valid one.
    for (const char *code : {"vei", "VE", "VEEE", "EI", ""}) {
        SCOPED_TRACE(code);
        // the entry that runs the step turns this into the host's error
        EXPECT_ANY_THROW(run(code, 2, {0.5, 0.5}, {diag2(1, 4), diag2(4, 1)}));
    }
}

}  // namespace
