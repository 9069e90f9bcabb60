// Test-only bindings to the random variate generators and complement helpers,
// compiled by the tests with Rcpp::sourceCpp against the package sources (found
// through the include path). The package itself registers none of these.

// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

#include <chrono>

#include "bmf_vector.cpp"
#include "column_pairs.cpp"
#include "orthonormal_complement.cpp"
#include "structured_complement.cpp"
#include "truncated_normal.cpp"
#include "vmf_vector.cpp"

namespace {

Rcpp::NumericVector as_r_vector(const arma::vec& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}

}  // namespace

// [[Rcpp::export]]
double h_truncated_normal(double m, double s, double lo, double hi) {
  return sample_truncated_normal(m, s, lo, hi);
}

// Several draws with the same arguments, as one sequence of calls.
// [[Rcpp::export]]
Rcpp::NumericVector h_truncated_normal_n(int n, double m, double s, double lo, double hi) {
  Rcpp::NumericVector out(n);
  for (int i = 0; i < n; ++i) out[i] = sample_truncated_normal(m, s, lo, hi);
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector h_vmf_vector(const arma::vec& h) { return as_r_vector(sample_vmf_vector(h)); }

// n independent draws, one per column.
// [[Rcpp::export]]
arma::mat h_vmf_vector_n(int n, const arma::vec& h) {
  arma::mat out(h.n_elem, n);
  for (int i = 0; i < n; ++i) out.col(i) = sample_vmf_vector(h);
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector h_bmf_vector(const arma::vec& x, const arma::vec& c, const arma::mat& A) {
  return as_r_vector(sample_bmf_vector(x, c, A));
}

// A chain of n steps from x; column i holds the state after step i + 1.
// [[Rcpp::export]]
arma::mat h_bmf_chain(int n, const arma::vec& x, const arma::vec& c, const arma::mat& A) {
  arma::mat out(x.n_elem, n);
  arma::vec cur = x;
  for (int i = 0; i < n; ++i) {
    cur = sample_bmf_vector(cur, c, A);
    out.col(i) = cur;
  }
  return out;
}

// [[Rcpp::export]]
arma::mat h_column_pairs(arma::mat X, const arma::mat& M, bool with_ones) {
  sample_column_pairs(X, M, with_ones);
  return X;
}

// [[Rcpp::export]]
double h_von_mises(double theta, double kappa) { return sample_von_mises(theta, kappa); }

// [[Rcpp::export]]
Rcpp::NumericVector h_von_mises_n(int n, double theta, double kappa) {
  Rcpp::NumericVector out(n);
  for (int i = 0; i < n; ++i) out[i] = sample_von_mises(theta, kappa);
  return out;
}

// [[Rcpp::export]]
arma::mat h_columns_except(const arma::mat& X, double k, bool with_ones) {
  return columns_except(X, static_cast<arma::uword>(k), with_ones);
}

// [[Rcpp::export]]
Rcpp::List h_gram_schmidt_append(arma::mat Q, arma::vec v, double tol) {
  gram_schmidt_append(Q, v, tol);
  return Rcpp::List::create(Rcpp::Named("Q") = Q, Rcpp::Named("v") = as_r_vector(v));
}

// [[Rcpp::export]]
arma::mat h_orthonormal_complement(const arma::mat& X) { return orthonormal_complement(X); }

// The structured complement of X: its materialised basis, the rows of its unit
// vectors, and its products N'm and N z.
// [[Rcpp::export]]
Rcpp::List h_structured_complement(const arma::mat& X, const arma::vec& m, const arma::vec& z) {
  const structured_complement N = make_structured_complement(X);
  return Rcpp::List::create(Rcpp::Named("basis") = complement_matrix(N),
                            Rcpp::Named("rows") = Rcpp::IntegerVector(N.rows.begin(), N.rows.end()),
                            Rcpp::Named("t_times") = as_r_vector(complement_t_times(N, m)),
                            Rcpp::Named("times") = as_r_vector(complement_times(N, z)));
}

// Microseconds per call of each complement builder, over n_calls calls on the
// same constraint matrix (for the benchmark script).
// [[Rcpp::export]]
Rcpp::NumericVector h_complement_timing(const arma::mat& X, int n_calls) {
  double sink = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n_calls; ++i) sink += orthonormal_complement(X)(0, 0);
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < n_calls; ++i) sink += make_structured_complement(X).d[0];
  const auto t2 = std::chrono::steady_clock::now();
  const double us = 1e6 / n_calls;
  return Rcpp::NumericVector::create(
      Rcpp::Named("gram_schmidt") = std::chrono::duration<double>(t1 - t0).count() * us,
      Rcpp::Named("structured") = std::chrono::duration<double>(t2 - t1).count() * us,
      Rcpp::Named("check") = sink);
}

// The eigen-decomposition exactly as the Bingham-von Mises-Fisher step computes it.
// [[Rcpp::export]]
Rcpp::List h_eig_sym(const arma::mat& A) {
  arma::vec l;
  arma::mat E;
  arma::eig_sym(l, E, A);
  return Rcpp::List::create(Rcpp::Named("values") = as_r_vector(l), Rcpp::Named("vectors") = E);
}
