// Sorted eigen-decompositions, singular-value decompositions and printers.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "internal.h"
#include "primitives/densities.h"
#include "primitives/linalg.h"

namespace {

using V = std::vector<double>;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// C = op(A) * op(B) for column-major matrices, naive.
V mul(const V &A, int ar, int ac, bool ta, const V &B, int br, int bc, bool tb) {
    const int m = ta ? ac : ar, k = ta ? ar : ac, n = tb ? br : bc;
    (void)bc;
    V C(static_cast<std::size_t>(m) * n, 0.0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < k; ++l) {
                const double a = ta ? A[l + ar * i] : A[i + ar * l];
                const double b = tb ? B[j + br * l] : B[l + br * j];
                C[i + m * j] += a * b;
            }
    return C;
}

double max_abs_diff(const V &a, const V &b) {
    double m = 0.0;
    for (std::size_t t = 0; t < a.size(); ++t) m = std::fmax(m, std::fabs(a[t] - b[t]));
    return m;
}

V identity(int n) {
    V I(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) I[i + n * i] = 1.0;
    return I;
}

// Q diag(values) Q' for the orthogonal Q of a fixed rotation in three axes.
V rotated(const V &values) {
    const double c1 = std::cos(0.7), s1 = std::sin(0.7), c2 = std::cos(-1.1), s2 = std::sin(-1.1);
    const V R1 = {c1, s1, 0, -s1, c1, 0, 0, 0, 1}, R2 = {1, 0, 0, 0, c2, s2, 0, -s2, c2};
    const V Q = mul(R1, 3, 3, false, R2, 3, 3, false);
    const V L = {values[0], 0, 0, 0, values[1], 0, 0, 0, values[2]};
    V A = mul(mul(Q, 3, 3, false, L, 3, 3, false), 3, 3, false, Q, 3, 3, true);
    for (int j = 0; j < 3; ++j)  // exactly symmetric
        for (int i = j + 1; i < 3; ++i) A[j + 3 * i] = A[i + 3 * j];
    return A;
}

struct Eigen {
    V values, vectors;
};

Eigen decompose(V A) {
    const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(A.size()))));
    Eigen e{V(n, NaN), V(A.size(), NaN)};
    eigen(n, A.data(), e.values.data(), e.vectors.data());
    return e;
}

// Every column pairs with its eigenvalue: A v_k = w_k v_k.
void expect_eigenpairs(const V &A, const Eigen &e, double tol) {
    const int n = static_cast<int>(e.values.size());
    const V AV = mul(A, n, n, false, e.vectors, n, n, false);
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(AV[i + n * k], e.values[k] * e.vectors[i + n * k], tol) << "column " << k;
}

TEST(Eigen, SortsByDecreasingModulusAndKeepsEachColumnWithItsValue) {
    const V A = {1, 0, 0, 0, 5, 0, 0, 0, 3};  // diag(1, 5, 3)
    const Eigen e = decompose(A);
    EXPECT_EQ(e.values, (V{5, 3, 1}));
    const int unit[] = {1, 2, 0};  // columns e2, e3, e1, each up to sign
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(std::fabs(e.vectors[i + 3 * k]), i == unit[k] ? 1.0 : 0.0);

    // Symmetric and general input: a negative eigenvalue of larger modulus first.
    const V S = rotated({2, -3, 1});
    const Eigen es = decompose(S);
    EXPECT_NEAR(es.values[0], -3, 1e-12);
    EXPECT_NEAR(es.values[1], 2, 1e-12);
    EXPECT_NEAR(es.values[2], 1, 1e-12);
    expect_eigenpairs(S, es, 1e-12);
    const V T = {2, 0, 0, 1, -3, 0, 0, 1, 1};  // upper triangular, not symmetric
    const Eigen et = decompose(T);
    EXPECT_NEAR(et.values[0], -3, 1e-12);
    EXPECT_NEAR(et.values[1], 2, 1e-12);
    EXPECT_NEAR(et.values[2], 1, 1e-12);
    expect_eigenpairs(T, et, 1e-12);
}

TEST(Eigen, SymmetricInputWithRepeatedEigenvaluesGetsOrthonormalVectors) {
    const std::vector<V> cases = {
        {2.5, 0, 0, 0, 2.5, 0, 0, 0, 2.5},  // a multiple of the identity
        rotated({3, 3, 1}),                 // a repeated eigenvalue in a rotated block
        rotated({1e-3, 0, 0}),              // rank one: a repeated zero
    };
    for (const V &A : cases) {
        const Eigen e = decompose(A);
        EXPECT_LT(max_abs_diff(mul(e.vectors, 3, 3, true, e.vectors, 3, 3, false), identity(3)),
                  1e-14);
        expect_eigenpairs(A, e, 1e-14 * 3);
        for (int k = 0; k + 1 < 3; ++k) EXPECT_GE(std::fabs(e.values[k]), std::fabs(e.values[k + 1]));
    }
}

TEST(Eigen, OrderZeroAndOneTouchNothingOrOneEntry) {
    V A = {7.0}, wr = {-1.0}, vec = {-1.0};
    eigen(0, A.data(), wr.data(), vec.data());
    EXPECT_EQ(wr[0], -1.0);
    EXPECT_EQ(vec[0], -1.0);
    eigen(1, A.data(), wr.data(), vec.data());
    EXPECT_EQ(wr[0], 7.0);
    EXPECT_EQ(std::fabs(vec[0]), 1.0);
}

TEST(DgeevSort, IsStableByModulusWithColumnsFollowing) {
    struct Case {
        V wr, wi, sorted_wr, sorted_wi;
        std::vector<int> from;  // original column of each sorted column
    };
    const std::vector<Case> cases = {
        {{1, -2, 2, 3}, {0, 0, 0, 0}, {3, -2, 2, 1}, {0, 0, 0, 0}, {3, 1, 2, 0}},
        // a complex pair of modulus^2 5 ahead of the real 2, behind -3
        {{2, 1, 1, -3}, {0, 2, -2, 0}, {-3, 1, 1, 2}, {0, 2, -2, 0}, {3, 1, 2, 0}},
        // a NaN key never moves and nothing crosses it
        {{1, NaN, 2, 5}, {0, 0, 0, 0}, {1, NaN, 5, 2}, {0, 0, 0, 0}, {0, 1, 3, 2}},
        {{4}, {0}, {4}, {0}, {0}},
    };
    for (const Case &c : cases) {
        const int n = static_cast<int>(c.wr.size());
        V wr = c.wr, wi = c.wi, vec(static_cast<std::size_t>(n) * n);
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < n; ++i) vec[i + n * k] = 10.0 * k + i;
        dgeev_sort(wr.data(), wi.data(), vec.data(), n);
        for (int k = 0; k < n; ++k) {
            if (std::isnan(c.sorted_wr[k]))
                EXPECT_TRUE(std::isnan(wr[k]));
            else
                EXPECT_EQ(wr[k], c.sorted_wr[k]) << "n = " << n << ", k = " << k;
            EXPECT_EQ(wi[k], c.sorted_wi[k]);
            for (int i = 0; i < n; ++i) EXPECT_EQ(vec[i + n * k], 10.0 * c.from[k] + i);
        }
    }
}

struct Svd {
    V s, U, Vm;
};

Svd run_svd(bool full, int m, int n, V X) {
    const int r = m < n ? m : n;
    Svd o{V(r, NaN), V(static_cast<std::size_t>(m) * (full ? m : r), NaN),
          V(static_cast<std::size_t>(n) * n, NaN)};
    (full ? svd1 : svd)(m, n, X.data(), o.s.data(), o.U.data(), o.Vm.data());
    return o;
}

// U diag(s) V' from the leading min(m, n) singular vectors.
V reconstruct(const Svd &o, int m, int n) {
    const int r = static_cast<int>(o.s.size());
    V X(static_cast<std::size_t>(m) * n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i)
            for (int k = 0; k < r; ++k) X[i + m * j] += o.U[i + m * k] * o.s[k] * o.Vm[j + n * k];
    return X;
}

TEST(Svd, BothFormsReconstructTheirInputWithOrthogonalFactors) {
    const V X43 = {4, 1, -2, 0.5, 1, 3, 0.2, -1, 0, 2, 5, 1};  // 4 x 3
    struct Shape {
        int m, n;
    };
    for (const Shape sh : {Shape{3, 3}, Shape{4, 3}, Shape{3, 4}}) {
        const V X(X43.begin(), X43.begin() + sh.m * sh.n);
        for (bool full : {false, true}) {
            if (!full && sh.m < sh.n) continue;  // the thin form is complete for m >= n only
            const Svd o = run_svd(full, sh.m, sh.n, X);
            EXPECT_LT(max_abs_diff(reconstruct(o, sh.m, sh.n), X), 1e-13);
            for (std::size_t k = 0; k + 1 < o.s.size(); ++k) EXPECT_GE(o.s[k], o.s[k + 1]);
            EXPECT_LT(max_abs_diff(mul(o.Vm, sh.n, sh.n, true, o.Vm, sh.n, sh.n, false),
                                   identity(sh.n)),
                      1e-14);
            if (full) {
                EXPECT_LT(max_abs_diff(mul(o.U, sh.m, sh.m, true, o.U, sh.m, sh.m, false),
                                       identity(sh.m)),
                          1e-14);
            }
        }
    }
    // Distinct singular values: the same V up to the sign of each column.
    const V X(X43.begin(), X43.begin() + 9);
    const Svd thin = run_svd(false, 3, 3, X), full = run_svd(true, 3, 3, X);
    for (int k = 0; k < 3; ++k) {
        const double sign = thin.Vm[3 * k] * full.Vm[3 * k] < 0 ? -1.0 : 1.0;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(thin.Vm[i + 3 * k], sign * full.Vm[i + 3 * k], 1e-13);
    }
}

TEST(Svd, EmptyShapesNeverReachLapack) {
    V X(4, 1.0), s(1, -1.0), U(9, NaN), Vm(9, NaN);
    svd1(0, 3, X.data(), s.data(), U.data(), Vm.data());
    EXPECT_EQ(Vm, identity(3));
    EXPECT_EQ(s[0], -1.0);
    svd1(3, 0, X.data(), s.data(), U.data(), Vm.data());
    EXPECT_EQ(U, identity(3));
    svd(3, 0, X.data(), s.data(), U.data(), Vm.data());
    svd(0, 0, X.data(), s.data(), U.data(), Vm.data());
    EXPECT_EQ(s[0], -1.0);
}

TEST(Decompositions, NonFiniteInputGivesNaNFactorsAndEnds) {
    const double Inf = std::numeric_limits<double>::infinity();
    for (double bad : {NaN, Inf, -Inf}) {
        for (int at : {0, 3}) {  // a diagonal entry, an off-diagonal one
            V A = {4, 1, 0.5, 1, 3, -0.4, 0.5, -0.4, 2};
            A[at] = bad;
            const Eigen e = decompose(A);
            for (double x : e.values) EXPECT_TRUE(std::isnan(x));
            for (double x : e.vectors) EXPECT_TRUE(std::isnan(x));
            for (bool full : {false, true}) {
                const Svd o = run_svd(full, 3, 3, A);
                for (const V *part : {&o.s, &o.U, &o.Vm})
                    for (double x : *part) EXPECT_TRUE(std::isnan(x));
            }
        }
    }
    // The orientation update's matrix for a component whose shapes are NaN:
    // LAPACK's bidiagonal QR iteration was seen to spin on it.
    V X(16, 0.0);
    for (int k = 0; k < 4; ++k) X[5 * k] = -NaN;
    const Svd o = run_svd(true, 4, 4, X);
    for (double x : o.Vm) EXPECT_TRUE(std::isnan(x));
}

TEST(Printers, PrintExactlyTheirFormats) {
    V a = {1.5, -2.25, 3.0, 1e-9};  // 2 x 2, column-major
    host::clear();
    printmx(a.data(), 2, 2);
    EXPECT_EQ(host::console(), "  1.50000000   3.00000000 \n -2.25000000   0.00000000 \n\n");
    host::clear();
    printmx(a.data(), 0, 2);
    EXPECT_EQ(host::console(), "\n");

    host::clear();
    print_matrix("M", 2, 1, a.data(), 2);
    EXPECT_EQ(host::console(), "\n M\n   1.50\n  -2.25\n");

    V wr = {2.0, 1.0, 1.0, 4.0}, wi = {0.0, 0.5, -0.5, NaN};
    host::clear();
    print_eigenvalues("Eigenvalues", 4, wr.data(), wi.data());
    EXPECT_EQ(host::console(),
              "\n Eigenvalues\n  2.000 ( 1.000, 0.500) ( 1.000,-0.500) ( 4.000,   nan)\n");

    // Columns: a real vector, then a pair (real part, imaginary part).
    V vec = {1.0, 0.0, 0.0, 0.25, 0.5, 0.0, 0.13, -0.75, 0.0};  // 3 x 3
    V wi3 = {0.0, 0.5, -0.5};
    host::clear();
    print_eigenvectors("Vectors", 3, wi3.data(), vec.data(), 3);
    EXPECT_EQ(host::console(),
              "\n Vectors\n  1.000 ( 0.250,  0.13) ( 0.250, -0.13)\n"
              "  0.000 ( 0.500, -0.75) ( 0.500,  0.75)\n"
              "  0.000 ( 0.000,  0.00) ( 0.000, -0.00)\n");
}

TEST(Printers, AComplexFlagOnTheLastColumnReadsNoFurther) {
    // wi flags column 1 of 2 as the start of a pair: its partner would be a
    // third column that the caller does not have.
    std::vector<double> vec = {1.0, 2.0, 3.0, 4.0}, wi = {0.0, 1.0};
    host::clear();
    print_eigenvectors("V", 2, wi.data(), vec.data(), 2);
    EXPECT_EQ(host::console(), "\n V\n  1.000 ( 3.000,  0.00) ( 3.000, -0.00)\n"
              "  2.000 ( 4.000,  0.00) ( 4.000, -0.00)\n");
}

}  // namespace
