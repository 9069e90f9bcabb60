#pragma once

#include <RcppArmadillo.h>

// Random variate generators of the conditional updates. Every variate comes from
// R's generator, one host call at a time, so a chain is a function of R's seed.

// One draw from N(m, s^2) truncated to [lo, hi]; exactly one host variate.
double sample_truncated_normal(double m, double s, double lo, double hi);

// One unit vector from the von Mises-Fisher density proportional to exp(h'u).
arma::vec sample_vmf_vector(const arma::vec& h);

// One slice-sampling Gibbs step from the unit vector x under the
// Bingham-von Mises-Fisher density proportional to exp(c'x + x'Ax).
arma::vec sample_bmf_vector(const arma::vec& x, const arma::vec& c, const arma::mat& A);

// Redraws every pair of columns of the orthonormal X, in place, under the matrix
// von Mises-Fisher density proportional to exp(tr(M'X)).
void sample_column_pairs(arma::mat& X, const arma::mat& M, bool with_ones);

// One angle from the von Mises distribution with mean direction theta and
// concentration kappa.
double sample_von_mises(double theta, double kappa);

// Orthonormal-complement helpers: deterministic, no random numbers.
arma::mat columns_except(const arma::mat& X, arma::uword k, bool with_ones);
void gram_schmidt_append(arma::mat& Q, arma::vec& v, double tol);
arma::mat orthonormal_complement(const arma::mat& X);

// Removes from v its projection on the orthonormal columns of Q (classical
// Gram-Schmidt, two passes) and returns the norm of what is left.
double remove_projection(const arma::mat& Q, arma::vec& v);

// The basis of orthonormal_complement(X) in O(n a) numbers, a the rank of X:
// the column made from unit vector e_s is 0 above s, d[s] in entry s and
// -u_i'g_s in entry i below s, u_i the rows of the orthonormal basis of X's
// columns (columns of Ut) and g_s the columns of G. rows lists the s of the
// complement columns in increasing order. In the rare case that a unit vector
// is skipped before the basis is complete, dense holds the Gram-Schmidt basis
// itself and the other members are not used.
struct structured_complement {
  arma::mat Ut;     // a x n
  arma::vec d;      // n
  arma::mat G;      // a x n
  arma::uvec rows;  // n - a
  arma::mat dense;  // empty unless a unit vector was skipped
};
structured_complement make_structured_complement(const arma::mat& X);
arma::vec complement_t_times(const structured_complement& N, const arma::vec& m);  // N'm
arma::vec complement_times(const structured_complement& N, const arma::vec& z);    // N z
// The n x (n - a) basis itself.
arma::mat complement_matrix(const structured_complement& N);
