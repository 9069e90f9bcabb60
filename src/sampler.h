#pragma once

#include <RcppArmadillo.h>

// Current value of every model parameter of one chain.
struct chain_state {
  double mu = 0.0;
  arma::vec tau;     // genotype effects, I
  arma::vec delta;   // environment effects, J
  arma::vec lambda;  // singular values, K
  arma::mat alpha;   // genotype scores, I x K
  arma::mat gamma;   // environment scores, J x K
  arma::vec sigma2;  // residual variances: J per environment, else entry 0
};

// Hyperparameters, with the prior means of the main effects already mapped
// into the sum-to-zero contrast coordinates.
struct model_priors {
  double mu_mean = 0.0;
  double mu_var = 0.0;
  double tau_var = 0.0;
  double delta_var = 0.0;
  arma::vec lambda_mean;
  double lambda_var = 0.0;
  double nu = 0.0;
  bool conj = false;
  double n0 = 0.0;
  arma::mat P0;
  arma::mat Q0;
  arma::vec tau_mean_c;
  arma::vec delta_mean_c;
  arma::vec s2;
};

// Everything that stays fixed for the whole call: the observed table, the
// model settings, the contrast bases and the priors.
struct sampler_setup {
  const arma::mat& cell_sum;
  const arma::mat& cell_sumsq;
  const arma::mat& cell_n;
  const arma::mat& alpha_ref;
  arma::uword I = 0;
  arma::uword J = 0;
  int K = 0;
  int r_int = 1;
  double r = 1.0;   // replicates per complete cell
  double rI = 1.0;  // r * I, formed as an integer product
  double rJ = 1.0;  // r * J, formed as an integer product
  double N = 1.0;   // (I * r) * J
  bool gge = false;
  bool env_var = false;
  bool align_signs = false;
  bool balanced = true;
  arma::mat H_J;  // sum-to-zero contrasts of the environments, per-environment branch only
  model_priors prior;

  sampler_setup(const arma::mat& cell_sum_, const arma::mat& cell_sumsq_, const arma::mat& cell_n_,
                const arma::mat& alpha_ref_)
      : cell_sum(cell_sum_), cell_sumsq(cell_sumsq_), cell_n(cell_n_), alpha_ref(alpha_ref_) {}
};

// The completed table of one iteration: cell means and per-environment
// within-cell sums of squares.
struct cell_summaries {
  arma::mat cell_means;
  arma::vec within_ss;
};

Rcpp::List qnv_gibbs_cpp(const arma::mat& cell_sum, const arma::mat& cell_sumsq,
                         const arma::mat& cell_n, int r, int K, bool gge, bool env_var,
                         Rcpp::List prior_list, Rcpp::List init_list, const arma::mat& alpha_ref,
                         bool align_signs, int n_iter, const Rcpp::IntegerVector& keep_mask,
                         const arma::vec& y_obs, const arma::uvec& obs_cell, bool obs_loglik);
