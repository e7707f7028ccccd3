// .Call entries over the whole of a worker's partition: the step entries of
// partitioned.cpp run on the worker's own matrices as they are, without the
// copies of every argument that a .C call makes (a worker that handed its
// rows over block by block copied each block twice per iteration).  The
// memberships are updated in place when the worker's matrix is its own.
// Everything that can fail on the host's side (the checks, the allocations)
// happens before the entry runs.
#include <initializer_list>

#include <Rinternals.h>

#include "tavolin.h"

namespace {

void check_vector(const char *entry, SEXP v, int type, R_xlen_t want, const char *what) {
    if (TYPEOF(v) != type || XLENGTH(v) != want)
        Rf_error("%s: `%s` has the wrong type or length", entry, what);
}

void check_matrix(const char *entry, SEXP v, const char *what) {
    if (!Rf_isMatrix(v) || TYPEOF(v) != REALSXP)
        Rf_error("%s: `%s` must be a double matrix", entry, what);
}

// The weights of the rows, or null when `w` is NULL (every row once).
const double *row_weights(const char *entry, SEXP w, R_xlen_t n) {
    if (Rf_isNull(w)) return nullptr;
    check_vector(entry, w, REALSXP, n, "w");
    return REAL(w);
}

// The memberships to write: the matrix itself unless something else holds it.
SEXP own_copy(SEXP z) { return MAYBE_SHARED(z) ? Rf_duplicate(z) : z; }

}  // namespace

extern "C" {

// E-step of every row for the given parameters, and with `sums` (TRUE) the
// sums of the new memberships about the means: list(c(out, sums), NULL),
// `out` as part_gauss_estep gives it, the memberships in z itself, updated
// in place; when something else holds z, the memberships are a copy, the
// second element of the result.  Weights w (one per row, or NULL) count
// every row's terms that many times.
SEXP part_gauss_pass(SEXP X, SEXP labels, SEXP pi, SEXP mu, SEXP invsigma, SEXP logdet, SEXP z,
                     SEXP sums, SEXP w) {
    const char *entry = "part_gauss_pass";
    check_matrix(entry, X, "X");
    int n = Rf_nrows(X), d = Rf_ncols(X), G = Rf_length(pi);
    const R_xlen_t N = n, D = d, K = G;
    check_vector(entry, labels, INTSXP, N, "labels");
    check_vector(entry, pi, REALSXP, K, "pi");
    check_vector(entry, mu, REALSXP, K * D, "mu");
    check_vector(entry, invsigma, REALSXP, D * D * K, "invsigma");
    check_vector(entry, logdet, REALSXP, K, "logdet");
    check_vector(entry, z, REALSXP, N * K, "z");
    const double *wt = row_weights(entry, w, N);
    const bool with_sums = Rf_asLogical(sums) == TRUE;
    int len = 0;
    if (with_sums) part_gauss_length(&d, &G, &len);
    SEXP zz = PROTECT(own_copy(z));
    SEXP tot = PROTECT(Rf_allocVector(REALSXP, 2 + static_cast<R_xlen_t>(G) + len));
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    if (wt)
        part_gauss_step_weighted(&n, &d, &G, REAL(X), INTEGER(labels), REAL(pi), REAL(mu),
                                 REAL(invsigma), REAL(logdet), const_cast<double *>(wt),
                                 REAL(zz), REAL(tot), with_sums ? REAL(tot) + 2 + G : nullptr);
    else if (with_sums)
        part_gauss_step(&n, &d, &G, REAL(X), INTEGER(labels), REAL(pi), REAL(mu),
                        REAL(invsigma), REAL(logdet), REAL(zz), REAL(tot), REAL(tot) + 2 + G);
    else
        part_gauss_estep(&n, &d, &G, REAL(X), INTEGER(labels), REAL(pi), REAL(mu),
                         REAL(invsigma), REAL(logdet), REAL(zz), REAL(tot));
    SET_VECTOR_ELT(res, 0, tot);
    if (zz != z) SET_VECTOR_ELT(res, 1, zz);
    UNPROTECT(3);
    return res;
}

// The sums of memberships z about `shift` (G x d) over every row, each
// row's memberships times its weight when w (one per row) is not NULL.
SEXP part_gauss_total(SEXP X, SEXP z, SEXP shift, SEXP w) {
    const char *entry = "part_gauss_total";
    check_matrix(entry, X, "X");
    check_matrix(entry, z, "z");
    int n = Rf_nrows(X), d = Rf_ncols(X), G = Rf_ncols(z);
    if (Rf_nrows(z) != n) Rf_error("%s: `z` must have the rows of `X`", entry);
    check_vector(entry, shift, REALSXP, static_cast<R_xlen_t>(G) * d, "shift");
    const double *wt = row_weights(entry, w, n);
    int len = 0;
    part_gauss_length(&d, &G, &len);
    SEXP tot = PROTECT(Rf_allocVector(REALSXP, len));
    if (wt)
        part_gauss_sums_weighted(&n, &d, &G, REAL(X), REAL(z), const_cast<double *>(wt),
                                 REAL(shift), REAL(tot));
    else
        part_gauss_sums(&n, &d, &G, REAL(X), REAL(z), REAL(shift), REAL(tot));
    UNPROTECT(1);
    return tot;
}

// part_gauss_pass beside a uniform background of log-density logbg (one
// number): z is n x (G + 1), the background last; the result is
// list(c(out, sums), NULL) with out of part_noise_step (2 + G + 1 numbers).
SEXP part_noise_pass(SEXP X, SEXP labels, SEXP pi, SEXP mu, SEXP invsigma, SEXP logdet,
                     SEXP logbg, SEXP z, SEXP sums) {
    const char *entry = "part_noise_pass";
    check_matrix(entry, X, "X");
    int n = Rf_nrows(X), d = Rf_ncols(X), G = Rf_length(logdet);
    const R_xlen_t N = n, D = d, K = G;
    check_vector(entry, labels, INTSXP, N, "labels");
    check_vector(entry, pi, REALSXP, K + 1, "pi");
    check_vector(entry, mu, REALSXP, K * D, "mu");
    check_vector(entry, invsigma, REALSXP, D * D * K, "invsigma");
    check_vector(entry, logbg, REALSXP, 1, "logbg");
    check_vector(entry, z, REALSXP, N * (K + 1), "z");
    const bool with_sums = Rf_asLogical(sums) == TRUE;
    int len = 0;
    if (with_sums) part_noise_length(&d, &G, &len);
    SEXP zz = PROTECT(own_copy(z));
    SEXP tot = PROTECT(Rf_allocVector(REALSXP, 3 + static_cast<R_xlen_t>(G) + len));
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    part_noise_step(&n, &d, &G, REAL(X), INTEGER(labels), REAL(pi), REAL(mu), REAL(invsigma),
                    REAL(logdet), REAL(logbg), REAL(zz), REAL(tot),
                    with_sums ? REAL(tot) + 3 + G : nullptr);
    SET_VECTOR_ELT(res, 0, tot);
    if (zz != z) SET_VECTOR_ELT(res, 1, zz);
    UNPROTECT(3);
    return res;
}

// The sums of part_noise_sums of memberships z (n x (G + 1), the
// background last) about `shift` (G x d).
SEXP part_noise_total(SEXP X, SEXP z, SEXP shift) {
    const char *entry = "part_noise_total";
    check_matrix(entry, X, "X");
    check_matrix(entry, z, "z");
    int n = Rf_nrows(X), d = Rf_ncols(X), G = Rf_ncols(z) - 1;
    if (Rf_nrows(z) != n || G < 1)
        Rf_error("%s: `z` must have the rows of `X` and at least two columns", entry);
    check_vector(entry, shift, REALSXP, static_cast<R_xlen_t>(G) * d, "shift");
    int len = 0;
    part_noise_length(&d, &G, &len);
    SEXP tot = PROTECT(Rf_allocVector(REALSXP, len));
    part_noise_sums(&n, &d, &G, REAL(X), REAL(z), REAL(shift), REAL(tot));
    UNPROTECT(1);
    return tot;
}

// The contaminated E-step (with `sums` TRUE, also the sums) of every row
// of a partition: x (n x p) and y (n x q) as they are, the memberships z and
// the good-point probabilities vX, vY (n x G each) updated in place (copies,
// the last three elements of the result, when something else holds them);
// the rows go to the engine `block` at a time.  Returns list(c(out, sums),
// z, vX, vY), out the two log-likelihoods of part_cn_estep.  w: one weight
// per row, or NULL.
SEXP part_cn_pass(SEXP x, SEXP y, SEXP labels, SEXP flags, SEXP pi, SEXP mu, SEXP invsigma,
                  SEXP etaX, SEXP alphaX, SEXP B, SEXP invsigmaY, SEXP etaY, SEXP alphaY, SEXP z,
                  SEXP vX, SEXP vY, SEXP sums, SEXP w, SEXP block) {
    const char *entry = "part_cn_pass";
    check_matrix(entry, x, "x");
    check_matrix(entry, y, "y");
    int n = Rf_nrows(x), p = Rf_ncols(x), q = Rf_ncols(y), G = Rf_length(pi);
    const R_xlen_t N = n, P = p, Q = q, K = G;
    if (Rf_nrows(y) != n) Rf_error("%s: `y` must have the rows of `x`", entry);
    check_vector(entry, labels, INTSXP, N, "labels");
    check_vector(entry, flags, INTSXP, 3, "flags");
    check_vector(entry, mu, REALSXP, K * P, "mu");
    check_vector(entry, invsigma, REALSXP, K * P * P, "invsigma");
    check_vector(entry, B, REALSXP, (P + 1) * Q * K, "B");
    check_vector(entry, invsigmaY, REALSXP, K * Q * Q, "invsigmaY");
    for (SEXP v : {etaX, alphaX, etaY, alphaY})
        check_vector(entry, v, REALSXP, K, "eta, alpha");
    for (SEXP v : {z, vX, vY}) check_vector(entry, v, REALSXP, N * K, "z, vX, vY");
    check_vector(entry, block, INTSXP, 1, "block");
    const double *wt = row_weights(entry, w, N);
    const bool with_sums = Rf_asLogical(sums) == TRUE;
    int len = 0;
    if (with_sums) part_cn_length(&p, &q, &G, &len);
    SEXP zz = PROTECT(own_copy(z)), vx = PROTECT(own_copy(vX)), vy = PROTECT(own_copy(vY));
    SEXP tot = PROTECT(Rf_allocVector(REALSXP, 2 + static_cast<R_xlen_t>(len)));
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    part_cn_pass_rows(&n, &p, &q, &G, INTEGER(flags), REAL(x), REAL(y), INTEGER(labels),
                      REAL(pi), REAL(mu), REAL(invsigma), REAL(etaX), REAL(alphaX), REAL(B),
                      REAL(invsigmaY), REAL(etaY), REAL(alphaY), const_cast<double *>(wt),
                      REAL(zz), REAL(vx), REAL(vy), REAL(tot),
                      with_sums ? REAL(tot) + 2 : nullptr, INTEGER(block));
    SET_VECTOR_ELT(res, 0, tot);
    if (zz != z) SET_VECTOR_ELT(res, 1, zz);
    if (vx != vX) SET_VECTOR_ELT(res, 2, vx);
    if (vy != vY) SET_VECTOR_ELT(res, 3, vy);
    UNPROTECT(5);
    return res;
}

// The sums of part_cn_sums of every row of a partition, the rows `block` at
// a time.
SEXP part_cn_total(SEXP x, SEXP y, SEXP flags, SEXP z, SEXP vX, SEXP vY, SEXP etaX, SEXP etaY,
                   SEXP shift, SEXP B0, SEXP w, SEXP block) {
    const char *entry = "part_cn_total";
    check_matrix(entry, x, "x");
    check_matrix(entry, y, "y");
    check_matrix(entry, z, "z");
    int n = Rf_nrows(x), p = Rf_ncols(x), q = Rf_ncols(y), G = Rf_ncols(z);
    const R_xlen_t N = n, P = p, Q = q, K = G;
    if (Rf_nrows(y) != n) Rf_error("%s: `y` must have the rows of `x`", entry);
    check_vector(entry, flags, INTSXP, 3, "flags");
    for (SEXP v : {z, vX, vY}) check_vector(entry, v, REALSXP, N * K, "z, vX, vY");
    for (SEXP v : {etaX, etaY}) check_vector(entry, v, REALSXP, K, "eta");
    check_vector(entry, shift, REALSXP, K * P, "shift");
    check_vector(entry, B0, REALSXP, (P + 1) * Q * K, "B0");
    check_vector(entry, block, INTSXP, 1, "block");
    const double *wt = row_weights(entry, w, N);
    int len = 0;
    part_cn_length(&p, &q, &G, &len);
    SEXP tot = PROTECT(Rf_allocVector(REALSXP, len));
    part_cn_total_rows(&n, &p, &q, &G, INTEGER(flags), REAL(x), REAL(y),
                       const_cast<double *>(wt), REAL(z), REAL(vX), REAL(vY), REAL(etaX),
                       REAL(etaY), REAL(shift), REAL(B0), REAL(tot), INTEGER(block));
    UNPROTECT(1);
    return tot;
}

}  // extern "C"
