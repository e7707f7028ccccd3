// The SIMD plumbing of the library: which instruction sets a build has, how
// a kernel is compiled once per instruction set and chosen at run time, and
// the four-lane vector type the kernels are written with.
//
// The rule every kernel keeps: the same bits on every instruction set.  Each
// SIMD lane carries one element's own sum (one observation's distance, one
// entry of a mean, of a scatter matrix or of a row of terms), formed in the
// same order as the scalar formula, and products are never contracted into
// fused multiply-adds (no "fma" target; the one kernel that has it, the
// exponential, reproduces the fused steps of std::exp).  A kernel's plain
// and AVX2 compilations therefore give the same results, and the choice
// between them (made once per host call, by best_isa) changes only speed.
#ifndef TAVOLIN_SIMD_H
#define TAVOLIN_SIMD_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(_WIN32) && !defined(TAVOLIN_NO_AVX2)
#include <immintrin.h>  // for the broadcasts and masks of the eight-lane kernels
#endif

#include "../internal.h"  // no contraction, before any code

// No AVX2 under Windows: mingw-w64's GCC does not align its stack to the 32
// bytes that AVX code assumes for its spills and locals.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && \
    !defined(_WIN32) && !defined(TAVOLIN_NO_AVX2)
#define TAVOLIN_HAVE_AVX2 1
#define TAVOLIN_AVX2 __attribute__((target("avx2")))
#else
#define TAVOLIN_HAVE_AVX2 0
#define TAVOLIN_AVX2
#endif
#define TAVOLIN_INLINE inline __attribute__((always_inline))

// name_plain and, where the build has it, name_avx2: two compilations of the
// inline name_body with the same parameters.
#if TAVOLIN_HAVE_AVX2
#define TAVOLIN_TWO_WAYS(name, params, args) \
    void name##_plain params { name##_body args; } \
    TAVOLIN_AVX2 void name##_avx2 params { name##_body args; }
#define TAVOLIN_DISPATCH(isa, name, args) \
    ((isa) == ::tavolin::Isa::avx2 ? name##_avx2 args : name##_plain args)
#else
#define TAVOLIN_TWO_WAYS(name, params, args) \
    void name##_plain params { name##_body args; }
#define TAVOLIN_DISPATCH(isa, name, args) ((void)(isa), name##_plain args)
#endif

namespace tavolin {

// Instruction set a kernel runs with.
enum class Isa { plain, avx2 };

// AVX2 where the processor (and the build) has it, together with FMA (which
// the exponential's vector path needs to give the bits of std::exp).  The
// entries choose with best_isa() (primitives/exponential.h), which also
// checks that vector path.
inline Isa cpu_isa() {
#if TAVOLIN_HAVE_AVX2
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Isa::avx2
                                                                           : Isa::plain;
#else
    return Isa::plain;
#endif
}

// Every function handling these vectors is inlined into its caller: no
// vector crosses a call, so the ABI note about 32-byte vectors does not
// apply.  It is silenced from here to the end of this header, and in each
// file that uses the vectors from TAVOLIN_VECTOR_CODE after its includes to
// its end (GCC reports the note at the end of such a file); the rest of the
// files that include this header keep it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpsabi"
#define TAVOLIN_VECTOR_CODE _Pragma("clang diagnostic ignored \"-Wpsabi\"")
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#define TAVOLIN_VECTOR_CODE _Pragma("GCC diagnostic ignored \"-Wpsabi\"")
#else
#define TAVOLIN_VECTOR_CODE
#endif
namespace simd {
// Four doubles side by side; each lane keeps its own arithmetic.  Under the
// plain instruction set the compiler splits it into SSE2 pairs.
typedef double v4 __attribute__((vector_size(32)));
TAVOLIN_INLINE v4 load(const double *p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
TAVOLIN_INLINE void store(double *p, const v4 &v) { std::memcpy(p, &v, sizeof v); }
TAVOLIN_INLINE v4 splat(double x) { return v4{x, x, x, x}; }

// Eight doubles side by side, for kernels compiled for AVX-512 alone
// (TAVOLIN_AVX512), which run where wide_lanes() says so.  The same rule
// holds: each lane its own element, in the scalar formula's order, no
// contraction; a kernel on eight lanes gives the bits of its four-lane form.
typedef double v8 __attribute__((vector_size(64)));

// load, store and splat for either vector type, through references: a call
// that passed or returned a 64-byte vector by value between code with and
// without AVX-512 would change the ABI (an error under clang).
template <class V>
TAVOLIN_INLINE void load_to(V &v, const double *p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
TAVOLIN_INLINE void store_as(double *p, const V &v) {
    std::memcpy(p, &v, sizeof v);
}
// x in every lane, in code that any instruction set compiles.
template <class V>
TAVOLIN_INLINE void splat_to(V &v, double x) {
    if constexpr (sizeof(V) == sizeof(v4)) {
        v = V{x, x, x, x};
    } else {
        // (GCC makes eight masked broadcasts of the constructor, and a trip
        // through the stack of a shuffle from a shorter vector)
        V lane0 = {};
        std::memcpy(&lane0, &x, sizeof x);
        v = __builtin_shufflevector(lane0, lane0, 0, 0, 0, 0, 0, 0, 0, 0);
    }
}
// Four vectors of W lanes from p, p + W, p + 2W and p + 3W.
template <class V>
TAVOLIN_INLINE void load_four(V *x, const double *p) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) load_to(x[k], p + k * W);
}

// total[k] = sum_a s_a r_ka with s_a = sum_t r_kt P[t + d*a] (t, then a,
// increasing) for the 4W rows k at r, variable t of row k at r[ldr*t + k]
// (W lanes a vector V), two columns of P at a time: the quadratic forms
// r_k' P r_k of the distance kernels.
template <class V>
TAVOLIN_INLINE void quadratic_forms(int d, const double *P, const double *r, std::size_t ldr,
                                    double *total) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
    const std::size_t D = d > 0 ? static_cast<std::size_t>(d) : 0;
    V t[4], s[4], u[4], x[4], p, q;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) splat_to(t[k], 0.0);
    int a = 0;
    for (; a + 2 <= d; a += 2) {
        const double *P0 = P + D * a, *P1 = P0 + D;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            splat_to(s[k], 0.0);
            splat_to(u[k], 0.0);
        }
        for (int c = 0; c < d; ++c) {
            load_four(x, r + ldr * c);
            splat_to(p, P0[c]);
            splat_to(q, P1[c]);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                s[k] += x[k] * p;
                u[k] += x[k] * q;
            }
        }
        load_four(x, r + ldr * a);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) t[k] += s[k] * x[k];
        load_four(x, r + ldr * (a + 1));
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) t[k] += u[k] * x[k];
    }
    if (a < d) {
        const double *P0 = P + D * a;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) splat_to(s[k], 0.0);
        for (int c = 0; c < d; ++c) {
            load_four(x, r + ldr * c);
            splat_to(p, P0[c]);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) s[k] += x[k] * p;
        }
        load_four(x, r + ldr * a);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) t[k] += s[k] * x[k];
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) store_as(total + k * W, t[k]);
}

}  // namespace simd

// A build with AVX2 kernels also compiles the few eight-lane ones (AVX-512
// foundation instructions); they run under the AVX2 instruction set on a
// processor that has AVX-512 as well.
#if TAVOLIN_HAVE_AVX2
#define TAVOLIN_HAVE_AVX512 1
#define TAVOLIN_AVX512 __attribute__((target("avx512f")))
#else
#define TAVOLIN_HAVE_AVX512 0
#define TAVOLIN_AVX512
#endif

#if TAVOLIN_HAVE_AVX512
namespace simd {
// Loads and splats by value, for the kernels compiled for AVX-512 alone.
TAVOLIN_AVX512 TAVOLIN_INLINE v8 load8(const double *p) {
    v8 v;
    load_to(v, p);
    return v;
}
TAVOLIN_AVX512 TAVOLIN_INLINE v8 splat8(double x) {
    return reinterpret_cast<v8>(_mm512_maskz_broadcastsd_pd(0xff, _mm_set_sd(x)));
}
}  // namespace simd
#endif

// Whether the eight-lane kernels run under instruction set isa.
inline bool wide_lanes(Isa isa) {
#if TAVOLIN_HAVE_AVX512
    return isa == Isa::avx2 && __builtin_cpu_supports("avx512f");
#else
    (void)isa;
    return false;
#endif
}

// Row length of data held observation by observation: d rounded up to a
// multiple of 4 (one vector), the padding zeros.
inline int padded4(int d) { return d <= 0 ? 0 : (d + 3) / 4 * 4; }

}  // namespace tavolin

// A kernel taking its arguments as one struct: name(Isa, const Args &) runs
// the always-inlined name##_body compiled for plain x86-64 and, where the
// build allows it, for AVX2.
#if TAVOLIN_HAVE_AVX2
#define TAVOLIN_KERNEL(name, Args)                                             \
    void name##_plain(const Args &a) { name##_body(a); }                       \
    TAVOLIN_AVX2 void name##_avx2(const Args &a) { name##_body(a); }          \
    void name(::tavolin::Isa isa, const Args &a) {                             \
        if (isa == ::tavolin::Isa::avx2) name##_avx2(a);                       \
        else name##_plain(a);                                                  \
    }
#else
#define TAVOLIN_KERNEL(name, Args)                                             \
    void name(::tavolin::Isa, const Args &a) { name##_body(a); }
#endif

#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif
