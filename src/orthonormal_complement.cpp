#include <cmath>

#include "generators.h"

// Classical Gram-Schmidt with one re-orthogonalisation: removes from v its
// projection on the orthonormal columns of Q, twice, and returns the norm of
// what is left. The second pass recovers the orthogonality that the first
// loses to cancellation when v lies close to the span of Q.
double remove_projection(const arma::mat& Q, arma::vec& v) {
  if (Q.n_cols > 0) {
    for (int pass = 0; pass < 2; ++pass) {
      const arma::vec t = Q.t() * v;
      v = v - Q * t;
    }
  }
  return arma::norm(v);
}

arma::mat columns_except(const arma::mat& X, arma::uword k, bool with_ones) {
  const arma::uword p = X.n_cols;
  const arma::uword kept = k < p ? p - 1 : p;
  arma::mat C(X.n_rows, kept + (with_ones ? 1 : 0));
  arma::uword col = 0;
  if (with_ones) C.col(col++).ones();
  for (arma::uword i = 0; i < p; ++i) {
    if (i != k) C.col(col++) = X.col(i);
  }
  return C;
}

void gram_schmidt_append(arma::mat& Q, arma::vec& v, double tol) {
  const double r = remove_projection(Q, v);
  if (r > tol) Q.insert_cols(Q.n_cols, v / r);
}

arma::mat orthonormal_complement(const arma::mat& X) {
  const arma::uword n = X.n_rows;
  // The basis grows in the leading columns of one n x n buffer, so that
  // appending a column needs no reallocation; Q views its first q columns.
  arma::mat basis(n, n);
  arma::uword q = 0;
  arma::vec v(n);

  auto append = [&](double tol) {
    const arma::mat Q(basis.memptr(), n, q, false, true);
    const double r = remove_projection(Q, v);
    if (r > tol) basis.col(q++) = v / r;
  };

  // Constraint columns: a residual of norm at most 1e-10 marks a column that
  // is linearly dependent on those before it.
  for (arma::uword i = 0; i < X.n_cols; ++i) {
    v = X.col(i);
    append(1e-10);
  }
  const arma::uword a = q;

  // Complete the basis from the unit vectors, skipping those (nearly) inside
  // the span built so far.
  for (arma::uword i = 0; i < n && q < n; ++i) {
    v.zeros();
    v[i] = 1.0;
    append(1e-6);
  }

  // Armadillo rejects the empty range a..n-1 (X of full rank, or no rows) and a
  // basis left incomplete.
  const arma::mat Q(basis.memptr(), n, q, false, true);
  return Q.cols(a, n - 1);
}
