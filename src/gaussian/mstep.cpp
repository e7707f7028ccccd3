// The mixture M-step: proportions, means, scatter matrices, the covariance
// structure; and distances from means recomputed from the memberships.
#include <cstring>

#include "../internal.h"

using tavolin::count;
using tavolin::Vec;

namespace {

// Two doubles side by side; each lane keeps its own arithmetic.
typedef double v2d __attribute__((vector_size(16)));
inline v2d load2(const double *p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double *p, v2d v) { std::memcpy(p, &v, sizeof v); }
inline v2d splat(double x) { return v2d{x, x}; }

// Squared distances of 8 observations whose residuals r[t*ld + k] are held
// variable by variable: for each, s_a = sum_t r_t P[t + d*a] (t increasing)
// and total = sum_a s_a r_a (a increasing), the observations side by side.
inline void distances8(int d, const double *P, const double *r, int ld, double *total) {
    v2d t0 = splat(0.0), t1 = t0, t2 = t0, t3 = t0;
    const std::size_t D = count(d), L = static_cast<std::size_t>(ld);
    for (int a = 0; a < d; ++a) {
        const double *Pa = P + D * a;
        v2d s0 = splat(0.0), s1 = s0, s2 = s0, s3 = s0;
        for (int t = 0; t < d; ++t) {
            const v2d p = splat(Pa[t]);
            const double *rt = r + L * t;
            s0 += load2(rt) * p;
            s1 += load2(rt + 2) * p;
            s2 += load2(rt + 4) * p;
            s3 += load2(rt + 6) * p;
        }
        const double *ra = r + L * a;
        t0 += s0 * load2(ra);
        t1 += s1 * load2(ra + 2);
        t2 += s2 * load2(ra + 4);
        t3 += s3 * load2(ra + 6);
    }
    store2(total, t0);
    store2(total + 2, t1);
    store2(total + 4, t2);
    store2(total + 6, t3);
}

// The same for one observation.
inline void distance1(int d, const double *P, const double *r, int ld, double *total) {
    double tot = 0.0;
    const std::size_t D = count(d), L = static_cast<std::size_t>(ld);
    for (int a = 0; a < d; ++a) {
        const double *Pa = P + D * a;
        double s = 0.0;
        for (int t = 0; t < d; ++t) s += r[L * t] * Pa[t];
        tot += s * r[L * a];
    }
    *total = tot;
}

// Adds, for observations kk = 0 .. m-1 in order, wr[a + d*kk] * r[b + d*kk]
// to acc[a + d*b]: eight entries a0 .. a0 + 7 of column b at a time, or two,
// or one.
inline void rank_one_updates8(int d, int m, int a0, int b, const double *wr,
                              const double *r, double *acc) {
    const std::size_t D = count(d);
    double *out = acc + a0 + D * b;
    v2d c0 = load2(out), c1 = load2(out + 2), c2 = load2(out + 4), c3 = load2(out + 6);
    for (int kk = 0; kk < m; ++kk) {
        const v2d rb = splat(r[b + D * kk]);
        const double *wk = wr + a0 + D * kk;
        c0 += load2(wk) * rb;
        c1 += load2(wk + 2) * rb;
        c2 += load2(wk + 4) * rb;
        c3 += load2(wk + 6) * rb;
    }
    store2(out, c0);
    store2(out + 2, c1);
    store2(out + 4, c2);
    store2(out + 6, c3);
}
inline void rank_one_updates2(int d, int m, int a0, int b, const double *wr,
                              const double *r, double *acc) {
    const std::size_t D = count(d);
    double *out = acc + a0 + D * b;
    v2d c = load2(out);
    for (int kk = 0; kk < m; ++kk) c += load2(wr + a0 + D * kk) * splat(r[b + D * kk]);
    store2(out, c);
}
inline void rank_one_updates2x4(int d, int m, int a0, int b0, const double *wr,
                                const double *r, double *acc) {
    const std::size_t D = count(d);
    double *o0 = acc + a0 + D * b0, *o1 = o0 + D, *o2 = o1 + D, *o3 = o2 + D;
    v2d c0 = load2(o0), c1 = load2(o1), c2 = load2(o2), c3 = load2(o3);
    for (int kk = 0; kk < m; ++kk) {
        const v2d w = load2(wr + a0 + D * kk);
        const double *rk = r + b0 + D * kk;
        c0 += w * splat(rk[0]);
        c1 += w * splat(rk[1]);
        c2 += w * splat(rk[2]);
        c3 += w * splat(rk[3]);
    }
    store2(o0, c0);
    store2(o1, c1);
    store2(o2, c2);
    store2(o3, c3);
}
inline void rank_one_updates1(int d, int m, int a0, int b, const double *wr,
                              const double *r, double *acc) {
    const std::size_t D = count(d);
    double c = acc[a0 + D * b];
    for (int kk = 0; kk < m; ++kk) c += wr[a0 + D * kk] * r[b + D * kk];
    acc[a0 + D * b] = c;
}

}  // namespace

extern "C" {

void get_pi(int n, int G, double *z, double *pi) {
    for (int g = 0; g < G; ++g) {
        const double *col = z + count(n, g);
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += col[i];
        pi[g] = s / static_cast<double>(n);
    }
}

void get_ng(int n, int G, double *z, double *ng) {
    for (int g = 0; g < G; ++g) {
        const double *col = z + count(n, g);
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += col[i];
        ng[g] = s;
    }
}

void get_mu(int d, int G, int n, double *X, double *z, double *mu) {
    Vec ng(count(G));
    get_ng(n, G, z, ng.data());
    // mu[g + G*t] = sum_k X[k + n*t] * z[k + n*g], k increasing; four
    // components side by side.
    for (int t = 0; t < d; ++t) {
        const double *xt = X + count(n, t);
        int g = 0;
        for (; g + 4 <= G; g += 4) {
            const double *z0 = z + count(n, g), *z1 = z0 + count(n), *z2 = z1 + count(n),
                         *z3 = z2 + count(n);
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (int k = 0; k < n; ++k) {
                const double x = xt[k];
                s0 += x * z0[k];
                s1 += x * z1[k];
                s2 += x * z2[k];
                s3 += x * z3[k];
            }
            mu[g + count(G, t)] = s0;
            mu[g + 1 + count(G, t)] = s1;
            mu[g + 2 + count(G, t)] = s2;
            mu[g + 3 + count(G, t)] = s3;
        }
        for (; g < G; ++g) {
            const double *zg = z + count(n, g);
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += xt[k] * zg[k];
            mu[g + count(G, t)] = s;
        }
    }
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < d; ++t) mu[g + count(G, t)] /= ng[g];
}

void Covariance(int n, int d, int G, double *X, double *z, double *mu, int g,
                double *W) {
    const std::size_t dd = count(d, d);
    if (dd == 0) return;
    const double *zg = z + count(n, g);
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += zg[k];
    // W[a + d*b] = sum_k (w_k * (x_ka - m_a)) * (x_kb - m_b), w_k = z_kg / s, k
    // increasing, as a sequence of rank-one updates over blocks of
    // observations held row-wise; entries in register tiles.
    constexpr int B = 128;
    Vec acc(dd, 0.0), r(count(d, B)), wr(count(d, B)), w(B);
    const std::size_t D = count(d);
    const double *R = r.data(), *WR = wr.data();
    double *A = acc.data();
    for (int k0 = 0; k0 < n; k0 += B) {
        const int m = (n - k0 < B) ? n - k0 : B;
        for (int kk = 0; kk < m; ++kk) w[kk] = zg[k0 + kk] / s;
        for (int a = 0; a < d; ++a) {
            const double *xa = X + count(n, a) + k0;
            const double ma = mu[g + count(G, a)];
            for (int kk = 0; kk < m; ++kk) {
                const double res = xa[kk] - ma;
                r[a + D * kk] = res;
                wr[a + D * kk] = w[kk] * res;
            }
        }
        int a = 0;
        for (; a + 8 <= d; a += 8)
            for (int b = 0; b < d; ++b) rank_one_updates8(d, m, a, b, WR, R, A);
        for (; a + 2 <= d; a += 2) {
            int b = 0;
            for (; b + 4 <= d; b += 4) rank_one_updates2x4(d, m, a, b, WR, R, A);
            for (; b < d; ++b) rank_one_updates2(d, m, a, b, WR, R, A);
        }
        for (; a < d; ++a)
            for (int b = 0; b < d; ++b) rank_one_updates1(d, m, a, b, WR, R, A);
    }
    for (std::size_t t = 0; t < dd; ++t) W[t] = acc[t];
}

void mahalanobis(int g, int n, int d, double *X, double *z, int G, double *mu,
                 double *P, double *delta) {
    get_mu(d, G, n, X, z, mu);
    mahalanobis2(g, n, d, X, G, mu, P, delta, 0);
}

void mstep(double *X, int n, int d, int G, double *z, double *mu, double **W,
           double **Sigma, double **invSigma, double *logdet, double tol, int maxit,
           double *D, char **model) {
    get_mu(d, G, n, X, z, mu);
    for (int g = 0; g < G; ++g) Covariance(n, d, G, X, z, mu, g, W[g]);
    Vec pi(count(G));
    get_pi(n, G, z, pi.data());
    modeltype(d, pi.data(), G, D, W, Sigma, invSigma, logdet, tol, maxit, model);
}

}  // extern "C"

namespace tavolin {

void gaussian_log_dens(int n, int d, int G, double *X, double *mu, double **invSigma,
                       const double *logdet, double *ell) {
    const double c = (static_cast<double>(d) * 0.5) * LOG_2PI;
    // Distances of a block of observations at a time, each observation's sums
    // in the order of mahalanobis2: s_a = sum_t r_t P[t + d*a], total += s_a r_a.
    constexpr int B = 256;
    const std::size_t D = count(d);
    Vec r(count(d, B)), total(B);
    for (int g = 0; g < G; ++g) {
        const double *P = invSigma[g];
        double *col = ell + count(n, g);
        const double half_ld = 0.5 * logdet[g];
        if (d <= 0) {  // no variables: every distance is 0
            for (int i = 0; i < n; ++i) col[i] = ((-0.5 * 0.0) - half_ld) - c;
            continue;
        }
        for (int i0 = 0; i0 < n; i0 += B) {
            const int m = (n - i0 < B) ? n - i0 : B;
            for (int t = 0; t < d; ++t) {
                const double *xt = X + count(n, t) + i0;
                const double mt = mu[g + count(G, t)];
                double *rt = &r[B * t];
                for (int ii = 0; ii < m; ++ii) rt[ii] = xt[ii] - mt;
            }
            int ii = 0;
            for (; ii + 8 <= m; ii += 8) distances8(d, P, &r[ii], B, &total[ii]);
            for (; ii < m; ++ii) distance1(d, P, &r[ii], B, &total[ii]);
            for (int ii = 0; ii < m; ++ii)
                col[i0 + ii] = ((-0.5 * total[ii]) - half_ld) - c;
        }
    }
}

}  // namespace tavolin
