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
#include <cstdint>
#include <memory>
#include <new>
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
        // A block larger than the address space can hold fails here, the same
        // way with every compiler, rather than inside the allocator.
        if (size_ > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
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

}  // namespace tavolin

#endif
