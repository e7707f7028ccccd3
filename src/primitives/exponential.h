// Exponentials of whole arrays, with the bits of std::exp under every
// instruction set.
#ifndef TAVOLIN_PRIMITIVES_EXPONENTIAL_H
#define TAVOLIN_PRIMITIVES_EXPONENTIAL_H

#include <cmath>
#include <cstddef>

#include "../simd/simd.h"

namespace tavolin {

// True unless the exponential's vector path (exponential.cpp) differs from
// std::exp on the arguments it is checked on; call it only on a processor
// with AVX2 and FMA.
bool vector_exp_agrees();

// The instruction set of a host call: the processor's (cpu_isa), unless the
// exponential's vector path does not give the bits of std::exp here.
inline Isa best_isa() {
    const Isa isa = cpu_isa();
    return isa == Isa::avx2 && !vector_exp_agrees() ? Isa::plain : isa;
}

// std::exp(x), without its slow underflow path where the result is known:
// below -746 the exponential is under half the smallest subnormal number and
// std::exp returns +0.
inline double exp_of(double x) { return x < -746.0 ? 0.0 : std::exp(x); }

// y[k] = exp_of(a + x[k]) for k < len, and y[k] = exp_of(x[k]); y may be x.
// The same bits under every instruction set (the rule of simd/simd.h).
void exp_shifted(Isa isa, std::size_t len, double a, const double *x, double *y);
void exp_array(Isa isa, std::size_t len, const double *x, double *y);

// The two-term mixture wc exp(lb) + wa exp(la) for k < m, a term of weight
// 0 giving exactly 0 (even where its exponential overflows): f[k] =
// (wc exp_of(lb[k])) + (wa exp_of(la[k])); when v is not null, v[k] =
// (wa exp_of(la[k])) / f[k] and, when w is not null too, w[k] = v[k] + (1 -
// v[k]) / eta.  Returns whether some f[k] lies in [0, DBL_MIN).  The same
// bits under every instruction set.
bool exp_mixture(Isa isa, std::size_t m, double wa, double wc, const double *la,
                 const double *lb, double *f, double *v, double eta, double *w);

}  // namespace tavolin

#endif
