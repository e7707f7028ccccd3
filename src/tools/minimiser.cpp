// Brent's bounded scalar minimiser (golden section with parabolic
// interpolation), the machine epsilon, and the weighted Bernoulli objective
// for a proportion.
#include <cmath>
#include <cstddef>

#include "../internal.h"

namespace {

// (3 - sqrt(5)) / 2, the golden-section fraction.
constexpr double GOLDEN = 0.3819660112501051;

// Bound on the number of trial points.  Golden section alone would narrow
// the whole range of doubles to a bracket of the smallest positive double
// in about 3000 steps, and a parabolic step is accepted only while the
// steps keep halving, so no problem whose tolerance the arithmetic can
// resolve comes near it.  It ends the search where the tolerance lies
// below the spacing of the doubles (or is not positive) and the bracket can
// no longer shrink.
constexpr long MAX_TRIALS = 100000;

// The search state: bracket [sa, sb], best point x with value fx, second
// best w, previous w v, the last step d and the step before it e.
struct Brent {
    double sa, sb, x, w, v, fx, fw, fv, d, e;
};

// Step length from a parabola through x, w and v, or 0 with *ok false when
// the parabolic step is not acceptable.
double parabolic_step(const Brent &s, double tol, bool *ok) {
    *ok = false;
    if (!(std::fabs(s.e) > tol)) return 0.0;
    double r = (s.x - s.w) * (s.fx - s.fv);
    double q = (s.x - s.v) * (s.fx - s.fw);
    double p = (s.x - s.v) * q - (s.x - s.w) * r;
    q = 2.0 * (q - r);
    if (q > 0.0) p = -p;
    q = std::fabs(q);
    *ok = std::fabs(p) < std::fabs(0.5 * q * s.e) && q * (s.sa - s.x) < p &&
          p < q * (s.sb - s.x);
    return *ok ? p / q : 0.0;
}

// Chooses the step d (and e) for the next trial point.
void choose_step(Brent &s, double m, double tol, double t2) {
    bool ok = false;
    const double step = parabolic_step(s, tol, &ok);
    if (ok) {
        s.e = s.d;
        s.d = step;
        const double u = s.x + s.d;
        if (u - s.sa < t2 || s.sb - u < t2) s.d = s.x < m ? tol : -tol;
        return;
    }
    s.e = s.x < m ? s.sb - s.x : s.sa - s.x;
    s.d = GOLDEN * s.e;
}

// Takes the trial point u with value fu into the state.
void update(Brent &s, double u, double fu, double *xout) {
    if (fu <= s.fx) {
        if (u < s.x)
            s.sb = s.x;
        else
            s.sa = s.x;
        s.v = s.w;
        s.fv = s.fw;
        s.w = s.x;
        s.fw = s.fx;
        s.x = u;
        s.fx = fu;
        *xout = u;
        return;
    }
    if (u < s.x)
        s.sa = u;
    else
        s.sb = u;
    if (fu <= s.fw || s.w == s.x) {
        s.v = s.w;
        s.fv = s.fw;
        s.w = u;
        s.fw = fu;
    } else if (fu <= s.fv || s.v == s.x || s.v == s.w) {
        s.v = u;
        s.fv = fu;
    }
}

}  // namespace

extern "C" {

double local_min2(double a, double b, double eps, double t, double (*f)(double, void *),
                  double *xout, void *data) {
    Brent s{};
    s.sa = a;
    s.sb = b;
    s.x = a + GOLDEN * (b - a);
    *xout = s.x;
    s.w = s.v = s.x;
    s.fx = s.fw = s.fv = f(s.x, data);
    s.d = s.e = 0.0;
    for (long trial = 0; trial < MAX_TRIALS; ++trial) {
        const double m = (s.sa + s.sb) / 2.0;
        const double tol = eps * std::fabs(s.x) + t;
        const double t2 = 2.0 * tol;
        if (std::fabs(s.x - m) <= t2 - (s.sb - s.sa) / 2.0) break;
        // A bracket, best point or tolerance that is not finite can never
        // pass the test above: the best point found is the answer.
        if (!std::isfinite(s.sa) || !std::isfinite(s.sb) || !std::isfinite(s.x) ||
            !std::isfinite(tol))
            break;
        choose_step(s, m, tol, t2);
        double u;
        if (std::fabs(s.d) >= tol)
            u = s.x + s.d;
        else
            u = s.d > 0.0 ? s.x + tol : s.x - tol;
        update(s, u, f(u, data), xout);
    }
    return s.fx;
}

double r8_epsilon(void) { return 2.220446049250313e-16; }

double gmax(double x, void *data) {
    const gmax_data *rec = static_cast<const gmax_data *>(data);
    const int n = rec->n;
    const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(n) * rec->g;
    double S = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = rec->w[col + i], y = rec->y[col + i];
        S += w * (y * std::log(x) + (1.0 - y) * std::log(1.0 - x));
    }
    return -S;
}

}  // extern "C"
