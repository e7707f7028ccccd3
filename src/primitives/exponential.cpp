// Exponentials of whole arrays, four at a time where that gives the bits of
// std::exp, and std::exp itself everywhere else.
//
// With the GNU C library on x86-64, a processor with AVX2 and FMA runs exp as
// a table-driven algorithm compiled with fused multiply-adds (exp_data.h
// describes it and holds its data).  The vector kernel below takes the same
// steps, each rounded as there, on four lanes; a group of four with any
// argument outside the algorithm's main path goes to std::exp lane by lane.
// The vector path is compiled only for that library, and used only after it
// has given std::exp's bits on the arguments of exp_data::check_args, checked
// where the instruction set is chosen (best_isa, once per host call).  With
// any other library the AVX2 instruction set runs std::exp; on a mismatch
// best_isa chooses the plain instruction set, whose results are the same.
#include <cfloat>
#include <cstdint>
#include <cstring>

#include "exponential.h"
#include "exp_data.h"

#if TAVOLIN_HAVE_AVX2 && defined(__GLIBC__) && !defined(__UCLIBC__)
#define TAVOLIN_VECTOR_EXP 1
#include <immintrin.h>
#else
#define TAVOLIN_VECTOR_EXP 0
#endif

namespace {

void exp_plain(std::size_t len, double a, const double *x, double *y) {
    for (std::size_t k = 0; k < len; ++k) y[k] = tavolin::exp_of(a + x[k]);
}

// w * x, and exactly 0 for a weight of 0 whatever x is.
inline double weighted(double w, double x) { return w == 0.0 ? 0.0 : w * x; }

// One term of exp_mixture from its two exponentials.
inline bool mixture_term(double wa, double wc, double ea, double eb, double *f, double *v,
                         double eta, double *w) {
    const double fk = weighted(wc, eb) + weighted(wa, ea);
    *f = fk;
    if (v) {
        const double vk = wa * ea / fk;
        *v = vk;
        if (w) *w = vk + (1 - vk) / eta;
    }
    return fk >= 0.0 && fk < DBL_MIN;
}

bool mixture_plain(std::size_t m, std::size_t k, double wa, double wc, const double *la,
                   const double *lb, double *f, double *v, double eta, double *w) {
    bool small = false;
    for (; k < m; ++k)
        small |= mixture_term(wa, wc, tavolin::exp_of(la[k]), tavolin::exp_of(lb[k]), f + k,
                              v ? v + k : nullptr, eta, w ? w + k : nullptr);
    return small;
}

#if TAVOLIN_VECTOR_EXP

#define TAVOLIN_AVX2_FMA __attribute__((target("avx2,fma")))

// The table as the kernel reads it: row j holds tail_j and the bits of H_j
// less j << 45, so that adding k << 45 for k = N q + j gives the bits of
// 2^q H_j, 2^(k/N) rounded.  H_j lies in [1, 2), where its bits are those of
// 1 joined to (H_j - 1) 2^52, an exact integer.
struct KernelRow {
    double tail;
    std::uint64_t scale_bits;
};
struct KernelTable {
    KernelRow row[tavolin::exp_data::N];
};
constexpr KernelTable kernel_table() {
    KernelTable t{};
    for (int j = 0; j < tavolin::exp_data::N; ++j) {
        const double h = tavolin::exp_data::table[j].h;
        t.row[j].tail = tavolin::exp_data::table[j].tail;
        t.row[j].scale_bits = (0x3ffULL << 52) + static_cast<std::uint64_t>((h - 1.0) * 0x1p52) -
                              (static_cast<std::uint64_t>(j) << 45);
    }
    return t;
}
alignas(64) constexpr KernelTable KERNEL_TABLE = kernel_table();

// exp of four lanes in the main path, by the steps of exp_data.h, in the
// platform's order.
TAVOLIN_AVX2_FMA TAVOLIN_INLINE __m256d exp4_main_path(__m256d x) {
    namespace e = tavolin::exp_data;
    const __m256d n_over_ln2 = _mm256_set1_pd(e::n_over_ln2);
    const __m256d ln2_over_n_hi = _mm256_set1_pd(e::ln2_over_n_hi);
    const __m256d ln2_over_n_lo = _mm256_set1_pd(e::ln2_over_n_lo);
    const __m256d shift = _mm256_set1_pd(e::shift);
    const __m256d c2 = _mm256_set1_pd(e::c2), c3 = _mm256_set1_pd(e::c3);
    const __m256d c4 = _mm256_set1_pd(e::c4), c5 = _mm256_set1_pd(e::c5);

    // k = round(x N / log 2), in the low bits of kd's representation.
    __m256d kd = _mm256_fmadd_pd(x, n_over_ln2, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fnmadd_pd(kd, ln2_over_n_hi, x);
    r = _mm256_fnmadd_pd(kd, ln2_over_n_lo, r);
    // The rows of the four lanes, by scalar-indexed loads (faster than
    // gathers here), split into the tails and the scales' bits.
    alignas(32) std::uint64_t kb[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(kb), ki);
    const auto row = [&](int lane) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(&KERNEL_TABLE.row[kb[lane] % e::N]));
    };
    const __m256i r02 = _mm256_set_m128i(row(2), row(0));
    const __m256i r13 = _mm256_set_m128i(row(3), row(1));
    const __m256d tail = _mm256_castsi256_pd(_mm256_unpacklo_epi64(r02, r13));
    const __m256i hi = _mm256_unpackhi_epi64(r02, r13);
    const __m256d scale = _mm256_castsi256_pd(_mm256_add_epi64(hi, _mm256_slli_epi64(ki, 45)));
    const __m256d p23 = _mm256_fmadd_pd(r, c3, c2);
    const __m256d tr = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p45 = _mm256_fmadd_pd(r, c5, c4);
    __m256d tmp = _mm256_fmadd_pd(p23, r2, tr);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    tmp = _mm256_fmadd_pd(r4, p45, tmp);
    return _mm256_fmadd_pd(scale, tmp, scale);
}

// exp_of of four lanes, as exp_avx2 forms them.
TAVOLIN_AVX2_FMA TAVOLIN_INLINE __m256d exp4(__m256d v) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d m = _mm256_and_pd(v, abs_mask);
    // Ordered comparisons: a NaN lane fails both.
    const __m256d in =
        _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(tavolin::exp_data::main_path_lo), _CMP_GE_OQ),
                      _mm256_cmp_pd(m, _mm256_set1_pd(tavolin::exp_data::main_path_hi), _CMP_LT_OQ));
    const int inside = _mm256_movemask_pd(in);
    if (inside == 0xf) return exp4_main_path(v);
    alignas(32) double t[4], e[4];
    _mm256_store_pd(t, v);
    if (inside != 0) _mm256_store_pd(e, exp4_main_path(v));
    for (int j = 0; j < 4; ++j) t[j] = (inside >> j) & 1 ? e[j] : tavolin::exp_of(t[j]);
    return _mm256_load_pd(t);
}

// exp_mixture four terms at a time, in the arithmetic of mixture_term.
TAVOLIN_AVX2_FMA bool mixture_avx2(std::size_t m, double wa, double wc, const double *la,
                                   const double *lb, double *f, double *v, double eta,
                                   double *w) {
    const __m256d av = _mm256_set1_pd(wa), cv = _mm256_set1_pd(wc), ev = _mm256_set1_pd(eta);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0),
                  tiny = _mm256_set1_pd(DBL_MIN);
    int small = 0;
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4) {
        const __m256d ea = exp4(_mm256_loadu_pd(la + k)), eb = exp4(_mm256_loadu_pd(lb + k));
        const __m256d ta = _mm256_mul_pd(av, ea);
        const __m256d fk = _mm256_add_pd(wc == 0.0 ? zero : _mm256_mul_pd(cv, eb),
                                         wa == 0.0 ? zero : ta);
        _mm256_storeu_pd(f + k, fk);
        if (v) {
            const __m256d vk = _mm256_div_pd(ta, fk);
            _mm256_storeu_pd(v + k, vk);
            if (w) _mm256_storeu_pd(w + k, _mm256_add_pd(vk, _mm256_div_pd(_mm256_sub_pd(one, vk), ev)));
        }
        small |= _mm256_movemask_pd(
            _mm256_and_pd(_mm256_cmp_pd(fk, zero, _CMP_GE_OQ), _mm256_cmp_pd(fk, tiny, _CMP_LT_OQ)));
    }
    return mixture_plain(m, k, wa, wc, la, lb, f, v, eta, w) || small != 0;
}

TAVOLIN_AVX2_FMA void exp_avx2(std::size_t len, double a, const double *x, double *y) {
    const __m256d av = _mm256_set1_pd(a);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d lo = _mm256_set1_pd(tavolin::exp_data::main_path_lo);
    const __m256d hi = _mm256_set1_pd(tavolin::exp_data::main_path_hi);
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        const __m256d v = _mm256_add_pd(av, _mm256_loadu_pd(x + k));
        const __m256d m = _mm256_and_pd(v, abs_mask);
        // Ordered comparisons: a NaN lane fails both.
        const __m256d in = _mm256_and_pd(_mm256_cmp_pd(m, lo, _CMP_GE_OQ),
                                         _mm256_cmp_pd(m, hi, _CMP_LT_OQ));
        const int inside = _mm256_movemask_pd(in);
        if (inside == 0xf) {
            _mm256_storeu_pd(y + k, exp4_main_path(v));
        } else {
            // The lanes outside the main path by std::exp, the others (if
            // any) by the vector path.
            alignas(32) double t[4], e[4];
            _mm256_storeu_pd(t, v);
            if (inside != 0) _mm256_storeu_pd(e, exp4_main_path(v));
            for (int j = 0; j < 4; ++j)
                y[k + j] = (inside >> j) & 1 ? e[j] : tavolin::exp_of(t[j]);
        }
    }
    exp_plain(len - k, a, x + k, y + k);
}

#endif

}  // namespace

namespace tavolin {

bool vector_exp_agrees() {
#if TAVOLIN_VECTOR_EXP
    constexpr std::size_t len = sizeof exp_data::check_args / sizeof(double);
    static_assert(len % 4 == 0, "the check runs whole groups of four");
    double y[len], want[len];
    exp_avx2(len, 0.0, exp_data::check_args, y);
    for (std::size_t k = 0; k < len; ++k) want[k] = exp_of(exp_data::check_args[k]);
    return std::memcmp(y, want, sizeof y) == 0;
#else
    return true;
#endif
}

void exp_shifted(Isa isa, std::size_t len, double a, const double *x, double *y) {
#if TAVOLIN_VECTOR_EXP
    if (isa == Isa::avx2) {
        exp_avx2(len, a, x, y);
        return;
    }
#endif
    (void)isa;
    exp_plain(len, a, x, y);
}

void exp_array(Isa isa, std::size_t len, const double *x, double *y) {
    exp_shifted(isa, len, 0.0, x, y);
}

bool exp_mixture(Isa isa, std::size_t m, double wa, double wc, const double *la,
                 const double *lb, double *f, double *v, double eta, double *w) {
#if TAVOLIN_VECTOR_EXP
    if (isa == Isa::avx2) return mixture_avx2(m, wa, wc, la, lb, f, v, eta, w);
#endif
    (void)isa;
    return mixture_plain(m, 0, wa, wc, la, lb, f, v, eta, w);
}

}  // namespace tavolin
