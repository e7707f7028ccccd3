/*
 * Checks the matrix, label, density and distance routines on inputs small enough to work out by
 * hand. Matrices are vectors stored by column, and several tests pass a taller array with its
 * leading dimension to see that only the leading block is read. Results that are exact in double
 * precision are compared with ==, the others within a small tolerance. The printing tests clear
 * the host's console first and then compare the text it collected.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "internal.h"
#include "primitives/densities.h"
#include "primitives/linalg.h"

namespace {

using V = std::vector<double>;
const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(Products, CrossprodIsSymmetricAndProdKeepsMatrix) {
    // A is 3 x 2.
    V A = {1, 2, 3, 4, 5, 6};
    // The columns are (1, 2, 3) and (4, 5, 6): 1 + 4 + 9 = 14, 4 + 10 + 18 = 32 and 16 + 25 + 36 =
    // 77.
    V P(4);
    crossprod(A.data(), 3, 2, A.data(), 2, P.data());
    EXPECT_EQ(P, (V{14, 32, 32, 77}));
    V I = {1, 0, 0, 1};
    V Q(6);
    prod(A.data(), 3, 2, I.data(), 2, Q.data());
    EXPECT_EQ(Q, A);
    // A * A^T is 3 x 3.
    V T(9);
    // The rows are (1, 4), (2, 5) and (3, 6), so the first entry is 1 + 16 = 17 and the next 2 +
    // 20 = 22.
    tcrossprod(A.data(), 3, 2, A.data(), 3, T.data());
    EXPECT_EQ(T, (V{17, 22, 27, 22, 29, 36, 27, 36, 45}));
}

TEST(Products, EmptyInnerDimensionGivesZeros) {
    // The 7s show that the zeros are written by the call and not left over.
    V P(4, 7.0);
    crossprod(nullptr, 0, 2, nullptr, 2, P.data());
    EXPECT_EQ(P, V(4, 0.0));
}

TEST(Printers, PrintMatrixFormat) {
    host::clear();
    V M = {1, 4, 2, 5, 3, 6};
    // Stored by column but printed by row, so 1, 4, 2, 5, 3, 6 comes out as 1 2 3 over 4 5 6.
    printMatrix(M.data(), 2, 3);
    EXPECT_EQ(host::console(),
              "\n1.000000e+00 2.000000e+00 3.000000e+00 \n"
              "4.000000e+00 5.000000e+00 6.000000e+00 \n");
    host::clear();
    printMatrix(nullptr, 0, 3);
    EXPECT_EQ(host::console(), "\n");
}

TEST(Products, RcrossprodPrintsProduct) {
    host::clear();
    V A = {1, 2};
    int n = 2, m = 1, k = 1;
    V P(1);
    Rcrossprod(A.data(), &n, &m, A.data(), &k, P.data());
    EXPECT_EQ(P[0], 5.0);
    EXPECT_EQ(host::console(), "\n5.000000e+00 \n");
}

TEST(Labels, GetGroupTiesZerosAndNaN) {
    // rows (0.2, 0.8), (0.5, 0.5), (0, 0), (NaN, 0.1)
    V z = {0.2, 0.5, 0, NaN, 0.8, 0.5, 0, 0.1};
    std::vector<int> lab(4, -1);
    // Labels count from 1. A tie goes to the first column, a row of zeros gets 1, and a NaN is
    // passed over in favour of a number.
    get_group(2, 4, z.data(), lab.data());
    EXPECT_EQ(lab, (std::vector<int>{2, 1, 1, 2}));
}

TEST(Vectors, MaxiAndMaxiLoc) {
    V v = {3, 7, 7, 1};
    // Positions count from 0, unlike labels, and the first of equal maxima wins. An empty vector
    // also gives 0, so a caller must check the length.
    EXPECT_EQ(maxi_loc(v.data(), 4), 1);
    EXPECT_EQ(maxi(v.data(), 4), 7.0);
    EXPECT_EQ(maxi_loc(nullptr, 0), 0);
}

TEST(Vectors, CopymxExtractsLeadingBlock) {
    V A = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 x 3
    V B(4);
    // With a stride of 3 the 2 x 2 block is at positions 0, 1, 3 and 4.
    copymx(A.data(), 2, 2, 3, B.data());
    EXPECT_EQ(B, (V{1, 2, 4, 5}));
}

TEST(Determinant, Cases) {
    // The result is the absolute value: the swap matrix has determinant -1 and is expected as 1.
    // An empty matrix gives 1, the empty product.
    struct Case { V A; int n; double det; };
    const std::vector<Case> cases = {
        {{2, 0, 0, 3}, 2, 6.0},
        {{0, 1, 1, 0}, 2, 1.0},
        {{-2, 0, 0, 3}, 2, 6.0},
        {{1, 2, 2, 4}, 2, 0.0},
        {{}, 0, 1.0},
    };
    for (const auto &c : cases) {
        double det = -1;
        V A = c.A;
        // LAPACK wants a leading dimension of at least 1 even for an empty matrix.
        determinant(A.data(), c.n, c.n > 0 ? c.n : 1, &det);
        EXPECT_DOUBLE_EQ(det, c.det);
        EXPECT_EQ(A, c.A);
    }
}

TEST(Determinant, LeadingBlockOfTallerArray) {
    V A = {2, 0, 99, 0, 3, 99};  // leading 2 x 2 of a 3 x 2 array
    const V before = A;
    double det = 0;
    determinant(A.data(), 2, 3, &det);
    EXPECT_DOUBLE_EQ(det, 6.0);
    EXPECT_EQ(A, before);
}

TEST(Ginv, InverseZeroAndRankCut) {
    V A = {4, 1, 2, 3};
    V Ai(4);
    ginv(2, 2, A.data(), Ai.data());
    // The matrix has rows (4, 2) and (1, 3) and determinant 10, so the inverse has rows (0.3,
    // -0.2) and (-0.1, 0.4), listed here by column.
    const V expect = {0.3, -0.1, -0.2, 0.4};
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(Ai[t], expect[t], 1e-15);

    V Z(4, 0.0);
    ginv(2, 2, Z.data(), Ai.data());
    EXPECT_EQ(Ai, V(4, 0.0));

    // 1e-20 is negligible beside 1 and counts as zero, so its reciprocal 1e20 must not appear.
    V S = {1, 0, 0, 1e-20};
    ginv(2, 2, S.data(), Ai.data());
    EXPECT_NEAR(Ai[0], 1.0, 1e-15);
    EXPECT_EQ(Ai[1], 0.0);
    EXPECT_EQ(Ai[2], 0.0);
    EXPECT_EQ(Ai[3], 0.0);

    // Leading block of a taller array, input untouched.
    V T = {4, 1, 99, 2, 3, 99};
    const V before = T;
    ginv(2, 3, T.data(), Ai.data());
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(Ai[t], expect[t], 1e-15);
    EXPECT_EQ(T, before);
    ginv(0, 1, nullptr, nullptr);  // nothing to do, no LAPACK call
}

TEST(Ginv, NonFiniteEntriesGiveNaNAndEnd) {
    // LAPACK's singular-value iteration can spin forever on such input.
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {NaN, inf, -inf}) {
        V A = {1, bad, 0.5, 2};
        V Ai(4, 0.0);
        ginv(2, 2, A.data(), Ai.data());
        for (double v : Ai) EXPECT_TRUE(std::isnan(v));
    }
}

TEST(Inverse, Diagonal) {
    V A = {2, 0, 0, 4};
    inverse(A.data(), 2);
    EXPECT_EQ(A, (V{0.5, 0, 0, 0.25}));
    inverse(nullptr, 0);
}

TEST(Densities, StandardNormalValues) {
    V X = {0, 1};
    V M = {0};
    V P = {1};
    V dens(2);
    int n = 2, d = 1, G = 1;
    dN(&n, &d, &G, X.data(), M.data(), P.data(), dens.data());
    EXPECT_NEAR(dens[0], 1 / std::sqrt(2 * M_PI), 1e-16);
    EXPECT_NEAR(dens[1], std::exp(-0.5) / std::sqrt(2 * M_PI), 1e-16);
}

TEST(Densities, BadPartInflatesCovariance) {
    V X = {0};
    V M = {0};
    V P0 = {1};
    // One pointer per component, each to its own precision matrix.
    double *P[] = {P0.data()};
    V good(1), bad(1);
    get_PX(1, 1, X.data(), 1, M.data(), P, good.data(), 0);
    V eta = {1};
    get_PXbad(1, 1, X.data(), 1, M.data(), P, eta.data(), bad.data(), 0);
    EXPECT_EQ(bad[0], good[0]);
    // In one dimension a covariance 4 times as large doubles the standard deviation, which halves
    // the density at the mean.
    eta[0] = 4;
    get_PXbad(1, 1, X.data(), 1, M.data(), P, eta.data(), bad.data(), 0);
    EXPECT_NEAR(bad[0], good[0] / 2, 1e-16);
    // The inflation must not be left behind in the caller's precision matrix.
    EXPECT_EQ(P0[0], 1.0);
}

TEST(Densities, SingularPrecisionGivesZero) {
    V X = {1, 2, 3, 4};  // 2 x 2
    V M = {0, 0};
    // A matrix of ones has determinant 0; the density is then 0, not NaN.
    V P0 = {1, 1, 1, 1};
    double *P[] = {P0.data()};
    V dens(2, -1);
    get_PX(2, 2, X.data(), 1, M.data(), P, dens.data(), 0);
    EXPECT_EQ(dens[0], 0.0);
    EXPECT_EQ(dens[1], 0.0);
}

TEST(Distances, MeanLayoutsAndSingleColumn) {
    // n = 2, d = 1, G = 2.
    V X = {1, 3};
    V Mc = {0, 10};           // component means (G x d)
    V Mo = {1, 2, 0, 0};      // per-observation means (n x d x G)
    V P = {2};
    V delta(4, -7);
    int g = 1, n = 2, d = 1, G = 2, flag = 0;
    // g counts from 0 and the call fills only that component's n entries: 2 * (1 - 10)^2 = 162 and
    // 2 * (3 - 10)^2 = 98 land in the second half, and the -7s stay.
    Rmala(&g, &n, &d, X.data(), &G, Mc.data(), P.data(), delta.data(), &flag);
    EXPECT_EQ(delta, (V{-7, -7, 2 * 81, 2 * 49}));
    flag = 1;
    g = 0;
    // With the flag set each row has its own mean, 1 and 2, giving 0 and 2 * (3 - 2)^2 = 2. The
    // second half is still that of the first call.
    Rmala(&g, &n, &d, X.data(), &G, Mo.data(), P.data(), delta.data(), &flag);
    EXPECT_EQ(delta, (V{0, 2, 2 * 81, 2 * 49}));
}

}  // namespace
