// The data at unit scale: every column centred at its mean, then all of
// them divided by one scale, formed with the host's own rounding so that the
// result is the one of the host's arithmetic on whole columns.
#ifndef TAVOLIN_TOOLS_STANDARDISE_H
#define TAVOLIN_TOOLS_STANDARDISE_H

namespace tavolin {

// With c the column means (sums in long double, divided by n there),
// s0 = max |x - c| and s1 = sqrt(mean_t(sum_i ((x_it - c_t) / s0)^2) / n)
// (the mean of the d column sums as the host forms a mean: a long double sum,
// divided by d, then corrected by the mean of the residuals), each replaced
// by 1 when it is 0 or not finite: xs = ((x - c) / s0) / s1, center = c,
// *scale = s0 * s1.  x and xs are n x d column-major; xs may not be x.
void standardise_columns(int n, int d, const double *x, double *xs, double *center,
                         double *scale);

// For every column of x (n x d, column-major): the smallest gap between two
// of its distinct values (NaN values ignored, 0 and -0 one value) when it has
// at least `fewest` of them, else 0, in res[t].  The numbers of the host's
// min(diff(sort(unique(column)))).
void column_resolution(int n, int d, const double *x, int fewest, double *res);

}  // namespace tavolin

#endif
