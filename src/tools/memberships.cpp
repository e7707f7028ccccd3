// Random soft starting memberships drawn from the host's generator, with the
// rows of observations of known component set to indicator rows.
#include "../internal.h"
#include "../host.h"

using tavolin::count;

namespace {

// Length of the labelled prefix: the leading run of labels that name a
// component 1..G.  A 0 ends it, and so does a label outside 1..G, which
// addresses no column of z.
int labelled_prefix(int n, int G, const int *labels) {
    int m = 0;
    while (m < n && labels[m] >= 1 && labels[m] <= G) ++m;
    return m;
}

// U (n x G) with one uniform variate per cell, row by row; each uniform is
// followed by an exponential variate, which is only printed.
void draw_uniforms(int n, int G, tavolin::Vec &U) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < G; ++j) {
            U[i + count(n, j)] = unif_rand();
            const double e = exp_rand();
            Rprintf("%f\n", e);
        }
}

// z = U with every row scaled to sum to 1; s (n, zeros) receives the row sums.
void normalise_rows(int n, int G, const tavolin::Vec &U, tavolin::Vec &s, double *z) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < G; ++j) s[i] += U[i + count(n, j)];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < G; ++j) z[i + count(n, j)] = U[i + count(n, j)] / s[i];
}

void print_rows(int n, int G, const double *z) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < G; ++j) Rprintf("%f", z[i + count(n, j)]);
        Rprintf("\n");
    }
}

}  // namespace

extern "C" {

void combinewk(double *z, int n, int G, int *labels) {
    if (n <= 0) return;
    const int m = labelled_prefix(n, G, labels);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < G; ++j) z[i + count(n, j)] = 0.0;
        z[i + count(n, labels[i] - 1)] = 1.0;
    }
    if (m < n) Rprintf("broke\n");
}

void rwgpar(double *z, int *n, int *G, int *labels) {
    tavolin::host_call("rwgpar", {{"n", *n}, {"G", *G}}, [&] {
        const int nn = *n, GG = *G;
        // Scratch first, so that the generator state is always saved once it
        // has been loaded.
        tavolin::Vec U(count(nn, GG)), sums(count(nn));
        GetRNGstate();
        if (nn <= 0) {
            PutRNGstate();
            return;
        }
        draw_uniforms(nn, GG, U);
        PutRNGstate();
        normalise_rows(nn, GG, U, sums, z);
        print_rows(nn, GG, z);
        combinewk(z, nn, GG, labels);
    });
}

}  // extern "C"
