// Stopping rule shared by the fitting drivers loopU and loopC.
#include <cmath>

#include "mixture.h"

namespace tavolin {

int aitken_converged(int j, double *history, double l, double eps) {
    history[2] = history[1];
    history[1] = history[0];
    history[0] = l;
    if (j <= 2) return 0;
    const double l0 = history[0], l1 = history[1], l2 = history[2];
    if (l1 - l2 == 0.0) return 1;
    const double a = (l0 - l1) / (l1 - l2);
    const double linf = (l0 - l1) * (1.0 / (1.0 - a)) + l1;
    return std::fabs(linf - l0) < eps ? 1 : 0;
}

}  // namespace tavolin
