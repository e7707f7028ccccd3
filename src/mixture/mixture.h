// What the fitting drivers of both families share: the stopping rule.
#ifndef TAVOLIN_MIXTURE_H
#define TAVOLIN_MIXTURE_H

namespace tavolin {

// Aitken-acceleration stopping rule on a history of the three most recent
// log-likelihoods (newest first), which it updates with l: 1 when the
// accelerated limit lies within eps of l.  Internal: not exported.
int aitken_converged(int j, double *history, double l, double eps);

}  // namespace tavolin

#endif
