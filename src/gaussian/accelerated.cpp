// Squared extrapolation of the Gaussian EM map.  Every cycle starts from a
// point theta0 (parameters and the memberships of its E-step) and runs two
// plain EM steps, theta1 and theta2, whose three log-likelihoods feed
// loopU's stopping rule.  With r = theta1 - theta0 and v = theta2 - 2 theta1
// + theta0 (in coordinates where any value is valid: log proportions, means,
// the upper Cholesky factor of each covariance with its diagonal in
// logarithms) the extrapolated point is theta0 - 2 a r + a^2 v with
// a = -max(1, min(a_max, |r| / |v|)); a = -1 gives theta2.  One plain EM
// step from there restores the covariance structure; the result starts the
// next cycle when its log-likelihood is at least theta2's, else theta2 does.
// The orientation that the M-steps of "EVE" and "VVE" start from takes the
// same step.  Where the plain steps lose likelihood (an M-step that does not
// maximise exactly) the cycle ends with a plain step instead.
// The largest step a_max grows fourfold after an accepted step at the bound
// and shrinks fourfold (not below 1) after a rejection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "accelerated.h"
#include "../host.h"
#include "../mixture/mixture.h"
#include "../primitives/linalg.h"

using tavolin::count;
using tavolin::MatrixList;
using tavolin::Vec;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Parameters of one point of the iteration and, for the points that keep
// them, the memberships of their E-step (z, with its rows' sums r) and its
// log-likelihoods (monitored and of the mixture).
struct Point {
    Point(int n, int d, int G, bool rows)
        : pi(count(G)), logpi(count(G)), mu(count(G, d)), logdet(count(G), NaN),
          D(count(d, d)), W(G, d, d, NaN), Sigma(G, d, d, NaN), invSigma(G, d, d, NaN),
          z(rows ? count(n, G) : 0), r(rows ? count(n) : 0) {}
    Vec pi, logpi, mu, logdet, D;
    MatrixList W, Sigma, invSigma;
    Vec z, r;
    double l = NaN, lall = NaN;
};

// The number of safe coordinates of a point.
std::size_t coordinate_count(int d, int G) {
    return count(G) + count(G, d) + count(G) * (count(d) * (count(d) + 1) / 2);
}

// The safe coordinates of p into u; false when a proportion is not positive
// or a covariance is not positive definite.  U is scratch of d x d.
bool coordinates_of(const Point &p, int d, int G, double *u, double *U) {
    std::size_t k = 0;
    for (int g = 0; g < G; ++g) {
        if (!(p.pi[g] > 0.0) || !std::isfinite(p.logpi[g])) return false;
        u[k++] = p.logpi[g];
    }
    for (std::size_t t = 0; t < count(G, d); ++t) u[k++] = p.mu[t];
    const std::size_t dd = count(d, d);
    for (int g = 0; g < G; ++g) {
        const double *S = p.Sigma[g];
        for (std::size_t t = 0; t < dd; ++t) U[t] = S[t];
        int info = 0;
        F77_CALL(dpotrf)("U", &d, U, &d, &info FCONE);
        if (info != 0) return false;
        for (int j = 0; j < d; ++j)
            for (int i = 0; i <= j; ++i) {
                const double v = U[i + count(d, j)];
                u[k++] = i == j ? std::log(v) : v;
            }
    }
    for (std::size_t t = 0; t < k; ++t)
        if (!std::isfinite(u[t])) return false;
    return true;
}

// The parameters of the E-step (proportions, means, precision matrices and
// log-determinants) of the safe coordinates u into p; false when they are
// not finite.  U is scratch of d x d.
bool point_of(const double *u, int d, int G, Point &p, double *U) {
    std::size_t k = 0;
    double top = -std::numeric_limits<double>::infinity();
    for (int g = 0; g < G; ++g) top = std::max(top, u[g]);
    double s = 0.0;
    for (int g = 0; g < G; ++g) s += std::exp(u[g] - top);
    const double lse = top + std::log(s);
    for (int g = 0; g < G; ++g) {
        p.logpi[g] = u[k++] - lse;
        p.pi[g] = std::exp(p.logpi[g]);
    }
    for (std::size_t t = 0; t < count(G, d); ++t) p.mu[t] = u[k++];
    for (int g = 0; g < G; ++g) {
        double sumlog = 0.0;
        for (int j = 0; j < d; ++j)
            for (int i = 0; i < d; ++i) {
                double v = 0.0;
                if (i < j) v = u[k++];
                else if (i == j) {
                    sumlog += u[k];
                    v = std::exp(u[k++]);
                }
                U[i + count(d, j)] = v;
            }
        p.logdet[g] = 2.0 * sumlog;
        int info = 0;
        F77_CALL(dpotri)("U", &d, U, &d, &info FCONE);
        if (info != 0 || !std::isfinite(p.logdet[g])) return false;
        double *P = p.invSigma[g];
        for (int j = 0; j < d; ++j)
            for (int i = 0; i < d; ++i) {
                const double v = i <= j ? U[i + count(d, j)] : U[j + count(d, i)];
                if (!std::isfinite(v)) return false;
                P[i + count(d, j)] = v;
            }
    }
    for (int g = 0; g < G; ++g)
        if (!(p.pi[g] > 0.0) || !std::isfinite(p.logpi[g])) return false;
    for (std::size_t t = 0; t < count(G, d); ++t)
        if (!std::isfinite(p.mu[t])) return false;
    return true;
}

// The loop's machinery: the data, the settings, the working storage of the
// M-step and E-step, and the counts.
class Accelerator {
public:
    Accelerator(tavolin::Isa isa, int n, int d, int G, double *X, const int *labels,
                char **model, const tavolin::AcceleratedSettings &set)
        : isa_(isa), n_(n), d_(d), G_(G), X_(X), labels_(labels), model_(model), set_(set),
          ws_(isa, n, d, G, X), blocks_(d, G), cs_(count(G)),
          u0_(coordinate_count(d, G)), u1_(u0_.size()), u2_(u0_.size()), ut_(u0_.size()),
          U_(count(d, d)), M_(count(d, d)), SU_(count(d, d)), SV_(count(d, d)), sv_(count(d)),
          oriented_(model && model[0] &&
                    (std::strcmp(model[0], "EVE") == 0 || std::strcmp(model[0], "VVE") == 0)) {}

    // The M-step of the memberships z into q, its orientation started from D0.
    void mstep(const double *z, const Vec &D0, Point &q) {
        if (&D0 != &q.D) std::copy(D0.begin(), D0.end(), q.D.begin());
        tavolin::work_mstep(ws_, X_, const_cast<double *>(z), q.mu.data(), q.W.data(),
                            q.Sigma.data(), q.invSigma.data(), q.logdet.data(), set_.tol,
                            set_.maxit, q.D.data(), model_);
        for (int g = 0; g < G_; ++g) q.pi[g] = ws_.pi[g];
        tavolin::log_of(G_, q.pi.data(), q.logpi.data());
        ++counts.iterations;
        tavolin::iteration_mark(counts.iterations, false);
    }

    // loopU's E-step under the parameters of p into z (read first for the
    // monitored terms of labelled rows) and r: the monitored log-likelihood,
    // the mixture's into *all.
    double estep(const Point &p, double *z, double *r, double *all) {
        std::fill(cs_.begin(), cs_.end(), 0.0);
        *all = 0.0;
        Point &q = const_cast<Point &>(p);
        const double l = tavolin::monitored_estep(isa_, n_, d_, G_, X_, q.mu.data(),
                                                  q.invSigma.data(), q.logdet.data(),
                                                  q.pi.data(), q.logpi.data(), labels_, z, r,
                                                  all, blocks_, cs_.data());
        tavolin::smooth_and_label_sized(n_, d_, G_, z, r, cs_.data(), labels_);
        ++counts.evaluations;
        return l;
    }

    // One plain EM step from the memberships of `from` into `to`.
    void step(const Point &from, Point &to) {
        mstep(from.z.data(), from.D, to);
        to.l = estep(to, to.z.data(), to.r.data(), &to.lall);
    }

    // The extrapolated point of a cycle from p0, p1, p2 into t, with step
    // length bound *amax; *alpha receives the step length used.  false when
    // a point has no safe coordinates or the result is not finite.
    bool extrapolate(const Point &p0, const Point &p1, const Point &p2, double amax, Point &t,
                     double *alpha) {
        if (!coordinates_of(p0, d_, G_, u0_.data(), U_.data()) ||
            !coordinates_of(p1, d_, G_, u1_.data(), U_.data()) ||
            !coordinates_of(p2, d_, G_, u2_.data(), U_.data()))
            return false;
        double rr = 0.0, vv = 0.0;
        for (std::size_t k = 0; k < u0_.size(); ++k) {
            const double r = u1_[k] - u0_[k];
            const double v = u2_[k] - 2.0 * u1_[k] + u0_[k];
            rr += r * r;
            vv += v * v;
        }
        double a = vv > 0.0 ? std::sqrt(rr / vv) : 1.0;
        if (!std::isfinite(a)) a = 1.0;
        a = -std::max(1.0, std::min(amax, a));
        *alpha = a;
        for (std::size_t k = 0; k < u0_.size(); ++k) {
            const double r = u1_[k] - u0_[k];
            const double v = u2_[k] - 2.0 * u1_[k] + u0_[k];
            ut_[k] = u0_[k] - 2.0 * a * r + a * a * v;
        }
        if (!point_of(ut_.data(), d_, G_, t, U_.data())) return false;
        // The orientation the M-steps of "EVE" and "VVE" start from takes
        // the same step (then its orthogonal factor): it is part of the
        // state their EM map carries from one step to the next.
        if (oriented_) return orthogonal_step(p0.D, p1.D, p2.D, a, t.D);
        t.D = p2.D;
        return true;
    }

    tavolin::AcceleratedCounts counts;

private:
    // D = the orthogonal factor U V' of M = D0 - 2 a (D1 - D0) + a^2 (D2 -
    // 2 D1 + D0) = U diag(s) V'; false when it is not finite.
    bool orthogonal_step(const Vec &D0, const Vec &D1, const Vec &D2, double a, Vec &D) {
        const std::size_t dd = count(d_, d_);
        for (std::size_t t = 0; t < dd; ++t)
            M_[t] = D0[t] - 2.0 * a * (D1[t] - D0[t]) + a * a * (D2[t] - 2.0 * D1[t] + D0[t]);
        svd1(d_, d_, M_.data(), sv_.data(), SU_.data(), SV_.data());
        tavolin::gemm_dd("N", "T", d_, SU_.data(), SV_.data(), D.data());
        return tavolin::all_finite(D.data(), dd);
    }

    tavolin::Isa isa_;
    int n_, d_, G_;
    double *X_;
    const int *labels_;
    char **model_;
    const tavolin::AcceleratedSettings &set_;
    tavolin::GaussianWork ws_;
    tavolin::EStepBlocks blocks_;
    Vec cs_, u0_, u1_, u2_, ut_, U_, M_, SU_, SV_, sv_;
    bool oriented_;
};

// Whether loopU's Aitken rule stops at l2, the third of three consecutive
// EM log-likelihoods l0, l1, l2.
bool aitken_stops(double l0, double l1, double l2, double eps) {
    double history[3] = {0.0, 0.0, 0.0};
    tavolin::aitken_converged(1, history, l0, eps);
    tavolin::aitken_converged(2, history, l1, eps);
    return tavolin::aitken_converged(3, history, l2, eps) != 0;
}

// Writes the parameters and memberships of p to the outputs.
void finish(const Point &p, int n, int G, tavolin::AcceleratedOutput &out) {
    std::copy(p.z.begin(), p.z.end(), out.z);
    std::copy(p.pi.begin(), p.pi.end(), out.pi);
    std::copy(p.mu.begin(), p.mu.end(), out.mu);
    p.Sigma.store(out.sigma);
    p.invSigma.store(out.invsigma);
    *out.llik = p.l;
    *out.finalllik = p.lall;
    tavolin::groups_of_defined_rows(G, n, p.z.data(), out.classification);
}

}  // namespace

namespace tavolin {

AcceleratedCounts accelerated_fit(Isa isa, int n, int d, int G, double *X, const int *labels,
                                  char **model, const AcceleratedSettings &set,
                                  AcceleratedOutput &out) {
    const int cap = set.itmax < 1 ? 1 : set.itmax;
    Accelerator acc(isa, n, d, G, X, labels, model, set);
    Point P[3] = {Point(n, d, G, true), Point(n, d, G, true), Point(n, d, G, true)};
    Point trial(n, d, G, false);
    int used = 0;
    auto record = [&](double l) {
        if (out.trace && used < out.trace_len) out.trace[used++] = l;
    };
    auto done = [&](const Point &p) {
        record(p.l);
        if (out.trace_used) *out.trace_used = used;
        finish(p, n, G, out);
        return acc.counts;
    };
    int a = 0, b = 1, c = 2;
    // The first step, from the given memberships; every buffer of
    // memberships then holds its labelled rows as indicators.
    set_identity(P[a].D.data(), d);
    std::copy(out.z, out.z + count(n, G), P[a].z.begin());
    acc.step(P[a], P[a]);
    std::copy(P[a].z.begin(), P[a].z.end(), P[b].z.begin());
    std::copy(P[a].z.begin(), P[a].z.end(), P[c].z.begin());
    if (G == 1 || cap == 1 || std::isnan(P[a].l)) return done(P[a]);
    double amax = set.step_max < 1.0 ? 1.0 : set.step_max;
    // The log-likelihoods of the last three cycles' starts, newest first.
    double start[3] = {NaN, NaN, NaN};
    // Cycles since an extrapolation was last kept (3: none among the starts).
    int starts = 0, since_kept = 3;
    for (;;) {
        record(P[a].l);
        start[2] = start[1];
        start[1] = start[0];
        start[0] = P[a].l;
        ++starts;
        acc.step(P[a], P[b]);
        if (std::isnan(P[b].l) || acc.counts.iterations >= cap) return done(P[b]);
        acc.step(P[b], P[c]);
        if (std::isnan(P[c].l) || acc.counts.iterations >= cap) return done(P[c]);
        // The plain steps' test alone can stop too early: after an
        // extrapolation the first steps may shrink fast (its overshoot
        // corrected) while the slow direction still has far to go.  The same
        // test on the cycles' own starts (the accelerated sequence) must
        // agree while an extrapolation is among them.
        if (aitken_stops(P[a].l, P[b].l, P[c].l, set.eps) &&
            (since_kept >= 3 ||
             (starts >= 3 && aitken_stops(start[2], start[1], start[0], set.eps))))
            return done(P[c]);
        ++since_kept;
        // Where the plain steps themselves lose likelihood (an M-step that
        // is not an exact maximiser) the safeguard cannot judge a step, and
        // a step of length 1 is the plain step: the cycle ends with a plain
        // step from theta2.
        double alpha = -1.0;
        const bool ascent = P[b].l >= P[a].l && P[c].l >= P[b].l;
        const bool tried = ascent && acc.extrapolate(P[a], P[b], P[c], amax, trial, &alpha);
        if (!tried || alpha == -1.0) {
            acc.step(P[c], P[a]);
            if (ascent && amax == 1.0) amax = 4.0;
            if (acc.counts.iterations >= cap) return done(P[a]);
            continue;
        }
        ++acc.counts.cycles;
        bool kept = false;
        // The extrapolated point's memberships go where theta0's were.
        double all = 0.0;
        const double lt = acc.estep(trial, P[a].z.data(), P[a].r.data(), &all);
        if (std::isfinite(lt)) {
            acc.mstep(P[a].z.data(), trial.D, P[a]);
            P[a].l = acc.estep(P[a], P[a].z.data(), P[a].r.data(), &P[a].lall);
            kept = std::isfinite(P[a].l) && P[a].l >= P[c].l;
        }
        if (kept) {
            ++acc.counts.accepted;
            since_kept = 0;
            if (-alpha >= amax) amax *= 4.0;
        } else {
            std::swap(a, c);
            amax = std::max(1.0, amax / 4.0);
        }
        if (acc.counts.iterations >= cap) return done(P[a]);
    }
}

}  // namespace tavolin
