// Component labels from memberships, for rows that may hold NaN.
#ifndef TAVOLIN_PRIMITIVES_LABELS_H
#define TAVOLIN_PRIMITIVES_LABELS_H

#include "../internal.h"

namespace tavolin {

// get_group's labels, and 0 for every row of z holding a NaN: such a row
// has no component, and no caller should take it for component 1.
void groups_of_defined_rows(int G, int n, const double *z, int *labels);
// 0-based index t of the first largest of v[i + stride*t], t < n: a strictly
// larger value wins, so ties go to the lowest index and a NaN never wins
// after the first; 0 when n <= 0 (v is then not read).
int first_largest(const double *v, std::size_t i, int n, std::size_t stride);
// Whether row i of the n x G matrix z holds a NaN.
bool row_has_nan(int G, const double *z, std::size_t i, std::size_t n);

}  // namespace tavolin

#endif
