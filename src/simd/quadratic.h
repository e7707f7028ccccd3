// The quadratic forms r' P r of many rows at once, on vectors of four or
// eight lanes: each lane one row's own sums, in the formula's order.
#ifndef TAVOLIN_SIMD_QUADRATIC_H
#define TAVOLIN_SIMD_QUADRATIC_H

#include <cstddef>
#include <cstring>

#include "simd.h"

// (the note on vector arguments: see simd.h)
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace tavolin {
namespace simd {

// total[k] = sum_a s_a r_ka with s_a = sum_t r_kt P[t + d*a] (t, then a,
// increasing) for the 4W rows k at r, variable t of row k at r[ldr*t + k]
// (W lanes a vector V), two columns of P at a time.
template <class V>
TAVOLIN_INLINE void quadratic_forms(int d, const double *P, const double *r, std::size_t ldr,
                                    double *total) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
    const std::size_t D = d > 0 ? static_cast<std::size_t>(d) : 0;
    V t0, x0, x1, x2, x3, p, q;
    splat_to(t0, 0.0);
    V t1 = t0, t2 = t0, t3 = t0;
    int a = 0;
    for (; a + 2 <= d; a += 2) {
        const double *P0 = P + D * a, *P1 = P0 + D;
        V s0;
        splat_to(s0, 0.0);
        V s1 = s0, s2 = s0, s3 = s0;
        V u0 = s0, u1 = s0, u2 = s0, u3 = s0;
        for (int t = 0; t < d; ++t) {
            const double *rt = r + ldr * t;
            load_to(x0, rt);
            load_to(x1, rt + W);
            load_to(x2, rt + 2 * W);
            load_to(x3, rt + 3 * W);
            splat_to(p, P0[t]);
            splat_to(q, P1[t]);
            s0 += x0 * p;
            s1 += x1 * p;
            s2 += x2 * p;
            s3 += x3 * p;
            u0 += x0 * q;
            u1 += x1 * q;
            u2 += x2 * q;
            u3 += x3 * q;
        }
        const double *ra = r + ldr * a, *rb = ra + ldr;
        load_to(x0, ra);
        load_to(x1, ra + W);
        load_to(x2, ra + 2 * W);
        load_to(x3, ra + 3 * W);
        t0 += s0 * x0;
        t1 += s1 * x1;
        t2 += s2 * x2;
        t3 += s3 * x3;
        load_to(x0, rb);
        load_to(x1, rb + W);
        load_to(x2, rb + 2 * W);
        load_to(x3, rb + 3 * W);
        t0 += u0 * x0;
        t1 += u1 * x1;
        t2 += u2 * x2;
        t3 += u3 * x3;
    }
    if (a < d) {
        const double *P0 = P + D * a;
        V s0;
        splat_to(s0, 0.0);
        V s1 = s0, s2 = s0, s3 = s0;
        for (int t = 0; t < d; ++t) {
            const double *rt = r + ldr * t;
            load_to(x0, rt);
            load_to(x1, rt + W);
            load_to(x2, rt + 2 * W);
            load_to(x3, rt + 3 * W);
            splat_to(p, P0[t]);
            s0 += x0 * p;
            s1 += x1 * p;
            s2 += x2 * p;
            s3 += x3 * p;
        }
        const double *ra = r + ldr * a;
        load_to(x0, ra);
        load_to(x1, ra + W);
        load_to(x2, ra + 2 * W);
        load_to(x3, ra + 3 * W);
        t0 += s0 * x0;
        t1 += s1 * x1;
        t2 += s2 * x2;
        t3 += s3 * x3;
    }
    store_as(total, t0);
    store_as(total + W, t1);
    store_as(total + 2 * W, t2);
    store_as(total + 3 * W, t3);
}

}  // namespace simd
}  // namespace tavolin

#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif
