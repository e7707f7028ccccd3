// "VEE": Sigma_g = lambda_g * Psi, one shape-and-orientation matrix Psi of
// determinant 1 shared by all components, and a volume per component.  Psi
// and the volumes are fitted by alternation; no decomposition is needed.
#include <cmath>

#include "../primitives/linalg.h"

using tavolin::count;
using tavolin::MatrixList;
using tavolin::Vec;

namespace {

// Divides every entry of the d x d matrix P by |det P|^(1/d).
void scale_to_unit_determinant(double *P, int d) {
    const double root = tavolin::det_root(P, d, d);
    const std::size_t dd = count(d, d);
    for (std::size_t t = 0; t < dd; ++t) P[t] = P[t] / root;
}

// lambda_g = tr(W_g * Pinv) / d for every g; prod is d x d scratch.
void volumes(int d, int G, double **W, const double *Pinv, double *prod, double *lambda) {
    for (int g = 0; g < G; ++g) {
        double t = 0.0;
        if (d > 0) {
            const char *no = "N";
            const double one = 1.0, zero = 0.0;
            F77_CALL(dgemm)(no, no, &d, &d, &d, &one, W[g], &d, Pinv, &d, &zero, prod, &d
                            FCONE FCONE);
            for (int i = 0; i < d; ++i) t += prod[i + count(d, i)];
        }
        lambda[g] = t / d;
    }
}

// tr(A * B) of two d x d matrices, without forming the product.
double trace_of_product(const double *A, const double *B, int d) {
    double t = 0.0;
    for (int i = 0; i < d; ++i) {
        double s = 0.0;
        for (int j = 0; j < d; ++j) s += A[i + count(d, j)] * B[j + count(d, i)];
        t += s;
    }
    return t;
}

// The objective the alternation decreases, minus twice the log-likelihood
// per observation up to a constant:
//   sum_g [ tr(B_g Pinv) / lambda_g + d w_g log lambda_g ].
// It is negative whenever the volumes are small, so every relative change
// below is taken against its absolute value.
double objective(int d, const double *w, int G, const MatrixList &B, const double *Pinv,
                 const double *lambda) {
    double F = 0.0;
    for (int g = 0; g < G; ++g)
        F += trace_of_product(B[g], Pinv, d) / lambda[g] + d * w[g] * std::log(lambda[g]);
    return F;
}

}  // namespace

extern "C" {

void msVEE(int d, double *w, int G, double **W, double **Sigma, double **invSigma,
           double *logdet, double tol, int maxit) {
    if (G <= 0) return;
    const std::size_t dd = count(d, d);
    MatrixList B(G, d);
    Vec M(dd), Psi(dd), Pinv(dd), prod(dd), lambda(count(G)), rho(count(G));

    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) B[g][t] = w[g] * W[g][t];
    for (int g = 0; g < G; ++g)
        for (std::size_t t = 0; t < dd; ++t) M[t] = M[t] + B[g][t];

    // First pass: Psi from the weight-pooled scatter.
    Psi = M;
    scale_to_unit_determinant(Psi.data(), d);
    ginv(d, d, Psi.data(), Pinv.data());
    volumes(d, G, W, Pinv.data(), prod.data(), lambda.data());
    double F = objective(d, w, G, B, Pinv.data(), lambda.data());

    // For every finite non-zero F, of either sign, a second pass runs when
    // the cap allows it; a zero or NaN F fails the test (the quotient is NaN).
    int k = 1;
    const double previous = (1.0 + tol) * std::fabs(F) + F;
    bool more = (previous - F) / std::fabs(F) > tol && maxit > 1;
    while (more) {
        for (int g = 0; g < G; ++g) rho[g] = 1.0 / lambda[g];
        sumSkwt(B.data(), rho.data(), d, G, Psi.data());
        scale_to_unit_determinant(Psi.data(), d);
        ginv(d, d, Psi.data(), Pinv.data());
        volumes(d, G, W, Pinv.data(), prod.data(), lambda.data());
        const double Fnew = objective(d, w, G, B, Pinv.data(), lambda.data());
        ++k;
        more = (F - Fnew) / std::fabs(Fnew) > tol && maxit > k;
        if (more) F = Fnew;
    }

    ginv(d, d, Psi.data(), Pinv.data());
    for (int g = 0; g < G; ++g) {
        const double r = 1.0 / lambda[g];
        for (std::size_t t = 0; t < dd; ++t) {
            Sigma[g][t] = lambda[g] * Psi[t];
            invSigma[g][t] = r * Pinv[t];
        }
    }
    for (int g = 0; g < G; ++g) logdet[g] = d * std::log(lambda[g]);
}

}  // extern "C"
