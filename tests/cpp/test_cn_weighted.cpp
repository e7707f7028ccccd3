// The ECM fit with weighted rows (cn_em_wp) against loopC: weights of 1 are
// loopC's fit bit for bit, rows of weight 0 leave it as without them.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "tavolin.h"

namespace {

using V = std::vector<double>;

// The arguments of one fit of n rows (x n x 1, y n x 1, two components)
// with the flags K, L, M; run() calls loopC, or cn_em_wp with the weights w.
struct Args {
    int n, p = 1, q = 1, G = 2, maxit = 10, itmax = 60, iter = 0, L, M, K, has_prior = 0;
    double tol = 1e-10, eps = 1e-12, llik = 0, llikX = 0, unused = 0, prior = 0;
    V z, x, y, sigma, invsigma, mu, pi, vX, vY, etaX, alphaX, holdX = {0}, lowerX, alphaY,
        holdY = {0}, lowerY, etaY, sigmaY, invsigmaY, fitted, B;
    std::vector<int> labels, cls;
    std::string code = "VVV";

    Args(const V &xs, const V &ys, int K_, int L_, int M_)
        : n(static_cast<int>(xs.size())), L(L_), M(M_), K(K_), x(xs), y(ys) {
        const std::size_t nG = 2 * xs.size();
        z.assign(nG, 0.0);
        for (int i = 0; i < n; ++i) z[i + n * (x[i] > 2.5)] = 1.0;
        sigma.assign(2, 0);
        invsigma = sigma;
        mu = pi = sigma;
        vX.assign(nG, 0.9);
        vY = vX;
        etaX = etaY = {2.0, 2.0};
        alphaX = alphaY = {0.9, 0.9};
        lowerX = lowerY = {0.5, 0.5};
        sigmaY = invsigmaY = sigma;
        fitted.assign(nG, 0);
        B.assign(4, 0);
        labels.assign(n, 0);
        cls.assign(n, 0);
    }
    void run(double *w = nullptr) {
        char *model = code.data();
        if (!w) {
            loopC(&n, &p, &q, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
                  &maxit, x.data(), y.data(), labels.data(), &model, &itmax, &eps, pi.data(),
                  &iter, &llik, &llikX, cls.data(), vX.data(), vY.data(), etaX.data(),
                  alphaX.data(), holdX.data(), lowerX.data(), alphaY.data(), holdY.data(),
                  lowerY.data(), etaY.data(), sigmaY.data(), invsigmaY.data(), fitted.data(),
                  &unused, &L, &M, &K, B.data());
            return;
        }
        cn_em_wp(&n, &p, &q, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
                 &maxit, x.data(), y.data(), labels.data(), &model, &itmax, &eps, pi.data(),
                 &iter, &llik, &llikX, cls.data(), vX.data(), vY.data(), etaX.data(),
                 alphaX.data(), holdX.data(), lowerX.data(), alphaY.data(), holdY.data(),
                 lowerY.data(), etaY.data(), sigmaY.data(), invsigmaY.data(), fitted.data(),
                 &unused, &L, &M, &K, B.data(), w, &has_prior, &prior);
    }
    // The estimates, the fitted values and the posteriors of the first m rows.
    V estimates(int m) const {
        V out = {llik, llikX, static_cast<double>(iter)};
        for (const V *v : {&sigma, &mu, &pi, &etaX, &alphaX, &alphaY, &etaY, &sigmaY, &B})
            out.insert(out.end(), v->begin(), v->end());
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < m; ++i) {
                out.push_back(z[i + n * g]);
                out.push_back(vX[i + n * g]);
                out.push_back(vY[i + n * g]);
            }
        return out;
    }
};

V covariates(int n) {
    V x;
    for (int i = 0; i < n; ++i) x.push_back((i % 2 ? 5.0 : 0.0) + std::sin(1.7 * i));
    return x;
}
V responses(const V &x) {
    V y;
    for (std::size_t i = 0; i < x.size(); ++i)
        y.push_back((i % 2 ? 1.0 - x[i] : 2.0 + 0.5 * x[i]) + 0.3 * std::cos(2.3 * i) +
                    (i % 7 == 3 ? 4.0 : 0.0));
    return y;
}

// Element by element within tol relative (0: equal), NaN matching NaN.
void expect_close(const V &a, const V &b, double tol, const std::string &what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::isnan(a[k]) || std::isnan(b[k])) {
            EXPECT_TRUE(std::isnan(a[k]) && std::isnan(b[k])) << what << " " << k;
        } else if (tol == 0.0) {
            EXPECT_EQ(a[k], b[k]) << what << " " << k;
        } else {
            EXPECT_NEAR(a[k], b[k], tol * (1.0 + std::fabs(a[k]))) << what << " " << k;
        }
    }
}

struct Flags {
    int K, L, M;
};
const Flags kVariants[] = {{1, 1, 1}, {1, 1, 0}, {1, 0, 1}, {0, 0, 1}, {1, 0, 0}};

TEST(WeightedContaminatedLoop, WeightsOfOneAreLoopCBitForBit) {
    const V x = covariates(40), y = responses(x);
    for (const Flags &f : kVariants) {
        Args a(x, y, f.K, f.L, f.M), b(x, y, f.K, f.L, f.M);
        a.labels[0] = b.labels[0] = 1;
        a.labels[5] = b.labels[5] = 2;
        V w(40, 1.0);
        a.run();
        b.run(w.data());
        expect_close(a.estimates(40), b.estimates(40), 0.0,
                     std::to_string(f.K) + std::to_string(f.L) + std::to_string(f.M));
        EXPECT_EQ(a.cls, b.cls);
    }
}

TEST(WeightedContaminatedLoop, RowsOfWeightZeroLeaveTheFit) {
    const V x = covariates(40), y = responses(x);
    V xf = x, yf = y;
    xf.insert(xf.end(), {40.0, -30.0, 2.5});
    yf.insert(yf.end(), {1e3, 0.0, 1.0});
    for (const Flags &f : kVariants) {
        Args a(x, y, f.K, f.L, f.M), b(xf, yf, f.K, f.L, f.M);
        b.labels[41] = 1;  // a labelled row of weight 0 adds nothing either
        V w(43, 1.0);
        w[40] = w[41] = w[42] = 0.0;
        a.run();
        b.run(w.data());
        expect_close(a.estimates(40), b.estimates(40), 1e-12,
                     std::to_string(f.K) + std::to_string(f.L) + std::to_string(f.M));
        for (int i = 40; i < 43; ++i) EXPECT_GE(b.cls[i], 1);
    }
}

// One fit of contaminated components beside a background (cn_noise_em) of
// the rows x (one variable, two components) with weights w.
struct NoiseFit {
    int n, p = 1, G = 2, maxit = 10, itmax = 300, iter = 0;
    double tol = 1e-10, eps = 1e-12, llik = 0, fin = 0, hold = 0, logbg;
    V z, sigma = V(2), invsigma = V(2), mu = V(2), pi = V(3), v, eta = {2.0, 2.0},
         alpha = {0.9, 0.9}, lower = {0.5, 0.5};
    std::vector<int> labels, cls;
    std::string code = "VVV";
    NoiseFit(V x, const V &w, double logbg_) : n(static_cast<int>(x.size())), logbg(logbg_) {
        z.assign(3 * x.size(), 0.0);
        for (int i = 0; i < n; ++i) z[i + n * (std::fabs(x[i]) > 20 ? 2 : x[i] > 2.5)] = 1.0;
        v.assign(2 * x.size(), 0.9);
        labels.assign(n, 0);
        cls.assign(n, 0);
        char *model = code.data();
        V ww = w;
        cn_noise_em(&n, &p, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol,
                    &maxit, x.data(), labels.data(), &model, &itmax, &eps, pi.data(), &iter,
                    &llik, &fin, cls.data(), v.data(), eta.data(), alpha.data(), &hold,
                    lower.data(), ww.data(), &logbg);
    }
    V estimates() const {
        V out = {llik, fin};
        for (const V *e : {&sigma, &mu, &pi, &eta, &alpha})
            out.insert(out.end(), e->begin(), e->end());
        return out;
    }
};

TEST(ContaminatedNoise, WeightsOfTwoAreRepeatedRowsAndFarRowsAreBackground) {
    V x = covariates(40);
    x.insert(x.end(), {-60.0, 45.0, 80.0});
    const double logbg = -std::log(140.0);
    V w(43, 1.0);
    V xr = x;
    for (int i = 0; i < 43; i += 3) {
        w[i] = 2.0;
        xr.push_back(x[i]);
    }
    NoiseFit a(x, w, logbg), b(xr, V(xr.size(), 1.0), logbg);
    expect_close(a.estimates(), b.estimates(), 1e-8, "weights of two");
    EXPECT_GT(a.iter, 1);
    EXPECT_NEAR(a.pi[0] + a.pi[1] + a.pi[2], 1.0, 1e-14);
    for (int i = 40; i < 43; ++i) EXPECT_EQ(a.cls[i], 3) << i;
    for (int i = 0; i < 43; ++i)
        EXPECT_NEAR(a.z[i] + a.z[43 + i] + a.z[86 + i], 1.0, 1e-12) << i;
    // no rows or components: nothing read or written
    for (int bad : {0, -1}) {
        int n2 = bad, p2 = 1, G2 = 2;
        char *model = a.code.data();
        cn_noise_em(&n2, &p2, &G2, a.z.data(), a.sigma.data(), a.invsigma.data(), a.mu.data(),
                    &a.tol, &a.maxit, x.data(), a.labels.data(), &model, &a.itmax, &a.eps,
                    a.pi.data(), &a.iter, &a.llik, &a.fin, a.cls.data(), a.v.data(),
                    a.eta.data(), a.alpha.data(), &a.hold, a.lower.data(), w.data(), &a.logbg);
        n2 = 43, G2 = bad;
        cn_noise_em(&n2, &p2, &G2, a.z.data(), a.sigma.data(), a.invsigma.data(), a.mu.data(),
                    &a.tol, &a.maxit, x.data(), a.labels.data(), &model, &a.itmax, &a.eps,
                    a.pi.data(), &a.iter, &a.llik, &a.fin, a.cls.data(), a.v.data(),
                    a.eta.data(), a.alpha.data(), &a.hold, a.lower.data(), w.data(), &a.logbg);
    }
}

}  // namespace
