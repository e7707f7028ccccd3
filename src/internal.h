// Shared internals of the tavolin library: BLAS/LAPACK declarations, the
// owner of a matrix list, and small helpers used by every subsystem.
#ifndef TAVOLIN_INTERNAL_H
#define TAVOLIN_INTERNAL_H

// Every product and sum rounds as it is written: multiply-add contraction is
// off, whatever the target.  Where the processor has fused multiply-adds
// (aarch64, POWER, x86-64 built with -mfma or -march=native), compilers fuse
// a*b + c by default, which changes the last bits of the results.  The build
// scripts of the tests and benchmarks also pass -ffp-contract=off; the
// package's own build cannot (R CMD check warns that the flag is not portable),
// hence these pragmas, before any code of this library.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <R_ext/Print.h>
#include <R_ext/Random.h>
#ifndef FCONE
#define FCONE
#endif

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "tavolin.h"

namespace tavolin {

// log(2*pi) as used by every normal density.
constexpr double LOG_2PI = 1.8378770664093453;

// Element count of an r x c array; negative sizes count as empty.
inline std::size_t count(int r, int c = 1, int s = 1) {
    if (r <= 0 || c <= 0 || s <= 0) return 0;
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(c) *
           static_cast<std::size_t>(s);
}

// Scratch vector of doubles, value-initialised.
using Vec = std::vector<double>;
using IVec = std::vector<int>;

// Owner of a matrix list: G blocks of rows x cols doubles, each allocated on
// its own, handed out as double** for the routines that take a list.
class MatrixList {
public:
    MatrixList() = default;
    MatrixList(int G, int rows, int cols, double fill = 0.0) { reset(G, rows, cols, fill); }
    MatrixList(int G, int d) : MatrixList(G, d, d) {}

    void reset(int G, int rows, int cols, double fill = 0.0) {
        G_ = G > 0 ? G : 0;
        size_ = count(rows, cols);
        blocks_.clear();
        ptrs_.assign(G_, nullptr);
        blocks_.reserve(G_);
        for (int g = 0; g < G_; ++g) {
            blocks_.emplace_back(new double[size_ ? size_ : 1]);
            ptrs_[g] = blocks_.back().get();
            for (std::size_t t = 0; t < size_; ++t) ptrs_[g][t] = fill;
        }
    }
    double **data() { return ptrs_.empty() ? nullptr : ptrs_.data(); }
    double *operator[](int g) { return ptrs_[g]; }
    const double *operator[](int g) const { return ptrs_[g]; }
    int size() const { return G_; }
    std::size_t block_size() const { return size_; }

    void fill(double v) {
        for (int g = 0; g < G_; ++g)
            for (std::size_t t = 0; t < size_; ++t) ptrs_[g][t] = v;
    }
    // Host layout: one flat array, block g at offset g * block_size.
    void load(const double *flat) {
        for (int g = 0; g < G_; ++g)
            for (std::size_t t = 0; t < size_; ++t) ptrs_[g][t] = flat[g * size_ + t];
    }
    void store(double *flat) const {
        for (int g = 0; g < G_; ++g)
            for (std::size_t t = 0; t < size_; ++t) flat[g * size_ + t] = ptrs_[g][t];
    }

private:
    int G_ = 0;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<double[]>> blocks_;
    std::vector<double *> ptrs_;
};

// d x d identity into D.
inline void set_identity(double *D, int d) {
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < d; ++i) D[i + static_cast<std::size_t>(d) * j] = (i == j) ? 1.0 : 0.0;
}

// ---- Host calls: failures and interrupts ---------------------------------
// The sizes a host entry names in its message when it fails, e.g. {"n", 20}.
struct CallSize {
    const char *name;
    int value;
};
struct CallSizes {
    CallSizes(std::initializer_list<CallSize> list) {
        for (const CallSize &s : list)
            if (k < 4) items[k++] = s;
    }
    CallSize items[4] = {};
    int k = 0;
};

// Thrown at an iteration boundary when the user has asked to interrupt.
struct Interrupted {
    int iteration;
};

enum class Failure { none, memory, interrupted, internal };

// Raises the host's error for a failed entry ("not enough memory for loopC:
// n = 2000000, G = 5", "interrupted at iteration 7"); it does not return.
// Called only once every owner of the entry's storage has been destroyed.
void raise_failure(const char *entry, const CallSizes &sizes, Failure what, int iteration);

// Whether the user has asked to interrupt (R's check, run so that it cannot
// jump over the caller's frames); the request is consumed.
bool interrupt_requested();
// The "*" of one iteration, printed so that an interrupt arriving through
// the console cannot jump over the caller's frames; then throws Interrupted
// when an interrupt is pending.  iteration counts from 1.
void iteration_mark(int iteration, bool print = true);

// Runs the body of a host entry.  No exception crosses the C boundary: every
// C++ owner the body holds is destroyed first, and only then is the failure
// raised as an error of the host, from a frame with nothing left to destroy.
template <class F>
inline void host_call(const char *entry, CallSizes sizes, F &&body) noexcept {
    Failure what = Failure::none;
    int iteration = 0;
    try {
        body();
    } catch (const Interrupted &e) {
        what = Failure::interrupted;
        iteration = e.iteration;
    } catch (const std::bad_alloc &) {
        what = Failure::memory;
    } catch (const std::length_error &) {
        what = Failure::memory;
    } catch (...) {
        what = Failure::internal;
    }
    if (what != Failure::none) raise_failure(entry, sizes, what, iteration);
}

// get_group's labels, and 0 for every row of z holding a NaN: such a row
// has no component, and no caller should take it for component 1.
void groups_of_defined_rows(int G, int n, const double *z, int *labels);
// Whether row i of the n x G matrix z holds a NaN.
bool row_has_nan(int G, const double *z, std::size_t i, std::size_t n);

// log |det A| of the leading n x n block of A (leading dimension lda): the
// log of determinant's value where that is a normal number, otherwise the
// sum of the logs of the absolute diagonal of the LU factors, finite wherever
// the determinant itself over- or underflows.  0 for n <= 0.
double log_abs_det(const double *A, int n, int lda);
// log |det A^-1| = -log |det A| in the same way, log(1 / det) where det is a
// normal number (the log-determinant of a covariance from its precision).
double log_abs_det_of_inverse(const double *A, int n, int lda);
// |det A|^(1/n): the root of determinant's value where that is a normal
// number, otherwise exp(log_abs_det / n).  1 for n <= 0.
double det_root(const double *A, int n, int lda);
// (v_0 v_s ... v_(n-1)s)^(1/n) for the n entries stride apart: the root of
// their product formed in increasing order, or, where that product over- or
// underflows, exp of the mean of their logs.
double geometric_mean(const double *v, int n, std::size_t stride);

// Aitken-acceleration stopping rule on a history of the three most recent
// log-likelihoods (newest first).  Internal: not exported.
int aitken_converged(int j, double *history, double l, double eps);

// Log-densities log N(x_i; m_ig, Sigma_g) from precision matrices, with the
// arithmetic of get_PX before its exponential (so exp of each entry is the
// density get_PX returns).  log_PXbad inflates every covariance by eta_g.
void log_PX(int n, int d, double *X, int G, double *M, double **P, double *logdens,
            int flag);
void log_PXbad(int n, int d, double *X, int G, double *M, double **P, double *eta,
               double *logdens, int flag);


// ---- Orientation-based covariance structures (src/models) ----------------
// C = op(A) * op(B) for d x d matrices (leading dimensions d) through BLAS
// dgemm with factors 1 and 0; ta and tb are "N" or "T".  No-op for d < 1.
inline void gemm_dd(const char *ta, const char *tb, int d, const double *A, const double *B,
                    double *C) {
    if (d < 1) return;
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)(ta, tb, &d, &d, &d, &one, A, &d, B, &d, &zero, C, &d FCONE FCONE);
}
// eigen() of the symmetric matrix whose lower triangle is that of the n x n
// matrix B (B is only read): a scatter matrix that is symmetric up to
// rounding then reaches the symmetric solver and yields orthonormal vectors.
void eigen_lower(int n, const double *B, double *wr, double *V);

// ---- Gaussian drivers (src/gaussian) --------------------------------------
// Log-densities ell[i + n*g] = ((-0.5*delta_ig) - 0.5*logdet_g) - (d*0.5)*log(2*pi),
// the distances taken from the means as given (not recomputed from z).
void gaussian_log_dens(int n, int d, int G, double *X, double *mu, double **invSigma,
                       const double *logdet, double *ell);
// log(sum_g pi_g f_g) for observation i of n x G densities f and log-densities
// ell (ell may be null): the direct sum where it is a positive normal number,
// otherwise the terms log(pi_g) + ell_ig shifted by their largest.
double log_mix_row(int G, const double *pi, const double *logpi, const double *f,
                   const double *ell, std::size_t i, std::size_t n);
// Row i of z (n x G) as exp(t_g - max t) / sum, t_g = logpi_g + ell_ig; leaves
// z alone and returns false when no term is finite.
bool shifted_posterior_row(int G, const double *logpi, const double *ell, std::size_t i,
                           std::size_t n, double *z);
// The E-step of loopU from densities (and, when ell is not null, the
// log-densities for rows whose direct sum underflows); labels may be null.
void estep_core(int n, int d, int G, double *z, const double *pi, const double *dens,
                const double *ell, const int *labels);

}  // namespace tavolin

#endif
