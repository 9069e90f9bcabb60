#include <Rmath.h>

#include "updates.h"

// Column j of the interaction from its first K terms: scaled holds the
// columns alpha[, k] lambda[k] (I rows), added in the order k = 0, 1, ...
template <int K>
static void add_terms(const double* scaled, arma::uword I, const arma::mat& gamma, arma::uword j,
                      double* Aj) {
  double c[K];
  for (int k = 0; k < K; ++k) c[k] = gamma(j, k);
  for (arma::uword i = 0; i < I; ++i) {
    double x = scaled[i] * c[0];
    for (int k = 1; k < K; ++k) x += scaled[i + k * I] * c[k];
    Aj[i] = x;
  }
}

arma::mat interaction_means(const chain_state& state) {
  arma::mat A;
  interaction_means(state, A);
  return A;
}

void interaction_means(const chain_state& state, arma::mat& A) {
  const arma::mat& alpha = state.alpha;
  const arma::mat& gamma = state.gamma;
  const arma::vec& lambda = state.lambda;
  const arma::uword I = alpha.n_rows;
  const arma::uword J = gamma.n_rows;
  // The shapes alpha * diagmat(lambda) * gamma' would refuse.
  arma::arma_assert_mul_size(I, alpha.n_cols, lambda.n_elem, lambda.n_elem,
                             "matrix multiplication");
  arma::arma_assert_mul_size(I, lambda.n_elem, gamma.n_cols, J, "matrix multiplication");

  // Term by term, as the matrix product sums: entry (i, j) adds
  // (alpha[i, k] lambda[k]) gamma[j, k] for k = 0, 1, ... The sum of an entry
  // is kept in a register for the common small K.
  const arma::uword K = lambda.n_elem;
  A.set_size(I, J);
  arma::mat scaled(I, K);
  for (arma::uword k = 0; k < K; ++k) {
    const double* a = alpha.colptr(k);
    double* s = scaled.colptr(k);
    for (arma::uword i = 0; i < I; ++i) s[i] = a[i] * lambda[k];
  }
  for (arma::uword j = 0; j < J; ++j) {
    double* Aj = A.colptr(j);
    switch (K) {
      case 0:
        for (arma::uword i = 0; i < I; ++i) Aj[i] = 0.0;
        break;
      case 1:
        add_terms<1>(scaled.memptr(), I, gamma, j, Aj);
        break;
      case 2:
        add_terms<2>(scaled.memptr(), I, gamma, j, Aj);
        break;
      case 3:
        add_terms<3>(scaled.memptr(), I, gamma, j, Aj);
        break;
      default:
        add_terms<3>(scaled.memptr(), I, gamma, j, Aj);
        for (arma::uword k = 3; k < K; ++k) {
          const double c = gamma(j, k);
          const double* s = scaled.colptr(k);
          for (arma::uword i = 0; i < I; ++i) Aj[i] += s[i] * c;
        }
    }
  }
}

arma::mat fitted_means(const chain_state& state) {
  return fitted_means(state, interaction_means(state));
}

arma::mat fitted_means(const chain_state& state, const arma::mat& interaction) {
  const arma::uword I = state.tau.n_elem;
  const arma::uword J = state.delta.n_elem;
  arma::mat F = interaction;
  // The additive part is added in place, in the grouping of the fitted means;
  // scores that do not match the effects fail as the matrix sum would.
  arma::arma_assert_same_size(I, J, F.n_rows, F.n_cols, "addition");
  for (arma::uword j = 0; j < J; ++j) {
    const double delta_j = state.delta[j];
    double* Fj = F.colptr(j);
    for (arma::uword i = 0; i < I; ++i) Fj[i] = ((state.tau[i] + state.mu) + delta_j) + Fj[i];
  }
  return F;
}

static std::string count_label(double n) {
  if (ISNA(n)) return "NA";
  if (ISNAN(n)) return "NaN";
  if (!std::isfinite(n)) return n > 0 ? "Inf" : "-Inf";
  return tfm::format("%g", n);
}

// The imputation loop needs a usable count in every cell and usable totals in
// every observed cell; anything else would feed NaN into the whole chain or
// ask for an unbounded number of draws.
void check_cell_summaries(const sampler_setup& setup) {
  for (arma::uword j = 0; j < setup.J; ++j) {
    for (arma::uword i = 0; i < setup.I; ++i) {
      const double n = setup.cell_n(i, j);
      if (!std::isfinite(n) || n < 0.0) {
        Rcpp::stop("cell_n must hold finite, non-negative replicate counts; cell (%d, %d) holds %s",
                   i + 1, j + 1, count_label(n));
      }
      // A count is the number of observed replicates of the cell, and the
      // imputation draws r - n more: a fraction or a count beyond r has no
      // such meaning.
      if (n > setup.r || n != std::floor(n)) {
        Rcpp::stop("cell_n[%d, %d] = %s is not a whole number from 0 to r = %d", i + 1, j + 1,
                   count_label(n), setup.r_int);
      }
      // An empty cell's total enters its completed total as well, so it
      // must be finite too (normally 0).
      if (!(std::isfinite(setup.cell_sum(i, j)) && std::isfinite(setup.cell_sumsq(i, j)))) {
        Rcpp::stop(
            "cell_sum and cell_sumsq must be finite; cell (%d, %d) has a non-finite total or sum "
            "of squares",
            i + 1, j + 1);
      }
      // Totals beyond this size overflow the squares and cross products of
      // the updates; no standardised trial comes near it.
      if (std::fabs(setup.cell_sum(i, j)) > 1e100 || std::fabs(setup.cell_sumsq(i, j)) > 1e100) {
        Rcpp::stop("cell_sum and cell_sumsq must be at most 1e+100 in size; cell (%d, %d) holds %s "
                   "and %s",
                   i + 1, j + 1, tfm::format("%g", setup.cell_sum(i, j)),
                   tfm::format("%g", setup.cell_sumsq(i, j)));
      }
    }
  }
}

// The sum of squares q - t^2 / divisor of one cell about its mean. For a cell
// of at most r replicates it cannot be negative, and a negative value is the
// rounding of identical replicates (q and t^2 / divisor equal up to the last
// bit): it counts as zero, or a residual variance could be drawn negative. A
// cell of more than r replicates, whose mean is still its total over r, keeps
// the value as it comes.
static double cell_within_ss(double q, double t, double divisor, double count, double r) {
  const double ss = q - t * t / divisor;
  if (ss < 0.0 && count <= r) return 0.0;
  return ss;
}

cell_summaries observed_cell_summaries(const sampler_setup& setup) {
  cell_summaries cells;
  cells.cell_means = setup.cell_sum / setup.r;
  cells.within_ss.zeros(setup.J);
  for (arma::uword j = 0; j < setup.J; ++j) {
    for (arma::uword i = 0; i < setup.I; ++i) {
      const double n = setup.cell_n(i, j);
      if (n > 0) {
        const double t = setup.cell_sum(i, j);
        cells.within_ss(j) = cell_within_ss(setup.cell_sumsq(i, j), t, n, n, setup.r) +
                             cells.within_ss(j);
      }
    }
  }
  return cells;
}

// Data augmentation: every cell is completed to r replicates with draws from
// the current model, so that all later updates see a balanced table. The
// imputed values are not kept; each iteration starts again from the observed
// totals.
void impute_missing_replicates(cell_summaries& cells, const chain_state& state,
                               const sampler_setup& setup) {
  const arma::mat F = fitted_means(state);
  cells.within_ss.zeros();
  for (arma::uword j = 0; j < setup.J; ++j) {
    const double sd = std::sqrt(setup.env_var ? state.sigma2(j) : state.sigma2(0));
    for (arma::uword i = 0; i < setup.I; ++i) {
      const double observed = setup.cell_n(i, j);
      // Counts at or above r need no draws; checking first keeps the integer
      // conversion in range.
      int n = observed >= setup.r ? setup.r_int : static_cast<int>(observed);
      double t = setup.cell_sum(i, j);
      double q = setup.cell_sumsq(i, j);
      while (n < setup.r_int) {
        const double y = norm_rand() * sd + F(i, j);
        ++n;
        t += y;
        q += y * y;
      }
      cells.cell_means(i, j) = t / setup.r;
      cells.within_ss(j) = cell_within_ss(q, t, setup.r, observed, setup.r) + cells.within_ss(j);
    }
  }
}
