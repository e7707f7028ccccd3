// The data at unit scale, in four passes over the columns and one array.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "standardise.h"
#include "../internal.h"

using tavolin::count;

namespace {

// The host's mean of v[0..k-1]: a long double sum divided by k, then the
// mean of the residuals added, when the first mean is finite.
double host_mean(int k, const double *v) {
    long double s = 0.0L;
    for (int j = 0; j < k; ++j) s += v[j];
    if (!std::isfinite(static_cast<double>(s))) return static_cast<double>(s);
    s /= k;
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0.0L;
        for (int j = 0; j < k; ++j) t += (v[j] - s);
        s += t / k;
    }
    return static_cast<double>(s);
}

}  // namespace

namespace tavolin {

void standardise_columns(int n, int d, const double *x, double *xs, double *center,
                         double *scale) {
    double s0 = 0.0;
    for (int t = 0; t < d; ++t) {
        const double *col = x + count(n, t);
        double *out = xs + count(n, t);
        long double sum = 0.0L;
        for (int i = 0; i < n; ++i) sum += col[i];
        sum /= n;
        const double c = static_cast<double>(sum);
        center[t] = c;
        for (int i = 0; i < n; ++i) {
            out[i] = col[i] - c;
            const double a = std::fabs(out[i]);
            if (a > s0 || std::isnan(a)) s0 = a;
        }
    }
    if (!std::isfinite(s0) || s0 == 0) s0 = 1;
    Vec cs(count(d));
    for (int t = 0; t < d; ++t) {
        double *out = xs + count(n, t);
        long double sum = 0.0L;
        for (int i = 0; i < n; ++i) {
            out[i] = out[i] / s0;
            sum += out[i] * out[i];
        }
        cs[t] = static_cast<double>(sum);
    }
    double s1 = std::sqrt(host_mean(d, cs.data()) / n);
    if (!std::isfinite(s1) || s1 == 0) s1 = 1;
    for (std::size_t k = 0; k < count(n, d); ++k) xs[k] = xs[k] / s1;
    *scale = s0 * s1;
}

}  // namespace tavolin

namespace tavolin {

void column_resolution(int n, int d, const double *x, int fewest, double *res) {
    std::vector<double> v;
    v.reserve(count(n));
    for (int t = 0; t < d; ++t) {
        v.clear();
        const double *col = x + count(n, t);
        for (int i = 0; i < n; ++i)
            if (!std::isnan(col[i])) v.push_back(col[i]);
        std::sort(v.begin(), v.end());
        int distinct = v.empty() ? 0 : 1;
        double gap = std::numeric_limits<double>::infinity();
        for (std::size_t i = 1; i < v.size(); ++i) {
            if (!(v[i] > v[i - 1])) continue;
            ++distinct;
            gap = std::min(gap, v[i] - v[i - 1]);
        }
        res[t] = distinct < fewest ? 0.0 : gap;
    }
}

}  // namespace tavolin
