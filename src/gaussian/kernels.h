// Vector kernels of the Gaussian fits: means, scatter matrices and
// Mahalanobis distances, each compiled twice (plain and AVX2) and chosen at
// run time.  Every SIMD lane carries one element's own sum (one observation's
// distance, one entry of a mean or of a scatter matrix) in the same order as
// the scalar formula, so both code paths give the same bits.  Products are
// never contracted into fused multiply-adds (no "fma" target; the one kernel
// that has it, the exponential, reproduces the fused steps of std::exp).
#ifndef TAVOLIN_GAUSSIAN_KERNELS_H
#define TAVOLIN_GAUSSIAN_KERNELS_H

#include <cmath>
#include <cstring>

#include "../internal.h"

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

// True unless the exponential's vector path (exponential.cpp) differs from
// std::exp on the arguments it is checked on; call it only on a processor
// with AVX2 and FMA.
bool vector_exp_agrees();

// AVX2 where the processor (and the build) has it, together with FMA (which
// the exponential's vector path needs to give the bits of std::exp), and
// where that vector path does give them.
inline Isa best_isa() {
#if TAVOLIN_HAVE_AVX2
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                   vector_exp_agrees()
               ? Isa::avx2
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
}  // namespace simd

// std::exp(x), without its slow underflow path where the result is known:
// below -746 the exponential is under half the smallest subnormal number and
// std::exp returns +0.
inline double exp_of(double x) { return x < -746.0 ? 0.0 : std::exp(x); }

// y[k] = exp_of(a + x[k]) for k < len, and y[k] = exp_of(x[k]); y may be x.
// Bitwise equal under both instruction sets.
void exp_shifted(Isa isa, std::size_t len, double a, const double *x, double *y);
void exp_array(Isa isa, std::size_t len, const double *x, double *y);

// A known label in 1..G, or 0: a label outside the components counts as
// unlabelled.
inline int known_label(const int *labels, int i, int G) {
    if (!labels) return 0;
    const int k = labels[i];
    return (k >= 1 && k <= G) ? k : 0;
}

// Row length of data held observation by observation: d rounded up to a
// multiple of 4, the padding zeros.
inline int padded4(int d) { return d <= 0 ? 0 : (d + 3) / 4 * 4; }

// Observations kept per block so that a block of residuals and one of
// weighted residuals (ld doubles per observation each) stay in the L1 cache.
inline int block_rows(int ld) {
    int b = ld > 0 ? 1024 / ld : 256;
    b = b / 16 * 16;
    return b < 16 ? 16 : (b > 256 ? 256 : b);
}

// XT[kk*ld + t] = X[k0 + kk + n*t] for kk < m, t < d; zeros for d <= t < ld.
void rows_of(int n, int d, const double *X, int k0, int m, int ld, double *XT);

// Column sums s_g = sum_i z[i + n*g], i increasing (as get_ng).
void column_sums(int n, int G, const double *z, double *s);

// acc[t + ld*g] += sum_kk XT[kk*ld + t] * z[kk + n*g] for kk < m, kk
// increasing; XT is m observations held as rows (see rows_of), z points at
// the block's first observation of a matrix with n rows.
void means_block(Isa isa, int m, int ld, int G, const double *XT, const double *z,
                 std::size_t n, double *acc);

// Scatter sums of one component over m observations held as rows: with
// r_k = x_k - mu (mu padded to ld) and w_k = zg[k] / s, acc[a + ld*b] +=
// (w_k * r_ka) * r_kb, k increasing, for a < ld and b < d.  w is scratch of
// m doubles, r and wr of m*ld doubles.
void scatter_block(Isa isa, int m, int d, int ld, const double *XT, const double *mu,
                   const double *zg, double s, double *w, double *r, double *wr,
                   double *acc);

// Squared Mahalanobis distances of observations 0 .. n-1 from component g,
// as mahalanobis2 defines them (flag selects the layout of M), into out[i].
// scratch holds distance_scratch(d) doubles.
std::size_t distance_scratch(int d);
void distances(Isa isa, int g, int n, int d, const double *X, int G, const double *M,
               const double *P, int flag, double *out, double *scratch);

// Gaussian log-densities ell[i + n*g] = ((-0.5*delta_ig) - 0.5*logdet_g) -
// (d*0.5)*log(2*pi), delta the distances from the means mu (G x d) as given.
void log_dens(Isa isa, int n, int d, int G, const double *X, const double *mu, double **P,
              const double *logdet, double *ell, double *scratch);

// s_i = sum_g pi_g f_ig, g increasing (sum_g f_ig when pi is null), for the
// n x G matrix f.
void mix_sums(Isa isa, int n, int G, const double *pi, const double *f, double *s);
// z_ig = (pi_g f_ig) / s_i (f_ig / s_i when pi is null; z may be f) and
// r_i = sum_g z_ig for every row whose s_i is a positive normal number; the
// other rows are left as they are.
void divide_rows(Isa isa, int n, int G, const double *pi, const double *f, const double *s,
                 double *z, double *r);

// log(sum_g pi_g f_ig) for row i whose sum s is given: log(s) where s is a
// positive normal number (or ell is null), otherwise the terms log(pi_g) +
// ell_ig shifted by their largest.
double log_mix_given(double s, int G, const double *logpi, const double *ell,
                     std::size_t i, std::size_t n);

// The log-densities of observations i0 .. i0+m-1 only, m <= log_dens_block(),
// into ell[ii + lde*g].
int log_dens_block();
void log_dens_rows(Isa isa, int i0, int m, int n, int d, int G, const double *X,
                   const double *mu, double **P, const double *logdet, double *ell, int lde,
                   double *scratch);

// Working storage of one Gaussian fit: the data as rows, once, and the
// scratch of every kernel, so that the fitting loop allocates nothing.
struct GaussianWork {
    GaussianWork(Isa isa, int n, int d, int G, const double *X);
    Isa isa;
    int n, d, G, ld, B;
    Vec XT;       // n x ld, observations as rows
    Vec ng, pi;   // G: column sums of z and the proportions
    Vec mu_acc;   // ld x G
    Vec mu_pad;   // G x ld: component means, padded
    Vec W_acc;    // G blocks of ld x ld (diagonal structures: G x ld at the front)
    Vec w;        // B x G: weights of a block
    Vec r, wr;    // B x ld
    Vec dist;     // distance scratch
    int E;        // rows of a block of the E-step
    Vec ell_b, f_b, z_b;  // E x G: log-densities, densities, terms of a block
    Vec s_b, t_b, r_b;    // E: row sums of a block
};

// The mixture M-step of mstep with the working storage: means, scatter
// matrices (only their diagonals, the off-diagonal entries NaN, for the six
// diagonal and spherical structures, whose estimators read nothing else),
// proportions (left in ws.pi) and the covariance structure.
void work_mstep(GaussianWork &ws, double *X, double *z, double *mu, double **W,
                double **Sigma, double **invSigma, double *logdet, double tol,
                int maxit, double *D, char **model);

// get_mu and get_pi of z with the working storage: mu (G x d) and ws.pi.
void work_means(GaussianWork &ws, double *X, double *z, double *mu);

// Log-densities ell[i + n*g] = ((-0.5*delta_ig) - 0.5*logdet_g) - (d*0.5)*log(2*pi)
// from the means as given.
void work_log_dens(GaussianWork &ws, const double *X, const double *mu,
                   double **invSigma, const double *logdet, double *ell);

// The fitting loops with a chosen instruction set (loopU and main_loop run
// them with best_isa()).
void loopU_fit(Isa isa, int *n, int *d, int *G, double *z, double *sigma,
               double *invsigma, double *mu, double *tol, int *maxit, double *X,
               int *labels, char **model, int *itmax, double *eps, double *pi, int *iter,
               double *llik, double *finalllik, int *classification);
void main_loop_fit(Isa isa, int *n, int *d, int *G, double *z, double *sigma,
                   double *invsigma, double *mu, double *pi, int *EMmax, double *eps,
                   double *tol, int *maxit, double *X, void *unused, char **model,
                   double *L, int *steps, int *classification, double *D);

}  // namespace tavolin

#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif
