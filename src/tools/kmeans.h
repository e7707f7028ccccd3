// k-means starts: k-means++ seeds drawn from the host's generator, Lloyd
// passes and then single-point (Hartigan) moves, the best of several runs.
// The data are an n x d column-major matrix; the centres of a run are held
// row-major (centre g at g*d .. g*d + d - 1), those returned column-major.
#ifndef TAVOLIN_TOOLS_KMEANS_H
#define TAVOLIN_TOOLS_KMEANS_H

#include "../internal.h"

namespace tavolin {

// k-means++ seeds: rows 0..k0-1 of centers are given (k0 may be 0); the
// first free centre is a row drawn uniformly when k0 is 0, each next one a
// row drawn with probability proportional to its squared distance to the
// nearest centre so far (uniformly when those distances do not sum to a
// positive finite number); of 2 + log(G) such draws, the one that leaves
// the smallest sum of squared distances is kept.  dist2: scratch of n
// doubles.
// centers: G centres, row-major.
void kmeanspp_seeds(int n, int d, const double *x, int G, int k0, double *centers,
                    double *dist2);

// Scratch and result of one k-means run.
struct KmeansRun {
    KmeansRun(int n, int d, int G);
    int d;
    IVec cl;          // n: cluster of each row, 0..G-1
    IVec size;        // G
    Vec centers;      // G centres, row-major
    Vec sums;         // G sums of rows, row-major
    Vec dist2;        // n: squared distance to the own centre (seeding scratch too)
    Vec row;          // G
    Vec xb;           // a block of rows, row-major
    double ss = 0.0;  // total within-cluster sum of squares
    int passes = 0;   // Lloyd passes plus passes of single-point moves
};

// Lloyd passes from run.centers (at most iter_max, until no row changes
// cluster; an emptied cluster takes the row farthest from its centre), then
// passes of single-point moves (a row moves when that lowers the total sum
// of squares) until none moves or iter_max passes; centres are the clusters'
// means at the end and run.ss their sum of squares.  The host may interrupt
// between passes (Interrupted).
void kmeans_iterate(int n, int d, const double *x, int G, int iter_max, KmeansRun &run);

// The best of `runs` k-means runs from k-means++ seeds (fixed: k0 x d
// centres every run starts with, may be null): its clusters 0..G-1 in cl
// (n), its centres in centers (G x d); returns its sum of squares.
double kmeans_best(int n, int d, const double *x, int G, int runs, const double *fixed, int k0,
                   int iter_max, int *cl, double *centers);

// kmeans_best on a uniform sample of `sample` rows when n is larger (all
// rows otherwise), then the passes of kmeans_iterate over every row from
// the sample's best centres (at most 10 of each kind): the clusters of every row in cl, the centres
// in centers (G x d); returns the sum of squares over every row.
double kmeans_start(int n, int d, const double *x, int G, int runs, const double *fixed,
                    int k0, int iter_max, int sample, int *cl, double *centers);

}  // namespace tavolin

#endif
