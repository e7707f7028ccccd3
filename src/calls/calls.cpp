// Entries called through .Call: they read the host's vectors where they lie
// and allocate only their results, so that large data are never copied on
// the way in or out.  Each entry checks the types and lengths it reads,
// allocates its results (protected) before any C++ storage exists, and then
// runs its body through host_call, so that an error or an interrupt ends the
// call only once that storage is gone.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#define R_NO_REMAP
#include <R_ext/Error.h>
#include <Rinternals.h>

#include "../gaussian/accelerated.h"
#include "../gaussian/gaussian.h"
#include "../host.h"
#include "../mixture/evaluation.h"
#include "../tools/kmeans.h"
#include "../tools/standardise.h"

namespace {

// The rows and columns of a double matrix argument, or an error naming it.
void matrix_dims(SEXP x, const char *name, int *n, int *d) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
        Rf_error("`%s` must be a double matrix", name);
    *n = INTEGER(dim)[0];
    *d = INTEGER(dim)[1];
}

int one_int(SEXP v, const char *name, int lower) {
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
        INTEGER(v)[0] < lower)
        Rf_error("`%s` must be one integer of at least %d", name, lower);
    return INTEGER(v)[0];
}

double one_double(SEXP v, const char *name) {
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1) Rf_error("`%s` must be one double", name);
    return REAL(v)[0];
}

// A double vector of exactly len values (or NULL when allowed).
const double *doubles(SEXP v, R_xlen_t len, const char *name, bool null_ok = false) {
    if (null_ok && v == R_NilValue) return nullptr;
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != len)
        Rf_error("`%s` must be a double vector of length %lld", name, (long long)len);
    return REAL(v);
}

const int *integers(SEXP v, R_xlen_t len, const char *name, bool null_ok = false) {
    if (null_ok && v == R_NilValue) return nullptr;
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != len)
        Rf_error("`%s` must be an integer vector of length %lld", name, (long long)len);
    return INTEGER(v);
}

SEXP zeros(SEXPTYPE type, R_xlen_t len) {
    SEXP v = Rf_allocVector(type, len);
    if (type == REALSXP && len > 0) std::memset(REAL(v), 0, sizeof(double) * len);
    if (type == INTSXP && len > 0) std::memset(INTEGER(v), 0, sizeof(int) * len);
    return v;
}

SEXP double_matrix(int r, int c) {
    SEXP v = Rf_allocMatrix(REALSXP, r, c);
    if (r > 0 && c > 0) std::memset(REAL(v), 0, sizeof(double) * XLENGTH(v));
    return v;
}

// A list of the protected values in `values`, named by `names` (a
// null-terminated array); unprotects nothing.
SEXP named_list(const char **names, SEXP *values, int k) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
    for (int j = 0; j < k; ++j) {
        SET_VECTOR_ELT(out, j, values[j]);
        SET_STRING_ELT(nm, j, Rf_mkChar(names[j]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

// The k0 x d matrix of imposed centres, or none.
int fixed_rows(SEXP fixed, int d, int G) {
    if (fixed == R_NilValue) return 0;
    int k0 = 0, df = 0;
    matrix_dims(fixed, "fixed", &k0, &df);
    if (df != d || k0 > G) Rf_error("`fixed` must have %d columns and at most %d rows", d, G);
    return k0;
}

}  // namespace

extern "C" {

SEXP call_kmeanspp(SEXP x, SEXP G_, SEXP fixed) {
    int n = 0, d = 0;
    matrix_dims(x, "x", &n, &d);
    const int G = one_int(G_, "G", 1);
    const int k0 = fixed_rows(fixed, d, G);
    if (n < 1) Rf_error("`x` has no rows");
    SEXP centers = PROTECT(double_matrix(G, d));
    double *c = REAL(centers);
    const double *f = k0 ? REAL(fixed) : nullptr;
    const double *X = REAL(x);
    GetRNGstate();
    tavolin::host_call("call_kmeanspp", {{"n", n}, {"d", d}, {"G", G}}, [&] {
        // The seeds work on centres held row-major.
        tavolin::Vec rows(tavolin::count(G, d)), dist2(tavolin::count(n));
        for (int k = 0; k < k0; ++k)
            for (int t = 0; t < d; ++t) rows[tavolin::count(k, d) + t] = f[k + k0 * t];
        tavolin::kmeanspp_seeds(n, d, X, G, k0, rows.data(), dist2.data());
        for (int g = 0; g < G; ++g)
            for (int t = 0; t < d; ++t) c[g + G * t] = rows[tavolin::count(g, d) + t];
    });
    PutRNGstate();
    UNPROTECT(1);
    return centers;
}

SEXP call_kmeans(SEXP x, SEXP G_, SEXP runs_, SEXP fixed, SEXP iter_max_, SEXP sample_) {
    int n = 0, d = 0;
    matrix_dims(x, "x", &n, &d);
    const int G = one_int(G_, "G", 1);
    const int runs = one_int(runs_, "runs", 1);
    const int iter_max = one_int(iter_max_, "iter_max", 1);
    const int sample = one_int(sample_, "sample", 0);
    const int k0 = fixed_rows(fixed, d, G);
    if (n < 1) Rf_error("`x` has no rows");
    SEXP cluster = PROTECT(zeros(INTSXP, n));
    SEXP centers = PROTECT(double_matrix(G, d));
    SEXP ss = PROTECT(zeros(REALSXP, 1));
    int *cl = INTEGER(cluster);
    const double *X = REAL(x);
    const double *f = k0 ? REAL(fixed) : nullptr;
    GetRNGstate();
    tavolin::host_call("call_kmeans", {{"n", n}, {"d", d}, {"G", G}}, [&] {
        REAL(ss)[0] = tavolin::kmeans_start(n, d, X, G, runs, f, k0, iter_max, sample, cl,
                                            REAL(centers));
        for (int i = 0; i < n; ++i) ++cl[i];
    });
    PutRNGstate();
    const char *names[] = {"cluster", "centers", "withinss"};
    SEXP values[] = {cluster, centers, ss};
    SEXP out = named_list(names, values, 3);
    UNPROTECT(3);
    return out;
}

SEXP call_evaluate(SEXP x, SEXP mean, SEXP sigma, SEXP pro, SEXP alpha, SEXP eta,
                   SEXP labels) {
    int n = 0, d = 0;
    matrix_dims(x, "x", &n, &d);
    const R_xlen_t G = XLENGTH(pro);
    if (G < 1 || G > INT_MAX / 2) Rf_error("`pro` must have at least one component");
    tavolin::EvalParameters par;
    par.d = d;
    par.G = static_cast<int>(G);
    par.pro = doubles(pro, G, "pro");
    par.mean = doubles(mean, static_cast<R_xlen_t>(d) * G, "mean");
    par.sigma = doubles(sigma, static_cast<R_xlen_t>(d) * d * G, "sigma");
    par.alpha = doubles(alpha, G, "alpha", true);
    par.eta = doubles(eta, G, "eta", true);
    if ((par.alpha == nullptr) != (par.eta == nullptr))
        Rf_error("`alpha` and `eta` must be given together");
    const int *lab = integers(labels, n, "labels", true);
    const bool cn = par.alpha != nullptr;
    SEXP z = PROTECT(double_matrix(n, par.G));
    SEXP logdens = PROTECT(zeros(REALSXP, n));
    SEXP v = PROTECT(cn ? double_matrix(n, par.G) : R_NilValue);
    SEXP cls = PROTECT(zeros(INTSXP, n));
    SEXP loglik = PROTECT(zeros(REALSXP, 1));
    SEXP singular = PROTECT(zeros(INTSXP, 1));
    SEXP unresolved = PROTECT(zeros(INTSXP, 1));
    SEXP uncertainty = PROTECT(zeros(REALSXP, n));
    tavolin::EvalOutput out;
    out.uncertainty = REAL(uncertainty);
    out.z = REAL(z);
    out.logdens = REAL(logdens);
    out.v = cn ? REAL(v) : nullptr;
    out.classification = INTEGER(cls);
    const double *X = REAL(x);
    tavolin::host_call("call_evaluate", {{"n", n}, {"d", d}, {"G", par.G}}, [&] {
        INTEGER(singular)[0] = tavolin::evaluate_rows(n, X, par, lab, out);
    });
    REAL(loglik)[0] = out.loglik;
    INTEGER(unresolved)[0] = out.unresolved;
    const char *names[] = {"z", "logdens", "v", "loglik", "classification", "uncertainty",
                           "singular", "unresolved"};
    SEXP values[] = {z, logdens, v, loglik, cls, uncertainty, singular, unresolved};
    SEXP res = named_list(names, values, 8);
    UNPROTECT(8);
    return res;
}

SEXP call_standardise(SEXP x) {
    int n = 0, d = 0;
    matrix_dims(x, "x", &n, &d);
    SEXP xs = PROTECT(double_matrix(n, d));
    SEXP center = PROTECT(zeros(REALSXP, d));
    SEXP scale = PROTECT(zeros(REALSXP, 1));
    tavolin::standardise_columns(n, d, REAL(x), REAL(xs), REAL(center), REAL(scale));
    SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
    if (dn != R_NilValue) {
        Rf_setAttrib(xs, R_DimNamesSymbol, dn);
        SEXP cn = VECTOR_ELT(dn, 1);
        if (cn != R_NilValue) Rf_setAttrib(center, R_NamesSymbol, cn);
    }
    const char *names[] = {"x", "center", "scale"};
    SEXP values[] = {xs, center, scale};
    SEXP res = named_list(names, values, 3);
    UNPROTECT(3);
    return res;
}

SEXP call_divide_columns(SEXP x, SEXP s) {
    int n = 0, d = 0;
    matrix_dims(x, "x", &n, &d);
    const double *sd = doubles(s, d, "s");
    SEXP out = PROTECT(double_matrix(n, d));
    const double *X = REAL(x);
    double *o = REAL(out);
    for (int t = 0; t < d; ++t) {
        const std::size_t off = tavolin::count(n, t);
        for (int i = 0; i < n; ++i) o[off + i] = X[off + i] / sd[t];
    }
    Rf_setAttrib(out, R_DimNamesSymbol, Rf_getAttrib(x, R_DimNamesSymbol));
    UNPROTECT(1);
    return out;
}

}  // extern "C"

namespace {

// The results of a loopU fit besides z, allocated (and protected: 8) before
// it runs.
struct LoopResults {
    LoopResults(int n, int d, int G) {
        const R_xlen_t dd = static_cast<R_xlen_t>(d) * d * G;
        sigma = PROTECT(zeros(REALSXP, dd));
        precision = PROTECT(zeros(REALSXP, dd));
        mean = PROTECT(zeros(REALSXP, static_cast<R_xlen_t>(G) * d));
        pro = PROTECT(zeros(REALSXP, G));
        iterations = PROTECT(zeros(INTSXP, 1));
        monitored = PROTECT(zeros(REALSXP, 1));
        loglik = PROTECT(zeros(REALSXP, 1));
        cls = PROTECT(zeros(INTSXP, n));
    }
    static constexpr int protected_count = 8;
    SEXP sigma, precision, mean, pro, iterations, monitored, loglik, cls;

    // loopU_fit on X from the memberships in z (which it replaces).
    void fit(int n, int d, int G, double *X, int *lab, char *code, int itmax, double eps,
             double tol, int maxit, double *z) {
        char *codes[] = {code};
        tavolin::loopU_fit(tavolin::best_isa(), &n, &d, &G, z, REAL(sigma), REAL(precision),
                           REAL(mean), &tol, &maxit, X, lab, codes, &itmax, &eps, REAL(pro),
                           INTEGER(iterations), REAL(monitored), REAL(loglik), INTEGER(cls));
    }

    // list(z, sigma, precision, mean, pro, iterations, loglik_monitored,
    // loglik, classification); unprotects nothing.
    SEXP list(SEXP z) const {
        const char *names[] = {"z", "sigma", "precision", "mean", "pro", "iterations",
                               "loglik_monitored", "loglik", "classification"};
        SEXP values[] = {z, sigma, precision, mean, pro, iterations, monitored, loglik, cls};
        return named_list(names, values, 9);
    }
};

// The model code and the loop's settings of a loopU entry.
struct LoopSettings {
    LoopSettings(SEXP model, SEXP itmax_, SEXP eps_, SEXP tol_, SEXP maxit_) {
        if (TYPEOF(model) != STRSXP || XLENGTH(model) != 1)
            Rf_error("`model` must be one string");
        std::strncpy(code, CHAR(STRING_ELT(model, 0)), sizeof code - 1);
        itmax = one_int(itmax_, "itmax", -INT_MAX);
        eps = one_double(eps_, "eps");
        tol = one_double(tol_, "tol");
        maxit = one_int(maxit_, "maxit", -INT_MAX);
    }
    char code[8] = {0};
    int itmax = 0, maxit = 0;
    double eps = 0.0, tol = 0.0;
};

// The memberships of loopU's own E-step under parameters (means d x G,
// covariance matrices d x d x G, proportions), labelled rows their classes:
// false, with z unfinished, when a covariance matrix is not positive
// definite or a row's memberships are not finite.
bool estep_from(int n, int d, int G, const double *X, const tavolin::EvalParameters &par,
                const int *lab, double *z) {
    const std::size_t dd = tavolin::count(d, d);
    tavolin::MatrixList P(G, d);
    tavolin::Vec logdet(tavolin::count(G)), mu(tavolin::count(G, d)), pi(tavolin::count(G)),
        logpi(tavolin::count(G)), r(tavolin::count(n)), cs(tavolin::count(G), 0.0);
    for (int g = 0; g < G; ++g) {
        double *A = P[g];
        for (std::size_t t = 0; t < dd; ++t) A[t] = par.sigma[dd * g + t];
        int info = 0;
        if (d > 0) F77_CALL(dpotrf)("U", &d, A, &d, &info FCONE);
        if (info != 0) return false;
        double sumlog = 0.0;
        for (int j = 0; j < d; ++j) {
            const double v = A[j + tavolin::count(d, j)];
            if (!(v > 0.0) || !std::isfinite(v)) return false;
            sumlog += std::log(v);
        }
        if (d > 0) F77_CALL(dpotri)("U", &d, A, &d, &info FCONE);
        if (info != 0) return false;
        for (int j = 0; j < d; ++j)
            for (int i = j + 1; i < d; ++i) A[i + tavolin::count(d, j)] = A[j + tavolin::count(d, i)];
        logdet[g] = 2 * sumlog;
        for (int t = 0; t < d; ++t) mu[g + tavolin::count(G, t)] = par.mean[t + tavolin::count(d, g)];
        pi[g] = par.pro[g];
        logpi[g] = std::log(par.pro[g]);
    }
    const tavolin::Isa isa = tavolin::best_isa();
    tavolin::EStepBlocks blocks(d, G);
    double all = 0.0;
    std::memset(z, 0, sizeof(double) * tavolin::count(n, G));
    tavolin::monitored_estep(isa, n, d, G, X, mu.data(), P.data(), logdet.data(), pi.data(),
                             logpi.data(), nullptr, z, r.data(), &all, blocks, cs.data());
    for (std::size_t t = 0; t < tavolin::count(n, G); ++t)
        if (!std::isfinite(z[t])) return false;
    tavolin::smooth_and_label_sized(n, d, G, z, r.data(), cs.data(), lab);
    return true;
}

// The parameters a fit starts from (d variables; as many components as
// `pro` has entries), read into `par`; returns G.
int start_parameters(tavolin::EvalParameters &par, int d, SEXP mean_, SEXP sigma_, SEXP pro_) {
    const R_xlen_t G_ = XLENGTH(pro_);
    if (G_ < 1 || G_ > INT_MAX / 2) Rf_error("`pro` must have at least one component");
    const int G = static_cast<int>(G_);
    par.d = d;
    par.G = G;
    par.pro = doubles(pro_, G_, "pro");
    par.mean = doubles(mean_, static_cast<R_xlen_t>(d) * G, "mean");
    par.sigma = doubles(sigma_, static_cast<R_xlen_t>(d) * d * G, "sigma");
    return G;
}

}  // namespace

extern "C" {

SEXP call_loopU(SEXP x, SEXP z0, SEXP labels, SEXP model, SEXP itmax_, SEXP eps_, SEXP tol_,
                SEXP maxit_) {
    int n = 0, d = 0, nz = 0, G = 0;
    matrix_dims(x, "x", &n, &d);
    matrix_dims(z0, "z", &nz, &G);
    if (nz != n || G < 1) Rf_error("`z` must have %d rows and at least one column", n);
    integers(labels, n, "labels");
    LoopSettings set(model, itmax_, eps_, tol_, maxit_);
    SEXP z = PROTECT(Rf_duplicate(z0));
    LoopResults r(n, d, G);
    // The fit reads the data and labels only; the memberships are its own copy.
    double *X = REAL(x);
    int *lab = INTEGER(labels);
    tavolin::host_call("loopU", {{"n", n}, {"d", d}, {"G", G}}, [&] {
        r.fit(n, d, G, X, lab, set.code, set.itmax, set.eps, set.tol, set.maxit, REAL(z));
    });
    SEXP res = r.list(z);
    UNPROTECT(1 + LoopResults::protected_count);
    return res;
}

// The EM of loopU from parameters: the memberships of the rows under them
// (as call_evaluate gives them, labelled rows their classes) are the start,
// in the one array the fit then works in and returns.  `z` of the result is
// NULL, and nothing is fitted, when a covariance matrix is not positive
// definite or a row's memberships cannot be told apart.
SEXP call_loopU_from(SEXP x, SEXP mean_, SEXP sigma_, SEXP pro_, SEXP labels, SEXP model,
                     SEXP itmax_, SEXP eps_, SEXP tol_, SEXP maxit_) {
    int n = 0, d = 0;
    matrix_dims(x, "x", &n, &d);
    tavolin::EvalParameters par;
    const int G = start_parameters(par, d, mean_, sigma_, pro_);
    integers(labels, n, "labels");
    LoopSettings set(model, itmax_, eps_, tol_, maxit_);
    SEXP z = PROTECT(double_matrix(n, G));
    LoopResults r(n, d, G);
    double *X = REAL(x);
    int *lab = INTEGER(labels);
    bool started = false;
    tavolin::host_call("loopU_from", {{"n", n}, {"d", d}, {"G", G}}, [&] {
        // loopU's own E-step first; rows far from every component take the
        // limits of call_evaluate.
        if (!estep_from(n, d, G, X, par, lab, REAL(z))) {
            tavolin::EvalOutput out;
            tavolin::Vec logdens(tavolin::count(n));
            out.z = REAL(z);
            out.logdens = logdens.data();
            out.classification = INTEGER(r.cls);
            if (tavolin::evaluate_rows(n, X, par, lab, out) != 0 || out.unresolved > 0) return;
        }
        started = true;
        r.fit(n, d, G, X, lab, set.code, set.itmax, set.eps, set.tol, set.maxit, REAL(z));
    });
    SEXP res = r.list(started ? z : R_NilValue);
    UNPROTECT(1 + LoopResults::protected_count);
    return res;
}

}  // extern "C"

namespace {

// -2 sum_i log z[i, map_i]: what ICL adds to BIC, from the memberships z
// (n x G) and each row's component of largest membership (1..G; a row
// without one counts 0).  The sum runs in R's order and precision (a long
// double, row by row); when it is not finite, a membership of 0 counts as
// the smallest positive double.
double entropy_term(int n, int G, const double *z, const int *map) {
    auto largest = [&](int i) {
        const int k = map[i];
        if (k == NA_INTEGER || k < 1) return 0.0;
        if (k > G) return R_NaN;
        return z[i + tavolin::count(n, k - 1)];
    };
    auto log0 = [](double v) { return v > 0.0 ? std::log(v) : v == 0.0 ? R_NegInf : R_NaN; };
    auto total = [](long double s) {
        return s > DBL_MAX ? R_PosInf : s < -DBL_MAX ? R_NegInf : static_cast<double>(s);
    };
    long double s = 0.0;
    for (int i = 0; i < n; ++i) s += log0(largest(i));
    double sum = total(s);
    if (!std::isfinite(sum)) {
        s = 0.0;
        for (int i = 0; i < n; ++i) {
            const double v = largest(i);
            s += log0(std::isnan(v) ? v : std::max(v, DBL_MIN));
        }
        sum = total(s);
    }
    return -2.0 * sum;
}

}  // namespace

extern "C" {

// The EM of call_loopU (from the memberships z0) or of call_loopU_from
// (z0 NULL: from the parameters), the same numbers, with the memberships
// and classification kept in the engine's own storage: a fit on many rows
// leaves no n x G array behind.  list(sigma, mean, pro, iterations,
// loglik_monitored, loglik, entropy (of the final memberships), finite
// (whether every membership is finite), started (FALSE when the parameters
// gave no memberships: nothing fitted)).
SEXP call_fit_summary(SEXP x, SEXP z0, SEXP mean_, SEXP sigma_, SEXP pro_, SEXP labels,
                      SEXP model, SEXP itmax_, SEXP eps_, SEXP tol_, SEXP maxit_) {
    int n = 0, d = 0, G = 0;
    matrix_dims(x, "x", &n, &d);
    tavolin::EvalParameters par;
    if (z0 != R_NilValue) {
        int nz = 0;
        matrix_dims(z0, "z", &nz, &G);
        if (nz != n || G < 1) Rf_error("`z` must have %d rows and at least one column", n);
    } else {
        G = start_parameters(par, d, mean_, sigma_, pro_);
    }
    integers(labels, n, "labels");
    LoopSettings set(model, itmax_, eps_, tol_, maxit_);
    const R_xlen_t dd = static_cast<R_xlen_t>(d) * d * G;
    SEXP sigma = PROTECT(zeros(REALSXP, dd));
    SEXP mean = PROTECT(zeros(REALSXP, static_cast<R_xlen_t>(G) * d));
    SEXP pro = PROTECT(zeros(REALSXP, G));
    SEXP iterations = PROTECT(zeros(INTSXP, 1));
    SEXP monitored = PROTECT(zeros(REALSXP, 1));
    SEXP loglik = PROTECT(zeros(REALSXP, 1));
    SEXP entropy = PROTECT(Rf_ScalarReal(NA_REAL));
    // (logical vectors of their own: R's scalar FALSE is one shared value)
    SEXP finite = PROTECT(Rf_allocVector(LGLSXP, 1));
    SEXP started = PROTECT(Rf_allocVector(LGLSXP, 1));
    LOGICAL(finite)[0] = FALSE;
    LOGICAL(started)[0] = FALSE;
    const double *X = REAL(x);
    int *lab = INTEGER(labels);
    const double *Z0 = z0 != R_NilValue ? REAL(z0) : nullptr;
    tavolin::host_call("loopU", {{"n", n}, {"d", d}, {"G", G}}, [&] {
        tavolin::Vec z(tavolin::count(n, G)), precision(tavolin::count(dd));
        std::vector<int> cls(tavolin::count(n));
        if (Z0 != nullptr) {
            std::memcpy(z.data(), Z0, sizeof(double) * z.size());
        } else if (!estep_from(n, d, G, X, par, lab, z.data())) {
            tavolin::EvalOutput out;
            tavolin::Vec logdens(tavolin::count(n));
            out.z = z.data();
            out.logdens = logdens.data();
            out.classification = cls.data();
            if (tavolin::evaluate_rows(n, X, par, lab, out) != 0 || out.unresolved > 0) return;
        }
        LOGICAL(started)[0] = TRUE;
        char *codes[] = {set.code};
        int nn = n, dn = d, Gn = G, itmax = set.itmax, maxit = set.maxit;
        double eps = set.eps, tol = set.tol;
        tavolin::loopU_fit(tavolin::best_isa(), &nn, &dn, &Gn, z.data(), REAL(sigma),
                           precision.data(), REAL(mean), &tol, &maxit, const_cast<double *>(X),
                           lab, codes, &itmax, &eps, REAL(pro), INTEGER(iterations),
                           REAL(monitored), REAL(loglik), cls.data());
        bool all = true;
        for (double v : z) all = all && std::isfinite(v);
        LOGICAL(finite)[0] = all;
        REAL(entropy)[0] = entropy_term(n, G, z.data(), cls.data());
    });
    const char *names[] = {"sigma", "mean", "pro", "iterations", "loglik_monitored",
                           "loglik", "entropy", "finite", "started"};
    SEXP values[] = {sigma, mean, pro, iterations, monitored, loglik, entropy, finite, started};
    SEXP res = named_list(names, values, 9);
    UNPROTECT(9);
    return res;
}

}  // extern "C"

extern "C" {

// The smallest gap between distinct values of every column of x (0 for a
// column of fewer than `fewest` distinct values; NA ignored), as the host's
// min(diff(sort(unique(x[, t])))) gives it, without a copy of the data.
SEXP call_column_resolution(SEXP x, SEXP fewest_) {
    int n = 0, d = 0;
    matrix_dims(x, "x", &n, &d);
    const int fewest = one_int(fewest_, "fewest", 0);
    SEXP out = PROTECT(zeros(REALSXP, d));
    const double *X = REAL(x);
    tavolin::host_call("column_resolution", {{"n", n}, {"d", d}},
                       [&] { tavolin::column_resolution(n, d, X, fewest, REAL(out)); });
    UNPROTECT(1);
    return out;
}

}  // extern "C"

extern "C" {

// The smallest and largest eigenvalue of each of the first k matrices of
// sigma (d x d x K): a 2 x k matrix.  The values are those of the host's
// eigen(symmetric = TRUE, only.values = TRUE): LAPACK's dsyevr on the lower
// triangle of a copy, with the workspace it asks for.
SEXP call_eigen_extremes(SEXP sigma, SEXP k_) {
    SEXP dim = Rf_getAttrib(sigma, R_DimSymbol);
    if (TYPEOF(sigma) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 3 ||
        INTEGER(dim)[0] != INTEGER(dim)[1] || INTEGER(dim)[0] < 1)
        Rf_error("`sigma` must be a d x d x G double array");
    const int d = INTEGER(dim)[0];
    const int k = one_int(k_, "k", 0);
    if (k > INTEGER(dim)[2]) Rf_error("`k` must be at most %d", INTEGER(dim)[2]);
    SEXP out = PROTECT(double_matrix(2, k));
    const double *S = REAL(sigma);
    double *o = REAL(out);
    int failed = 0;
    tavolin::host_call("eigen_extremes", {{"d", d}, {"G", k}}, [&] {
        const std::size_t dd = tavolin::count(d, d);
        tavolin::Vec a(dd), values(tavolin::count(d));
        std::vector<int> isuppz(tavolin::count(2 * d));
        char jobv[] = "N", range[] = "A", uplo[] = "L";
        double vl = 0.0, vu = 0.0, abstol = 0.0, z = 0.0;
        int il = 0, iu = 0, m = 0, info = 0, n = d;
        for (int g = 0; g < k && failed == 0; ++g) {
            std::memcpy(a.data(), S + dd * g, sizeof(double) * dd);
            double size = 0.0;
            int isize = 0, lwork = -1, liwork = -1;
            F77_CALL(dsyevr)(jobv, range, uplo, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol,
                             &m, values.data(), &z, &n, isuppz.data(), &size, &lwork, &isize,
                             &liwork, &info FCONE FCONE FCONE);
            if (info != 0) { failed = g + 1; break; }
            lwork = static_cast<int>(size);
            liwork = isize;
            tavolin::Vec work(tavolin::count(lwork));
            std::vector<int> iwork(tavolin::count(liwork));
            F77_CALL(dsyevr)(jobv, range, uplo, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol,
                             &m, values.data(), &z, &n, isuppz.data(), work.data(), &lwork,
                             iwork.data(), &liwork, &info FCONE FCONE FCONE);
            if (info != 0) { failed = g + 1; break; }
            o[2 * g] = values[0];
            o[2 * g + 1] = values[tavolin::count(d - 1)];
        }
    });
    if (failed) Rf_error("the eigenvalues of component %d could not be computed", failed);
    UNPROTECT(1);
    return out;
}

// loopU's EM accelerated by squared extrapolation, from memberships z (a
// copy is fitted): the results of call_loopU, then the extrapolations tried
// (`cycles`) and kept (`accepted`), the E-steps run (`evaluations`) and the
// log-likelihood at the start of every cycle and at the end (`trace`, at
// most trace_len values).  `iterations` counts M-steps, as loopU does.
SEXP call_squared_em(SEXP x, SEXP z0, SEXP labels, SEXP model, SEXP itmax_, SEXP eps_,
                     SEXP tol_, SEXP maxit_, SEXP step_max_, SEXP trace_len_) {
    int n = 0, d = 0, nz = 0, G = 0;
    matrix_dims(x, "x", &n, &d);
    matrix_dims(z0, "z", &nz, &G);
    if (nz != n || G < 1) Rf_error("`z` must have %d rows and at least one column", n);
    if (n < 1 || d < 1) Rf_error("`x` must have at least one row and one column");
    const int *lab = integers(labels, n, "labels");
    LoopSettings set(model, itmax_, eps_, tol_, maxit_);
    const double step_max = one_double(step_max_, "step_max");
    if (!(step_max >= 1.0) || !std::isfinite(step_max))
        Rf_error("`step_max` must be a finite number of at least 1");
    const int trace_len = one_int(trace_len_, "trace_len", 0);
    SEXP z = PROTECT(Rf_duplicate(z0));
    LoopResults r(n, d, G);
    SEXP counts = PROTECT(zeros(INTSXP, 3));
    SEXP trace = PROTECT(zeros(REALSXP, trace_len));
    int used = 0;
    double *X = REAL(x);
    tavolin::AcceleratedSettings as;
    as.itmax = set.itmax;
    as.eps = set.eps;
    as.tol = set.tol;
    as.maxit = set.maxit;
    as.step_max = step_max;
    tavolin::host_call("call_squared_em", {{"n", n}, {"d", d}, {"G", G}}, [&] {
        char *codes[] = {set.code};
        tavolin::AcceleratedOutput out;
        out.z = REAL(z);
        out.sigma = REAL(r.sigma);
        out.invsigma = REAL(r.precision);
        out.mu = REAL(r.mean);
        out.pi = REAL(r.pro);
        out.llik = REAL(r.monitored);
        out.finalllik = REAL(r.loglik);
        out.classification = INTEGER(r.cls);
        out.trace = trace_len ? REAL(trace) : nullptr;
        out.trace_len = trace_len;
        out.trace_used = &used;
        const tavolin::AcceleratedCounts k =
            tavolin::accelerated_fit(tavolin::best_isa(), n, d, G, X, lab, codes, as, out);
        INTEGER(r.iterations)[0] = k.iterations;
        INTEGER(counts)[0] = k.cycles;
        INTEGER(counts)[1] = k.accepted;
        INTEGER(counts)[2] = k.evaluations;
    });
    SEXP shown = PROTECT(Rf_lengthgets(trace, used));
    SEXP base = PROTECT(r.list(z));
    const int k0 = static_cast<int>(XLENGTH(base));
    SEXP cycles = PROTECT(Rf_ScalarInteger(INTEGER(counts)[0]));
    SEXP accepted = PROTECT(Rf_ScalarInteger(INTEGER(counts)[1]));
    SEXP evaluations = PROTECT(Rf_ScalarInteger(INTEGER(counts)[2]));
    const char *extra_names[] = {"cycles", "accepted", "evaluations", "trace"};
    SEXP extra[] = {cycles, accepted, evaluations, shown};
    const char *names[13];
    SEXP values[13];
    SEXP base_names = Rf_getAttrib(base, R_NamesSymbol);
    for (int j = 0; j < k0; ++j) {
        names[j] = CHAR(STRING_ELT(base_names, j));
        values[j] = VECTOR_ELT(base, j);
    }
    for (int j = 0; j < 4; ++j) {
        names[k0 + j] = extra_names[j];
        values[k0 + j] = extra[j];
    }
    SEXP res = named_list(names, values, k0 + 4);
    UNPROTECT(8 + LoopResults::protected_count);
    return res;
}

}  // extern "C"
