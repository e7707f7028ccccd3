// EM with missing values: on complete rows the step entries are the block
// entries of the partitioned fits (same E-step, same sums in the same
// layout); with holes, the marginal densities and conditional means are the
// textbook ones, and the order of the rows does not matter.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

using V = std::vector<double>;

// Reproducible complete data: X is n x d and z is n x G, both column by column. The draws are
// taken row by row, so changing their order changes all later data.
struct Data {
    Data(int n_, int d_, int G_) : n(n_), d(d_), G(G_), X(n_ * d_), z(n_ * G_) {
        unsigned s = 777u;
        auto next = [&s] {
            // Bits 8 to 23 of the state divided by 2^16, a value in [0, 1).
            s = s * 1103515245u + 12345u;
            return ((s >> 8) & 0xffff) / 65536.0;
        };
        for (int i = 0; i < n; ++i) {
            double t = 0.0;
            // The 0.05 keeps each membership above zero, and so the total t too.
            for (int g = 0; g < G; ++g) t += (z[i + n * g] = 0.05 + next());
            for (int g = 0; g < G; ++g) z[i + n * g] /= t;
            // One draw shared by the whole row. It makes the columns correlated, so the
            // covariances have entries off the diagonal and a missing value really depends on the
            // observed ones.
            const double u = next();
            for (int k = 0; k < d; ++k) X[i + n * k] = 10.0 + k + next() * (1 + k) + 2 * u;
        }
    }
    int n, d, G;
    V X, z;
};

// Parameters from an M-step of the memberships: pi, mu (G x d), precisions.
struct Params {
    // Runs the partitioned fit's own chain: length, sums, M-step. The sums are taken about shift,
    // so the M-step must get the same shift; here it is zero.
    Params(Data &r, const char *code) : pi(r.G), mu(r.G * r.d), sigma(r.G * r.d * r.d),
                                        prec(r.G * r.d * r.d), logdet(r.G) {
        int d = r.d, G = r.G, n = r.n, len = 0, maxit = 100;
        part_gauss_length(&d, &G, &len);
        V sums(len), shift(G * d, 0.0), D(d * d);
        part_gauss_sums(&n, &d, &G, r.X.data(), r.z.data(), shift.data(), sums.data());
        tavolin::set_identity(D.data(), d);
        std::string text(code);
        char *ptr = &text[0];
        double nn = n, tol = 1e-10;
        part_gauss_mstep(&d, &G, &nn, sums.data(), shift.data(), &tol, &maxit, &ptr, D.data(),
                         mu.data(), sigma.data(), prec.data(), logdet.data(), pi.data());
    }
    V pi, mu, sigma, prec, logdet;
};

// The bound is absolute near zero and relative for large values: with tol = 1e-11, b = 1000 allows
// about 1e-8. With tol = 0 the values must be equal. The size check returns before a shorter b
// could be read past its end.
void expect_close(const V &a, const V &b, double tol, const char *what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t t = 0; t < a.size(); ++t)
        EXPECT_NEAR(a[t], b[t], tol * (1 + std::fabs(b[t]))) << what << " " << t;
}

TEST(Missing, CompleteRowsGiveThePartitionedStep) {
    Data r(300, 3, 2);
    Params p(r, "VVV");
    int n = r.n, d = r.d, G = r.G, len = 0;
    part_gauss_length(&d, &G, &len);
    std::vector<int> labels(n, 0);
    // Labels count from 1, with 0 for an unlabelled row: label 2 goes with the second column of z,
    // so row 5 gets the memberships (0, 1).
    labels[5] = 2;
    r.z[5] = 0.0;
    r.z[5 + n] = 1.0;
    V z1 = r.z, z2 = r.z, out1(2 + G), out2(2 + G), s1(len), s2(len);
    part_gauss_step(&n, &d, &G, r.X.data(), labels.data(), p.pi.data(), p.mu.data(),
                    p.prec.data(), p.logdet.data(), z1.data(), out1.data(), s1.data());
    // Takes no log determinants, unlike part_gauss_step; it has only the precisions to get them
    // from. The results are therefore compared within a tolerance and not bit by bit.
    miss_gauss_step(&n, &d, &G, r.X.data(), labels.data(), p.pi.data(), p.mu.data(),
                    p.prec.data(), z2.data(), out2.data(), s2.data());
    expect_close(out2, out1, 1e-11, "out");
    expect_close(z2, z1, 1e-11, "z");
    expect_close(s2, s1, 1e-11, "sums");

    // contaminated: the sums part_cn_mstep reads for a mixture without responses
    int q = 0, clen = 0, mlen = 0;
    part_cn_length(&d, &q, &G, &clen);
    std::vector<int> flags = {1, 1, 0};
    V alpha = {0.9, 0.8}, eta = {3.0, 5.0}, alphaY = {1, 1}, etaY = {1.01, 1.01};
    V z3 = r.z, z4 = r.z, vX(n * G), vY(n * G, 1.0), v4(n * G), o3(2), o4(2 + G);
    V c3(clen), c4(clen), none;
    std::vector<int> unlabelled(n, 0);
    // The partitioned route takes two calls: the E-step writes z3 and vX, and part_cn_sums reads
    // them. miss_cn_step below does both at once. With q = 0 the response arrays are empty.
    part_cn_estep(&n, &d, &q, &G, flags.data(), r.X.data(), none.data(), unlabelled.data(),
                  p.pi.data(), p.mu.data(), p.prec.data(), eta.data(), alpha.data(), none.data(),
                  none.data(), etaY.data(), alphaY.data(), z3.data(), vX.data(), vY.data(),
                  o3.data());
    part_cn_sums(&n, &d, &q, &G, flags.data(), r.X.data(), none.data(), z3.data(), vX.data(),
                 vY.data(), eta.data(), etaY.data(), p.mu.data(), none.data(), c3.data());
    mlen = clen;
    miss_cn_step(&n, &d, &G, r.X.data(), nullptr, p.pi.data(), p.mu.data(), p.prec.data(),
                 alpha.data(), eta.data(), z4.data(), v4.data(), o4.data(), c4.data(), &mlen);
    EXPECT_NEAR(o4[0], o3[0], 1e-10 * std::fabs(o3[0]));
    expect_close(z4, z3, 1e-11, "cn z");
    expect_close(v4, vX, 1e-11, "cn v");
    expect_close(c4, c3, 1e-10, "cn sums");
}

TEST(Missing, MarginalDensityAndConditionalMeanOfARowWithHoles) {
    Data r(50, 3, 2);
    Params p(r, "VVV");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // one row missing coordinate 1, one missing coordinates 0 and 2
    V X = {10.5, nan, nan, 11.0, 13.5, nan};  // column-major, n = 2
    int n = 2, d = 3, G = 2, cn = 0;
    V logf(n * G), maha(n * G), v(n * G), fill(n * d * G), alpha = {1, 1}, eta = {1.01, 1.01};
    miss_terms(&n, &d, &G, X.data(), p.mu.data(), p.prec.data(), &cn, alpha.data(), eta.data(),
               logf.data(), maha.data(), v.data(), fill.data());
    for (int g = 0; g < G; ++g) {
        const double *S = p.sigma.data() + 9 * g;
        // mu is G x d with components running fastest, while each covariance is a 3 x 3 block of
        // its own, 9 entries apart.
        auto mu = [&](int k) { return p.mu[g + G * k]; };
        // row 0: observed (0, 2), missing 1
        const double a = S[0], b = S[0 + 3 * 2], c = S[2 + 3 * 2], det = a * c - b * b;
        const double r0 = 10.5 - mu(0), r2 = 13.5 - mu(2);
        // The quadratic form with the inverse of the 2 x 2 covariance of the observed pair written
        // out, (c, -b; -b, a) / det.
        const double q = (c * r0 * r0 - 2 * b * r0 * r2 + a * r2 * r2) / det;
        // The constant counts the two observed coordinates, not d = 3. The marginal needs the
        // observed block of the covariance; that block of the precision matrix would give the
        // conditional density instead.
        const double lf = -0.5 * (2 * tavolin::LOG_2PI + std::log(det) + q);
        EXPECT_NEAR(logf[0 + n * g], lf, 1e-11);
        EXPECT_NEAR(maha[0 + n * g], q, 1e-11);
        // E[x1 | x0, x2] = mu1 + S_1o S_oo^-1 r_o
        const double s10 = S[1 + 3 * 0], s12 = S[1 + 3 * 2];
        const double m1 = mu(1) + (s10 * (c * r0 - b * r2) + s12 * (a * r2 - b * r0)) / det;
        EXPECT_NEAR(fill[0 + n * 1 + n * d * g], m1, 1e-11);
        // Observed values must come back exactly, so no tolerance here.
        EXPECT_EQ(fill[0 + n * 0 + n * d * g], 10.5);
        // row 1: observed coordinate 1 only
        const double s11 = S[1 + 3 * 1], r1 = 11.0 - mu(1);
        EXPECT_NEAR(logf[1 + n * g], -0.5 * (tavolin::LOG_2PI + std::log(s11) + r1 * r1 / s11),
                    1e-11);
        // With one observed coordinate the regression on it is a single ratio, the covariance with
        // coordinate 1 over its variance, times the residual r1.
        EXPECT_NEAR(fill[1 + n * 0 + n * d * g], mu(0) + S[0 + 3 * 1] / s11 * r1, 1e-11);
        EXPECT_NEAR(fill[1 + n * 2 + n * d * g], mu(2) + S[2 + 3 * 1] / s11 * r1, 1e-11);
    }
}

TEST(Missing, RowOrderChangesNothingButTheRuns) {
    Data r(240, 4, 3);
    Params p(r, "EEE");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // holes in a scattered pattern, then the same rows sorted by pattern
    for (int i = 0; i < r.n; ++i)
        for (int k = 0; k < r.d; ++k)
            if ((i * 7 + k * 3) % 11 == 0 && (i + k) % 4 != 0) r.X[i + r.n * k] = nan;
    std::vector<int> order;
    for (int key = 0; key < 16; ++key)
        for (int i = 0; i < r.n; ++i) {
            int kk = 0;
            // Bit k is set where coordinate k is missing. The holes above leave at most one per
            // row, so the keys that occur are 0, 1, 2, 4 and 8; row 11 lacks coordinate 0 and has
            // key 1.
            for (int k = 0; k < r.d; ++k) kk |= std::isnan(r.X[i + r.n * k]) ? 1 << k : 0;
            if (kk == key) order.push_back(i);
        }
    // Each row has exactly one key below 16 and so must be listed exactly once.
    ASSERT_EQ(static_cast<int>(order.size()), r.n);
    V Xs(r.X.size()), zs(r.z.size());
    for (int i = 0; i < r.n; ++i) {
        for (int k = 0; k < r.d; ++k) Xs[i + r.n * k] = r.X[order[i] + r.n * k];
        for (int g = 0; g < r.G; ++g) zs[i + r.n * g] = r.z[order[i] + r.n * g];
    }
    int n = r.n, d = r.d, G = r.G, len = 0;
    part_gauss_length(&d, &G, &len);
    V o1(2 + G), o2(2 + G), s1(len), s2(len), z1 = r.z;
    miss_gauss_step(&n, &d, &G, r.X.data(), nullptr, p.pi.data(), p.mu.data(), p.prec.data(),
                    z1.data(), o1.data(), s1.data());
    miss_gauss_step(&n, &d, &G, Xs.data(), nullptr, p.pi.data(), p.mu.data(), p.prec.data(),
                    zs.data(), o2.data(), s2.data());
    // The rows are added up in another order, which changes the rounding, so the totals agree only
    // within a tolerance.
    expect_close(o2, o1, 1e-12, "out");
    expect_close(s2, s1, 1e-11, "sums");
    // Row i of the sorted data is row order[i] of the original, so the memberships are matched
    // through order.
    for (int i = 0; i < n; ++i)
        for (int g = 0; g < G; ++g)
            EXPECT_NEAR(zs[i + n * g], z1[order[i] + n * g], 1e-13);
    EXPECT_TRUE(std::isfinite(o1[1]));
}


TEST(Missing, WeightedStepIsTheStepOfRepeatedRows) {
    Data r(120, 3, 2);
    Params p(r, "VVV");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < r.n; ++i)
        for (int k = 0; k < r.d; ++k)
            if ((i * 5 + k) % 7 == 0) r.X[i + r.n * k] = nan;
    // weights 0..3; the repeated rows keep their order (the runs stay runs)
    V w(r.n);
    std::vector<int> rows;
    for (int i = 0; i < r.n; ++i) {
        // Gives 0, 1, 2, 3, 0, ... along the rows, so the 120 rows become 30 * 6 = 180. A row of
        // weight 0 is absent from the repeated data and must add nothing to the weighted step.
        w[i] = (i * 13) % 4;
        for (int t = 0; t < static_cast<int>(w[i]); ++t) rows.push_back(i);
    }
    int m = static_cast<int>(rows.size());
    V Xr(static_cast<std::size_t>(m) * r.d), zr(static_cast<std::size_t>(m) * r.G);
    for (int j = 0; j < m; ++j) {
        for (int k = 0; k < r.d; ++k) Xr[j + m * k] = r.X[rows[j] + r.n * k];
        for (int g = 0; g < r.G; ++g) zr[j + m * g] = r.z[rows[j] + r.n * g];
    }
    int n = r.n, d = r.d, G = r.G, len = 0, local = 1, apart = 0;
    part_gauss_length(&d, &G, &len);
    V z1 = r.z, o1(2 + G), s1(len), o2(2 + G), s2(len);
    miss_gauss_step_weighted(&n, &d, &G, r.X.data(), nullptr, p.pi.data(), p.mu.data(),
                             p.prec.data(), w.data(), &local, z1.data(), o1.data(), s1.data());
    miss_gauss_step(&m, &d, &G, Xr.data(), nullptr, p.pi.data(), p.mu.data(), p.prec.data(),
                    zr.data(), o2.data(), s2.data());
    // z is not compared, since the two calls have different numbers of rows.
    expect_close(o1, o2, 1e-11, "out");
    expect_close(s1, s2, 1e-11, "sums");
    // without the local smoothing (no component is small here) the same
    // step; the sums of its memberships again from the parameters
    V z3 = r.z, o3(2 + G), s3(len), s4(len);
    miss_gauss_step_weighted(&n, &d, &G, r.X.data(), nullptr, p.pi.data(), p.mu.data(),
                             p.prec.data(), w.data(), &apart, z3.data(), o3.data(), s3.data());
    expect_close(z3, z1, 0.0, "z");
    // The means are passed twice: as parameters, and as the point about which the sums are taken.
    // The step's sums must be about the same point for the exact match below.
    miss_gauss_sums(&n, &d, &G, r.X.data(), p.mu.data(), p.prec.data(), z3.data(), w.data(),
                    p.mu.data(), s4.data());
    expect_close(s4, s3, 0.0, "sums again");
}

TEST(Missing, SumsAtParametersAreTheStepsSums) {
    Data r(90, 3, 2);
    Params p(r, "VVV");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < r.n; ++i)
        if (i % 3 == 0) r.X[i + r.n * (i % r.d)] = nan;
    int n = r.n, d = r.d, G = r.G, q = 0, len = 0;
    part_cn_length(&d, &q, &G, &len);
    V alpha = {0.9, 0.8}, eta = {3.0, 5.0}, z = r.z, v(n * G), out(2 + G), s1(len), s2(len);
    miss_cn_step(&n, &d, &G, r.X.data(), nullptr, p.pi.data(), p.mu.data(), p.prec.data(),
                 alpha.data(), eta.data(), z.data(), v.data(), out.data(), s1.data(), &len);
    // Needs z and v as miss_cn_step left them. The zero tolerance then demands the very same sums,
    // not just close ones.
    miss_cn_sums(&n, &d, &G, r.X.data(), p.mu.data(), p.prec.data(), alpha.data(), eta.data(),
                 z.data(), v.data(), p.mu.data(), s2.data(), &len);
    expect_close(s2, s1, 0.0, "cn sums");
}

}  // namespace
