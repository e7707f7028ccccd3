// EM for Gaussian mixtures accelerated by squared extrapolation of the EM
// map: the fitting loop of loopU (its M-step, E-step, smoothing and labels)
// in cycles of two EM steps, an extrapolated point along the two steps and
// one EM step from it, kept only when its log-likelihood is not below that
// of the two plain steps.
#ifndef TAVOLIN_GAUSSIAN_ACCELERATED_H
#define TAVOLIN_GAUSSIAN_ACCELERATED_H

#include "gaussian.h"

namespace tavolin {

// Settings of one accelerated fit: the iteration cap (M-steps counted as
// loopU counts its iterations), the absolute tolerance of the Aitken rule,
// the inner tolerance and cap of the iterative structures, and the largest
// step length the extrapolation starts from (1 gives the plain EM, in
// cycles of three steps).
struct AcceleratedSettings {
    int itmax = 1000;
    double eps = 1e-8;
    double tol = 1e-14;
    int maxit = 10000;
    double step_max = 4.0;
};

// What a fit reports besides its parameters.
struct AcceleratedCounts {
    int iterations = 0;   // M-steps run (each followed by an E-step)
    int cycles = 0;       // extrapolations tried
    int accepted = 0;     // extrapolations kept
    int evaluations = 0;  // E-steps run
};

// The outputs of a fit, in the layout of loopU's: sigma and invsigma
// d x d x G, mu G x d, pi G, the classification n; z (n x G) holds the start
// on entry and the memberships of the returned parameters on exit.  trace,
// when not null, receives the log-likelihood at the start of every cycle
// and the final one (at most trace_len values; the count written returned
// in *trace_used).
struct AcceleratedOutput {
    double *z = nullptr, *sigma = nullptr, *invsigma = nullptr, *mu = nullptr, *pi = nullptr;
    double *llik = nullptr, *finalllik = nullptr;
    int *classification = nullptr;
    double *trace = nullptr;
    int trace_len = 0;
    int *trace_used = nullptr;
};

// The accelerated fit of the n x d rows X from the memberships in out.z;
// labels (n, 0 = unknown, may be null) as loopU reads them.  The stopping
// rule is loopU's: the Aitken test on three consecutive plain EM steps (the
// two of every cycle after its start) and, once an extrapolation has been
// kept, on the starts of the last three cycles too; the cap, one step when
// G = 1, and a NaN log-likelihood.
AcceleratedCounts accelerated_fit(Isa isa, int n, int d, int G, double *X, const int *labels,
                                  char **model, const AcceleratedSettings &set,
                                  AcceleratedOutput &out);

}  // namespace tavolin

#endif
