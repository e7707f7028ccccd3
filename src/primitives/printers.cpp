// Console printers for matrices and eigen-decompositions (debugging aids).
#include "../internal.h"

using tavolin::count;

extern "C" {

// Entries are stored by column: with nrow = 3, row 0 of the output takes a[0], a[3], a[6].
void printmx(double *a, int nrow, int ncol) {
    for (int i = 0; i < nrow; ++i) {
        for (int j = 0; j < ncol; ++j) Rprintf("%12.8f ", a[i + count(nrow, j)]);
        Rprintf("\n");
    }
    Rprintf("\n");
}

// Columns start lda entries apart, so the leading m x n block of a taller matrix can be printed.
void print_matrix(const char *desc, int m, int n, double *a, int lda) {
    Rprintf("\n %s\n", desc);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) Rprintf(" %6.2f", a[i + count(lda, j)]);
        Rprintf("\n");
    }
}

void print_eigenvalues(const char *desc, int n, double *wr, double *wi) {
    Rprintf("\n %s\n", desc);
    for (int j = 0; j < n; ++j) {
        if (wi[j] == 0.0)
            Rprintf(" %6.3f", wr[j]);
        else
            Rprintf(" (%6.3f,%6.3f)", wr[j], wi[j]);
    }
    Rprintf("\n");
}

void print_eigenvectors(const char *desc, int n, double *wi, double *V, int ldv) {
    Rprintf("\n %s\n", desc);
    for (int i = 0; i < n; ++i) {
        int j = 0;
        // The step depends on wi[j]: a real eigenvalue uses one column, a complex one uses two, so
        // j cannot simply count up.
        while (j < n) {
            if (wi[j] == 0.0) {
                Rprintf(" %6.3f", V[i + count(ldv, j)]);
                j += 1;
            } else {
                // Columns j and j + 1: real and imaginary parts of a pair.
                const double re = V[i + count(ldv, j)];
                // A nonzero wi in the last column has no partner column; 0 stands in, so nothing
                // past V is read.
                const double im = j + 1 < n ? V[i + count(ldv, j + 1)] : 0.0;
                Rprintf(" (%6.3f,%6.2f)", re, im);
                // The conjugate vector has the same real part and the negated imaginary part, so
                // it needs no columns of its own.
                Rprintf(" (%6.3f,%6.2f)", re, -im);
                j += 2;
            }
        }
        Rprintf("\n");
    }
}

}  // extern "C"
