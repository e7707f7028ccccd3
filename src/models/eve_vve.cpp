// "EVE" and "VVE": Sigma_g = lambda * D * A_g * D' and lambda_g * D * A_g * D',
// one orientation D shared by all components and a diagonal shape A_g of
// determinant 1 per component.  The shapes have a closed form given D; D is
// updated by two majorisation-minimisation steps, each replacing it by the
// orthogonal factor of a matrix built from D, the shapes and an eigenvalue
// bound.  The orientation a call ends with is left in the caller's D, so the
// next M-step starts from it.
#include <cmath>

#include "../primitives/linalg.h"

using tavolin::count;
using tavolin::gemm_dd;
using tavolin::MatrixList;
using tavolin::Vec;

namespace {

// Full d x d diagonal matrix with entries v[0..d-1].
void diagonal(int d, const double *v, double *M) {
    const std::size_t dd = count(d, d);
    for (std::size_t t = 0; t < dd; ++t) M[t] = 0.0;
    for (int k = 0; k < d; ++k) M[k + count(d, k)] = v[k];
}

// A_g^-1 = diag(1 / a_g1, ..., 1 / a_gd) as a full matrix; inv is d scratch.
void inverse_shape(int d, const double *ag, double *inv, double *M) {
    for (int k = 0; k < d; ++k) inv[k] = 1.0 / ag[k];
    diagonal(d, inv, M);
}

// Shapes given the orientation Q: a_g = diag(Q' B_g Q) scaled to product 1.
void update_shapes(const double *Q, int d, int G, double **B, double *a) {
    const std::size_t dd = count(d, d);
    Vec C(dd), T(dd);
    for (int g = 0; g < G; ++g) {
        double *ag = a + count(d, g);
        gemm_dd("T", "N", d, Q, B[g], T.data());
        gemm_dd("N", "N", d, T.data(), Q, C.data());
        for (int k = 0; k < d; ++k) ag[k] = C[k + count(d, k)];
        const double root = tavolin::geometric_mean(ag, d, 1);
        for (int k = 0; k < d; ++k) ag[k] = ag[k] / root;
    }
}

// F <- (F + R) - c * T over all d x d entries.
void accumulate(std::size_t dd, const double *R, double c, const double *T, double *F) {
    for (std::size_t t = 0; t < dd; ++t) F[t] = (F[t] + R[t]) - c * T[t];
}

// out = V U' from the full singular-value decomposition F = U diag(s) V'.
void orthogonal_factor(int d, double *F, double *out, bool transposed) {
    const std::size_t dd = count(d, d);
    Vec s(count(d)), U(dd), V(dd), P(dd);
    svd1(d, d, F, s.data(), U.data(), V.data());
    gemm_dd("N", "T", d, V.data(), U.data(), transposed ? P.data() : out);
    if (!transposed) return;
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < d; ++i) out[i + count(d, j)] = P[j + count(d, i)];
}

// Sigma_g = E diag(scale * a_g) E' and invSigma_g = E diag(1 / (a_g * scale)) E'.
void build(int d, const double *E, const double *ag, double scale, double *Sigma,
           double *invSigma) {
    const std::size_t dd = count(d, d);
    Vec v(count(d)), M(dd), T(dd);
    for (int k = 0; k < d; ++k) v[k] = scale * ag[k];
    diagonal(d, v.data(), M.data());
    gemm_dd("N", "N", d, E, M.data(), T.data());
    gemm_dd("N", "T", d, T.data(), E, Sigma);
    for (int k = 0; k < d; ++k) v[k] = 1.0 / (ag[k] * scale);
    diagonal(d, v.data(), M.data());
    gemm_dd("N", "N", d, E, M.data(), T.data());
    gemm_dd("N", "T", d, T.data(), E, invSigma);
}

// E A_g^-1 E' S into out, for the volume steps.
void rotated_product(int d, const double *E, const double *ag, const double *S, double *out) {
    const std::size_t dd = count(d, d);
    Vec inv(count(d)), Ainv(dd), T(dd), T2(dd);
    inverse_shape(d, ag, inv.data(), Ainv.data());
    gemm_dd("N", "N", d, E, Ainv.data(), T.data());
    gemm_dd("N", "T", d, T.data(), E, T2.data());
    gemm_dd("N", "N", d, T2.data(), S, out);
}

void copy(std::size_t n, const double *from, double *to) {
    for (std::size_t t = 0; t < n; ++t) to[t] = from[t];
}

// The largest eigenvalue of every B_g (the first, by decreasing modulus),
// from the full decomposition that newD3MM takes it from.
Vec largest_eigenvalues(int d, int G, double **B) {
    Vec top(count(G)), values(count(d)), vectors(count(d, d));
    for (int g = 0; g < G; ++g) {
        tavolin::eigen_lower(d, B[g], values.data(), vectors.data());
        top[g] = d > 0 ? values[0] : 0.0;
    }
    return top;
}

// newD3MM with the largest eigenvalues of the B_g given.
void orientation_step3(const double *Q, int d, int G, double **B, const double *a,
                       const double *top, double *out) {
    if (d <= 0) return;
    const std::size_t dd = count(d, d);
    Vec inv(count(d)), Ainv(dd), T(dd), R(dd), F(dd, 0.0);
    for (int g = 0; g < G; ++g) {
        inverse_shape(d, a + count(d, g), inv.data(), Ainv.data());
        gemm_dd("N", "T", d, Ainv.data(), Q, T.data());
        gemm_dd("N", "N", d, T.data(), B[g], R.data());
        accumulate(dd, R.data(), top[g], T.data(), F.data());
    }
    orthogonal_factor(d, F.data(), out, false);
}

// newD with the largest eigenvalues of the B_g given.
void orientation_update(double *Q, int d, int G, double **B, double *a, const double *top,
                        double *out) {
    if (d <= 0) return;
    const std::size_t dd = count(d, d);
    Vec Q1(dd), Q2(dd);
    orientation_step3(Q, d, G, B, a, top, Q1.data());
    newD4MM(Q1.data(), d, G, B, a, Q2.data());
    // Column k times the sign of its diagonal entry: every D A_g D', and so
    // the objective, is unchanged, and the diagonal becomes non-negative.  A
    // zero diagonal entry keeps its column as it is (a zero factor would
    // leave a singular orientation).
    for (int k = 0; k < d; ++k) {
        const double s = Q2[k + count(d, k)] < 0.0 ? -1.0 : 1.0;
        for (int i = 0; i < d; ++i) out[i + count(d, k)] = s * Q2[i + count(d, k)];
    }
}

// State shared by the two estimators: B_g = w_g W_g and their largest
// eigenvalues (neither changes during the M-step, so both are formed once),
// the shapes, the working orientation E; the first shape update and
// orientation update made.
struct Alternation {
    int d, G;
    std::size_t dd;
    MatrixList B;
    Vec top, a, E;
    double v = 0.0;

    Alternation(int d_, const double *w, int G_, double **W, double *D)
        : d(d_), G(G_), dd(count(d_, d_)), B(G_, d_), a(count(d_, G_)), E(count(d_, d_)) {
        for (int g = 0; g < G; ++g)
            for (std::size_t t = 0; t < dd; ++t) B[g][t] = w[g] * W[g][t];
        top = largest_eigenvalues(d, G, B.data());
        update_shapes(D, d, G, B.data(), a.data());
        orientation_update(D, d, G, B.data(), a.data(), top.data(), E.data());
        v = testval(E.data(), d, G, B.data(), a.data());
    }

    // Whether the shapes are refreshed after each orientation update ("EVE")
    // or before it ("VVE").
    enum Order { ShapesAfter, ShapesBefore };

    // Further orientation updates, through D, while each lowers the objective
    // by more than tol relative to its new value; at most max(1, maxit)
    // updates in all, counting the first.
    void iterate(double tol, int maxit, double *D, Order order) {
        const double entry = (1.0 + tol) * v + v;
        if (!((entry - v) / std::fabs(v) > tol && maxit > 1)) return;
        int updates = 1;
        double previous = v;
        for (;;) {
            if (order == ShapesBefore) update_shapes(E.data(), d, G, B.data(), a.data());
            copy(dd, E.data(), D);
            orientation_update(D, d, G, B.data(), a.data(), top.data(), E.data());
            if (order == ShapesAfter) update_shapes(E.data(), d, G, B.data(), a.data());
            v = testval(E.data(), d, G, B.data(), a.data());
            ++updates;
            if (!((previous - v) / std::fabs(v) > tol && updates < maxit)) return;
            previous = v;
        }
    }

    // "EVE": lambda = sum_g tr(E A_g^-1 E' B_g) / (d sum_g w_g), then the outputs.
    void common_volume(const double *w, double **Sigma, double **invSigma, double *logdet) {
        Vec prod(dd);
        double num = 0.0, wsum = 0.0;
        for (int g = 0; g < G; ++g) {
            rotated_product(d, E.data(), a.data() + count(d, g), B[g], prod.data());
            num += tavolin::trace(d, prod.data());
        }
        for (int g = 0; g < G; ++g) wsum += w[g];
        const double lambda = num / (d * wsum);
        for (int g = 0; g < G; ++g) {
            build(d, E.data(), a.data() + count(d, g), lambda, Sigma[g], invSigma[g]);
            logdet[g] = d * std::log(lambda);
        }
    }

    // "VVE": lambda_g = sum_k (E A_g^-1 E' W_g)_kk / d from the unweighted W_g.
    void component_volumes(double **W, double **Sigma, double **invSigma, double *logdet) {
        Vec prod(dd);
        for (int g = 0; g < G; ++g) {
            rotated_product(d, E.data(), a.data() + count(d, g), W[g], prod.data());
            double lambda = 0.0;
            for (int k = 0; k < d; ++k) lambda += prod[k + count(d, k)] / d;
            build(d, E.data(), a.data() + count(d, g), lambda, Sigma[g], invSigma[g]);
            logdet[g] = std::log(lambda) * d;
        }
    }
};

}  // namespace

extern "C" {

double testval(double *Q, int d, int G, double **B, double *a) {
    const std::size_t dd = count(d, d);
    Vec inv(count(d)), Ainv(dd), T(dd), T2(dd), T3(dd);
    double total = 0.0;
    for (int g = 0; g < G; ++g) {
        inverse_shape(d, a + count(d, g), inv.data(), Ainv.data());
        gemm_dd("T", "N", d, Q, B[g], T.data());
        gemm_dd("N", "N", d, T.data(), Q, T2.data());
        gemm_dd("N", "N", d, T2.data(), Ainv.data(), T3.data());
        total += tavolin::trace(d, T3.data());
    }
    return total;
}

void newD3MM(double *Q, int d, int G, double **B, double *a, double *out) {
    if (d <= 0) return;
    const Vec top = largest_eigenvalues(d, G, B);
    orientation_step3(Q, d, G, B, a, top.data(), out);
}

void newD4MM(double *Q, int d, int G, double **B, double *a, double *out) {
    if (d <= 0) return;
    const std::size_t dd = count(d, d);
    Vec inv(count(d)), Ainv(dd), T(dd), R(dd), F(dd, 0.0);
    for (int g = 0; g < G; ++g) {
        inverse_shape(d, a + count(d, g), inv.data(), Ainv.data());
        double alpha = inv[0];
        for (int k = 1; k < d; ++k)
            if (inv[k] > alpha) alpha = inv[k];
        gemm_dd("N", "N", d, B[g], Q, T.data());
        gemm_dd("N", "N", d, T.data(), Ainv.data(), R.data());
        accumulate(dd, R.data(), alpha, T.data(), F.data());
    }
    orthogonal_factor(d, F.data(), out, true);
}

void newD(double *Q, int d, int G, double **B, double *a, double *out) {
    if (d <= 0) return;
    const Vec top = largest_eigenvalues(d, G, B);
    orientation_update(Q, d, G, B, a, top.data(), out);
}

void msEVE(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet, double tol, int maxit, double *D) {
    if (G <= 0) return;
    Alternation st(d, w, G, W, D);
    st.iterate(tol, maxit, D, Alternation::ShapesAfter);
    st.common_volume(w, Sigma, invSigma, logdet);
    copy(st.dd, st.E.data(), D);
}

void msVVE(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet, double tol, int maxit, double *D) {
    if (G <= 0) return;
    Alternation st(d, w, G, W, D);
    st.iterate(tol, maxit, D, Alternation::ShapesBefore);
    st.component_volumes(W, Sigma, invSigma, logdet);
    copy(st.dd, st.E.data(), D);
}

}  // extern "C"
