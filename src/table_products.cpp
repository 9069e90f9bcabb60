#include "updates.h"

// Products of the I x J table of cell means with a score column. Written as
// plain loops over the columns of the table: the compiler vectorises the
// column updates of M x, and M' x keeps four partial sums per column so that
// the additions do not wait on one another.

arma::vec table_times(const arma::mat& M, const double* x) {
  const arma::uword I = M.n_rows;
  const arma::uword J = M.n_cols;
  arma::vec out(I, arma::fill::zeros);
  double* o = out.memptr();
  // Two columns per pass over out, added in column order.
  arma::uword j = 0;
  for (; j + 1 < J; j += 2) {
    const double x0 = x[j];
    const double x1 = x[j + 1];
    const double* M0 = M.colptr(j);
    const double* M1 = M.colptr(j + 1);
    for (arma::uword i = 0; i < I; ++i) o[i] = (o[i] + M0[i] * x0) + M1[i] * x1;
  }
  if (j < J) {
    const double xj = x[j];
    const double* Mj = M.colptr(j);
    for (arma::uword i = 0; i < I; ++i) o[i] += Mj[i] * xj;
  }
  return out;
}

arma::vec table_t_times(const arma::mat& M, const double* x) {
  const arma::uword I = M.n_rows;
  const arma::uword J = M.n_cols;
  arma::vec out(J);
  const arma::uword I4 = I - I % 4;
  for (arma::uword j = 0; j < J; ++j) {
    const double* Mj = M.colptr(j);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (arma::uword i = 0; i < I4; i += 4) {
      s0 += Mj[i] * x[i];
      s1 += Mj[i + 1] * x[i + 1];
      s2 += Mj[i + 2] * x[i + 2];
      s3 += Mj[i + 3] * x[i + 3];
    }
    for (arma::uword i = I4; i < I; ++i) s0 += Mj[i] * x[i];
    out[j] = (s0 + s1) + (s2 + s3);
  }
  return out;
}
