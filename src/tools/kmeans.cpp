// k-means starts: k-means++ seeding from the host's generator, Lloyd passes,
// then single-point moves, and the best of several runs.  Every pass reads
// the rows in increasing order, so a run depends only on its seeds.
#include <cmath>
#include <limits>

#include "kmeans.h"
#include "../host.h"

using tavolin::count;

namespace {

// row[g] = squared distance of row i of x to centre g.
inline void distances(int n, int d, const double *x, int i, int G, const double *centers,
                      double *row) {
    for (int g = 0; g < G; ++g) row[g] = 0.0;
    for (int t = 0; t < d; ++t) {
        const double xt = x[i + count(n, t)];
        const double *c = centers + count(G, t);
        for (int g = 0; g < G; ++g) {
            const double u = xt - c[g];
            row[g] += u * u;
        }
    }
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

void copy_row(int n, int d, const double *x, int i, int G, int g, double *centers) {
    for (int t = 0; t < d; ++t) centers[g + count(G, t)] = x[i + count(n, t)];
}

// dist2[i] = min(dist2[i], squared distance of row i to centre g).
void lower_distances(int n, int d, const double *x, int G, int g, const double *centers,
                     double *dist2) {
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int t = 0; t < d; ++t) {
            const double u = x[i + count(n, t)] - centers[g + count(G, t)];
            s += u * u;
        }
        if (s < dist2[i]) dist2[i] = s;
    }
}

// Assigns every row to its nearest centre; returns how many rows changed.
int assign_rows(int n, int d, const double *x, tavolin::KmeansRun &run, int G) {
    int changes = 0;
    for (int i = 0; i < n; ++i) {
        distances(n, d, x, i, G, run.centers.data(), run.row.data());
        const int g = smallest(G, run.row.data());
        if (g != run.cl[i]) ++changes;
        run.cl[i] = g;
        run.dist2[i] = run.row[g];
    }
    return changes;
}

// Cluster sizes; an empty cluster takes the row farthest from its own
// centre among clusters of more than one row.
void fill_empty(int n, int G, tavolin::KmeansRun &run) {
    for (int g = 0; g < G; ++g) run.size[g] = 0;
    for (int i = 0; i < n; ++i) ++run.size[run.cl[i]];
    for (int g = 0; g < G; ++g) {
        if (run.size[g] > 0) continue;
        int far = -1;
        for (int i = 0; i < n; ++i)
            if (run.size[run.cl[i]] > 1 && (far < 0 || run.dist2[i] > run.dist2[far])) far = i;
        if (far < 0) return;  // fewer rows than clusters
        --run.size[run.cl[far]];
        run.cl[far] = g;
        run.dist2[far] = 0.0;
        run.size[g] = 1;
    }
}

// Centres as the means of their clusters (an empty one keeps its centre).
void cluster_means(int n, int d, const double *x, int G, tavolin::KmeansRun &run) {
    for (auto &s : run.sums) s = 0.0;
    for (int g = 0; g < G; ++g) run.size[g] = 0;
    for (int i = 0; i < n; ++i) ++run.size[run.cl[i]];
    for (int t = 0; t < d; ++t) {
        double *s = run.sums.data() + count(G, t);
        const double *xt = x + count(n, t);
        for (int i = 0; i < n; ++i) s[run.cl[i]] += xt[i];
    }
    for (int g = 0; g < G; ++g) {
        if (run.size[g] == 0) continue;
        for (int t = 0; t < d; ++t)
            run.centers[g + count(G, t)] = run.sums[g + count(G, t)] / run.size[g];
    }
}

// One pass of single-point moves: row i leaves its cluster a for b when
// n_b / (n_b + 1) |x_i - c_b|^2 < n_a / (n_a - 1) |x_i - c_a|^2, which lowers
// the total sum of squares; the two centres follow at once.  The margin
// keeps rounding from moving a row back and forth.  Returns the moves.
int move_rows(int n, int d, const double *x, int G, tavolin::KmeansRun &run) {
    int moves = 0;
    double *c = run.centers.data();
    for (int i = 0; i < n; ++i) {
        const int a = run.cl[i];
        const int na = run.size[a];
        if (na <= 1) continue;
        distances(n, d, x, i, G, c, run.row.data());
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
        for (int t = 0; t < d; ++t) {
            const double xt = x[i + count(n, t)];
            double &ca = c[a + count(G, t)];
            double &cb = c[b + count(G, t)];
            ca += (ca - xt) / (na - 1.0);
            cb += (xt - cb) / (nb + 1.0);
        }
        --run.size[a];
        ++run.size[b];
        run.cl[i] = b;
        ++moves;
    }
    return moves;
}

double within_ss(int n, int d, const double *x, int G, const tavolin::KmeansRun &run) {
    double ss = 0.0;
    for (int i = 0; i < n; ++i) {
        const int g = run.cl[i];
        for (int t = 0; t < d; ++t) {
            const double u = x[i + count(n, t)] - run.centers[g + count(G, t)];
            ss += u * u;
        }
    }
    return ss;
}

}  // namespace

namespace tavolin {

KmeansRun::KmeansRun(int n, int d, int G)
    : cl(count(n), -1), size(count(G)), centers(count(G, d)), sums(count(G, d)),
      dist2(count(n)), row(count(G)) {}

void kmeanspp_seeds(int n, int d, const double *x, int G, int k0, double *centers,
                    double *dist2) {
    if (n <= 0 || G <= 0) return;
    for (int i = 0; i < n; ++i) dist2[i] = std::numeric_limits<double>::infinity();
    if (k0 <= 0) {
        copy_row(n, d, x, uniform_row(n), G, 0, centers);
        k0 = 1;
    }
    for (int k = 0; k < k0 && k < G; ++k) lower_distances(n, d, x, G, k, centers, dist2);
    // Greedy seeding: of a few candidates drawn for each centre, the one that
    // leaves the smallest total of squared distances.
    const int trials = 2 + static_cast<int>(std::log(static_cast<double>(G)));
    Vec cand(count(n)), best(count(n));
    for (int k = k0; k < G; ++k) {
        double total = 0.0;
        for (int i = 0; i < n; ++i) total += dist2[i];
        const bool weighted = total > 0.0 && std::isfinite(total);
        double best_total = std::numeric_limits<double>::infinity();
        int pick = -1;
        for (int c = 0; c < trials; ++c) {
            const int i = weighted ? weighted_row(n, dist2, total) : uniform_row(n);
            copy_row(n, d, x, i, G, k, centers);
            for (int j = 0; j < n; ++j) cand[j] = dist2[j];
            lower_distances(n, d, x, G, k, centers, cand.data());
            double t = 0.0;
            for (int j = 0; j < n; ++j) t += cand[j];
            if (pick < 0 || t < best_total) {
                pick = i;
                best_total = t;
                best.swap(cand);
            }
        }
        copy_row(n, d, x, pick, G, k, centers);
        for (int j = 0; j < n; ++j) dist2[j] = best[j];
    }
}

void kmeans_iterate(int n, int d, const double *x, int G, int iter_max, KmeansRun &run) {
    int pass = 0;
    assign_rows(n, d, x, run, G);
    for (int p = 0; p < iter_max; ++p) {
        ++pass;
        fill_empty(n, G, run);
        cluster_means(n, d, x, G, run);
        if (interrupt_requested()) throw Interrupted{pass};
        if (assign_rows(n, d, x, run, G) == 0) break;
    }
    cluster_means(n, d, x, G, run);
    for (int p = 0; p < iter_max; ++p) {
        ++pass;
        const int moves = move_rows(n, d, x, G, run);
        cluster_means(n, d, x, G, run);
        if (interrupt_requested()) throw Interrupted{pass};
        if (moves == 0) break;
    }
    run.ss = within_ss(n, d, x, G, run);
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
            for (int t = 0; t < d; ++t) run.centers[k + count(G, t)] = fixed[k + count(k0, t)];
        kmeanspp_seeds(n, d, x, G, k0, run.centers.data(), run.dist2.data());
        for (auto &c : run.cl) c = -1;
        kmeans_iterate(n, d, x, G, iter_max, run);
        if (r == 0 || run.ss < best || (std::isnan(best) && !std::isnan(run.ss))) {
            best = run.ss;
            for (int i = 0; i < n; ++i) cl[i] = run.cl[i];
            for (std::size_t k = 0; k < run.centers.size(); ++k) centers[k] = run.centers[k];
        }
    }
    return best;
}

}  // namespace tavolin
