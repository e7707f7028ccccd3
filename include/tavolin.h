/*
 * tavolin: finite mixture models by maximum likelihood.
 *
 * Every routine of the library is declared here with C linkage.  Host
 * entries (called by R through .C) take every argument as a pointer to the
 * host's vector storage; internal routines take sizes by value.
 *
 * Layout: column-major doubles; an n x G matrix has element (i, g) at
 * i + n*g.  A matrix list is G pointers, each to its own d x d block.
 */
#ifndef TAVOLIN_H
#define TAVOLIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; everything declared here is
 * exported under its own plain name. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* ---- Array conventions and elementary products ------------------------ */
void crossprod(double *A, int n, int m, double *B, int k, double *P);
void tcrossprod(double *A, int m, int n, double *B, int k, double *P);
void prod(double *A, int m, int n, double *B, int k, double *P);
void printMatrix(double *M, int r, int c);
void Rcrossprod(double *A, int *n, int *m, double *B, int *k, double *P);
void get_group(int G, int n, double *z, int *labels);
double maxi(double *v, int n);
int maxi_loc(double *v, int n);
void copymx(double *A, int m, int k, int lda, double *B);

/* ---- Determinants and inverses ---------------------------------------- */
int determinant(double *A, int n, int lda, double *det);
int ginv(int n, int lda, double *A, double *Ainv);
void inverse(double *A, int n);

/* ---- Gaussian component densities ------------------------------------- */
void mahalanobis2(int g, int n, int d, double *X, int G, double *M, double *P,
                  double *delta, int flag);
void get_delta(int n, int d, double *X, int G, double *M, double **P,
               double *delta, int flag);
void get_PX(int n, int d, double *X, int G, double *M, double **P,
            double *dens, int flag);
void get_PXbad(int n, int d, double *X, int G, double *M, double **P,
               double *eta, double *dens, int flag);
void dN(int *n, int *d, int *G, double *X, double *M, double *P, double *dens);
void Rmala(int *g, int *n, int *d, double *X, int *G, double *M, double *P,
           double *delta, int *flag);

/* ---- Eigen- and singular-value decompositions, printers --------------- */
void eigen(int n, double *A, double *wr, double *V);
void dgeev_sort(double *wr, double *wi, double *V, int n);
void svd(int m, int n, double *X, double *s, double *U, double *V);
void svd1(int m, int n, double *X, double *s, double *U, double *V);
void printmx(double *a, int nrow, int ncol);
void print_matrix(const char *desc, int m, int n, double *a, int lda);
void print_eigenvalues(const char *desc, int n, double *wr, double *wi);
void print_eigenvectors(const char *desc, int n, double *wi, double *V, int ldv);

/* ---- Covariance structures -------------------------------------------- */
void modeltype(int d, double *w, int G, double *D, double **W, double **Sigma,
               double **invSigma, double *logdet, double tol, int maxit,
               char **model);
void sumSkwt(double **W, double *w, int d, int G, double *S);

void msEII(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msVII(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msEEI(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msVEI(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet, double tol, int maxit);
void msEVI(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msVVI(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msEEE(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msEEV(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msVEV(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet, double tol, int maxit);
void msVVV(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);
void msEVE(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet, double tol, int maxit,
           double *D);
void msVVE(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet, double tol, int maxit,
           double *D);
void msVEE(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet, double tol, int maxit);
void msEVV(int d, double *w, int G, double **W, double **Sigma,
           double **invSigma, double *logdet);

void getEkOk(double **W, double **Omega, double **Dk, double *w, int G, int d);
void getA(double **Omega, double *A, double *lambda, int G, int d);
void getOk(double **W, double **Out, double *w, int G, int d);

void newD(double *Q, int d, int G, double **B, double *a, double *out);
void newD3MM(double *Q, int d, int G, double **B, double *a, double *out);
void newD4MM(double *Q, int d, int G, double **B, double *a, double *out);
double testval(double *Q, int d, int G, double **B, double *a);

/* ---- Gaussian mixtures ------------------------------------------------- */
void get_pi(int n, int G, double *z, double *pi);
void get_ng(int n, int G, double *z, double *ng);
void get_mu(int d, int G, int n, double *X, double *z, double *mu);
void Covariance(int n, int d, int G, double *X, double *z, double *mu, int g,
                double *W);
void mahalanobis(int g, int n, int d, double *X, double *z, int G, double *mu,
                 double *P, double *delta);
void mstep(double *X, int n, int d, int G, double *z, double *mu, double **W,
           double **Sigma, double **invSigma, double *logdet, double tol,
           int maxit, double *D, char **model);

void loopU(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
           double *mu, double *tol, int *maxit, double *X, int *labels,
           char **model, int *itmax, double *eps, double *pi, int *iter,
           double *llik, double *finalllik, int *classification);
void mstepU(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
            double *mu, double *tol, int *maxit, double *X, char **model,
            double *dens);
void densityU(int n, int d, int G, double *z, double **Sigma,
              double **invSigma, double *mu, double *X, double *logdet,
              double *dens);
double llikU(int n, int d, int G, double *z, double *pi, double **Sigma,
             double **invSigma, double *mu, double *X, double *logdet,
             int *labels, double *dens);
void estepU(int n, int d, int G, double *z, double *pi, double *dens,
            int *labels);
int stopcrit(int G, int cap, int j, double *history, double l, double eps);

void RestepU(int *classification, int *n, int *d, int *G, double *X,
             double *mu, double *P, double *pi);
void RllikelihoodU(double *llik, int *n, int *d, int *G, double *X,
                   double *mu, double *P, double *pi);

void weights(double *X, int n, int d, int G, double *mu, double **Sigma,
             double **invSigma, double *logdet, double *z);
void estep(double *X, int n, int d, int G, double *mu, double **Sigma,
           double **invSigma, double *logdet, void *unused, double *z);
void MAP(double *z, int n, int G, void *unused, double *X, int d, double *mu,
         double **Sigma, double **invSigma, double *logdet, int *classification);
double loglik(double *X, double *mu, double *z, int n, int d, int G,
              double **invSigma, double *logdet);
double getall(double *L, int k);
void main_loop(int *n, int *d, int *G, double *z, double *sigma,
               double *invsigma, double *mu, double *pi, int *EMmax,
               double *eps, double *tol, int *maxit, double *X, void *unused,
               char **model, double *L, int *count, int *classification,
               double *D);

/* EM for G Gaussian components beside one uniform background component of
 * log-density *logbg.  z is n x (G + 1), the background in its last
 * column; pi has G + 1 entries; classification is 1..G + 1 (G + 1 the
 * background).  llik is the log-likelihood with labelled rows counted in
 * their classes, finalllik the mixture log-likelihood of every row. */
void noise_em(int *n, int *d, int *G, double *z, double *sigma, double *invsigma, double *mu,
              double *tol, int *maxit, double *X, int *labels, char **model, int *itmax,
              double *eps, double *logbg, double *pi, int *iter, double *llik,
              double *finalllik, int *classification);
/* noise_em (its 20 arguments, then) with, when *has_prior is non-zero, the
 * conjugate prior (layout of gauss_em_wp) on the Gaussian components' means
 * and covariances; the background's proportion takes none.  llik and
 * finalllik are the log-likelihoods at the posterior mode. */
void noise_em_prior(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
                    double *mu, double *tol, int *maxit, double *X, int *labels, char **model,
                    int *itmax, double *eps, double *logbg, double *pi, int *iter,
                    double *llik, double *finalllik, int *classification, int *has_prior,
                    double *prior);

/* ---- Contaminated-normal mixtures of regressions ----------------------- */
void density2(int n, int d, int G, double *z, double *eta, double **P,
              double *M, double *X, double *w, double *alpha, int *labels,
              double *v, double *f, int flag);
/* The mean-layout flag (argument 10) is read through a pointer, like every
 * other argument that R's .C interface passes. */
void dCN(int *n, int *d, int *G, double *X, double *M, double *P, double *eta,
         double *alpha, double *f, int *flag);

void get_priors(int n, int G, double *z, double *pi);
void get_weights(int n, int d, int G, double *z, double *hold, double *lower,
                 double *v, double *eta, double *pi, double *alpha, double *w);
void get_zfact(int n, int d, int G, double *z, double *w, double *zn,
               double *zw);
void CovarianceCN(int n, int p, int G, double *x, double *z, double *mu, int g,
                  double *W, double *w, double *zn);
void eta_max(int n, int d, int G, double *X, double *z, double *M, double **P,
             double *v, double *eta, int flag);
void mstepC(double *x, double *y, int n, int p, int q, int G, double *z,
            double *mu, double **W, double **Sigma, double **invSigma,
            double tol, int maxit, double *D, char **model, double *wX,
            double *wY, double *zwX, double *zwY, double *fitted,
            double **SigmaY, double **invSigmaY, int L, int M, int K,
            double **B);

void llikelihood(int n, int G, double *z, double *pi, int *labels,
                 double *out, double *P, double *Q);
void estepC(int n, int d, int G, double *z, double *pi, double *P,
            int *labels, double *alpha, double *Q);
void loopC(int *n, int *p, int *q, int *G, double *z, double *sigma,
           double *invsigma, double *mu, double *tol, int *maxit, double *x,
           double *y, int *labels, char **model, int *itmax, double *eps,
           double *pi, int *iter, double *llik, double *llikX,
           int *classification, double *vX, double *vY, double *etaX,
           double *alphaX, double *holdX, double *lowerX, double *alphaY,
           double *holdY, double *lowerY, double *etaY, double *sigmaY,
           double *invsigmaY, double *fitted, void *unused, int *L, int *M,
           int *K, double *B);

void RestepC(int *classification, int *n, int *d, int *G, double *X,
             double *mu, double *P, double *eta, double *alpha, double *pi);
void RllikelihoodC(double *llik, int *n, int *d, int *G, double *X,
                   double *mu, double *P, double *eta, double *alpha,
                   double *pi);

/* ---- Auxiliary tools --------------------------------------------------- */
void rwgpar(double *z, int *n, int *G, int *labels);
void combinewk(double *z, int n, int G, int *labels);

typedef struct gmax_data {
    int g;          /* component, counted from 0 */
    int n;          /* number of observations */
    double *w;      /* n x G weights */
    double *y;      /* n x G probabilities */
} gmax_data;

double local_min2(double a, double b, double eps, double t,
                  double (*f)(double, void *), double *x, void *data);
double r8_epsilon(void);
double gmax(double x, void *data);

/* ---- EM over blocks of rows -------------------------------------------
 * Host entries for fits whose rows are spread over several processes.  A
 * block's sums are one flat vector (its length from part_gauss_length or
 * part_cn_length); the sums of two blocks added are the sums of their union,
 * and the M-step entries read the total.  Memberships and good-point
 * probabilities are the block's own n x G rows.  A step entry runs a block's
 * E-step and then its sums for the new memberships, about the means (and
 * coefficients) it was given. */
void part_gauss_length(int *d, int *G, int *len);
void part_gauss_sums(int *n, int *d, int *G, double *X, double *z, double *shift,
                     double *sums);
void part_gauss_estep(int *n, int *d, int *G, double *X, int *labels, double *pi,
                      double *mu, double *invsigma, double *logdet, double *z,
                      double *out);
void part_gauss_step(int *n, int *d, int *G, double *X, int *labels, double *pi,
                     double *mu, double *invsigma, double *logdet, double *z,
                     double *out, double *sums);
/* part_gauss_step and part_gauss_sums of rows with weights w (one per
 * row): every row's terms and its memberships in the sums counted with its
 * weight; out[2 + g] the weighted column sums.  sums may be null (the
 * E-step alone). */
void part_gauss_step_weighted(int *n, int *d, int *G, double *X, int *labels, double *pi,
                              double *mu, double *invsigma, double *logdet, double *w,
                              double *z, double *out, double *sums);
void part_gauss_sums_weighted(int *n, int *d, int *G, double *X, double *z, double *w,
                              double *shift, double *sums);
void part_gauss_smooth(int *n, int *G, double *z, int *labels);
void part_gauss_mstep(int *d, int *G, double *n, double *sums, double *shift,
                      double *tol, int *maxit, char **model, double *D, double *mu,
                      double *sigma, double *invsigma, double *logdet, double *pi);
/* part_gauss_mstep with the conjugate prior when *has_prior is non-zero
 * (prior in the layout of gauss_em_wp; the proportions stay ng / n). */
void part_gauss_mstep_prior(int *d, int *G, double *n, double *sums, double *shift,
                            double *tol, int *maxit, char **model, double *D, double *mu,
                            double *sigma, double *invsigma, double *logdet, double *pi,
                            int *has_prior, double *prior);
void part_cn_length(int *p, int *q, int *G, int *len);
void part_cn_estep(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                   int *labels, double *pi, double *mu, double *invsigma,
                   double *etaX, double *alphaX, double *B, double *invsigmaY,
                   double *etaY, double *alphaY, double *z, double *vX, double *vY,
                   double *out);
void part_cn_sums(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                  double *z, double *vX, double *vY, double *etaX, double *etaY,
                  double *shift, double *B0, double *sums);
void part_cn_step(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                  int *labels, double *pi, double *mu, double *invsigma,
                  double *etaX, double *alphaX, double *B, double *invsigmaY,
                  double *etaY, double *alphaY, double *z, double *vX, double *vY,
                  double *out, double *sums);
/* part_cn_sums of rows with weights w (one per row): every row's
 * memberships in the sums counted with its weight. */
void part_cn_sums_weighted(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                           double *w, double *z, double *vX, double *vY, double *etaX,
                           double *etaY, double *shift, double *B0, double *sums);
void part_cn_mstep(int *p, int *q, int *G, int *flags, double *n, double *sums,
                   double *shift, double *B0, double *tol, int *maxit, char **model,
                   double *D, double *holdX, double *lowerX, double *holdY,
                   double *lowerY, double *pi, double *alphaX, double *alphaY,
                   double *etaX, double *etaY, double *mu, double *sigma,
                   double *invsigma, double *B, double *sigmaY, double *invsigmaY);
/* part_cn_mstep under the conjugate prior: *has_prior & 1, on the covariates'
 * means and (good-point) covariances, prior in the layout of gauss_em_wp;
 * *has_prior & 2, the inverse-Wishart prior of the error covariances (dof,
 * then the q x q scale), after the covariates' values when both are given:
 * each error covariance is (scale + S_g) / (n_g + dof + q + 1) from its
 * residual scatter S_g, before the inflations of contaminated responses
 * read it.  The coefficients are the data's. */
void part_cn_mstep_prior(int *p, int *q, int *G, int *flags, double *n, double *sums,
                         double *shift, double *B0, double *tol, int *maxit, char **model,
                         double *D, double *holdX, double *lowerX, double *holdY,
                         double *lowerY, double *pi, double *alphaX, double *alphaY,
                         double *etaX, double *etaY, double *mu, double *sigma,
                         double *invsigma, double *B, double *sigmaY, double *invsigmaY,
                         int *has_prior, double *prior);

/* The Gaussian step and sums over a whole partition, by .Call: the
 * worker's own matrices without copies, memberships updated in place when
 * nothing else holds them.  part_gauss_pass(X, labels, pi, mu, invsigma,
 * logdet, z, sums) returns list(c(out, sums), NULL) as part_gauss_step
 * (sums TRUE) or part_gauss_estep (FALSE) fill them, the memberships in z
 * (or, when z is shared, in a copy: list(c(out, sums), copy));
 * part_gauss_total(X, z, shift) the sums of part_gauss_sums.  A last
 * argument w (a double vector, one weight per row, or NULL) weights the
 * rows as part_gauss_step_weighted does. */
struct SEXPREC;
struct SEXPREC *part_gauss_pass(struct SEXPREC *X, struct SEXPREC *labels,
                                struct SEXPREC *pi, struct SEXPREC *mu,
                                struct SEXPREC *invsigma, struct SEXPREC *logdet,
                                struct SEXPREC *z, struct SEXPREC *sums,
                                struct SEXPREC *w);
struct SEXPREC *part_gauss_total(struct SEXPREC *X, struct SEXPREC *z,
                                 struct SEXPREC *shift, struct SEXPREC *w);
/* EM over blocks of rows beside a uniform background component of
 * constant log-density *logbg: memberships n x (G + 1), the background
 * last.  The sums are those of part_gauss_sums for the first G columns,
 * then the background's column sum (length from part_noise_length);
 * part_noise_step's out holds the two log-likelihoods and the G + 1 column
 * sums, and sums may be null (the E-step alone).  part_noise_mstep is
 * part_gauss_mstep for the G components (proportions over all n rows) and
 * writes the background's proportion as pi[G]. */
void part_noise_length(int *d, int *G, int *len);
void part_noise_step(int *n, int *d, int *G, double *X, int *labels, double *pi, double *mu,
                     double *invsigma, double *logdet, double *logbg, double *z, double *out,
                     double *sums);
void part_noise_sums(int *n, int *d, int *G, double *X, double *z, double *shift,
                     double *sums);
void part_noise_mstep(int *d, int *G, double *n, double *sums, double *shift, double *tol,
                      int *maxit, char **model, double *D, double *mu, double *sigma,
                      double *invsigma, double *logdet, double *pi);
/* part_noise_pass(X, labels, pi, mu, invsigma, logdet, logbg, z, sums) and
 * part_noise_total(X, z, shift): part_gauss_pass and part_gauss_total
 * beside the background. */
struct SEXPREC *part_noise_pass(struct SEXPREC *X, struct SEXPREC *labels,
                                struct SEXPREC *pi, struct SEXPREC *mu,
                                struct SEXPREC *invsigma, struct SEXPREC *logdet,
                                struct SEXPREC *logbg, struct SEXPREC *z,
                                struct SEXPREC *sums);
struct SEXPREC *part_noise_total(struct SEXPREC *X, struct SEXPREC *z,
                                 struct SEXPREC *shift);
/* The contaminated E-step (and, sums not null, the sums) of every row of a
 * partition, the rows handed to part_cn_step's computations *block at a
 * time (their out and sums added block after block), z, vX and vY updated
 * in place; w (one weight per row) may be null.  part_cn_total_rows: the
 * sums alone. */
void part_cn_pass_rows(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                       int *labels, double *pi, double *mu, double *invsigma, double *etaX,
                       double *alphaX, double *B, double *invsigmaY, double *etaY,
                       double *alphaY, double *w, double *z, double *vX, double *vY,
                       double *out, double *sums, int *block);
void part_cn_total_rows(int *n, int *p, int *q, int *G, int *flags, double *x, double *y,
                        double *w, double *z, double *vX, double *vY, double *etaX,
                        double *etaY, double *shift, double *B0, double *sums, int *block);
/* part_cn_pass(x, y, labels, flags, pi, mu, invsigma, etaX, alphaX, B,
 * invsigmaY, etaY, alphaY, z, vX, vY, sums, w, block) and
 * part_cn_total(x, y, flags, z, vX, vY, etaX, etaY, shift, B0, w, block):
 * the two over a worker's own matrices by .Call, as part_gauss_pass. */
struct SEXPREC *part_cn_pass(struct SEXPREC *x, struct SEXPREC *y, struct SEXPREC *labels,
                             struct SEXPREC *flags, struct SEXPREC *pi, struct SEXPREC *mu,
                             struct SEXPREC *invsigma, struct SEXPREC *etaX,
                             struct SEXPREC *alphaX, struct SEXPREC *B,
                             struct SEXPREC *invsigmaY, struct SEXPREC *etaY,
                             struct SEXPREC *alphaY, struct SEXPREC *z, struct SEXPREC *vX,
                             struct SEXPREC *vY, struct SEXPREC *sums, struct SEXPREC *w,
                             struct SEXPREC *block);
struct SEXPREC *part_cn_total(struct SEXPREC *x, struct SEXPREC *y, struct SEXPREC *flags,
                              struct SEXPREC *z, struct SEXPREC *vX, struct SEXPREC *vY,
                              struct SEXPREC *etaX, struct SEXPREC *etaY,
                              struct SEXPREC *shift, struct SEXPREC *B0, struct SEXPREC *w,
                              struct SEXPREC *block);
/* ---- Entries called through .Call ---------------------------------------
 * They read R's vectors in place (no copy of the data on the way in or
 * out) and return their results as R values.  SEXP is R's own handle. */
typedef struct SEXPREC *SEXP;
/* k-means++ centres (G x d) for the rows of x, after the rows of `fixed`
 * (a k x d matrix or NULL); draws from R's generator. */
SEXP call_kmeanspp(SEXP x, SEXP G, SEXP fixed);
/* The best of `runs` k-means runs from k-means++ centres (on a uniform
 * sample of `sample` rows when there are more, then continued on every
 * row; 0: every row): list(cluster (1..G), centers (G x d), withinss). */
SEXP call_kmeans(SEXP x, SEXP G, SEXP runs, SEXP fixed, SEXP iter_max, SEXP sample);
/* Posterior memberships, log mixture densities, classification, log-likelihood
 * and (with alpha and eta) good-point probabilities of the rows of x under
 * means (d x G), covariance matrices (d x d x G) and proportions; labels
 * (NULL or n integers, 1..G known) give indicator rows.  list(z, logdens, v,
 * loglik, classification, uncertainty (1 - the largest membership of each
 * row), singular (a component whose covariance is not
 * positive definite, else 0), unresolved (rows with NA posteriors)). */
SEXP call_evaluate(SEXP x, SEXP mean, SEXP sigma, SEXP pro, SEXP alpha, SEXP eta,
                   SEXP labels);
/* x centred at its column means and divided by one scale (the root mean
 * variance after dividing by the largest deviation): list(x, center, scale),
 * one new array. */
SEXP call_standardise(SEXP x);
/* x with column t divided by s[t] (one new array, x's dimnames). */
SEXP call_divide_columns(SEXP x, SEXP s);
/* The smallest gap between distinct values of each column of x (NA ignored;
 * 0 for a column of fewer than `fewest` distinct values). */
SEXP call_column_resolution(SEXP x, SEXP fewest);
/* The smallest and largest eigenvalue of each of the first k matrices of
 * sigma (d x d x G): a 2 x k matrix, eigen()'s values. */
SEXP call_eigen_extremes(SEXP sigma, SEXP k);
/* The EM of loopU on x and a copy of z: list(z, sigma, precision, mean, pro,
 * iterations, loglik_monitored, loglik, classification), as loopU leaves them. */
SEXP call_loopU(SEXP x, SEXP z, SEXP labels, SEXP model, SEXP itmax, SEXP eps, SEXP tol,
                SEXP maxit);
/* The EM of call_loopU started from parameters (means d x G, covariance
 * matrices d x d x G, proportions): the rows' memberships under them, as
 * call_evaluate gives them, start the fit in the array it returns; z is NULL
 * (nothing fitted) when a covariance matrix is not positive definite or a
 * row's memberships are NA. */
SEXP call_loopU_from(SEXP x, SEXP mean, SEXP sigma, SEXP pro, SEXP labels, SEXP model,
                     SEXP itmax, SEXP eps, SEXP tol, SEXP maxit);
/* The EM of call_loopU accelerated by squared extrapolation of the EM map
 * (a step from two EM steps, then one EM step from the extrapolated point,
 * kept when its log-likelihood is not below the two plain steps'; the
 * largest step length starts at step_max >= 1), with loopU's stopping rule
 * on three consecutive plain EM steps and on the starts of the last three
 * cycles: the results of call_loopU, then
 * cycles, accepted, evaluations (E-steps) and trace (the log-likelihood at
 * the start of every cycle and the final one, at most trace_len values). */
SEXP call_squared_em(SEXP x, SEXP z, SEXP labels, SEXP model, SEXP itmax, SEXP eps, SEXP tol,
                     SEXP maxit, SEXP step_max, SEXP trace_len);
/* The EM of call_loopU from memberships z (n x G), or with z NULL that of
 * call_loopU_from from the parameters, the same numbers, keeping the
 * memberships and classification in the engine: list(sigma, mean, pro,
 * iterations, loglik_monitored, loglik, entropy (-2 sum of the log largest
 * membership of each row), finite (every membership finite), started
 * (FALSE: the parameters gave no memberships, nothing fitted)). */
SEXP call_fit_summary(SEXP x, SEXP z, SEXP mean, SEXP sigma, SEXP pro, SEXP labels,
                      SEXP model, SEXP itmax, SEXP eps, SEXP tol, SEXP maxit);
/* ---- Weighted rows and the conjugate prior ----------------------------
 * Gaussian EM (gauss_em_wp: the arguments of loopU, then) and one M-step
 * (gauss_mstep_wp) with a nonnegative weight per row (weights, n) and, when
 * *has_prior is non-zero, the conjugate prior of the means and covariances:
 * prior = kappa, nu, the scalar scale of the diagonal and spherical
 * structures, the prior mean (d) and the scale matrix (d x d).  Proportions
 * are sum_i w_i z_ig / sum_i w_i; llik and finalllik are the weighted
 * log-likelihoods (monitored and mixture), at the posterior mode under a
 * prior.  gauss_mstep_wp also returns the proportions and log-determinants. */
void gauss_em_wp(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
                 double *mu, double *tol, int *maxit, double *X, int *labels, char **model,
                 int *itmax, double *eps, double *pi, int *iter, double *llik,
                 double *finalllik, int *classification, double *weights, int *has_prior,
                 double *prior);
void gauss_mstep_wp(int *n, int *d, int *G, double *z, double *sigma, double *invsigma,
                    double *mu, double *tol, int *maxit, double *X, char **model,
                    double *weights, int *has_prior, double *prior, double *pi,
                    double *logdet);
/* The ECM fit of loopC (its 39 arguments, then) with a nonnegative weight
 * per row (weights, n) and, when *has_prior is non-zero, the conjugate prior
 * (layout of gauss_em_wp, d = p) on the covariate means and the good-point
 * covariances (*has_prior & 1) and on the error covariances (*has_prior & 2,
 * in the layout of part_cn_mstep_prior).  Proportions, alpha, the means,
 * scatter matrices, regressions and eta are sums of the memberships times
 * the weights; proportions are divided by sum_i w_i; llik and llikX are the
 * weighted log-likelihoods (at the posterior mode under a prior). */
void cn_em_wp(int *n, int *p, int *q, int *G, double *z, double *sigma, double *invsigma,
              double *mu, double *tol, int *maxit, double *x, double *y, int *labels,
              char **model, int *itmax, double *eps, double *pi, int *iter, double *llik,
              double *llikX, int *classification, double *vX, double *vY, double *etaX,
              double *alphaX, double *holdX, double *lowerX, double *alphaY, double *holdY,
              double *lowerY, double *etaY, double *sigmaY, double *invsigmaY, double *fitted,
              void *unused, int *L, int *M, int *K, double *B, double *weights,
              int *has_prior, double *prior);
/* The ECM fit of cn_em_wp for contaminated covariates without responses,
 * beside one uniform background component of log-density *logbg: z is
 * n x (G + 1), the background in its last column; pi has G + 1 entries;
 * v (n x G), eta, alpha, hold and lower are those of the covariates in
 * cn_em_wp.  Rows labelled 1..G keep their classes.  classification is
 * 1..G + 1 (G + 1 the background); llik is the weighted log-likelihood
 * with labelled rows counted in their classes, finalllik that of the
 * mixture of every row. */
void cn_noise_em(int *n, int *p, int *G, double *z, double *sigma, double *invsigma,
                 double *mu, double *tol, int *maxit, double *x, int *labels, char **model,
                 int *itmax, double *eps, double *pi, int *iter, double *llik,
                 double *finalllik, int *classification, double *v, double *eta,
                 double *alpha, double *hold, double *lower, double *weights,
                 double *logbg);
/* cn_noise_em (its 26 arguments, then) with, when *has_prior is non-zero,
 * the conjugate prior (layout of gauss_em_wp, d = p) on the means and
 * (good-point) covariances of the components; the background's proportion
 * takes none.  llik and finalllik are the log-likelihoods at the posterior
 * mode. */
void cn_noise_em_prior(int *n, int *p, int *G, double *z, double *sigma, double *invsigma,
                       double *mu, double *tol, int *maxit, double *x, int *labels,
                       char **model, int *itmax, double *eps, double *pi, int *iter,
                       double *llik, double *finalllik, int *classification, double *v,
                       double *eta, double *alpha, double *hold, double *lower,
                       double *weights, double *logbg, int *has_prior, double *prior);
/* ---- EM with missing values -------------------------------------------
 * NaN marks a value not observed; rows are taken in runs of one pattern of
 * missing coordinates (sorting them by pattern makes the runs longest).  A
 * step entry runs the E-step from each row's observed coordinates (out[0]
 * the monitored log-likelihood, out[1] the mixture log-likelihood of every
 * row, out[2 + g] the posteriors' column sums) and writes the expected sums
 * of the complete data about the means mu, in the layout that
 * part_gauss_mstep (miss_gauss_step) or part_cn_mstep with q = 0
 * (miss_cn_step; len = part_cn_length(d, 0, G)) reads.  miss_terms gives
 * the rows' log marginal densities (contaminated when cn is non-zero), the
 * Mahalanobis distances of their observed coordinates, the good-point
 * probabilities and the rows completed by their conditional means
 * (n x d x G). */
void miss_gauss_step(int *n, int *d, int *G, double *X, int *labels, double *pi,
                     double *mu, double *invsigma, double *z, double *out,
                     double *sums);
/* miss_gauss_step with the rows' weights w (each row's terms and
 * memberships counted w_i times); with *local zero the E-step leaves the
 * smoothing of small components to the caller (whose column sums span
 * other rows too: part_gauss_smooth), resetting only labelled rows.
 * miss_gauss_sums: the expected sums of memberships z (times w) about
 * `shift` (G x d), the conditional means and covariances from mu and
 * invsigma. */
void miss_gauss_step_weighted(int *n, int *d, int *G, double *X, int *labels, double *pi,
                              double *mu, double *invsigma, double *w, int *local,
                              double *z, double *out, double *sums);
void miss_gauss_sums(int *n, int *d, int *G, double *X, double *mu, double *invsigma,
                     double *z, double *w, double *shift, double *sums);
void miss_cn_step(int *n, int *d, int *G, double *X, int *labels, double *pi,
                  double *mu, double *invsigma, double *alpha, double *eta, double *z,
                  double *v, double *out, double *sums, int *len);
/* miss_cn_step's sums for memberships z and good-point probabilities v
 * about `shift`, the conditional means and covariances from mu, invsigma
 * (alpha and eta as miss_cn_step takes them). */
void miss_cn_sums(int *n, int *d, int *G, double *X, double *mu, double *invsigma,
                  double *alpha, double *eta, double *z, double *v, double *shift,
                  double *sums, int *len);
/* miss_cn_step and miss_cn_sums with the rows' weights w (each row's terms
 * and memberships counted w_i times); with *local zero the step leaves the
 * smoothing of small components to the caller, as miss_gauss_step_weighted
 * does. */
void miss_cn_step_weighted(int *n, int *d, int *G, double *X, int *labels, double *pi,
                           double *mu, double *invsigma, double *alpha, double *eta,
                           double *w, int *local, double *z, double *v, double *out,
                           double *sums, int *len);
void miss_cn_sums_weighted(int *n, int *d, int *G, double *X, double *mu, double *invsigma,
                           double *alpha, double *eta, double *z, double *v, double *w,
                           double *shift, double *sums, int *len);
void miss_terms(int *n, int *d, int *G, double *X, double *mu, double *invsigma, int *cn,
                double *alpha, double *eta, double *logf, double *maha, double *v,
                double *fill);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* TAVOLIN_H */
