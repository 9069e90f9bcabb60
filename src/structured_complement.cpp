#include <cmath>
#include <stdexcept>

#include "generators.h"

// The complement basis of orthonormal_complement() without the n x n matrix.
//
// Let U (n x a) be the orthonormal basis of the constraint columns and u_i its
// i-th row. When e_s is processed, the span built so far is that of U and of
// e_0 ... e_(s-1); restricted to the coordinates s ... n-1 it is the column
// space of the rows of U from s on. The residual of e_s is therefore zero
// above s, 1 - u_s' B_s^-1 u_s in entry s and -u_i' B_s^-1 u_s in entry i > s,
// with B_s = sum over j >= s of u_j u_j'. Writing B_s = B_(s+1) + u_s u_s' and
// c_s = u_s' B_(s+1)^-1 u_s, the Sherman-Morrison formula gives, without
// cancellation,
//   d_s^2 = 1 / (1 + c_s),   g_s = d_s B_(s+1)^-1 u_s,
// and the normalised column is d_s in entry s and -u_i' g_s below. B_(s+1) is
// kept as the triangular factor R of the rows below s (R'R = B_(s+1)), grown
// from the bottom by Givens rotations, so that c_s and g_s come from two
// triangular solves with the accuracy of the rows themselves.
//
// The recurrence assumes that every unit vector before the last one used was
// taken: a unit vector skipped by the 1e-6 rule (exactly or nearly inside the
// span) leaves the Gram-Schmidt basis without that small residual direction,
// and the rows below it lose their full rank. Such bases are rare (they need
// a constraint nearly inside a coordinate subspace, such as a unit-vector
// constraint or a score column with two nearly equal last entries) and are
// then taken from orthonormal_complement()
// itself, so that the basis is always the Gram-Schmidt one.

namespace {

const double unit_tolerance = 1e-6;   // skip rule of the Gram-Schmidt loop
const double pivot_tolerance = 1e-9;  // smallest diagonal of R used directly

const char* const empty_range_message = "Mat::cols(): indices out of bounds or incorrectly used";

// Start of column c of X. With no constraint columns Ut and G have no rows
// and no memory, and colptr() would form a reference through a null pointer;
// the loops over their a rows then read nothing.
inline const double* column_of(const arma::mat& X, arma::uword c) {
  return X.memptr() + c * X.n_rows;
}
inline double* column_of(arma::mat& X, arma::uword c) { return X.memptr() + c * X.n_rows; }

// The row steps below take the order a of the factor as a template argument
// for the common small orders (the loops then unroll) and as a run-time value
// otherwise; the arithmetic is the same either way.
template <int A>
struct order {
  static arma::uword get(arma::uword) { return A; }
};
template <>
struct order<0> {
  static arma::uword get(arma::uword a) { return a; }
};

// Adds the row u (overwritten) to the upper triangular factor R by Givens
// rotations: afterwards R'R has grown by u u'.
template <int A>
void add_row(double* R, arma::uword a_, double* u) {
  const arma::uword a = order<A>::get(a_);  // column-major a x a: R(k, j) = R[k + j a]
  for (arma::uword k = 0; k < a; ++k) {
    const double y = u[k];
    if (y == 0.0) continue;
    const double x = R[k + k * a];
    const double r = std::sqrt(x * x + y * y);
    const double c = x / r;
    const double s = y / r;
    R[k + k * a] = r;
    u[k] = 0.0;
    for (arma::uword j = k + 1; j < a; ++j) {
      const double Rkj = R[k + j * a];
      R[k + j * a] = c * Rkj + s * u[j];
      u[j] = c * u[j] - s * Rkj;
    }
  }
}

template <int A>
bool usable_pivots(const double* R, arma::uword a_) {
  const arma::uword a = order<A>::get(a_);
  for (arma::uword k = 0; k < a; ++k) {
    if (!(std::fabs(R[k + k * a]) > pivot_tolerance)) return false;
  }
  return true;
}

// d_s and g_s from a factor R with usable pivots: w = R^-T u, c = |w|^2,
// g = d R^-1 w.
template <int A>
double solve_row(const double* R, arma::uword a_, const double* u, double* w, double* g) {
  const arma::uword a = order<A>::get(a_);
  double c = 0.0;
  for (arma::uword k = 0; k < a; ++k) {
    double x = u[k];
    for (arma::uword j = 0; j < k; ++j) x -= R[j + k * a] * w[j];
    w[k] = x / R[k + k * a];
    c += w[k] * w[k];
  }
  const double d = 1.0 / std::sqrt(1.0 + c);
  for (arma::uword k = a; k-- > 0;) {
    double x = w[k];
    for (arma::uword j = k + 1; j < a; ++j) x -= R[k + j * a] * g[j];
    g[k] = x / R[k + k * a];
  }
  for (arma::uword k = 0; k < a; ++k) g[k] *= d;
  return d;
}

// d and g of every row s, from the bottom. Rows whose factor R of the rows
// below is (nearly) singular are left as NaN: the last a rows always, others
// only in the rare bases described above. A rotation never shrinks a diagonal
// entry of R, so once every pivot is usable it stays usable.
template <int A>
void fill_rows_of_order(structured_complement& N) {
  const arma::uword n = N.Ut.n_cols;
  const arma::uword a = N.Ut.n_rows;
  arma::mat R_(a, a, arma::fill::zeros);
  arma::vec u_(a);
  arma::vec w_(a);
  double* R = R_.memptr();
  double* u = u_.memptr();
  double* w = w_.memptr();
  bool usable = false;
  for (arma::uword s = n; s-- > 0;) {
    const double* us = column_of(N.Ut, s);
    if (!usable) usable = usable_pivots<A>(R, a);
    if (usable) N.d[s] = solve_row<A>(R, a, us, w, column_of(N.G, s));
    for (arma::uword k = 0; k < a; ++k) u[k] = us[k];
    add_row<A>(R, a, u);
  }
}

void fill_rows(structured_complement& N) {
  switch (N.Ut.n_rows) {
    case 1:
      fill_rows_of_order<1>(N);
      break;
    case 2:
      fill_rows_of_order<2>(N);
      break;
    case 3:
      fill_rows_of_order<3>(N);
      break;
    case 4:
      fill_rows_of_order<4>(N);
      break;
    default:
      fill_rows_of_order<0>(N);
  }
}

// The unit vectors of the basis: e_0, e_1, ... while none is skipped. Returns
// false when a unit vector before the last one needed would be skipped, or its
// row could not be solved.
bool choose_rows(structured_complement& N) {
  const arma::uword n = N.Ut.n_cols;
  const arma::uword m = n - N.Ut.n_rows;
  N.rows.set_size(m);
  for (arma::uword s = 0; s < m; ++s) {
    if (!(N.d[s] > unit_tolerance)) return false;
    N.rows[s] = s;
  }
  return true;
}

// remove_projection() on raw columns: Q'v and Q t summed in the order of the
// matrix-vector products there, without their temporaries.
double remove_projection_small(const arma::mat& Q, arma::uword a, arma::vec& v_, double* t) {
  const arma::uword n = Q.n_rows;
  double* v = v_.memptr();
  if (a > 0) {
    for (int pass = 0; pass < 2; ++pass) {
      for (arma::uword j = 0; j < a; ++j) {
        const double* Qj = Q.colptr(j);
        double x = 0.0;
        for (arma::uword i = 0; i < n; ++i) x += Qj[i] * v[i];
        t[j] = x;
      }
      for (arma::uword i = 0; i < n; ++i) {
        double y = 0.0;
        for (arma::uword j = 0; j < a; ++j) y += t[j] * Q.at(i, j);
        v[i] = v[i] - y;
      }
    }
  }
  return arma::norm(v_);
}

}  // namespace

structured_complement make_structured_complement(const arma::mat& X) {
  const arma::uword n = X.n_rows;

  // The constraint basis exactly as orthonormal_complement() builds it, with
  // the same arithmetic: for nearly dependent constraint columns the span
  // itself, and so the complement, depends on its rounding.
  arma::mat Q(n, std::min<arma::uword>(X.n_cols, n));
  arma::uword a = 0;
  arma::vec v(n);
  arma::vec t(Q.n_cols);
  for (arma::uword i = 0; i < X.n_cols && a < n; ++i) {
    v = X.col(i);
    const double r = remove_projection_small(Q, a, v, t.memptr());
    if (r > 1e-10) Q.col(a++) = v / r;
  }
  if (a + 1 > n) throw std::out_of_range(empty_range_message);

  structured_complement N;
  // Without constraint columns the transpose of the empty block would be
  // formed through its (null) memory; the 0 x n factor is made directly.
  if (a == 0) {
    N.Ut.set_size(0, n);
  } else {
    N.Ut = Q.head_cols(a).t();
  }
  N.d.set_size(n);
  N.d.fill(arma::datum::nan);
  N.G.zeros(a, n);
  fill_rows(N);
  if (!choose_rows(N)) {
    N.dense = orthonormal_complement(X);
    // Each column starts at the row of its unit vector (entry d_s > 1e-6;
    // entries above it are rounding).
    N.rows.set_size(N.dense.n_cols);
    for (arma::uword t = 0; t < N.dense.n_cols; ++t) {
      arma::uword s = 0;
      while (std::fabs(N.dense(s, t)) <= 1e-8) ++s;
      N.rows[t] = s;
    }
  }
  return N;
}

arma::vec complement_t_times(const structured_complement& N, const arma::vec& m) {
  if (!N.dense.is_empty()) return N.dense.t() * m;
  const arma::uword n = N.Ut.n_cols;
  const arma::uword a = N.Ut.n_rows;
  if (m.n_elem != n) throw std::logic_error("complement_t_times: length mismatch");
  arma::vec out(N.rows.n_elem);
  arma::vec h(a, arma::fill::zeros);  // sum over i > s of u_i m_i
  arma::uword t = N.rows.n_elem;
  for (arma::uword s = n; s-- > 0;) {
    const double* us = column_of(N.Ut, s);
    if (t > 0 && N.rows[t - 1] == s) {
      --t;
      const double* gs = column_of(N.G, s);
      double x = 0.0;
      for (arma::uword k = 0; k < a; ++k) x += gs[k] * h[k];
      out[t] = N.d[s] * m[s] - x;
    }
    for (arma::uword k = 0; k < a; ++k) h[k] += us[k] * m[s];
  }
  return out;
}

arma::vec complement_times(const structured_complement& N, const arma::vec& z) {
  if (!N.dense.is_empty()) return N.dense * z;
  const arma::uword n = N.Ut.n_cols;
  const arma::uword a = N.Ut.n_rows;
  if (z.n_elem != N.rows.n_elem) throw std::logic_error("complement_times: length mismatch");
  arma::vec out(n);
  arma::vec p(a, arma::fill::zeros);  // sum over columns from rows above i of g z
  arma::uword t = 0;
  for (arma::uword i = 0; i < n; ++i) {
    const double* ui = column_of(N.Ut, i);
    double x = 0.0;
    for (arma::uword k = 0; k < a; ++k) x += ui[k] * p[k];
    if (t < N.rows.n_elem && N.rows[t] == i) {
      out[i] = N.d[i] * z[t] - x;
      const double* gi = column_of(N.G, i);
      for (arma::uword k = 0; k < a; ++k) p[k] += gi[k] * z[t];
      ++t;
    } else {
      out[i] = -x;
    }
  }
  return out;
}

arma::mat complement_matrix(const structured_complement& N) {
  if (!N.dense.is_empty()) return N.dense;
  const arma::uword n = N.Ut.n_cols;
  arma::mat out(n, N.rows.n_elem, arma::fill::zeros);
  for (arma::uword t = 0; t < N.rows.n_elem; ++t) {
    const arma::uword s = N.rows[t];
    out(s, t) = N.d[s];
    // Without constraint columns the entries below s are -0, as the dot
    // product of two empty columns gives.
    if (N.Ut.n_rows == 0) {
      for (arma::uword i = s + 1; i < n; ++i) out(i, t) = -0.0;
      continue;
    }
    for (arma::uword i = s + 1; i < n; ++i) out(i, t) = -arma::dot(N.Ut.col(i), N.G.col(s));
  }
  return out;
}
