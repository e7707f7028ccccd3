// Contaminated densities, the conditional M-step pieces, the log-likelihood
// and posteriors, the ECM loop's iteration rules and the evaluation entries.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contaminated/contaminated.h"
#include "host.h"
#include "internal.h"
#include "primitives/densities.h"

namespace {

using V = std::vector<double>;
const double NaN = std::numeric_limits<double>::quiet_NaN();

double normal1(double x, double m, double var) {
    return std::exp(-0.5 * (x - m) * (x - m) / var) / std::sqrt(2 * M_PI * var);
}

// One-dimensional data, two components at 0 and 3 with precisions 1 and 0.25.
struct Line {
    int n = 4, d = 1, G = 2;
    V x = {-1.0, 0.5, 2.0, 4.0};
    V mu = {0.0, 3.0};
    tavolin::MatrixList P{2, 1};
    Line() {
        P[0][0] = 1.0;
        P[1][0] = 0.25;
    }
};

TEST(ContaminatedDensity, AlphaAndEtaEdgeCases) {
    Line L;
    V good(8);
    get_PX(L.n, L.d, L.x.data(), L.G, L.mu.data(), L.P.data(), good.data(), 0);
    struct Case {
        V alpha, eta;
    };
    for (Case c : {Case{{1.0, 1.0}, {4.0, 9.0}}, Case{{0.0, 0.0}, {4.0, 9.0}},
                   Case{{0.3, 0.8}, {1.0, 1.0}}}) {
        V v(8, -1.0), f(8, -1.0), bad(8);
        density2(L.n, L.d, L.G, nullptr, c.eta.data(), L.P.data(), L.mu.data(), L.x.data(),
                 nullptr, c.alpha.data(), nullptr, v.data(), f.data(), 0);
        get_PXbad(L.n, L.d, L.x.data(), L.G, L.mu.data(), L.P.data(), c.eta.data(),
                  bad.data(), 0);
        for (int g = 0; g < 2; ++g)
            for (int i = 0; i < 4; ++i) {
                const int k = i + 4 * g;
                const double a = c.alpha[g];
                if (a == 1.0) {
                    EXPECT_EQ(f[k], good[k]);
                    EXPECT_EQ(v[k], 1.0);
                } else if (a == 0.0) {
                    EXPECT_EQ(f[k], bad[k]);
                    EXPECT_EQ(v[k], 0.0);
                } else {  // eta = 1
                    EXPECT_NEAR(f[k], good[k], 4e-16 * good[k]);
                    EXPECT_NEAR(v[k], a, 1e-15);
                }
                const double ref = (1 - a) * normal1(L.x[i], L.mu[g], c.eta[g] / L.P[g][0]) +
                                   a * normal1(L.x[i], L.mu[g], 1 / L.P[g][0]);
                EXPECT_NEAR(f[k], ref, 1e-14 * ref);
            }
    }
}

TEST(ContaminatedDensity, PerObservationMeansAndEmptyComponents) {
    Line L;
    V eta = {4.0, 2.0}, alpha = {0.7, 0.9};
    V f0(8), f1(8), v0(8), v1(8);
    density2(L.n, L.d, L.G, nullptr, eta.data(), L.P.data(), L.mu.data(), L.x.data(), nullptr,
             alpha.data(), nullptr, v0.data(), f0.data(), 0);
    // Fitted values equal to each component's mean in every row: same result.
    V fitted = {0, 0, 0, 0, 3, 3, 3, 3};
    density2(L.n, L.d, L.G, nullptr, eta.data(), L.P.data(), fitted.data(), L.x.data(), nullptr,
             alpha.data(), nullptr, v1.data(), f1.data(), 1);
    EXPECT_EQ(f0, f1);
    EXPECT_EQ(v0, v1);
    // Row i of block g is observation i's own mean.
    fitted[2] = 2.0;
    density2(L.n, L.d, L.G, nullptr, eta.data(), L.P.data(), fitted.data(), L.x.data(), nullptr,
             alpha.data(), nullptr, v1.data(), f1.data(), 1);
    EXPECT_DOUBLE_EQ(f1[2], 0.3 * normal1(2.0, 2.0, 4.0) + 0.7 * normal1(2.0, 2.0, 1.0));
    // G = 0 writes nothing; dCN reads its layout flag through a pointer.
    V none = {-1.0};
    density2(4, 1, 0, nullptr, nullptr, nullptr, nullptr, L.x.data(), nullptr, nullptr, nullptr,
             none.data(), none.data(), 0);
    EXPECT_EQ(none[0], -1.0);
    int n = 4, d = 1, G = 2, flag = 1;
    V flat = {1.0, 0.25}, f2(8);
    dCN(&n, &d, &G, L.x.data(), fitted.data(), flat.data(), eta.data(), alpha.data(), f2.data(),
        &flag);
    EXPECT_EQ(f2, f1);
}

TEST(ContaminatedDensity, UnderflowKeepsLogAndGoodPointProbability) {
    // One observation 1e4 standard deviations from the mean: both terms
    // underflow, the returned density is 0, its log and v stay exact.
    tavolin::MatrixList P(1, 1);
    P[0][0] = 1.0;
    V x = {1e4}, mu = {0.0};
    for (double eta : {4.0, 1.0}) {
        V e = {eta}, a = {0.3}, f(1), lf(1), v(1);
        tavolin::cn::DensityScratch s(1, 1);
        tavolin::cn::contaminated_density(tavolin::best_isa(), 1, 1, 1, x.data(), mu.data(), P.data(), e.data(),
                                          a.data(), 0, f.data(), lf.data(), v.data(), s);
        EXPECT_EQ(f[0], 0.0);
        const double lbad = std::log(0.7) - 0.5 * std::log(2 * M_PI * eta) - 1e8 / (2 * eta);
        if (eta == 1.0) {
            EXPECT_NEAR(lf[0], -0.5 * std::log(2 * M_PI) - 5e7, 1e-8);
            EXPECT_NEAR(v[0], 0.3, 1e-14);  // same density: v is the prior
        } else {
            EXPECT_NEAR(lf[0], lbad, 1e-8);
            EXPECT_EQ(v[0], 0.0);
        }
    }
}

TEST(ContaminatedMstep, WeightsHoldBoundsAndEmptyData) {
    const int n = 3, G = 2;
    V z = {1, 1, 0, 0, 0, 0}, v = {0.5, 1.0, 0.2, 0.1, 0.4, 0.9}, eta = {2.0, 4.0};
    V lower = {0.1, 0.2}, alpha = {-5, -5}, w(6);
    V hold = {0.0};
    get_weights(n, 9, G, z.data(), hold.data(), lower.data(), v.data(), eta.data(), nullptr,
                alpha.data(), w.data());
    EXPECT_EQ(alpha[0], 0.75);
    EXPECT_TRUE(std::isnan(alpha[1]));  // 0/0 stays NaN, whatever the bound
    const V want = {0.75, 1.0, 0.2 + (1 - 0.2) / 2, 0.1 + (1 - 0.1) / 4, 0.4 + (1 - 0.4) / 4, 0.9 + (1 - 0.9) / 4};
    EXPECT_EQ(w, want);
    lower = {0.8, 0.2};
    get_weights(n, 9, G, z.data(), hold.data(), lower.data(), v.data(), eta.data(), nullptr,
                alpha.data(), w.data());
    EXPECT_EQ(alpha[0], 0.8);
    hold = {-1.0};
    alpha = {0.33, 0.44};
    get_weights(n, 9, G, z.data(), hold.data(), lower.data(), v.data(), eta.data(), nullptr,
                alpha.data(), w.data());
    EXPECT_EQ(alpha, (V{0.33, 0.44}));
    hold = {0.0};
    get_weights(0, 9, G, nullptr, hold.data(), lower.data(), nullptr, eta.data(), nullptr,
                alpha.data(), nullptr);
    EXPECT_EQ(alpha, (V{0.33, 0.44}));
}

TEST(ContaminatedMstep, EtaFloorAndValue) {
    // d = 1, unit precision: delta = x^2.
    tavolin::MatrixList P(2, 1, 1, 1.0);
    V x = {1.0, 3.0, -4.0}, mu = {0.0, 0.0};
    V z = {1, 1, 1, 1, 1, 1}, v = {0.5, 0.0, 1.0, 1, 1, 1}, eta = {0, 0};
    eta_max(3, 1, 2, x.data(), z.data(), mu.data(), P.data(), v.data(), eta.data(), 0);
    EXPECT_EQ(eta[0], (0.5 * 1 + 1 * 9) / 1.5);
    EXPECT_EQ(eta[1], 1.01);  // 0/0
    x = {0.1, 0.2, 0.3};
    eta_max(3, 1, 2, x.data(), z.data(), mu.data(), P.data(), v.data(), eta.data(), 0);
    EXPECT_EQ(eta[0], 1.01);
}

TEST(ContaminatedMstep, NoCovariatesAndNoResponses) {
    // p = 0: the design is a column of ones and B_g is the weighted mean of y.
    const int n = 4, G = 2;
    V y = {1, 2, 3, 10}, z = {1, 1, 0.5, 0, 0, 0, 0.5, 1}, w(8, 1.0), zw(8), fitted(8);
    tavolin::MatrixList SY(G, 1), iSY(G, 1), B(G, 1, 1);
    V mu = {7, 7}, D = {};
    char code[] = "VVV";
    char *model = code;
    mstepC(nullptr, y.data(), n, 0, 1, G, z.data(), mu.data(), nullptr, nullptr, nullptr, 1e-8,
           10, D.data(), &model, w.data(), w.data(), nullptr, zw.data(), fitted.data(), SY.data(),
           iSY.data(), 0, 0, 0, B.data());
    EXPECT_DOUBLE_EQ(B[0][0], (1 + 2 + 1.5) / 2.5);
    EXPECT_DOUBLE_EQ(B[1][0], (1.5 + 10) / 1.5);
    EXPECT_EQ(mu, (V{7, 7}));  // covariates not modelled: untouched
    EXPECT_DOUBLE_EQ(SY[1][0], (0.5 * std::pow(3 - B[1][0], 2) + std::pow(10 - B[1][0], 2)) / 1.5);
    // q = 0 with the covariates modelled: nothing of size 0 is touched.
    V x = {0.0, 1.0, 2.0, 5.0}, m(2), wx(8, 1.0), zwx(8);
    tavolin::MatrixList W(G, 1), S(G, 1), iS(G, 1), SY0(G, 0), iSY0(G, 0), B0(G, 2, 0);
    V D1 = {1.0};
    mstepC(x.data(), nullptr, n, 1, 0, G, z.data(), m.data(), W.data(), S.data(), iS.data(),
           1e-8, 10, D1.data(), &model, wx.data(), wx.data(), zwx.data(), zw.data(), nullptr,
           SY0.data(), iSY0.data(), 0, 0, 1, B0.data());
    EXPECT_DOUBLE_EQ(m[0], 2.0 / 2.5);
    EXPECT_DOUBLE_EQ(S[0][0], (0.64 + 0.04 + 0.5 * 1.44) / 2.5);
    EXPECT_DOUBLE_EQ(iS[0][0], 1 / S[0][0]);
    // A negative number of covariates: a design with no columns, nothing written.
    tavolin::MatrixList Bn(G, 0, 1);
    V fit2(8, -1.0);
    mstepC(nullptr, y.data(), n, -1, 1, G, z.data(), nullptr, nullptr, nullptr, nullptr, 1e-8,
           10, nullptr, &model, w.data(), w.data(), nullptr, zw.data(), fit2.data(), SY.data(),
           iSY.data(), 0, 0, 0, Bn.data());
    EXPECT_EQ(fit2, V(8, 0.0));  // X1 B with an empty inner dimension
}

// The regression step written out with the plain products: scaled copies of
// y and of the design [1 | x], crossprod, ginv, tcrossprod, prod.
struct PlainRegression {
    V B, fitted, SY, iSY;
    PlainRegression(const V &x, const V &y, int n, int p, int q, int G, const V &z,
                    const V &w) {
        const int c1 = p + 1;
        V X1(n * c1), Ys(n * q), Xs(n * c1), t(q * c1), u(c1 * c1), ui(c1 * c1), r(n * q),
            sc(n), Sg(q * q), iSg(q * q), Bg(c1 * q);
        for (int i = 0; i < n; ++i) X1[i] = 1.0;
        for (int k = 1; k < c1; ++k)
            for (int i = 0; i < n; ++i) X1[i + n * k] = x[i + n * (k - 1)];
        for (int g = 0; g < G; ++g) {
            const double *zg = z.data() + n * g, *wg = w.data() + n * g;
            double T = 0, ng = 0;
            for (int i = 0; i < n; ++i) {
                T += zg[i] * wg[i];
                ng += zg[i];
            }
            for (int i = 0; i < n; ++i) sc[i] = std::sqrt(zg[i] * wg[i] / T);
            for (int c = 0; c < q; ++c)
                for (int i = 0; i < n; ++i) Ys[i + n * c] = sc[i] * y[i + n * c];
            for (int k = 0; k < c1; ++k)
                for (int i = 0; i < n; ++i) Xs[i + n * k] = sc[i] * X1[i + n * k];
            crossprod(Ys.data(), n, q, Xs.data(), c1, t.data());
            crossprod(Xs.data(), n, c1, Xs.data(), c1, u.data());
            ginv(c1, c1, u.data(), ui.data());
            tcrossprod(ui.data(), c1, c1, t.data(), q, Bg.data());
            V fit(n * q);
            prod(X1.data(), n, c1, Bg.data(), q, fit.data());
            for (int i = 0; i < n; ++i) sc[i] = std::sqrt(zg[i] * wg[i] / ng);
            for (int c = 0; c < q; ++c)
                for (int i = 0; i < n; ++i) r[i + n * c] = (y[i + n * c] - fit[i + n * c]) * sc[i];
            crossprod(r.data(), n, q, r.data(), q, Sg.data());
            ginv(q, q, Sg.data(), iSg.data());
            B.insert(B.end(), Bg.begin(), Bg.end());
            fitted.insert(fitted.end(), fit.begin(), fit.end());
            SY.insert(SY.end(), Sg.begin(), Sg.end());
            iSY.insert(iSY.end(), iSg.begin(), iSg.end());
        }
    }
};

V flat(tavolin::MatrixList &l) {
    V out(l.size() * l.block_size());
    l.store(out.data());
    return out;
}

TEST(ContaminatedMstep, BlockedRegressionGivesThePlainProductsBitForBit) {
    // Sizes for every kernel: design rows of 4 and 8 with one or two
    // responses, wider rows and three responses, no covariates; n across
    // blocks and not a multiple of 4; weights given or all 1 (null).
    struct Case {
        int n, p, q, G;
    };
    std::vector<tavolin::Isa> isas = {tavolin::Isa::plain};
    if (tavolin::best_isa() == tavolin::Isa::avx2) isas.push_back(tavolin::Isa::avx2);
    for (const Case &c : {Case{601, 3, 1, 3}, Case{263, 2, 2, 2}, Case{517, 7, 1, 5},
                          Case{97, 5, 2, 1}, Case{301, 10, 3, 2}, Case{45, 0, 1, 4},
                          Case{258, 3, 4, 3}, Case{130, 2, 1, 6}, Case{33, 1, 1, 1}}) {
        const int n = c.n, p = c.p, q = c.q, G = c.G;
        V x(n * p), y(n * q), z(n * G), w(n * G);
        for (int k = 0; k < n * p; ++k) x[k] = std::sin(0.37 * k + 1.0) * (1 + k % 5);
        for (int i = 0; i < n; ++i)
            for (int cq = 0; cq < q; ++cq)
                y[i + n * cq] = (cq + 1) * std::cos(0.11 * i) + (p ? x[i] * (i % 3) : 0.5 * (i % 7));
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int g = 0; g < G; ++g) s += z[i + n * g] = 1.0 + std::sin(i * (g + 1.3));
            for (int g = 0; g < G; ++g) z[i + n * g] /= s;
        }
        for (int k = 0; k < n * G; ++k) w[k] = 0.3 + 0.7 * std::fabs(std::cos(0.9 * k));
        for (bool unit : {false, true}) {
            const V wr = unit ? V(n * G, 1.0) : w;
            const PlainRegression ref(x, y, n, p, q, G, z, wr);
            for (tavolin::Isa isa : isas) {
                tavolin::cn::MstepScratch s(isa, n, p, q, G, x.data(), false);
                tavolin::MatrixList SY(G, q), iSY(G, q), B(G, p + 1, q);
                V fitted(n * q * G);
                char code[] = "VVV";
                char *model = code;
                tavolin::cn::mstep_cn(x.data(), y.data(), n, p, q, G, z.data(), nullptr,
                                      nullptr, nullptr, nullptr, 1e-8, 10, nullptr, &model,
                                      nullptr, unit ? nullptr : w.data(), nullptr, nullptr,
                                      fitted.data(), SY.data(), iSY.data(), 0, B.data(), s,
                                      false);
                const std::string at = "n=" + std::to_string(n) + " p=" + std::to_string(p) +
                                       " q=" + std::to_string(q) + (unit ? " unit" : "") +
                                       (isa == tavolin::Isa::avx2 ? " avx2" : " plain");
                EXPECT_EQ(flat(B), ref.B) << at;
                EXPECT_EQ(fitted, ref.fitted) << at;
                EXPECT_EQ(flat(SY), ref.SY) << at;
                EXPECT_EQ(flat(iSY), ref.iSY) << at;
            }
        }
    }
}

// The fitting loop's fused passes against the routines they stand for, bit
// for bit: the weights with the alpha update and the M-step's sums (groups
// of four components and the rest), the eta update, and the densities whose
// good terms come from the eta update's distances, with their logarithms
// kept only where the densities underflow.
TEST(ContaminatedMstep, FusedPassesGiveTheRoutinesBits) {
    for (int G : {1, 3, 4, 5, 9})
        for (int n : {1, 6, 257}) {
            const int d = 2;
            const std::size_t nG = static_cast<std::size_t>(n) * G;
            V z(nG), v(nG), x(static_cast<std::size_t>(n) * d), mu(G * d), eta(G), lower(G, 0.3);
            for (std::size_t k = 0; k < nG; ++k) {
                z[k] = 0.5 + 0.5 * std::sin(1.7 * k + 0.3);
                v[k] = k % 11 == 0 ? 1.0 : 0.5 + 0.49 * std::cos(0.9 * k);
            }
            for (std::size_t k = 0; k < x.size(); ++k) x[k] = 3 * std::sin(0.37 * k) + (k % 7 == 0 ? 40 : 0);
            for (int g = 0; g < G; ++g) {
                eta[g] = 1.5 + g;
                mu[g] = 0.3 * g;
                mu[g + G] = -0.2 * g;
            }
            tavolin::MatrixList P(G, d);
            for (int g = 0; g < G; ++g) {
                P[g][0] = 1.0 + 0.1 * g;
                P[g][3] = 0.5;
                P[g][1] = P[g][2] = g % 2 ? 0.1 : 0.0;  // diagonal and full precisions
            }
            const std::string at = "G=" + std::to_string(G) + " n=" + std::to_string(n);
            V hold = {0}, a1(G, 0.9), a2(G, 0.9), w1(nG), w2(nG), ng(G), tw(G);
            get_weights(n, d, G, z.data(), hold.data(), lower.data(), v.data(), eta.data(),
                        nullptr, a1.data(), w1.data());
            tavolin::cn::good_point_weights(tavolin::best_isa(), n, G, z.data(), hold.data(),
                                            lower.data(), v.data(), eta.data(), a2.data(),
                                            w2.data(), ng.data(), tw.data());
            EXPECT_EQ(a1, a2) << at;
            EXPECT_EQ(w1, w2) << at;
            for (int g = 0; g < G; ++g) {
                double s = 0, t = 0;
                for (int i = 0; i < n; ++i) {
                    s += z[i + n * g];
                    t += z[i + n * g] * w1[i + n * g];
                }
                EXPECT_EQ(ng[g], s) << at;
                EXPECT_EQ(tw[g], t) << at;
            }
            V e1(eta), e2(eta), delta(nG);
            eta_max(n, d, G, x.data(), z.data(), mu.data(), P.data(), v.data(), e1.data(), 0);
            for (int g = 0; g < G; ++g) {  // the formula itself
                mahalanobis2(g, n, d, x.data(), G, mu.data(), P[g], delta.data(), 0);
                double num = 0, den = 0;
                for (int i = 0; i < n; ++i) {
                    const double bad = z[i + n * g] * (1 - v[i + n * g]);
                    num += bad * delta[i + n * g];
                    den += bad;
                }
                const double e = num / (d * den);
                e2[g] = e > 1.01 ? e : 1.01;
            }
            EXPECT_EQ(e1, e2) << at;
            V f1(nG), v1(nG), f2(nG), v2(nG), l1(nG), l2(nG, 7.0), alpha(G);
            for (int g = 0; g < G; ++g) alpha[g] = g == 0 ? 1.0 : 0.6;
            density2(n, d, G, nullptr, e1.data(), P.data(), mu.data(), x.data(), nullptr,
                     alpha.data(), nullptr, v1.data(), f1.data(), 0);
            tavolin::cn::DensityScratch s1(n, G), s2(n, G);
            tavolin::cn::contaminated_density(tavolin::best_isa(), n, d, G, x.data(), mu.data(),
                                              P.data(), e1.data(), alpha.data(), 0, f2.data(),
                                              l1.data(), v2.data(), s1);
            EXPECT_EQ(f1, f2) << at;
            EXPECT_EQ(v1, v2) << at;
            V scratch(tavolin::distance_scratch(d));
            tavolin::distances_of_all(tavolin::best_isa(), n, d, G, x.data(), mu.data(),
                                      P.data(), 0, s2.lgood.data(), scratch.data());
            tavolin::cn::contaminated_density(tavolin::best_isa(), n, d, G, x.data(), mu.data(),
                                              P.data(), e1.data(), alpha.data(), 0, f2.data(),
                                              l2.data(), v2.data(), s2, s2.lgood.data(), true);
            EXPECT_EQ(f1, f2) << at;
            EXPECT_EQ(v1, v2) << at;
            for (std::size_t k = 0; k < nG; ++k)
                if (f2[k] >= 0.0 && f2[k] < DBL_MIN)
                    EXPECT_EQ(l2[k], l1[k]) << at << " k=" << k;
                else
                    EXPECT_EQ(l2[k], 7.0) << at << " k=" << k;  // left for the caller
        }
}

TEST(ContaminatedLikelihood, ZeroMembershipAgainstZeroDensity) {
    // Row 0 labelled with the indicator (1, 0) against density 0 in component 2.
    V z = {1.0, 0.4, 0.0, 0.6}, pi = {0.5, 0.5}, P = {0.2, 0.3, 0.0, 0.1}, Q = {1, 2, 1, 2};
    std::vector<int> labels = {2, 0};
    double l = 0;
    llikelihood(2, 2, z.data(), pi.data(), labels.data(), &l, P.data(), Q.data());
    EXPECT_DOUBLE_EQ(l, std::log(0.5 * 0.2) + std::log(0.5 * 0.3 * 2 + 0.5 * 0.1 * 2));
}

TEST(ContaminatedLikelihood, PosteriorsMatchDirectFormAndSurviveUnderflow) {
    V pi = {0.3, 0.7}, P = {0.2, 1e-5, 0.5, 0.6, 3e-6, 0.1}, Q = {1.5, 2.0, 0.1, 0.3, 4.0, 0.2};
    V lP(6), lQ(6), z1(6), z2(6), row(2), logpi = {std::log(0.3), std::log(0.7)};
    for (int k = 0; k < 6; ++k) {
        lP[k] = std::log(P[k]);
        lQ[k] = std::log(Q[k]);
    }
    estepC(3, 0, 2, z1.data(), pi.data(), P.data(), nullptr, nullptr, Q.data());
    tavolin::Mixture m;
    m.n = 3;
    m.G = 2;
    m.pi = pi.data();
    m.logpi = logpi.data();
    m.P = P.data();
    m.lP = lP.data();
    m.Q = Q.data();
    m.lQ = lQ.data();
    V sums(3);
    tavolin::row_sums(tavolin::best_isa(), m, sums.data());
    tavolin::posteriors(tavolin::best_isa(), m, sums.data(), z2.data(), row.data());
    EXPECT_EQ(z1, z2);
    std::vector<int> none(3, 0);
    double l = 0;
    llikelihood(3, 2, z1.data(), pi.data(), none.data(), &l, P.data(), Q.data());
    EXPECT_EQ(tavolin::log_likelihood(m, sums.data(), tavolin::Labelled{}, row.data()), l);
    // Row 1 far from both components: densities 0, logs -1000 and -1002.
    P[1] = P[4] = 0.0;
    lP[1] = -1000.0;
    lP[4] = -1002.0;
    estepC(3, 0, 2, z1.data(), pi.data(), P.data(), nullptr, nullptr, Q.data());
    EXPECT_TRUE(std::isnan(z1[1]));
    tavolin::row_sums(tavolin::best_isa(), m, sums.data());
    tavolin::posteriors(tavolin::best_isa(), m, sums.data(), z2.data(), row.data());
    const double a = std::log(0.3) - 1000 + std::log(2.0), b = std::log(0.7) - 1002 + std::log(4.0);
    EXPECT_NEAR(z2[1], 1 / (1 + std::exp(b - a)), 1e-15);
    EXPECT_NEAR(z2[1] + z2[4], 1.0, 1e-15);
    const double lrow = a + std::log1p(std::exp(b - a));
    const double rest = std::log(0.3 * 0.2 * 1.5 + 0.7 * 0.6 * 0.3) +
                        std::log(0.3 * 0.5 * 0.1 + 0.7 * 0.1 * 0.2);
    EXPECT_NEAR(tavolin::log_likelihood(m, sums.data(), tavolin::Labelled{}, row.data()),
                rest + lrow, 1e-10);
}

TEST(ContaminatedLikelihood, VectorRowsAroundAnUnderflowingRow) {
    // Eleven rows, row 5 far from both components: the rows around it go
    // four at a time and must give estepC's and llikelihood's bits.
    const int n = 11, G = 3;
    V pi = {0.2, 0.5, 0.3}, Q(n * G), lQ(n * G), logpi(G), z1(n * G), z2(n * G), row(G),
        sums(n);
    for (int g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
    for (int k = 0; k < n * G; ++k) {
        Q[k] = 0.05 + std::fabs(std::sin(1.3 * k));
        lQ[k] = std::log(Q[k]);
    }
    for (int g = 0; g < G; ++g) {
        Q[5 + n * g] = 0.0;
        lQ[5 + n * g] = -900.0 - g;
    }
    tavolin::Mixture m;
    m.n = n;
    m.G = G;
    m.pi = pi.data();
    m.logpi = logpi.data();
    m.Q = Q.data();
    m.lQ = lQ.data();
    tavolin::row_sums(tavolin::best_isa(), m, sums.data());
    tavolin::posteriors(tavolin::best_isa(), m, sums.data(), z2.data(), row.data());
    V ones(n * G, 1.0);
    estepC(n, 0, G, z1.data(), pi.data(), ones.data(), nullptr, nullptr, Q.data());
    for (int i = 0; i < n; ++i)
        for (int g = 0; g < G; ++g) {
            if (i == 5) continue;
            EXPECT_EQ(z2[i + n * g], z1[i + n * g]) << i << " " << g;
        }
    const double e1 = std::exp(-1.0 + std::log(0.5) - std::log(0.2)),
                 e2 = std::exp(-2.0 + std::log(0.3) - std::log(0.2));
    EXPECT_NEAR(z2[5], 1 / (1 + e1 + e2), 1e-12);  // terms near -900 lose a few bits
    // The log-likelihood of the other rows is llikelihood's, plus row 5's log.
    std::vector<int> labels(n, 0);
    labels[5] = 1;  // labelled rows are left out of llikelihood's sum of logs
    V zl(n * G, 0.0);
    double l = 0;
    llikelihood(n, G, zl.data(), pi.data(), labels.data(), &l, ones.data(), Q.data());
    const double l5 = std::log(0.2) - 900.0 + std::log(1 + e1 + e2);
    EXPECT_NEAR(tavolin::log_likelihood(m, sums.data(), tavolin::Labelled{}, row.data()),
                l + l5, 1e-9);
}

struct Fit {
    int n, p, q, G, maxit = 10, itmax, iter = 0, L, M, K;
    double tol = 1e-8, eps = 1e-10, llik = 0, llikX = 0, unused = 0;
    V z, x, y, sigma, invsigma, mu, pi, vX, vY, etaX, alphaX, holdX = {0}, lowerX, alphaY,
        holdY = {0}, lowerY, etaY, sigmaY, invsigmaY, fitted, B;
    std::vector<int> labels, cls;
    std::string code = "VVV";

    Fit(V xs, V ys, int p_, int q_, V z0, int G_, int K_, int L_, int M_, int cap)
        : n(static_cast<int>(z0.size()) / G_), p(p_), q(q_), G(G_), itmax(cap), L(L_), M(M_),
          K(K_), z(z0), x(xs), y(ys) {
        const std::size_t nG = z.size();
        sigma.assign(G * p * p, 0);
        invsigma = sigma;
        mu.assign(G * p, 0);
        pi.assign(G, 0);
        vX.assign(nG, 0.9);
        vY = vX;
        etaX.assign(G, 2.0);
        etaY = etaX;
        alphaX.assign(G, 0.9);
        alphaY = alphaX;
        lowerX.assign(G, 0.5);
        lowerY = lowerX;
        sigmaY.assign(G * q * q, 0);
        invsigmaY = sigmaY;
        fitted.assign(n * q * G, 0);
        B.assign(G * (p + 1) * q, 0);
        labels.assign(n, 0);
        cls.assign(n, 0);
    }
    void run() {
        char *model = code.data();
        loopC(&n, &p, &q, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol, &maxit,
              x.data(), y.data(), labels.data(), &model, &itmax, &eps, pi.data(), &iter, &llik,
              &llikX, cls.data(), vX.data(), vY.data(), etaX.data(), alphaX.data(), holdX.data(),
              lowerX.data(), alphaY.data(), holdY.data(), lowerY.data(), etaY.data(),
              sigmaY.data(), invsigmaY.data(), fitted.data(), &unused, &L, &M, &K, B.data());
    }
};

V sample_x() {
    V x;
    for (int i = 0; i < 40; ++i) x.push_back((i % 2 ? 5.0 : 0.0) + std::sin(1.7 * i));
    return x;
}
V sample_y(const V &x) {
    V y;
    for (std::size_t i = 0; i < x.size(); ++i)
        y.push_back((i % 2 ? 1.0 - x[i] : 2.0 + 0.5 * x[i]) + 0.3 * std::cos(2.3 * i));
    return y;
}
V halves(int n) {
    V z(2 * n);
    for (int i = 0; i < n; ++i) z[i + n * (i % 2)] = 1.0;
    return z;
}

TEST(ContaminatedLoop, OneStarPerIterationAndTheIterationRules) {
    const V x = sample_x(), y = sample_y(x);
    struct Case {
        int G, K, L, M, cap;
        bool one;  // exactly one iteration expected
    };
    for (const Case &c : {Case{1, 1, 0, 0, 50, true}, Case{1, 0, 0, 0, 50, true},
                          Case{1, 1, 1, 0, 50, false}, Case{1, 0, 0, 1, 50, false},
                          Case{2, 1, 1, 1, 0, true}, Case{2, 1, 1, 1, -4, true},
                          Case{2, 1, 1, 1, 1, true}, Case{2, 1, 0, 1, 50, false}}) {
        Fit f(x, y, 1, 1, c.G == 1 ? V(40, 1.0) : halves(40), c.G, c.K, c.L, c.M, c.cap);
        host::clear();
        f.run();
        EXPECT_EQ(host::console(), std::string(f.iter, '*'));
        if (c.one) EXPECT_EQ(f.iter, 1);
        else EXPECT_GT(f.iter, 2);
        EXPECT_TRUE(std::isfinite(f.llik));
        if (c.K != 1) {
            EXPECT_EQ(f.llikX, 0.0);
            EXPECT_TRUE(std::isnan(f.sigma[0]) && std::isnan(f.invsigma[0]));
        }
    }
}

TEST(ContaminatedLoop, NoResponses) {
    const V x = sample_x();
    Fit f(x, {}, 1, 0, halves(40), 2, 1, 1, 1, 200);
    f.run();
    EXPECT_TRUE(std::isfinite(f.llik));
    EXPECT_EQ(f.llik, f.llikX);  // every response density is 1
    EXPECT_EQ(f.etaY, (V{1.01, 1.01}));
    EXPECT_NEAR(f.mu[0], 0.0, 1.0);
    EXPECT_NEAR(f.mu[1], 5.0, 1.0);
    // No covariates and no responses: nothing to fit, nothing misbehaves.
    Fit e({}, {}, 0, 0, halves(40), 2, 1, 1, 1, 5);
    e.run();
    EXPECT_EQ(e.iter, 3);  // a constant log-likelihood converges at the third
}

// loopC against the loop of its own routines (get_priors, get_weights,
// mstepC, eta_max, density2, get_PX, llikelihood, estepC) run step by step,
// bit for bit: several blocks of observations, five components, labelled
// rows, alpha held or updated, responses absent, normal or contaminated.
TEST(ContaminatedLoop, MatchesItsRoutinesStepByStep) {
    const int n = 600, p = 3, G = 5, cap = 4;
    V x0(static_cast<std::size_t>(n) * p), y0(n), z0(static_cast<std::size_t>(n) * G, 0.0);
    for (int i = 0; i < n; ++i) {
        const int g = (i * 7) % G;
        z0[i + n * g] = 1.0;
        for (int t = 0; t < p; ++t)
            x0[i + n * t] = g + std::sin(1.3 * i + t) + (i % 97 == 0 ? 25.0 : 0.0);
        y0[i] = 1.0 + 0.5 * g * x0[i] + std::cos(0.7 * i);
    }
    struct Case {
        const char *code;
        int q, M;
        double hold;
    };
    for (const Case &c : {Case{"VVI", 0, 0, 0.0}, Case{"VVV", 0, 0, -1.0}, Case{"EEI", 1, 0, 0.0},
                          Case{"VVV", 1, 1, 0.0}, Case{"VEI", 1, 1, -1.0}}) {
        const int q = c.q, K = 1, L = 1, M = c.M;
        const std::string at = std::string(c.code) + " q=" + std::to_string(q) +
                               " M=" + std::to_string(M) + " hold=" + std::to_string(c.hold);
        Fit f(x0, q ? y0 : V{}, p, q, z0, G, K, L, M, cap);
        f.code = c.code;
        f.eps = -1.0;  // the Aitken test never passes: cap iterations
        f.holdX = {c.hold};
        f.holdY = {c.hold};
        for (int i : {3, 250, 511, 599}) f.labels[i] = 1 + i % G;
        Fit r = f;  // the same start, for the routines
        host::clear();
        f.run();
        ASSERT_EQ(f.iter, cap) << at;

        const std::size_t nG = r.z.size();
        V wX(nG, 1.0), wY(nG, 1.0), zwX(nG), zwY(nG), P(nG), Q(nG, 1.0), D(p * p, 0.0);
        for (int t = 0; t < p; ++t) D[t + p * t] = 1.0;
        tavolin::MatrixList W(G, p), S(G, p), iS(G, p), SY(G, q), iSY(G, q), B(G, p + 1, q);
        char *model = r.code.data();
        double l = 0.0;
        for (int j = 0; j < cap; ++j) {
            get_priors(n, G, r.z.data(), r.pi.data());
            get_weights(n, p, G, r.z.data(), r.holdX.data(), r.lowerX.data(), r.vX.data(),
                        r.etaX.data(), r.pi.data(), r.alphaX.data(), wX.data());
            if (M == 1)
                get_weights(n, q, G, r.z.data(), r.holdY.data(), r.lowerY.data(), r.vY.data(),
                            r.etaY.data(), r.pi.data(), r.alphaY.data(), wY.data());
            mstepC(r.x.data(), r.y.data(), n, p, q, G, r.z.data(), r.mu.data(), W.data(),
                   S.data(), iS.data(), r.tol, r.maxit, D.data(), &model, wX.data(), wY.data(),
                   zwX.data(), zwY.data(), r.fitted.data(), SY.data(), iSY.data(), L, M, K,
                   B.data());
            eta_max(n, p, G, r.x.data(), r.z.data(), r.mu.data(), iS.data(), r.vX.data(),
                    r.etaX.data(), 0);
            density2(n, p, G, r.z.data(), r.etaX.data(), iS.data(), r.mu.data(), r.x.data(),
                     wX.data(), r.alphaX.data(), r.labels.data(), r.vX.data(), P.data(), 0);
            if (M != 0) {
                eta_max(n, q, G, r.y.data(), r.z.data(), r.fitted.data(), iSY.data(),
                        r.vY.data(), r.etaY.data(), 1);
                density2(n, q, G, r.z.data(), r.etaY.data(), iSY.data(), r.fitted.data(),
                         r.y.data(), wY.data(), r.alphaY.data(), r.labels.data(), r.vY.data(),
                         Q.data(), 1);
            } else if (q > 0) {
                get_PX(n, q, r.y.data(), G, r.fitted.data(), iSY.data(), Q.data(), 1);
            }
            llikelihood(n, G, r.z.data(), r.pi.data(), r.labels.data(), &l, P.data(), Q.data());
            estepC(n, p, G, r.z.data(), r.pi.data(), P.data(), r.labels.data(),
                   r.alphaX.data(), Q.data());
        }
        EXPECT_EQ(f.llik, l) << at;
        EXPECT_EQ(f.z, r.z) << at;
        EXPECT_EQ(f.pi, r.pi) << at;
        EXPECT_EQ(f.mu, r.mu) << at;
        EXPECT_EQ(f.alphaX, r.alphaX) << at;
        EXPECT_EQ(f.etaX, r.etaX) << at;
        EXPECT_EQ(f.vX, r.vX) << at;
        EXPECT_EQ(f.alphaY, r.alphaY) << at;
        EXPECT_EQ(f.etaY, r.etaY) << at;
        EXPECT_EQ(f.vY, r.vY) << at;
        EXPECT_EQ(f.fitted, r.fitted) << at;
        if (c.hold == -1.0) {
            EXPECT_EQ(f.alphaX, V(G, 0.9)) << at;
        }
    }
}

TEST(ContaminatedEvaluation, WorkedExampleAndFarObservation) {
    int n = 1, d = 1, G = 1;
    V x = {0.0}, mu = {0.0}, P = {1.0}, eta = {4.0}, alpha = {0.5}, pi = {1.0};
    double l = 0;
    RllikelihoodC(&l, &n, &d, &G, x.data(), mu.data(), P.data(), eta.data(), alpha.data(),
                  pi.data());
    EXPECT_NEAR(l, std::log(0.75 / std::sqrt(2 * M_PI)), 1e-15);
    // Two components at 0 and 10; an observation at 1e4 underflows under both
    // and belongs to the nearer one.
    n = 2;
    G = 2;
    x = {1.0, 1e4};
    mu = {0.0, 10.0};
    P = {1.0, 1.0};
    eta = {4.0, 4.0};
    alpha = {0.9, 0.9};
    pi = {0.5, 0.5};
    std::vector<int> cls(2, 0);
    RestepC(cls.data(), &n, &d, &G, x.data(), mu.data(), P.data(), eta.data(), alpha.data(),
            pi.data());
    EXPECT_EQ(cls, (std::vector<int>{1, 2}));
    RllikelihoodC(&l, &n, &d, &G, x.data(), mu.data(), P.data(), eta.data(), alpha.data(),
                  pi.data());
    const double far = std::log(0.5 * 0.1) - 0.5 * std::log(8 * M_PI) - (9990.0 * 9990.0) / 8;
    const double near = std::log(0.5 * (0.9 * normal1(1, 0, 1) + 0.1 * normal1(1, 0, 4)) +
                                 0.5 * (0.9 * normal1(1, 10, 1) + 0.1 * normal1(1, 10, 4)));
    EXPECT_NEAR(l, near + far, 1e-6);
}

}  // namespace
