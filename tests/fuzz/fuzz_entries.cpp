// Drives every host entry of the library with hostile input.  Each call gets
// arrays exactly as long as its sizes say, so that AddressSanitizer catches
// any read or write past them.  TAVOLIN_FUZZ_ENTRY=<name> restricts the run
// to one entry; otherwise the first input byte picks it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../cpp/host.h"
#include "mixture/evaluation.h"
#include "tavolin.h"
#include "tools/kmeans.h"

namespace {

// Turns the fuzzer's bytes into sizes, numbers and arrays, consuming them strictly in call order,
// so equal bytes rebuild an equal case. Adding, removing or reordering a draw changes what every
// later byte means. The bytes are borrowed and must outlive the object.
class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : p_(data), n_(size) {}

    // Past the end every byte reads as 0, so decoding always finishes: in() then returns its lower
    // bound and value() returns 0.0.
    std::uint8_t byte() { return pos_ < n_ ? p_[pos_++] : 0; }

    int in(int lo, int hi) {  // uniform-ish integer in [lo, hi]
        const int span = hi - lo + 1;
        // Byte 40 for the range -1..30 gives 40 % 32 = 8, hence 7. The caller must keep hi >= lo,
        // since hi == lo - 1 would divide by zero, and a span above 256 could not be covered by
        // one byte.
        return lo + static_cast<int>(byte() % span);
    }

    // The first byte picks the kind: a quarter of its values give a special number, a quarter raw
    // bits and half an ordinary number.
    double value() {
        static constexpr double special[] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 1e-300, -1e-300, 1e300, -1e300,
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(), 1.01, 1e-8};
        const std::uint8_t b = byte();
        // There are 16 specials for 64 byte values, so each is equally likely.
        if (b < 64) return special[b % (sizeof special / sizeof special[0])];
        if (b < 128) {  // raw bits
            std::uint64_t bits = 0;
            // Eight more bytes, highest first, can form any bit pattern, including subnormals and
            // NaNs; memcpy reinterprets them without breaking the aliasing rules.
            for (int k = 0; k < 8; ++k) bits = (bits << 8) | byte();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        // Gives multiples of 1/16 from -8 to 7.9375, all exact; byte 144 gives 1.0. The coarse
        // grid makes ties and repeated rows likely.
        return (static_cast<int>(byte()) - 128) / 16.0;  // ordinary numbers
    }

    std::vector<double> doubles(std::size_t count) {
        std::vector<double> v(count);
        for (auto &x : v) x = value();
        return v;
    }

    // A matrix list of G d x d blocks: random, identity or positive definite.
    std::vector<double> blocks(int G, int d) {
        std::vector<double> v(cnt(G, d, d));
        // One mode serves the whole list. In mode 0 every entry is drawn separately, so those
        // blocks need not even be symmetric.
        const int mode = in(0, 2);
        for (int g = 0; g < G; ++g)
            for (int j = 0; j < d; ++j)
                for (int i = 0; i < d; ++i) {
                    // Blocks follow one another and each is column-major: for d = 2, entry (0, 1)
                    // of block 1 is at 4 + 0 + 2 = 6. Widening before multiplying keeps the offset
                    // out of int arithmetic.
                    double &e = v[static_cast<std::size_t>(g) * d * d + i + static_cast<std::size_t>(d) * j];
                    if (mode == 0) e = value();
                    else if (mode == 1) e = (i == j) ? 1.0 : 0.0;
                    else e = (i == j) ? 2.0 : 0.25;  // positive definite
                }
        return v;
    }

    // Memberships: random, rows summing to 1, or hard.
    std::vector<double> memberships(int n, int G) {
        std::vector<double> z(cnt(n, G));
        const int mode = in(0, 2);
        for (int i = 0; i < n; ++i) {
            // Drawn in every mode, although only hard memberships use it. Without the test on G,
            // an empty range would make in() divide by zero.
            const int pick = G > 0 ? in(0, G - 1) : 0;
            for (int g = 0; g < G; ++g) {
                double &e = z[i + static_cast<std::size_t>(n) * g];
                if (mode == 0) e = value();
                else if (mode == 1) e = (g == pick) ? 1.0 : 0.0;
                else e = 1.0 / G;
            }
        }
        return z;
    }

    std::vector<int> labels(int n, int G) {
        std::vector<int> v(cnt(n));
        // Reaches beyond 1..G on both sides, so labels that name no component are common.
        for (auto &x : v) x = in(-2, G + 2);
        return v;
    }

    std::string model() {
        // The fourteen codes only: any other ends the entry in an error at
        // its first M-step (tests/cpp/test_soundness.cpp), whose jump would
        // skip the destructors of this harness's own buffers.
        static const char *codes[] = {"EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE",
                                      "EEV", "VEV", "VVV", "EVE", "VVE", "VEE", "EVV"};
        return codes[byte() % (sizeof codes / sizeof codes[0])];
    }

    int cap() {
        // Negative and zero caps are included so that loops allowed no iteration at all are
        // exercised too.
        static const int caps[] = {-5, -1, 0, 1, 2, 3, 4, 8, 20};
        return caps[byte() % (sizeof caps / sizeof caps[0])];
    }

    // Goes beyond 0 and 1, so an entry also meets other nonzero flags.
    int flag() { return in(-1, 2); }

    static std::size_t cnt(int a, int b = 1, int c = 1) {
        // Each factor is tested separately, because two negative sizes would multiply to a
        // positive count and a single one would convert to a huge std::size_t.
        if (a <= 0 || b <= 0 || c <= 0) return 0;
        return static_cast<std::size_t>(a) * b * c;
    }

private:
    const std::uint8_t *p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

using Cnt = std::size_t;
Cnt cnt(int a, int b = 1, int c = 1) { return Input::cnt(a, b, c); }

// Sizes may be negative or zero: the entries must cope with both.
int size(Input &in, int hi) { return in.in(-1, hi); }

// A dimension up to hi or, when the draw lands on hi and the next byte is
// odd, one of 60 .. top: the paths whose determinants leave the double range.
int dimension(Input &in, int hi, int top = 100) {
    const int d = size(in, hi);
    // With hi = 4 and top = 64, a draw of 4 followed by an odd byte gives 60..64, while an even
    // byte leaves 4. The extra bytes are consumed only on this path.
    if (d == hi && in.byte() % 2) return 60 + in.in(0, top - 60);
    return d;
}

// Fits in many dimensions run at most two iterations of at most two inner
// steps, so that an input stays well inside the time limit.
void short_caps(int d, int &a, int &b) {
    // The threshold matches the lowest large dimension returned by dimension(), so the two must
    // change together. Caps already at or below 2, negative ones included, stay as they are.
    if (d < 60) return;
    a = a > 2 ? 2 : a;
    b = b > 2 ? 2 : b;
}

// Shows the pattern of the drivers: draw the sizes, draw the inputs to match, allocate the
// outputs, then call. Draws are made in separate declarators, which run left to right; as
// arguments of one call their order would be unspecified and an input might not replay
// identically.
void fuzz_Rcrossprod(Input &in) {
    int n = size(in, 12), m = size(in, 6), k = size(in, 6);
    auto A = in.doubles(cnt(n, m)), B = in.doubles(cnt(n, k));
    std::vector<double> P(cnt(m, k));
    Rcrossprod(A.data(), &n, &m, B.data(), &k, P.data());
}

void fuzz_dN(Input &in) {
    int n = size(in, 30), d = dimension(in, 5), G = size(in, 4);
    auto X = in.doubles(cnt(n, d)), M = in.doubles(cnt(G, d)), P = in.blocks(G, d);
    std::vector<double> dens(cnt(n, G));
    dN(&n, &d, &G, X.data(), M.data(), P.data(), dens.data());
}

void fuzz_Rmala(Input &in) {
    // g ranges over -2..5 while G is at most 4, so the component number is often out of range.
    int n = size(in, 30), d = dimension(in, 5), G = size(in, 4), g = in.in(-2, 5), flag = in.flag();
    auto X = in.doubles(cnt(n, d));
    // A nonzero flag means one mean per row and component (n x d x G); zero means one per
    // component (G x d). The array must follow the flag, or the sanitizer would report an overrun
    // caused by the harness.
    auto M = in.doubles(flag ? cnt(n, d, G) : cnt(G, d));
    auto P = in.doubles(cnt(d, d));
    std::vector<double> delta(cnt(n, G));
    Rmala(&g, &n, &d, X.data(), &G, M.data(), P.data(), delta.data(), &flag);
}

void fuzz_mstepU(Input &in) {
    // `once` merely fills the second argument of short_caps, as this entry takes a single cap.
    int n = size(in, 30), d = dimension(in, 4), G = size(in, 4), maxit = in.cap(), once = 1;
    short_caps(d, maxit, once);
    double tol = in.value();
    auto z = in.memberships(n, G), X = in.doubles(cnt(n, d));
    std::string code = in.model();
    // The entry takes a char **, so it gets a pointer into this local string, which must live
    // until the call returns.
    char *model = code.data();
    std::vector<double> sigma(cnt(G, d, d)), invsigma(cnt(G, d, d)), mu(cnt(G, d)),
        dens(cnt(n, G));
    mstepU(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol, &maxit,
           X.data(), &model, dens.data());
}

void fuzz_loopU(Input &in) {
    int n = size(in, 30), d = dimension(in, 4, 64), G = size(in, 4), maxit = in.cap(),
        itmax = in.cap();
    // Both caps are cut in high dimensions because their iterations nest and the costs multiply.
    short_caps(d, maxit, itmax);
    double tol = in.value(), eps = in.value();
    auto z = in.memberships(n, G), X = in.doubles(cnt(n, d));
    auto labels = in.labels(n, G);
    std::string code = in.model();
    char *model = code.data();
    std::vector<double> sigma(cnt(G, d, d)), invsigma(cnt(G, d, d)), mu(cnt(G, d)), pi(cnt(G));
    std::vector<int> cls(cnt(n));
    int iter = 0;
    double llik = 0, final_llik = 0;
    loopU(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol, &maxit, X.data(),
          labels.data(), &model, &itmax, &eps, pi.data(), &iter, &llik, &final_llik, cls.data());
}

void fuzz_main_loop(Input &in) {
    int n = size(in, 30), d = dimension(in, 4, 64), G = size(in, 4), maxit = in.cap(),
        emmax = in.cap();
    short_caps(d, maxit, emmax);
    double tol = in.value(), eps = in.value();
    auto z = in.memberships(n, G), X = in.doubles(cnt(n, d));
    std::string code = in.model();
    char *model = code.data();
    // L holds at least three values whatever the cap: emmax = -5 still gives 3 cells, and emmax =
    // 20 gives 20.
    std::vector<double> sigma(cnt(G, d, d)), invsigma(cnt(G, d, d)), mu(cnt(G, d)), pi(cnt(G)),
        L(cnt(emmax > 3 ? emmax : 3)), D(cnt(d, d));
    std::vector<int> cls(cnt(n));
    int count = 0;
    double unused = 0;
    main_loop(&n, &d, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), pi.data(), &emmax,
              &eps, &tol, &maxit, X.data(), &unused, &model, L.data(), &count, cls.data(),
              D.data());
}

// Serves entries that differ only in their output: n integer labels or a single double. The output
// travels as void * and the lambda casts it back, so `labels_out` must agree with that cast;
// otherwise doubles would be written into an int buffer or the reverse.
template <class Entry>
void fuzz_gaussian_eval(Input &in, Entry entry, bool labels_out) {
    int n = size(in, 30), d = dimension(in, 4), G = size(in, 4);
    auto X = in.doubles(cnt(n, d)), mu = in.doubles(cnt(G, d)), P = in.blocks(G, d),
         pi = in.doubles(cnt(G));
    if (labels_out) {
        std::vector<int> cls(cnt(n));
        entry(static_cast<void *>(cls.data()), &n, &d, &G, X.data(), mu.data(), P.data(), pi.data());
    } else {
        double ll = 0;
        entry(static_cast<void *>(&ll), &n, &d, &G, X.data(), mu.data(), P.data(), pi.data());
    }
}

void fuzz_dCN(Input &in) {
    int n = size(in, 30), d = dimension(in, 4), G = size(in, 4), flag = in.flag();
    auto X = in.doubles(cnt(n, d));
    // The flag chooses the shape of the means just as in fuzz_Rmala.
    auto M = in.doubles(flag ? cnt(n, d, G) : cnt(G, d));
    auto P = in.blocks(G, d), eta = in.doubles(cnt(G)), alpha = in.doubles(cnt(G));
    std::vector<double> f(cnt(n, G));
    dCN(&n, &d, &G, X.data(), M.data(), P.data(), eta.data(), alpha.data(), f.data(), &flag);
}

// The same scheme as fuzz_gaussian_eval, with eta and alpha for each component passed ahead of pi.
template <class Entry>
void fuzz_contaminated_eval(Input &in, Entry entry, bool labels_out) {
    int n = size(in, 30), d = dimension(in, 4), G = size(in, 4);
    auto X = in.doubles(cnt(n, d)), mu = in.doubles(cnt(G, d)), P = in.blocks(G, d),
         eta = in.doubles(cnt(G)), alpha = in.doubles(cnt(G)), pi = in.doubles(cnt(G));
    if (labels_out) {
        std::vector<int> cls(cnt(n));
        entry(static_cast<void *>(cls.data()), &n, &d, &G, X.data(), mu.data(), P.data(),
              eta.data(), alpha.data(), pi.data());
    } else {
        double ll = 0;
        entry(static_cast<void *>(&ll), &n, &d, &G, X.data(), mu.data(), P.data(), eta.data(),
              alpha.data(), pi.data());
    }
}

void fuzz_loopC(Input &in) {
    int n = size(in, 30), p = dimension(in, 3, 64), q = size(in, 3), G = size(in, 4);
    int maxit = in.cap(), itmax = in.cap(), L = in.flag(), M = in.flag(), K = in.flag();
    short_caps(p, maxit, itmax);
    double tol = in.value(), eps = in.value();
    auto z = in.memberships(n, G), x = in.doubles(cnt(n, p)), y = in.doubles(cnt(n, q));
    auto labels = in.labels(n, G);
    std::string code = in.model();
    char *model = code.data();
    // Both are n x G and use the membership generator, so they may be random, one-hot or uniform,
    // independently of z.
    auto vX = in.memberships(n, G), vY = in.memberships(n, G);
    auto etaX = in.doubles(cnt(G)), alphaX = in.doubles(cnt(G)), lowerX = in.doubles(cnt(G));
    auto alphaY = in.doubles(cnt(G)), lowerY = in.doubles(cnt(G)), etaY = in.doubles(cnt(G));
    // One-element arrays holding either -1 or 0, chosen by the parity of a byte.
    std::vector<double> holdX = {in.byte() % 2 ? -1.0 : 0.0}, holdY = {in.byte() % 2 ? -1.0 : 0.0};
    // B has p + 1 rows and q columns for each component, so p = 0, q = 2, G = 3 still needs 6
    // cells, while p = -1 needs none.
    std::vector<double> sigma(cnt(G, p, p)), invsigma(cnt(G, p, p)), mu(cnt(G, p)), pi(cnt(G)),
        sigmaY(cnt(G, q, q)), invsigmaY(cnt(G, q, q)), fitted(cnt(n, q, G)),
        B(cnt(G, p + 1, q));
    std::vector<int> cls(cnt(n));
    int iter = 0;
    double llik = 0, llikX = 0, unused = 0;
    loopC(&n, &p, &q, &G, z.data(), sigma.data(), invsigma.data(), mu.data(), &tol, &maxit,
          x.data(), y.data(), labels.data(), &model, &itmax, &eps, pi.data(), &iter, &llik,
          &llikX, cls.data(), vX.data(), vY.data(), etaX.data(), alphaX.data(), holdX.data(),
          lowerX.data(), alphaY.data(), holdY.data(), lowerY.data(), etaY.data(), sigmaY.data(),
          invsigmaY.data(), fitted.data(), &unused, &L, &M, &K, B.data());
}

// The labels reach past G, so both complete and interrupted label prefixes come up.
void fuzz_rwgpar(Input &in) {
    int n = size(in, 30), G = size(in, 5);
    auto labels = in.labels(n, G);
    std::vector<double> z(cnt(n, G));
    rwgpar(z.data(), &n, &G, labels.data());
}

// The cores of the .Call entries, with the sizes their wrappers let through
// (at least one row and one component).
void fuzz_kmeans(Input &in) {
    int n = size(in, 40), d = size(in, 4), G = size(in, 6);
    // d = 0 is let through on purpose, giving rows without columns. G >= 1 also keeps the later
    // range 0..G for k0 valid.
    if (n < 1 || d < 0 || G < 1) return;
    const int runs = in.in(1, 3), k0 = in.in(0, G), iter = in.in(1, 8), sample = in.in(0, 30);
    auto x = in.doubles(cnt(n, d)), fixed = in.doubles(cnt(k0, d));
    std::vector<int> cl(cnt(n));
    std::vector<double> centers(cnt(G, d));
    // With k0 = 0 the fixed centres are passed as null, otherwise as a k0 x d array.
    tavolin::kmeans_start(n, d, x.data(), G, runs, k0 ? fixed.data() : nullptr, k0, iter, sample,
                          cl.data(), centers.data());
    // Beyond memory errors, the result itself is checked: each label must be a 0-based cluster
    // number. Aborting makes the fuzzer keep the input as a crash.
    for (int c : cl)
        if (c < 0 || c >= G) std::abort();
}

void fuzz_evaluate(Input &in) {
    int n = size(in, 30), d = dimension(in, 4), G = size(in, 4);
    // n = 0 and d = 0 stay in play; only negative sizes and a missing component are left out.
    if (n < 0 || d < 0 || G < 1) return;
    const bool cn = in.in(0, 1) == 1;
    auto X = in.doubles(cnt(n, d)), mean = in.doubles(cnt(d, G)), sigma = in.blocks(G, d),
         pro = in.doubles(cnt(G)), alpha = in.doubles(cnt(G)), eta = in.doubles(cnt(G));
    auto labels = in.labels(n, G);
    std::vector<double> z(cnt(n, G)), logdens(cnt(n)), v(cnt(n, G)), unc(cnt(n));
    std::vector<int> cls(cnt(n));
    // alpha and eta are both given or both null, so the contaminated and the plain model are each
    // covered.
    const tavolin::EvalParameters par(d, G, mean.data(), sigma.data(), pro.data(),
                                      cn ? alpha.data() : nullptr, cn ? eta.data() : nullptr);
    tavolin::EvalOutput out;
    out.z = z.data();
    out.logdens = logdens.data();
    out.v = v.data();
    out.uncertainty = unc.data();
    out.classification = cls.data();
    // One further draw decides whether known labels are passed or null.
    tavolin::evaluate_rows(n, X.data(), par, in.in(0, 1) ? labels.data() : nullptr, out);
}

struct Entry {
    const char *name;
    void (*run)(Input &);
};

// A free run picks position byte % 15, so byte 20 selects main_loop at index 5. Reordering the
// table or changing its length sends stored inputs to other entries.
const Entry entries[] = {
    {"Rcrossprod", fuzz_Rcrossprod},
    {"dN", fuzz_dN},
    {"Rmala", fuzz_Rmala},
    {"mstepU", fuzz_mstepU},
    {"loopU", fuzz_loopU},
    {"main_loop", fuzz_main_loop},
    {"RestepU", [](Input &in) {
         // Casts to int *, so it must go with `true`; the likelihood entries cast to double * and
         // go with `false`.
         fuzz_gaussian_eval(in, [](void *o, int *n, int *d, int *G, double *X, double *mu,
                                   double *P, double *pi) {
             RestepU(static_cast<int *>(o), n, d, G, X, mu, P, pi);
         }, true);
     }},
    {"RllikelihoodU", [](Input &in) {
         fuzz_gaussian_eval(in, [](void *o, int *n, int *d, int *G, double *X, double *mu,
                                   double *P, double *pi) {
             RllikelihoodU(static_cast<double *>(o), n, d, G, X, mu, P, pi);
         }, false);
     }},
    {"dCN", fuzz_dCN},
    {"loopC", fuzz_loopC},
    {"RestepC", [](Input &in) {
         fuzz_contaminated_eval(in, [](void *o, int *n, int *d, int *G, double *X, double *mu,
                                       double *P, double *eta, double *alpha, double *pi) {
             RestepC(static_cast<int *>(o), n, d, G, X, mu, P, eta, alpha, pi);
         }, true);
     }},
    {"RllikelihoodC", [](Input &in) {
         fuzz_contaminated_eval(in, [](void *o, int *n, int *d, int *G, double *X, double *mu,
                                       double *P, double *eta, double *alpha, double *pi) {
             RllikelihoodC(static_cast<double *>(o), n, d, G, X, mu, P, eta, alpha, pi);
         }, false);
     }},
    {"rwgpar", fuzz_rwgpar},
    {"kmeans_start", fuzz_kmeans},
    {"evaluate_rows", fuzz_evaluate},
};
constexpr int n_entries = sizeof entries / sizeof entries[0];

}  // namespace

// Index of the entry called `name`, or -1.
int tavolin_fuzz_entry(const char *name) {
    // The match is exact and case-sensitive.
    for (int k = 0; k < n_entries; ++k)
        if (std::strcmp(entries[k].name, name) == 0) return k;
    return -1;
}

// One input for entry `which` (or, when negative, the entry its first byte picks).
void tavolin_fuzz_one(int which, const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    // The byte is consumed only when no entry is given, so an input found in a free run must lose
    // its first byte to decode the same way under a named entry. A nonnegative `which` has to be a
    // valid index already.
    if (which < 0) which = in.byte() % n_entries;
    host::clear();
    // The entries report a failure through the host's error; running out of
    // memory may happen, anything else is a fault.
    auto run = [&] { entries[which].run(in); };
    // rfind with position 0 can match only at the start, so this accepts any message beginning
    // with those words. The message is looked at only after a failure.
    if (!host::run_catching(run) && host::last_error().rfind("not enough memory", 0) != 0) {
        // The name is printed because the entry may have been chosen by the input itself.
        std::fprintf(stderr, "%s raised: %s\n", entries[which].name, host::last_error().c_str());
        std::abort();
    }
}

#ifndef TAVOLIN_FUZZ_REPLAY
// libFuzzer calls this once per input, so the environment is read a single time, on the first
// call, and -1 stands for a free choice. With TAVOLIN_FUZZ_REPLAY defined it is left out, and
// another driver can call the two functions above directly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const int only = [] {
        const char *want = std::getenv("TAVOLIN_FUZZ_ENTRY");
        if (!want) return -1;
        const int k = tavolin_fuzz_entry(want);
        if (k < 0) std::abort();  // a misspelt entry name must not fuzz nothing quietly
        return k;
    }();
    tavolin_fuzz_one(only, data, size);
    return 0;
}
#endif
