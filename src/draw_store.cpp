#include "draw_store.h"

#include <climits>
#include <cstdint>

#include "updates.h"

namespace {

// 2^26 doubles, 0.54 GB: beyond the store of any one call, since the
// package runs long chains in chunks of kept draws.
const double largest_store_entries = 67108864.0;

// A kept draw outside the finite numbers means the chain has overflowed (the
// data or priors are at the edge of the double range, or a variance collapsed
// to zero); it is an error rather than a result.
void check_finite_draw(const draw_store& store, const sampler_setup& setup, std::int64_t t) {
  const arma::uword row = store.n_stored;
  const char* what = nullptr;
  if (!store.scalar.row(row).is_finite()) {
    what = "the scalar parameters";
  } else if (!store.deviance.row(row).is_finite()) {
    what = "the deviance";
  } else {
    for (int k = 0; k < setup.K && what == nullptr; ++k) {
      if (!store.alpha.slice(k).row(row).is_finite() || !store.gamma.slice(k).row(row).is_finite())
        what = "the scores";
    }
  }
  if (what != nullptr) {
    Rcpp::stop("the chain reached a non-finite value in %s at iteration %d; the data, priors or "
               "starting values are out of the range the sampler can represent",
               what, static_cast<long long>(t + 1));
  }
}

}  // namespace

int keep_count(const Rcpp::IntegerVector& keep_mask) {
  std::int64_t total = 0;
  for (R_xlen_t t = 0; t < keep_mask.size(); ++t) {
    const int entry = keep_mask[t];
    if (entry == NA_INTEGER) return NA_INTEGER;
    total += entry;
    // INT_MIN itself is R's NA, so it is out of range as well.
    if (total > INT_MAX || total <= INT_MIN)
      throw Rcpp::exception("[get] Integer overflow!", false);
  }
  return static_cast<int>(total);
}

draw_store allocate_draw_store(const sampler_setup& setup, int n_keep, arma::uword n_obs) {
  draw_store store;
  store.n_var_cols = setup.env_var ? setup.J : 1;
  store.n_tau_cols = setup.gge ? 0 : setup.I;
  const arma::uword n_cols =
      1 + store.n_var_cols + store.n_tau_cols + setup.J + static_cast<arma::uword>(setup.K);
  // A negative or NA keep count becomes a huge unsigned size, which the
  // allocation refuses with its size-limit error.
  const arma::uword rows = static_cast<arma::uword>(n_keep);
  const arma::uword K = static_cast<arma::uword>(setup.K);
  // A mask that asks for more draws than memory can hold is refused before
  // anything is allocated.
  const double entries = static_cast<double>(rows) * static_cast<double>(n_cols + (setup.I + setup.J) * K);
  if (n_keep > 0 && entries > largest_store_entries) {
    Rcpp::stop("keep_mask keeps %d draws, a draw store of %s GB, more than the %s GB allowed",
               n_keep, tfm::format("%.1f", entries * 8 / 1e9),
               tfm::format("%.1f", largest_store_entries * 8 / 1e9));
  }

  store.scalar.zeros(rows, n_cols);
  store.alpha.zeros(rows, setup.I, K);
  store.gamma.zeros(rows, setup.J, K);
  store.deviance.zeros(rows);
  store.lse.zeros(n_obs);
  store.lmean.zeros(n_obs);
  store.lm2.zeros(n_obs);
  store.lse.fill(-arma::datum::inf);
  return store;
}

void store_draw(draw_store& store, const chain_state& state, const sampler_setup& setup,
                const observations& obs, const arma::mat& interaction, std::int64_t t) {
  arma::rowvec row(store.scalar.n_cols);
  arma::uword c = 0;
  row(c++) = state.mu;
  for (arma::uword j = 0; j < store.n_var_cols; ++j) row(c++) = state.sigma2(j);
  for (arma::uword i = 0; i < store.n_tau_cols; ++i) row(c++) = state.tau(i);
  for (arma::uword j = 0; j < setup.J; ++j) row(c++) = state.delta(j);
  for (int k = 0; k < setup.K; ++k) row(c++) = state.lambda(k);
  store.scalar.row(store.n_stored) = row;

  for (int k = 0; k < setup.K; ++k) {
    store.alpha.slice(k).row(store.n_stored) = state.alpha.col(k).t();
    store.gamma.slice(k).row(store.n_stored) = state.gamma.col(k).t();
  }

  record_fit_diagnostics(state, setup, obs, interaction, store.n_stored, store.deviance, store.lse,
                         store.lmean, store.lm2);
  check_finite_draw(store, setup, t);
}

Rcpp::List draw_store_result(const draw_store& store) {
  return Rcpp::List::create(
      Rcpp::Named("scalar") = store.scalar, Rcpp::Named("alpha") = store.alpha,
      Rcpp::Named("gamma") = store.gamma, Rcpp::Named("deviance") = store.deviance,
      Rcpp::Named("lse") = store.lse, Rcpp::Named("lmean") = store.lmean,
      Rcpp::Named("lm2") = store.lm2, Rcpp::Named("accept") = Rcpp::NumericVector::create(NA_REAL));
}
