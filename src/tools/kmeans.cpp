// k-means starts: k-means++ seeding from the host's generator, Lloyd passes,
// then single-point moves, and the best of several runs.  Every pass reads
// the rows in increasing order, so a run depends only on its seeds.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kmeans.h"
#include "../host.h"

using tavolin::count;

namespace {

// Rows are read in blocks, each copied once into a small row-major buffer
// so that the distance loops run over contiguous memory; centres are kept
// row-major (centre g at c[g*d .. g*d + d - 1]) while the runs work.
constexpr int BLOCK = 256;
// Passes of each kind over every row after a sample's runs.
constexpr int FULL_PASSES = 10;

// xb[kk*d + t] = x[i0 + kk + n*t] for kk < m.
inline void load_rows(int n, int d, const double *x, int i0, int m, double *xb) {
    for (int t = 0; t < d; ++t) {
        const double *col = x + count(n, t) + i0;
        for (int kk = 0; kk < m; ++kk) xb[count(kk, d) + t] = col[kk];
    }
}

inline double squared_distance(int d, const double *a, const double *b) {
    double s = 0.0;
    for (int t = 0; t < d; ++t) {
        const double u = a[t] - b[t];
        s += u * u;
    }
    return s;
}

// Index of the smallest of row[0..G-1], the first on ties.
inline int smallest(int G, const double *row) {
    int best = 0;
    for (int g = 1; g < G; ++g)
        if (row[g] < row[best]) best = g;
    return best;
}

// A row index drawn uniformly from 0..n-1.
int uniform_row(int n) {
    int i = static_cast<int>(unif_rand() * n);
    return i < n ? (i < 0 ? 0 : i) : n - 1;
}

// A row drawn with probability proportional to w (n non-negative weights
// of positive, finite total).
int weighted_row(int n, const double *w, double total) {
    const double u = unif_rand() * total;
    double cum = 0.0;
    int last = -1;
    for (int i = 0; i < n; ++i) {
        if (!(w[i] > 0.0)) continue;
        cum += w[i];
        last = i;
        if (cum > u) return i;
    }
    return last;  // rounding left u beyond the last sum
}

void copy_row(int n, int d, const double *x, int i, double *c) {
    for (int t = 0; t < d; ++t) c[t] = x[i + count(n, t)];
}

// For each of k candidate centres (row-major in cand), the total over the
// rows of min(dist2[i], squared distance to the candidate), into tot; with
// k = 1 and update set, dist2 takes those minima.
void candidate_totals(int n, int d, const double *x, int k, const double *cand, double *dist2,
                      double *tot, bool update, tavolin::Vec &xb) {
    for (int c = 0; c < k; ++c) tot[c] = 0.0;
    for (int i0 = 0; i0 < n; i0 += BLOCK) {
        const int m = n - i0 < BLOCK ? n - i0 : BLOCK;
        load_rows(n, d, x, i0, m, xb.data());
        for (int kk = 0; kk < m; ++kk) {
            const double *xr = xb.data() + count(kk, d);
            double &di = dist2[i0 + kk];
            for (int c = 0; c < k; ++c) {
                const double s = squared_distance(d, xr, cand + count(c, d));
                const double v = s < di ? s : di;
                tot[c] += v;
                if (update) di = v;
            }
        }
    }
}

// The sums and sizes of the clusters, after moving every row to its
// nearest centre when `reassign` (else with the clusters as they stand);
// returns how many rows changed cluster.
int cluster_sums(int n, int d, const double *x, int G, tavolin::KmeansRun &run, bool reassign) {
    int changes = 0;
    for (auto &s : run.sums) s = 0.0;
    for (int g = 0; g < G; ++g) run.size[g] = 0;
    for (int i0 = 0; i0 < n; i0 += BLOCK) {
        const int m = n - i0 < BLOCK ? n - i0 : BLOCK;
        load_rows(n, d, x, i0, m, run.xb.data());
        for (int kk = 0; kk < m; ++kk) {
            const double *xr = run.xb.data() + count(kk, d);
            const int i = i0 + kk;
            if (reassign) {
                for (int g = 0; g < G; ++g)
                    run.row[g] = squared_distance(d, xr, run.centers.data() + count(g, d));
                const int g = smallest(G, run.row.data());
                if (g != run.cl[i]) ++changes;
                run.cl[i] = g;
                run.dist2[i] = run.row[g];
            }
            const int g = run.cl[i];
            ++run.size[g];
            double *s = run.sums.data() + count(g, d);
            for (int t = 0; t < d; ++t) s[t] += xr[t];
        }
    }
    return changes;
}

// An empty cluster takes the row farthest from its own centre among
// clusters of more than one row; the sums follow.
void fill_empty(int n, int d, const double *x, int G, tavolin::KmeansRun &run) {
    for (int g = 0; g < G; ++g) {
        if (run.size[g] > 0) continue;
        int far = -1;
        for (int i = 0; i < n; ++i)
            if (run.size[run.cl[i]] > 1 && (far < 0 || run.dist2[i] > run.dist2[far])) far = i;
        if (far < 0) return;  // fewer rows than clusters
        const int from = run.cl[far];
        for (int t = 0; t < d; ++t) {
            const double v = x[far + count(n, t)];
            run.sums[count(from, d) + t] -= v;
            run.sums[count(g, d) + t] = v;
        }
        --run.size[from];
        run.cl[far] = g;
        run.dist2[far] = 0.0;
        run.size[g] = 1;
    }
}

// Centres as the means of their clusters (an empty one keeps its centre).
void centres_of_sums(int d, int G, tavolin::KmeansRun &run) {
    for (int g = 0; g < G; ++g) {
        if (run.size[g] == 0) continue;
        for (int t = 0; t < d; ++t)
            run.centers[count(g, d) + t] = run.sums[count(g, d) + t] / run.size[g];
    }
}

// One pass of single-point moves: row i leaves its cluster a for b when
// n_b / (n_b + 1) |x_i - c_b|^2 < n_a / (n_a - 1) |x_i - c_a|^2, which lowers
// the total sum of squares; the two centres follow at once.  The margin
// keeps rounding from moving a row back and forth.  Returns the moves.
int move_rows(int n, int d, const double *x, int G, tavolin::KmeansRun &run) {
    int moves = 0;
    double *c = run.centers.data();
    for (int i0 = 0; i0 < n; i0 += BLOCK) {
        const int m = n - i0 < BLOCK ? n - i0 : BLOCK;
        load_rows(n, d, x, i0, m, run.xb.data());
        for (int kk = 0; kk < m; ++kk) {
            const int i = i0 + kk;
            const int a = run.cl[i];
            const int na = run.size[a];
            if (na <= 1) continue;
            const double *xr = run.xb.data() + count(kk, d);
            for (int g = 0; g < G; ++g) run.row[g] = squared_distance(d, xr, c + count(g, d));
            const double leave = run.row[a] * na / (na - 1.0);
            int b = a;
            double join = leave;
            for (int g = 0; g < G; ++g) {
                if (g == a) continue;
                const double v = run.row[g] * run.size[g] / (run.size[g] + 1.0);
                if (v < join) {
                    join = v;
                    b = g;
                }
            }
            if (b == a || !(join < leave * (1.0 - 1e-12))) continue;
            const int nb = run.size[b];
            double *ca = c + count(a, d), *cb = c + count(b, d);
            for (int t = 0; t < d; ++t) {
                ca[t] += (ca[t] - xr[t]) / (na - 1.0);
                cb[t] += (xr[t] - cb[t]) / (nb + 1.0);
            }
            --run.size[a];
            ++run.size[b];
            run.cl[i] = b;
            ++moves;
        }
    }
    return moves;
}

double within_ss(int n, int d, const double *x, tavolin::KmeansRun &run) {
    double ss = 0.0;
    for (int i0 = 0; i0 < n; i0 += BLOCK) {
        const int m = n - i0 < BLOCK ? n - i0 : BLOCK;
        load_rows(n, d, x, i0, m, run.xb.data());
        for (int kk = 0; kk < m; ++kk)
            ss += squared_distance(d, run.xb.data() + count(kk, d),
                                   run.centers.data() + count(run.cl[i0 + kk], d));
    }
    return ss;
}

}  // namespace

namespace tavolin {

KmeansRun::KmeansRun(int n, int d, int G)
    : d(d), cl(count(n), -1), size(count(G)), centers(count(G, d)), sums(count(G, d)),
      dist2(count(n)), row(count(G)), xb(count(BLOCK, d)) {}

void kmeanspp_seeds(int n, int d, const double *x, int G, int k0, double *centers,
                    double *dist2) {
    if (n <= 0 || G <= 0) return;
    Vec xb(count(BLOCK, d));
    for (int i = 0; i < n; ++i) dist2[i] = std::numeric_limits<double>::infinity();
    if (k0 <= 0) {
        copy_row(n, d, x, uniform_row(n), centers);
        k0 = 1;
    }
    Vec tot(1);
    for (int k = 0; k < k0 && k < G; ++k)
        candidate_totals(n, d, x, 1, centers + count(k, d), dist2, tot.data(), true, xb);
    // Greedy seeding: of a few candidates drawn for each centre, the one that
    // leaves the smallest total of squared distances.
    const int trials = 2 + static_cast<int>(std::log(static_cast<double>(G)));
    Vec cand(count(trials, d));
    IVec pick(count(trials));
    tot.assign(count(trials), 0.0);
    for (int k = k0; k < G; ++k) {
        double total = 0.0;
        for (int i = 0; i < n; ++i) total += dist2[i];
        const bool weighted = total > 0.0 && std::isfinite(total);
        for (int c = 0; c < trials; ++c) {
            pick[c] = weighted ? weighted_row(n, dist2, total) : uniform_row(n);
            copy_row(n, d, x, pick[c], cand.data() + count(c, d));
        }
        candidate_totals(n, d, x, trials, cand.data(), dist2, tot.data(), false, xb);
        int best = 0;
        for (int c = 1; c < trials; ++c)
            if (tot[c] < tot[best]) best = c;
        copy_row(n, d, x, pick[best], centers + count(k, d));
        candidate_totals(n, d, x, 1, centers + count(k, d), dist2, tot.data(), true, xb);
    }
}

void kmeans_iterate(int n, int d, const double *x, int G, int iter_max, KmeansRun &run) {
    int pass = 0;
    cluster_sums(n, d, x, G, run, true);
    for (int p = 0; p < iter_max; ++p) {
        ++pass;
        fill_empty(n, d, x, G, run);
        centres_of_sums(d, G, run);
        if (interrupt_requested()) throw Interrupted{pass};
        if (cluster_sums(n, d, x, G, run, true) == 0) break;
    }
    fill_empty(n, d, x, G, run);
    centres_of_sums(d, G, run);
    for (int p = 0; p < iter_max; ++p) {
        ++pass;
        const int moves = move_rows(n, d, x, G, run);
        // The centres again from the sums, free of the moves' rounding.
        cluster_sums(n, d, x, G, run, false);
        centres_of_sums(d, G, run);
        if (interrupt_requested()) throw Interrupted{pass};
        if (moves == 0) break;
    }
    run.ss = within_ss(n, d, x, run);
    run.passes = pass;
}

double kmeans_best(int n, int d, const double *x, int G, int runs, const double *fixed, int k0,
                   int iter_max, int *cl, double *centers) {
    KmeansRun run(n, d, G);
    if (k0 > G) k0 = G;
    if (!fixed) k0 = 0;
    double best = std::numeric_limits<double>::quiet_NaN();
    for (int r = 0; r < (runs < 1 ? 1 : runs); ++r) {
        for (int k = 0; k < k0; ++k)
            for (int t = 0; t < d; ++t) run.centers[count(k, d) + t] = fixed[k + count(k0, t)];
        kmeanspp_seeds(n, d, x, G, k0, run.centers.data(), run.dist2.data());
        for (auto &c : run.cl) c = -1;
        kmeans_iterate(n, d, x, G, iter_max, run);
        if (r == 0 || run.ss < best || (std::isnan(best) && !std::isnan(run.ss))) {
            best = run.ss;
            for (int i = 0; i < n; ++i) cl[i] = run.cl[i];
            for (int g = 0; g < G; ++g)
                for (int t = 0; t < d; ++t) centers[g + count(G, t)] = run.centers[count(g, d) + t];
        }
    }
    return best;
}

double kmeans_start(int n, int d, const double *x, int G, int runs, const double *fixed,
                    int k0, int iter_max, int sample, int *cl, double *centers) {
    if (sample < G || n <= sample)
        return kmeans_best(n, d, x, G, runs, fixed, k0, iter_max, cl, centers);
    // A uniform sample of rows without replacement (the first `sample` places
    // of a partial shuffle), in increasing order.
    IVec idx(count(n));
    for (int i = 0; i < n; ++i) idx[i] = i;
    for (int j = 0; j < sample; ++j) {
        const int k = j + uniform_row(n - j);
        const int t = idx[j];
        idx[j] = idx[k];
        idx[k] = t;
    }
    idx.resize(count(sample));
    std::sort(idx.begin(), idx.end());
    Vec xs(count(sample, d));
    for (int t = 0; t < d; ++t)
        for (int j = 0; j < sample; ++j) xs[j + count(sample, t)] = x[idx[j] + count(n, t)];
    IVec cs(count(sample));
    Vec cc(count(G, d));
    kmeans_best(sample, d, xs.data(), G, runs, fixed, k0, iter_max, cs.data(), cc.data());
    // From the sample's best centres, a few passes over every row: the
    // centres are close to their limit already, and the slow tail of the
    // passes would change little of a start.
    KmeansRun run(n, d, G);
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < d; ++t) run.centers[count(g, d) + t] = cc[g + count(G, t)];
    kmeans_iterate(n, d, x, G, iter_max < FULL_PASSES ? iter_max : FULL_PASSES, run);
    for (int i = 0; i < n; ++i) cl[i] = run.cl[i];
    for (int g = 0; g < G; ++g)
        for (int t = 0; t < d; ++t) centers[g + count(G, t)] = run.centers[count(g, d) + t];
    return run.ss;
}

}  // namespace tavolin
