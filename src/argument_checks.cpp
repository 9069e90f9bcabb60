#include "argument_checks.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The imputation draws r - n replicates of every cell on every iteration, so
// r bounds the work of one iteration; no replicated trial comes near this.
const int largest_replicate_count = 10000;

// Means, scores and their priors beyond this size make the sums of squares
// and the products of three of them that the updates form overflow, and the
// chain would fill with Inf and NaN. No standardised trial comes near it.
const double largest_magnitude = 1e100;

// A number as R prints it, NA and NaN told apart.
std::string number_label(double x) {
  if (ISNA(x)) return "NA";
  if (ISNAN(x)) return "NaN";
  if (!std::isfinite(x)) return x > 0 ? "Inf" : "-Inf";
  return tfm::format("%g", x);
}

int as_int(arma::uword n) { return static_cast<int>(std::min<arma::uword>(n, INT_MAX)); }

bool moderate(double x) { return std::isfinite(x) && std::fabs(x) <= largest_magnitude; }

void check_positive(double value, const char* list, const char* key) {
  if (!(std::isfinite(value) && value > 0.0)) {
    Rcpp::stop("%s$%s must be finite and positive, not %s", list, key, number_label(value));
  }
}

void check_moderate(double value, const char* list, const char* key) {
  if (!moderate(value)) {
    Rcpp::stop("%s$%s must be finite and at most %s in size, not %s", list, key,
               number_label(largest_magnitude), number_label(value));
  }
}

// The first n entries of x (all of a matrix, column by column).
void check_moderate_entries(const double* x, arma::uword n, const char* list, const char* key) {
  for (arma::uword e = 0; e < n; ++e) {
    if (!moderate(x[e])) {
      Rcpp::stop("%s$%s must hold finite values of at most %s in size; entry %d is %s", list, key,
                 number_label(largest_magnitude), as_int(e + 1), number_label(x[e]));
    }
  }
}

void check_length(const arma::vec& x, arma::uword n, const char* list, const char* key,
                  const char* what) {
  if (x.n_elem != n) {
    Rcpp::stop("%s$%s must have %s = %d entries, not %d", list, key, what, as_int(n),
               as_int(x.n_elem));
  }
}

void check_shape(const arma::mat& X, arma::uword rows, arma::uword cols, const char* list,
                 const char* key, const char* what) {
  if (X.n_rows != rows || X.n_cols != cols) {
    Rcpp::stop("%s$%s must be a %d x %d matrix (%s), not %d x %d", list, key, as_int(rows),
               as_int(cols), what, as_int(X.n_rows), as_int(X.n_cols));
  }
}

}  // namespace

void check_table_and_terms(const sampler_setup& setup) {
  const int I = as_int(setup.I);
  const int J = as_int(setup.J);
  const arma::mat* cells[] = {&setup.cell_sumsq, &setup.cell_n};
  const char* names[] = {"cell_sumsq", "cell_n"};
  for (int m = 0; m < 2; ++m) {
    if (cells[m]->n_rows != setup.I || cells[m]->n_cols != setup.J) {
      Rcpp::stop("%s must be a %d x %d matrix like cell_sum, not %d x %d", names[m], I, J,
                 as_int(cells[m]->n_rows), as_int(cells[m]->n_cols));
    }
  }
  if (setup.r_int < 1 || setup.r_int > largest_replicate_count) {
    Rcpp::stop("r must be a whole number of replicates from 1 to %d, not %d",
               largest_replicate_count, setup.r_int);
  }
  // A score column is drawn in the complement of the other columns and of the
  // ones vector (environment scores: without it in the GGE form), which is
  // empty beyond these many terms.
  const int most_terms = std::max(0, std::min(I - 1, setup.gge ? J : J - 1));
  if (setup.K > most_terms) {
    Rcpp::stop("K must be at most %d for a table of %d genotypes and %d environments%s, not %d",
               most_terms, I, J, setup.gge ? " in the GGE form" : "", setup.K);
  }
}

void check_priors(const model_priors& prior, const sampler_setup& setup) {
  const arma::uword K = static_cast<arma::uword>(setup.K);
  check_positive(prior.mu_var, "prior_list", "mu_var");
  check_positive(prior.tau_var, "prior_list", "tau_var");
  check_positive(prior.delta_var, "prior_list", "delta_var");
  check_positive(prior.lambda_var, "prior_list", "lambda_var");
  if (!(std::isfinite(prior.nu) && prior.nu >= 0.0)) {
    Rcpp::stop("prior_list$nu must be finite and non-negative, not %s", number_label(prior.nu));
  }
  for (arma::uword j = 0; j < prior.s2.n_elem; ++j) {
    if (!(std::isfinite(prior.s2(j)) && prior.s2(j) >= 0.0)) {
      Rcpp::stop("prior_list$s2 must hold finite, non-negative values; entry %d is %s",
                 as_int(j + 1), number_label(prior.s2(j)));
    }
  }
  if (prior.s2.n_elem == 0) Rcpp::stop("prior_list$s2 must have at least one entry");

  check_moderate(prior.mu_mean, "prior_list", "mu_mean");
  if (prior.lambda_mean.n_elem < K) {
    Rcpp::stop("prior_list$lambda_mean must have at least K = %d entries, not %d", setup.K,
               as_int(prior.lambda_mean.n_elem));
  }
  check_moderate_entries(prior.lambda_mean.memptr(), K, "prior_list", "lambda_mean");
  // The prior means of the effects are held as their contrast coordinates,
  // which are finite and moderate when the means are.
  if (!prior.tau_mean_c.is_empty() &&
      !arma::all(arma::abs(prior.tau_mean_c) <= largest_magnitude)) {
    Rcpp::stop("prior_list$tau_mean must hold finite values of at most %s in size",
               number_label(largest_magnitude));
  }
  if (!prior.delta_mean_c.is_empty() &&
      !arma::all(arma::abs(prior.delta_mean_c) <= largest_magnitude)) {
    Rcpp::stop("prior_list$delta_mean must hold finite values of at most %s in size",
               number_label(largest_magnitude));
  }

  if (setup.env_var) return;
  if (prior.conj) check_positive(prior.n0, "prior_list", "n0");
  check_shape(prior.P0, setup.I, K, "prior_list", "P0", "I x K");
  check_moderate_entries(prior.P0.memptr(), prior.P0.n_elem, "prior_list", "P0");
  check_shape(prior.Q0, setup.J, K, "prior_list", "Q0", "J x K");
  check_moderate_entries(prior.Q0.memptr(), prior.Q0.n_elem, "prior_list", "Q0");
}

void check_starting_values(const chain_state& state, const sampler_setup& setup, bool has_mean) {
  const arma::uword K = static_cast<arma::uword>(setup.K);
  const arma::vec& sigma2 = state.sigma2;
  if (setup.env_var) {
    check_length(sigma2, setup.J, "init_list", "sigma2", "J");
  } else if (sigma2.n_elem == 0) {
    Rcpp::stop("init_list$sigma2 must have at least one entry");
  }
  // With one common variance only entry 0 is used; further entries are left
  // as they are.
  const arma::uword n_used = setup.env_var ? setup.J : 1;
  for (arma::uword j = 0; j < n_used; ++j) {
    if (!(std::isfinite(sigma2(j)) && sigma2(j) > 0.0)) {
      Rcpp::stop("init_list$sigma2 must hold finite, positive variances; entry %d is %s",
                 as_int(j + 1), number_label(sigma2(j)));
    }
  }

  check_length(state.lambda, K, "init_list", "lambda", "K");
  check_moderate_entries(state.lambda.memptr(), K, "init_list", "lambda");
  check_shape(state.alpha, setup.I, K, "init_list", "alpha", "I x K");
  check_moderate_entries(state.alpha.memptr(), state.alpha.n_elem, "init_list", "alpha");
  check_shape(state.gamma, setup.J, K, "init_list", "gamma", "J x K");
  check_moderate_entries(state.gamma.memptr(), state.gamma.n_elem, "init_list", "gamma");

  if (has_mean) {
    check_moderate(state.mu, "init_list", "mu");
    check_length(state.tau, setup.I, "init_list", "tau", "I");
    check_moderate_entries(state.tau.memptr(), setup.I, "init_list", "tau");
    check_length(state.delta, setup.J, "init_list", "delta", "J");
    check_moderate_entries(state.delta.memptr(), setup.J, "init_list", "delta");
  }

  // The reference directions are read only by the sign alignment.
  if (setup.align_signs && (setup.alpha_ref.n_rows != setup.I || setup.alpha_ref.n_cols < K)) {
    Rcpp::stop(
        "alpha_ref must have I = %d rows and at least K = %d columns when align_signs is "
        "TRUE, not %d x %d",
        as_int(setup.I), setup.K, as_int(setup.alpha_ref.n_rows), as_int(setup.alpha_ref.n_cols));
  }
}

void check_observations(const arma::vec& y_obs, const arma::uvec& obs_cell, bool obs_loglik,
                        const sampler_setup& setup) {
  if (!obs_loglik) return;
  const arma::uword n_obs = y_obs.n_elem;
  if (obs_cell.n_elem < n_obs) {
    Rcpp::stop("obs_cell must have an entry for each of the %d observations, not %d", as_int(n_obs),
               as_int(obs_cell.n_elem));
  }
  const arma::uword n_cells = setup.I * setup.J;
  for (arma::uword o = 0; o < n_obs; ++o) {
    if (obs_cell(o) >= n_cells) {
      Rcpp::stop("obs_cell entry %d is an index out of bounds for a table of %d cells",
                 as_int(o + 1), as_int(n_cells));
    }
    if (!moderate(y_obs(o))) {
      Rcpp::stop("y_obs must hold finite values of at most %s in size; entry %d is %s",
                 number_label(largest_magnitude), as_int(o + 1), number_label(y_obs(o)));
    }
  }
}
