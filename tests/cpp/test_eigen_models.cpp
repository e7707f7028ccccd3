// Orientation-based covariance structures ("EEV", "EVV", "VEV", "EVE",
// "VVE") through modeltype, and the routines that update their orientations
// and shapes.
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
using Blocks = std::vector<V>;
const double SENTINEL = -7.5;

// Everything one estimator call returns, D included.
struct Result {
    Blocks Sigma, invSigma;
    V logdet, D;
};

Result fit(const std::string &code, int d, V w, const Blocks &Ws, double tol = 1e-12,
           int maxit = 1000, V D = {}) {
    const int G = static_cast<int>(w.size());
    tavolin::MatrixList W(G, d), S(G, d, d, SENTINEL), P(G, d, d, SENTINEL);
    for (int g = 0; g < G; ++g) std::copy(Ws[g].begin(), Ws[g].end(), W[g]);
    if (D.empty()) {
        D.assign(tavolin::count(d, d), 0.0);
        tavolin::set_identity(D.data(), d);
    }
    Result r;
    r.logdet.assign(G, SENTINEL);
    std::string c = code;
    char *model[] = {&c[0]};
    modeltype(d, w.data(), G, D.data(), W.data(), S.data(), P.data(), r.logdet.data(), tol,
              maxit, model);
    for (int g = 0; g < G; ++g) {
        r.Sigma.emplace_back(S[g], S[g] + S.block_size());
        r.invSigma.emplace_back(P[g], P[g] + P.block_size());
    }
    r.D = D;
    return r;
}

// op(A) op(B) for d x d matrices, naive.
V mul(const V &A, const V &B, int d, bool ta = false, bool tb = false) {
    V C(tavolin::count(d, d), 0.0);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            for (int k = 0; k < d; ++k)
                C[i + d * j] += (ta ? A[k + d * i] : A[i + d * k]) * (tb ? B[j + d * k] : B[k + d * j]);
    return C;
}

V identity(int d) {
    V I(tavolin::count(d, d), 0.0);
    tavolin::set_identity(I.data(), d);
    return I;
}

double max_abs_diff(const V &a, const V &b) {
    double m = 0.0;
    for (std::size_t t = 0; t < a.size(); ++t) m = std::fmax(m, std::fabs(a[t] - b[t]));
    return m;
}

double max_rel(const V &a, const V &b) {
    double m = 0.0;
    for (std::size_t t = 0; t < a.size(); ++t)
        m = std::fmax(m, std::fabs(a[t] - b[t]) / std::fmax(std::fabs(b[t]), 1e-300));
    return m;
}

double log_det(V A, int d) {
    double det = 0.0;
    determinant(A.data(), d, d, &det);
    return std::log(det);
}

// Eigenvalues by decreasing modulus (the library's own, tested on its own).
V values_of(V A, int d) {
    V wr(d), vec(tavolin::count(d, d));
    eigen(d, A.data(), wr.data(), vec.data());
    return wr;
}

V diag3(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

// Rotation R (orthogonal, angles fixed) and R A R'.
V rotation3(double t1, double t2) {
    const double c1 = std::cos(t1), s1 = std::sin(t1), c2 = std::cos(t2), s2 = std::sin(t2);
    return mul({c1, s1, 0, -s1, c1, 0, 0, 0, 1}, {1, 0, 0, 0, c2, s2, 0, -s2, c2}, 3);
}
V rotate(const V &A, const V &R) { return mul(mul(R, A, 3), R, 3, false, true); }

// Three symmetric positive-definite 3 x 3 scatter matrices, not proportional.
const Blocks W3 = {
    {4.0, 1.0, 0.5, 1.0, 3.0, -0.4, 0.5, -0.4, 2.0},
    {1.0, -0.2, 0.1, -0.2, 2.5, 0.3, 0.1, 0.3, 0.6},
    {9.0, 2.0, -1.0, 2.0, 1.5, 0.2, -1.0, 0.2, 3.0},
};
const V w3 = {0.2, 0.5, 0.3};
const char *const kCodes[] = {"EEV", "EVV", "VEV", "EVE", "VVE"};

Blocks scaled(const Blocks &Ws, double s) {
    Blocks out = Ws;
    for (V &W : out)
        for (double &x : W) x *= s;
    return out;
}

TEST(EigenModels, EveryStructureKeepsTheEstimatorContract) {
    for (const char *code : kCodes) {
        SCOPED_TRACE(code);
        const Result r = fit(code, 3, w3, W3);
        for (int g = 0; g < 3; ++g) {
            const V &S = r.Sigma[g];
            EXPECT_LT(max_abs_diff(mul(r.invSigma[g], S, 3), identity(3)), 1e-12);
            EXPECT_LT(max_abs_diff(S, mul(identity(3), S, 3, false, true)), 1e-12);  // symmetric
            EXPECT_NEAR(r.logdet[g], log_det(S, 3), 1e-12);
        }
        const std::string c = code;
        if (c[0] == 'E') {  // one volume: equal determinants
            EXPECT_NEAR(r.logdet[1], r.logdet[0], 1e-13);
            EXPECT_NEAR(r.logdet[2], r.logdet[0], 1e-13);
        } else {
            EXPECT_GT(std::fabs(r.logdet[1] - r.logdet[0]), 1e-3);
        }
        if (c == "EEV" || c == "VEV") {  // one shape: proportional eigenvalues
            const V l0 = values_of(r.Sigma[0], 3);
            for (int g = 1; g < 3; ++g) {
                const V lg = values_of(r.Sigma[g], 3);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(lg[k] / lg[0], l0[k] / l0[0], 1e-12);
            }
        }
        if (c == "EVE" || c == "VVE") {  // one orientation: D' Sigma_g D diagonal
            for (int g = 0; g < 3; ++g) {
                const V R = mul(mul(r.D, r.Sigma[g], 3, true), r.D, 3);
                EXPECT_LT(std::fabs(R[1]) + std::fabs(R[2]) + std::fabs(R[5]), 1e-12);
            }
        }
    }
}

TEST(EigenModels, ClosedFormsReproduceTheirScatterWhereTheStructureFits) {
    // One component: "EEV" and "VEV" give W_1 for any weight, "EVV" w_1 W_1.
    for (const char *code : {"EEV", "VEV", "EVV"}) {
        const Result r = fit(code, 3, {0.4}, {W3[0]});
        const double s = std::string(code) == "EVV" ? 0.4 : 1.0;
        EXPECT_LT(max_rel(r.Sigma[0], scaled({W3[0]}, s)[0]), 1e-12) << code;
    }
    // Two rotations of one matrix, equal weights: "EEV" reproduces both, and
    // "VEV" as well with a second volume.
    const V R = rotation3(0.4, -0.9), L = diag3(5, 2, 0.5);
    const Blocks pair = {L, rotate(L, R)};
    for (const char *code : {"EEV", "VEV"}) {
        const Result r = fit(code, 3, {0.5, 0.5}, pair);
        for (int g = 0; g < 2; ++g) EXPECT_LT(max_abs_diff(r.Sigma[g], pair[g]), 1e-13) << code;
    }
    const Result v = fit("VEV", 3, {0.5, 0.5}, {L, scaled({rotate(L, R)}, 3.0)[0]});
    EXPECT_LT(max_abs_diff(v.Sigma[1], scaled({rotate(L, R)}, 3.0)[0]), 1e-12);
}

TEST(EigenModels, RepeatedEigenvaluesStillGiveOrthonormalOrientations) {
    // A multiple of the identity and a rotated block with a repeated
    // eigenvalue whose upper triangle differs from its lower one by rounding,
    // as an accumulated scatter matrix does.
    V block = rotate(diag3(3, 3, 1), rotation3(0.7, -1.1));
    block[0 + 3 * 1] = std::nextafter(block[0 + 3 * 1], 10.0);
    ASSERT_NE(block[0 + 3 * 1], block[1 + 3 * 0]);
    const Blocks Ws = {diag3(2, 2, 2), block};
    for (const char *code : {"EEV", "VEV"}) {
        const Result r = fit(code, 3, {0.5, 0.5}, Ws);
        for (int g = 0; g < 2; ++g) {
            EXPECT_LT(max_abs_diff(mul(r.invSigma[g], r.Sigma[g], 3), identity(3)), 1e-12) << code;
            EXPECT_NEAR(r.logdet[g], log_det(r.Sigma[g], 3), 1e-12) << code;
        }
    }
    // getEkOk's orientations themselves.
    tavolin::MatrixList W(2, 3), Om(2, 3), Dk(2, 3);
    for (int g = 0; g < 2; ++g) std::copy(Ws[g].begin(), Ws[g].end(), W[g]);
    V w = {0.5, 0.5};
    getEkOk(W.data(), Om.data(), Dk.data(), w.data(), 2, 3);
    for (int g = 0; g < 2; ++g) {
        const V D(Dk[g], Dk[g] + 9);
        EXPECT_LT(max_abs_diff(mul(D, D, 3, true), identity(3)), 1e-14);
    }
}

// First VEV passes by hand: Omega_g = diag(eigenvalues of w_g W_g), then
// lambda, A, lambda for each pass.  Returns lambda_g * A_kk, k by decreasing
// eigenvalue.
Blocks vev_by_hand(const V &w, const Blocks &Ws, int passes) {
    const int G = static_cast<int>(w.size()), d = 3;
    Blocks om(G);
    V lambda(G);
    for (int g = 0; g < G; ++g) {
        V B = Ws[g];
        for (double &x : B) x *= w[g];
        om[g] = values_of(B, d);
        lambda[g] = (om[g][0] + om[g][1] + om[g][2]) / (w[g] * d);
    }
    V A(d);
    for (int p = 0; p < passes; ++p) {
        for (int k = 0; k < d; ++k) {
            A[k] = 0.0;
            for (int g = 0; g < G; ++g) A[k] += om[g][k] / lambda[g];
        }
        const double root = std::pow(A[0] * A[1] * A[2], 1.0 / d);
        for (double &x : A) x /= root;
        for (int g = 0; g < G; ++g)
            lambda[g] = (om[g][0] / A[0] + om[g][1] / A[1] + om[g][2] / A[2]) / (w[g] * d);
    }
    Blocks out(G, V(d));
    for (int g = 0; g < G; ++g)
        for (int k = 0; k < d; ++k) out[g][k] = lambda[g] * A[k];
    return out;
}

TEST(VEV, TheCapCountsPasses) {
    // A negative tol keeps the alternation going until the cap.
    for (int maxit : {-3, 1, 2, 3}) {
        const Result r = fit("VEV", 3, w3, W3, -1.0, maxit);
        const Blocks want = vev_by_hand(w3, W3, maxit < 1 ? 1 : maxit);
        for (int g = 0; g < 3; ++g)
            EXPECT_LT(max_rel(values_of(r.Sigma[g], 3), want[g]), 1e-12) << "maxit " << maxit;
    }
}

TEST(VEV, TheFitDoesNotDependOnTheUnit) {
    // In units 100 times larger the volumes fall below 1 and the objective
    // turns negative; the alternation must still run to the same fixed point.
    const Result ref = fit("VEV", 3, w3, W3, 1e-14, 10000);
    const Result small = fit("VEV", 3, w3, scaled(W3, 1e-4), 1e-14, 10000);
    const Result one = fit("VEV", 3, w3, W3, 1e-14, 1);
    for (int g = 0; g < 3; ++g) {
        EXPECT_LT(max_rel(scaled({small.Sigma[g]}, 1e4)[0], ref.Sigma[g]), 1e-10);
        EXPECT_NEAR(small.logdet[g], ref.logdet[g] + 3 * std::log(1e-4), 1e-10);
        EXPECT_GT(max_rel(one.Sigma[g], ref.Sigma[g]), 1e-6);  // the passes matter here
    }
}

TEST(VEV, ServiceRoutinesAgreeWithEachOther) {
    tavolin::MatrixList W(3, 3), Om(3, 3), Dk(3, 3), Diag(3, 3);
    for (int g = 0; g < 3; ++g) std::copy(W3[g].begin(), W3[g].end(), W[g]);
    V w = w3;
    getEkOk(W.data(), Om.data(), Dk.data(), w.data(), 3, 3);
    getOk(W.data(), Diag.data(), w.data(), 3, 3);
    for (int g = 0; g < 3; ++g) {
        const V O(Om[g], Om[g] + 9), Dg(Dk[g], Dk[g] + 9), P(Diag[g], Diag[g] + 9);
        V B = W3[g];
        for (double &x : B) x *= w3[g];
        EXPECT_LT(max_abs_diff(mul(mul(Dg, B, 3, true), Dg, 3), O), 1e-15);
        EXPECT_GE(O[0], O[4]);
        EXPECT_GE(O[4], O[8]);
        for (int t = 0; t < 9; ++t) EXPECT_EQ(P[t], t % 4 == 0 ? O[t] : 0.0);
    }
    V A(9, SENTINEL), lambda = {1.0, 2.0, 0.5};
    getA(Om.data(), A.data(), lambda.data(), 3, 3);
    EXPECT_NEAR(A[0] * A[4] * A[8], 1.0, 1e-14);
    for (int t : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(A[t], 0.0);
    double a0 = 0.0;
    for (int g = 0; g < 3; ++g) a0 += Om[g][0] / lambda[g];
    EXPECT_NEAR(A[0] / A[4], a0 / (Om[0][4] / 1.0 + Om[1][4] / 2.0 + Om[2][4] / 0.5), 1e-14);
}

TEST(EigenModels, DegenerateInputEndsInNonFiniteValuesOrNothing) {
    const Blocks withZero = {W3[0], V(9, 0.0), W3[2]};
    for (const char *code : kCodes) {
        SCOPED_TRACE(code);
        // a component that lost all its weight, and one that is singular
        const Result r = fit(code, 3, {0.5, 0.0, 0.5}, W3, 1e-12, 100000);
        const Result s = fit(code, 3, w3, withZero, 1e-12, 100000);
        for (const Result *x : {&r, &s}) {
            bool finite = true;
            for (int g = 0; g < 3; ++g)
                for (double v : x->Sigma[g]) finite = finite && std::isfinite(v);
            if (std::string(code) == "EEV") {
                // the shared shape and volume still exist; the empty
                // component takes them in the axes of its (zero) scatter
                EXPECT_TRUE(finite);
                EXPECT_LT(max_abs_diff(mul(x->invSigma[1], x->Sigma[1], 3), identity(3)), 1e-12);
            } else {
                EXPECT_FALSE(finite);
            }
        }
        // an infinite scatter entry: the decompositions are not run on it
        Blocks inf = W3;
        inf[1][4] = std::numeric_limits<double>::infinity();
        fit(code, 3, w3, inf, 1e-12, 100000);
        // no components, or no variables: no call reaches BLAS or LAPACK with
        // a leading dimension of 0 and nothing outside the arrays is touched
        fit(code, 3, {}, {});
        fit(code, 0, {0.5, 0.5}, {V(), V()});
    }
}

// ---- EVE and VVE ----------------------------------------------------------

// Shapes of Q' B_g Q, as the estimators compute them.
V shapes(const V &Q, const Blocks &B, int d) {
    V a;
    for (const V &Bg : B) {
        const V C = mul(mul(Q, Bg, d, true), Q, d);
        double P = 1.0;
        for (int k = 0; k < d; ++k) P *= C[k + d * k];
        for (int k = 0; k < d; ++k) a.push_back(C[k + d * k] / std::pow(P, 1.0 / d));
    }
    return a;
}

V new_orientation(V Q, Blocks B, V a) {
    const int d = static_cast<int>(std::lround(std::sqrt(static_cast<double>(Q.size()))));
    tavolin::MatrixList L(static_cast<int>(B.size()), d);
    for (std::size_t g = 0; g < B.size(); ++g) std::copy(B[g].begin(), B[g].end(), L[g]);
    V out(Q.size());
    newD(Q.data(), d, static_cast<int>(B.size()), L.data(), a.data(), out.data());
    return out;
}

double objective(V Q, const Blocks &B, V a, int d) {
    tavolin::MatrixList L(static_cast<int>(B.size()), d);
    for (std::size_t g = 0; g < B.size(); ++g) std::copy(B[g].begin(), B[g].end(), L[g]);
    return testval(Q.data(), d, static_cast<int>(B.size()), L.data(), a.data());
}

Blocks weighted(const V &w, const Blocks &Ws) {
    Blocks B = Ws;
    for (std::size_t g = 0; g < B.size(); ++g)
        for (double &x : B[g]) x *= w[g];
    return B;
}

TEST(EVE_VVE, OrientationUpdatesNeverRaiseTheObjective) {
    const Blocks B = weighted(w3, W3);
    const V Q = rotation3(0.3, 1.2);
    const V a = shapes(Q, B, 3);
    // the objective itself: sum_g sum_k (Q' B_g Q)_kk / a_gk
    double want = 0.0;
    for (int g = 0; g < 3; ++g) {
        const V C = mul(mul(Q, B[g], 3, true), Q, 3);
        for (int k = 0; k < 3; ++k) want += C[k + 3 * k] / a[3 * g + k];
    }
    EXPECT_NEAR(objective(Q, B, a, 3), want, 1e-13);

    tavolin::MatrixList L(3, 3);
    for (int g = 0; g < 3; ++g) std::copy(B[g].begin(), B[g].end(), L[g]);
    V a_ = a, Q_ = Q, out3(9), out4(9);
    newD3MM(Q_.data(), 3, 3, L.data(), a_.data(), out3.data());
    newD4MM(Q_.data(), 3, 3, L.data(), a_.data(), out4.data());
    const V full = new_orientation(Q, B, a);
    const double f0 = objective(Q, B, a, 3);
    for (const V *R : std::vector<const V *>{&out3, &out4, &full}) {
        EXPECT_LT(max_abs_diff(mul(*R, *R, 3, true), identity(3)), 1e-13);
        EXPECT_LE(objective(*R, B, a, 3), f0 + 1e-13);
    }
    EXPECT_LT(objective(full, B, a, 3), f0 - 1e-3);  // a real step from a poor start
    for (int k = 0; k < 3; ++k) EXPECT_GE(full[k + 3 * k], 0.0);
}

TEST(EVE_VVE, AZeroDiagonalKeepsTheOrientationOrthogonal) {
    // From the swap of two axes both MM steps return an anti-diagonal
    // matrix: every diagonal entry is exactly 0.
    const V swap = {0, 1, 1, 0};
    const Blocks B = {{3.0, 0, 0, 1.0}, {2.0, 0, 0, 0.5}};
    const V a = {2.0, 0.5, 1.5, 1 / 1.5};
    tavolin::MatrixList L(2, 2);
    for (int g = 0; g < 2; ++g) std::copy(B[g].begin(), B[g].end(), L[g]);
    V Q = swap, a_ = a, step3(4), step4(4);
    newD3MM(Q.data(), 2, 2, L.data(), a_.data(), step3.data());
    newD4MM(step3.data(), 2, 2, L.data(), a_.data(), step4.data());
    ASSERT_EQ(step4[0], 0.0);
    ASSERT_EQ(step4[3], 0.0);
    const V out = new_orientation(swap, B, a);
    EXPECT_LT(max_abs_diff(mul(out, out, 2, true), identity(2)), 1e-15);
    // the estimators starting from that orientation keep their contract
    for (const char *code : {"EVE", "VVE"}) {
        const Result r = fit(code, 2, {0.5, 0.5}, {{6.0, 0, 0, 2.0}, {4.0, 0, 0, 1.0}}, 1e-12, 1,
                             swap);
        for (int g = 0; g < 2; ++g)
            EXPECT_LT(max_abs_diff(mul(r.invSigma[g], r.Sigma[g], 2), identity(2)), 1e-13) << code;
    }
}

TEST(EVE_VVE, DiagonalScatterKeepsTheIdentity) {
    const Blocks Ws = {diag3(4, 1, 0.5), diag3(0.3, 2, 6), diag3(1, 1.5, 2.5)};
    const Result vve = fit("VVE", 3, w3, Ws, 1e-12, 1000);
    const Result eve = fit("EVE", 3, w3, Ws, 1e-12, 1000);
    EXPECT_LT(max_abs_diff(vve.D, identity(3)), 1e-14);
    EXPECT_LT(max_abs_diff(eve.D, identity(3)), 1e-14);
    double lambda = 0.0;
    for (int g = 0; g < 3; ++g)
        lambda += w3[g] * std::cbrt(Ws[g][0] * Ws[g][4] * Ws[g][8]);
    for (int g = 0; g < 3; ++g) {
        EXPECT_LT(max_abs_diff(vve.Sigma[g], Ws[g]), 1e-14);
        EXPECT_NEAR(vve.logdet[g], std::log(Ws[g][0] * Ws[g][4] * Ws[g][8]), 1e-14);
        const double root = std::cbrt(Ws[g][0] * Ws[g][4] * Ws[g][8]);
        EXPECT_LT(max_abs_diff(eve.Sigma[g], scaled({Ws[g]}, lambda / root)[0]), 1e-14);
        EXPECT_NEAR(eve.logdet[g], 3 * std::log(lambda), 1e-14);
    }
}

TEST(EVE_VVE, ScalingEveryWeightChangesNothing) {
    for (const char *code : {"EVE", "VVE"}) {
        const Result r = fit(code, 3, w3, W3, 1e-10, 1000);
        const Result s = fit(code, 3, {3 * w3[0], 3 * w3[1], 3 * w3[2]}, W3, 1e-10, 1000);
        EXPECT_LT(max_abs_diff(s.D, r.D), 1e-10) << code;
        for (int g = 0; g < 3; ++g) {
            EXPECT_LT(max_rel(s.Sigma[g], r.Sigma[g]), 1e-9) << code;
            EXPECT_NEAR(s.logdet[g], r.logdet[g], 1e-10) << code;
        }
    }
}

TEST(EVE_VVE, TheCapCountsOrientationUpdatesAndTheShapesFollowTheirOrder) {
    // tol = -1 keeps the loop going until the cap.
    const Blocks B = weighted(w3, W3);
    const V I = identity(3), a0 = shapes(I, B, 3);
    const V E1 = new_orientation(I, B, a0);
    for (int maxit : {0, 1}) {
        for (const char *code : {"EVE", "VVE"}) {
            const Result r = fit(code, 3, w3, W3, -1.0, maxit);
            EXPECT_LT(max_abs_diff(r.D, E1), 1e-15) << code;
            // Sigma is built with the shapes of the incoming identity
            const V back = mul(mul(E1, r.Sigma[1], 3, true), E1, 3);
            EXPECT_NEAR(back[0] / back[4], a0[3] / a0[4], 1e-12) << code;
        }
    }
    // The second update: "EVE" still uses the first shapes, "VVE" those of E1.
    const Result eve = fit("EVE", 3, w3, W3, -1.0, 2);
    const Result vve = fit("VVE", 3, w3, W3, -1.0, 2);
    EXPECT_LT(max_abs_diff(eve.D, new_orientation(E1, B, a0)), 1e-15);
    EXPECT_LT(max_abs_diff(vve.D, new_orientation(E1, B, shapes(E1, B, 3))), 1e-15);
    for (const Result *r : {&eve, &vve})
        for (int k = 0; k < 3; ++k) EXPECT_GE(r->D[k + 3 * k], 0.0);
}

TEST(EVE_VVE, OrientationCarriesFromOneCallToTheNext) {
    // Run to convergence in two halves: the second call starts where the
    // first stopped and ends where one long call ends.
    const Result once = fit("VVE", 3, w3, W3, 0.0, 4000);
    const Result half = fit("VVE", 3, w3, W3, -1.0, 2000);
    const Result rest = fit("VVE", 3, w3, W3, 0.0, 4000, half.D);
    EXPECT_GT(max_abs_diff(half.D, identity(3)), 1e-3);
    EXPECT_LT(max_abs_diff(rest.D, once.D), 1e-8);
    for (int g = 0; g < 3; ++g) EXPECT_LT(max_rel(rest.Sigma[g], once.Sigma[g]), 1e-6);
}

}  // namespace
