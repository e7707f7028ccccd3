// EM over blocks of rows: the sums of two blocks added are the sums of their
// union, and the M-step from them is the one-process M-step.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

using V = std::vector<double>;

// n x d data shifted far from the origin (so that raw moments would cancel)
// and n x G memberships, both from a fixed recurrence.
struct Rows {
    // Both arrays are stored by column: variable k of row i is X[i + n * k], membership g is z[i +
    // n * g]. The sizes come from the parameters, not from the members.
    Rows(int n_, int d_, int G_) : n(n_), d(d_), G(G_), X(n_ * d_), z(n_ * G_) {
        // The seed is fixed, so equal sizes give equal data on every run. Unsigned arithmetic
        // wraps by definition, so the recurrence never overflows.
        unsigned s = 12345u;
        auto next = [&s] {
            s = s * 1103515245u + 12345u;
            // Sixteen middle bits give 0 to 65535, hence a value in [0, 1).
            return ((s >> 8) & 0xffff) / 65536.0;
        };
        for (int i = 0; i < n; ++i) {
            double t = 0.0;
            // The 0.05 keeps every membership above zero, so t is at least 0.05 * G and the
            // division below is never by zero.
            for (int g = 0; g < G; ++g) t += (z[i + n * g] = 0.05 + next());
            for (int g = 0; g < G; ++g) z[i + n * g] /= t;
            // Column k lies in [1000 + k, 1001 + 2k): for k = 2 that is 1002 up to 1005.
            for (int k = 0; k < d; ++k) X[i + n * k] = 1000.0 + k + next() * (1 + k);
        }
    }
    // rows i0 .. i0+m-1 as their own arrays
    void block(int i0, int m, V &Xb, V &zb) const {
        // The stride changes from n in the source to m in the copy, so a block is a complete data
        // set of m rows. The caller must keep i0 + m <= n; assign resizes whatever Xb and zb held.
        Xb.assign(m * d, 0.0);
        zb.assign(m * G, 0.0);
        for (int i = 0; i < m; ++i) {
            for (int k = 0; k < d; ++k) Xb[i + m * k] = X[i0 + i + n * k];
            for (int g = 0; g < G; ++g) zb[i + m * g] = z[i0 + i + n * g];
        }
    }
    int n, d, G;
    V X, z;
};

// Asks for the length first and sizes the buffer from it. Sums can be added only if they were
// taken about the same shift, so a caller must pass one shift for all blocks.
V gauss_sums(int n, int d, int G, V &X, V &z, V &shift) {
    int len = 0;
    // The length depends on d and G but not on n, so blocks of 173 and 327 rows give vectors of
    // the same layout.
    part_gauss_length(&d, &G, &len);
    V s(len);
    part_gauss_sums(&n, &d, &G, X.data(), z.data(), shift.data(), s.data());
    return s;
}

TEST(Partitioned, GaussianSumsAddAndGiveTheOneProcessMstep) {
    // The blocks are unequal, 173 and 327 rows, so a mix-up of block size and total size shows.
    const int n = 500, d = 3, G = 2, cut = 173;
    Rows r(n, d, G);
    V shift(G * d);
    for (int g = 0; g < G; ++g)
        for (int k = 0; k < d; ++k) shift[g + G * k] = 1000.0 + k;
    V X1, z1, X2, z2;
    r.block(0, cut, X1, z1);
    r.block(cut, n - cut, X2, z2);
    V all = gauss_sums(n, d, G, r.X, r.z, shift);
    V a = gauss_sums(cut, d, G, X1, z1, shift), b = gauss_sums(n - cut, d, G, X2, z2, shift);
    // Adding in two parts rounds differently from adding in one, hence a relative bound, with an
    // absolute floor for entries near zero.
    for (std::size_t t = 0; t < all.size(); ++t)
        EXPECT_NEAR(a[t] + b[t], all[t], 1e-12 * std::fabs(all[t]) + 1e-12) << t;

    for (const char *code : {"VVV", "EEE", "VVI", "VEV"}) {
        std::string text(code);
        // The entry takes a char **, so the literal is copied into a writable string. ptr points
        // into text and is valid only for this pass of the loop.
        char *ptr = &text[0];
        V sum(all.size());
        for (std::size_t t = 0; t < all.size(); ++t) sum[t] = a[t] + b[t];
        V D(d * d), mu(G * d), sigma(G * d * d), prec(G * d * d), logdet(G), pi(G);
        // Both M-steps are handed the identity in D, so a difference in their results cannot come
        // from the start.
        tavolin::set_identity(D.data(), d);
        int dd = d, GG = G, maxit = 100;
        double nn = n, tol = 1e-10;
        part_gauss_mstep(&dd, &GG, &nn, sum.data(), shift.data(), &tol, &maxit, &ptr,
                         D.data(), mu.data(), sigma.data(), prec.data(), logdet.data(),
                         pi.data());
        tavolin::MatrixList W(G, d), S(G, d), P(G, d);
        V D1(d * d), mu1(G * d), logdet1(G);
        tavolin::set_identity(D1.data(), d);
        // The reference: the same rows, tol and maxit in a single call, without sums or shift.
        mstep(r.X.data(), n, d, G, r.z.data(), mu1.data(), W.data(), S.data(), P.data(),
              logdet1.data(), tol, maxit, D1.data(), &ptr);
        for (int t = 0; t < G * d; ++t) EXPECT_NEAR(mu[t], mu1[t], 1e-10) << code;
        for (int g = 0; g < G; ++g) {
            EXPECT_NEAR(logdet[g], logdet1[g], 1e-10) << code;
            // sigma is one flat array with the matrix of component g from g * d * d on, while S[g]
            // is that matrix itself.
            for (int t = 0; t < d * d; ++t)
                // entries of order 0.1 to 1: 1e-11 is relative to the matrix
                EXPECT_NEAR(sigma[g * d * d + t], S[g][t], 1e-11)
                    << code;
        }
    }
}

TEST(Partitioned, ContaminatedRegressionSumsAdd) {
    const int n = 400, p = 2, q = 2, G = 3, cut = 111;
    // One draw of p + q columns supplies both covariates and responses, so they share a row order
    // and the memberships.
    Rows r(n, p + q, G);
    // the first p columns are covariates, the others responses
    V shift(G * p, 1000.0), B0((p + 1) * q * G, 0.5), eta{1.5, 2.0, 3.0};
    V v(n * G);
    // Memberships lie strictly between 0 and 1, so v lies strictly between 0.5 and 1 and differs
    // from row to row.
    for (int t = 0; t < n * G; ++t) v[t] = 1.0 - r.z[t] * 0.5;
    int flags[3] = {1, 1, 1}, len = 0, pp = p, qq = q, GG = G;
    part_cn_length(&pp, &qq, &GG, &len);
    // Cuts rows i0 to i0 + m - 1 out of every array and sums them. The coefficients, eta and the
    // shift are the same for each call, which is what makes the results addable.
    auto sums = [&](int i0, int m) {
        V x(m * p), y(m * q), z(m * G), vb(m * G), s(len);
        for (int i = 0; i < m; ++i) {
            for (int k = 0; k < p; ++k) x[i + m * k] = r.X[i0 + i + n * k];
            // The responses start at column p of X, hence p + k.
            for (int k = 0; k < q; ++k) y[i + m * k] = r.X[i0 + i + n * (p + k)];
            for (int g = 0; g < G; ++g) {
                z[i + m * g] = r.z[i0 + i + n * g];
                vb[i + m * g] = v[i0 + i + n * g];
            }
        }
        int mm = m;
        // The block's v and eta are each passed twice, so both parts of the model work with the
        // same values.
        part_cn_sums(&mm, &pp, &qq, &GG, flags, x.data(), y.data(), z.data(), vb.data(),
                     vb.data(), eta.data(), eta.data(), shift.data(), B0.data(), s.data());
        return s;
    };
    V all = sums(0, n), a = sums(0, cut), b = sums(cut, n - cut);
    // The absolute floor is 1e-9, wider than in the Gaussian test: the shift covers the covariates
    // only, while the responses lie near 1000.
    for (int t = 0; t < len; ++t)
        EXPECT_NEAR(a[t] + b[t], all[t], 1e-12 * std::fabs(all[t]) + 1e-9) << t;
}

TEST(Partitioned, WeightedRegressionSumsAreThoseOfRepeatedRows) {
    // rows of weight 0, 1 or 2 against the rows repeated that many times
    const int n = 120, p = 2, q = 1, G = 2;
    Rows r(n, p + q, G);
    V shift(G * p, 1000.0), B0((p + 1) * q * G, 0.25), eta{1.5, 2.5};
    int flags[3] = {1, 1, 1}, len = 0, pp = p, qq = q, GG = G;
    part_cn_length(&pp, &qq, &GG, &len);
    V w(n);
    std::vector<int> rows;
    for (int i = 0; i < n; ++i) {
        // Weights run 0, 1, 2, 0, 1, 2, so rows begins 1, 2, 2, 4, 5, 5. With n = 120 it has 40 *
        // 3 = 120 entries, as many as the data, but not the same rows.
        w[i] = i % 3;
        for (int k = 0; k < i % 3; ++k) rows.push_back(i);
    }
    // Builds the arrays for a list of row numbers, repeats included. Both sides of the comparison
    // go through it, so they differ only in the list and the weights.
    auto take = [&](const std::vector<int> &at, V &x, V &y, V &z, V &v) {
        const int m = static_cast<int>(at.size());
        x.assign(m * p, 0.0);
        y.assign(m * q, 0.0);
        z.assign(m * G, 0.0);
        v.assign(m * G, 0.0);
        for (int i = 0; i < m; ++i) {
            for (int k = 0; k < p; ++k) x[i + m * k] = r.X[at[i] + n * k];
            for (int k = 0; k < q; ++k) y[i + m * k] = r.X[at[i] + n * (p + k)];
            for (int g = 0; g < G; ++g) {
                z[i + m * g] = r.z[at[i] + n * g];
                v[i + m * g] = 1.0 - 0.4 * r.z[at[i] + n * g];
            }
        }
    };
    std::vector<int> each(n);
    // The list 0 to n - 1 takes each row once, including those of weight 0, which must then add
    // nothing.
    for (int i = 0; i < n; ++i) each[i] = i;
    V x, y, z, v, xr, yr, zr, vr, sw(len), sr(len);
    take(each, x, y, z, v);
    take(rows, xr, yr, zr, vr);
    int nn = n, nr = static_cast<int>(rows.size());
    part_cn_sums_weighted(&nn, &pp, &qq, &GG, flags, x.data(), y.data(), w.data(), z.data(),
                          v.data(), v.data(), eta.data(), eta.data(), shift.data(), B0.data(),
                          sw.data());
    part_cn_sums(&nr, &pp, &qq, &GG, flags, xr.data(), yr.data(), zr.data(), vr.data(),
                 vr.data(), eta.data(), eta.data(), shift.data(), B0.data(), sr.data());
    // A row of weight 2 is scaled once on one side and added twice on the other, so equality holds
    // only up to rounding.
    for (int t = 0; t < len; ++t)
        EXPECT_NEAR(sw[t], sr[t], 1e-12 * std::fabs(sr[t]) + 1e-9) << t;
}

TEST(Partitioned, NoiseSumsAreTheGaussianSumsAndTheBackgroundsCount) {
    // Memberships are drawn with G + 1 columns and scaled over all of them, so the G components of
    // a row sum to less than 1 and the background takes the rest.
    const int n = 300, d = 2, G = 2, K1 = G + 1;
    Rows r(n, d, K1);
    V shift(G * d, 1000.0);
    int dd = d, GG = G, nn = n, len = 0;
    part_noise_length(&dd, &GG, &len);
    V s(len);
    part_noise_sums(&nn, &dd, &GG, r.X.data(), r.z.data(), shift.data(), s.data());
    // Storage by column makes the first n * G entries exactly the components' columns: 600 of the
    // 900 here.
    V zg(r.z.begin(), r.z.begin() + n * G);
    V g = gauss_sums(n, d, G, r.X, zg, shift);
    // This must stop the test on failure, because the lines below index s by the length of g and
    // take its last entry as the background.
    ASSERT_EQ(static_cast<std::size_t>(len), g.size() + 1);
    // Exact equality: the background must not change the components' sums even in the last bit.
    for (std::size_t t = 0; t < g.size(); ++t) EXPECT_EQ(s[t], g[t]) << t;
    double bg = 0.0;
    for (int i = 0; i < n; ++i) bg += r.z[i + n * G];
    EXPECT_DOUBLE_EQ(s[len - 1], bg);
}

// The step in one sweep gives, bit for bit, the E-step and then the sums of
// its memberships, with and without weights: rows that end inside a block of
// either pass, labelled rows, a row far from every component, one component.
TEST(Partitioned, StepIsTheEstepThenTheSums) {
    struct Case { int n, d, G; };
    for (const Case c : {Case{1, 2, 1}, Case{300, 3, 2}, Case{1001, 10, 5}, Case{517, 13, 3}}) {
        int n = c.n, d = c.d, G = c.G, len = 0;
        Rows r(n, d, G);
        // This moves the first variable only. With precision 4 the squared distance is about 4e8,
        // and exp(-2e8) is zero in double precision.
        r.X[n - 1] += 1e4;  // every density of the last row underflows
        V pi(G, 1.0 / G), mu(G * d), prec(d * d * G, 0.0), logdet(G, 0.0), w(n);
        std::vector<int> labels(n, 0);
        for (int g = 0; g < G; ++g)
            for (int k = 0; k < d; ++k) {
                // The means are spread evenly inside the range of column k: for G = 2 and k = 0
                // they are 1000.25 and 1000.75.
                mu[g + G * k] = 1000.0 + k + (1 + k) * (g + 0.5) / G;
                // k * (d + 1) is the k-th diagonal entry. The standard deviation is (1 + k) / 2,
                // half the width of the column.
                prec[g * d * d + k * (d + 1)] = 4.0 / ((1 + k) * (1 + k));
            }
        for (int i = 0; i < n; ++i) {
            // Labels count from 1 and 0 leaves a row unlabelled; with G = 2, row 3 gets label 2.
            if (i % 7 == 3) labels[i] = 1 + i % G;
            // Weights are 0, 0.5, 1.5 or 2.5, so zero and fractional weights both occur.
            w[i] = (i % 5 == 1) ? 0.0 : 0.5 + (i % 3);
        }
        part_gauss_length(&d, &G, &len);
        for (const bool weighted : {false, true}) {
            // Each path gets its own copy of the memberships, and r.z stays as drawn for the
            // second pass.
            V z1 = r.z, z2 = r.z, out1(2 + G), out2(2 + G), s1(len), s2(len);
            if (weighted) {
                part_gauss_step_weighted(&n, &d, &G, r.X.data(), labels.data(), pi.data(),
                                         mu.data(), prec.data(), logdet.data(), w.data(),
                                         z1.data(), out1.data(), s1.data());
                // With a null pointer for the sums the step serves as the weighted E-step alone;
                // its memberships must equal those of the full step.
                part_gauss_step_weighted(&n, &d, &G, r.X.data(), labels.data(), pi.data(),
                                         mu.data(), prec.data(), logdet.data(), w.data(),
                                         z2.data(), out2.data(), nullptr);
                // The sums are taken about the current means, as the step takes them, so mu goes
                // in as the shift.
                part_gauss_sums_weighted(&n, &d, &G, r.X.data(), z2.data(), w.data(),
                                         mu.data(), s2.data());
            } else {
                part_gauss_step(&n, &d, &G, r.X.data(), labels.data(), pi.data(), mu.data(),
                                prec.data(), logdet.data(), z1.data(), out1.data(), s1.data());
                part_gauss_estep(&n, &d, &G, r.X.data(), labels.data(), pi.data(), mu.data(),
                                 prec.data(), logdet.data(), z2.data(), out2.data());
                part_gauss_sums(&n, &d, &G, r.X.data(), z2.data(), mu.data(), s2.data());
            }
            const std::string at = "n " + std::to_string(n) + (weighted ? " weighted" : "");
            EXPECT_TRUE(std::isfinite(out1[0])) << at;
            // These comparisons are exact, and a NaN in either vector would fail them, since NaN
            // is unequal to itself.
            EXPECT_EQ(z1, z2) << at;
            EXPECT_EQ(out1, out2) << at;
            EXPECT_EQ(s1, s2) << at;
        }
    }
}

}  // namespace
