#pragma once

#include <RcppArmadillo.h>

#include "draw_store.h"
#include "sampler.h"

// Orthonormal sum-to-zero contrasts: an (n - 1) x n matrix H with H H' = I and
// H' H = I - 11'/n.
arma::mat contrast_basis(arma::uword n);

// H x (n - 1 entries) and H' z (n entries) of that matrix in O(n).
arma::vec contrast_times(const arma::vec& x);
arma::vec contrast_t_times(const arma::vec& z, arma::uword n);

// alpha diag(lambda) gamma' and mu + tau[i] + delta[j] + (alpha diag(lambda) gamma')[i, j]
// of the current state.
arma::mat interaction_means(const chain_state& state);
// The same into A, which keeps its memory when it already has the size.
void interaction_means(const chain_state& state, arma::mat& A);
arma::mat fitted_means(const chain_state& state);
// The same from the interaction matrix of the current state, when a step has
// just formed it.
arma::mat fitted_means(const chain_state& state, const arma::mat& interaction);

// M x for x of M.n_cols entries and M' x for x of M.n_rows entries, M the table
// of cell means (the caller checks the lengths).
arma::vec table_times(const arma::mat& M, const double* x);
arma::vec table_t_times(const arma::mat& M, const double* x);

// Cell means and within-cell sums of squares of the observed table.
void check_cell_summaries(const sampler_setup& setup);
cell_summaries observed_cell_summaries(const sampler_setup& setup);

// Completes an unbalanced table by drawing the missing replicates of every
// cell from the current model.
void impute_missing_replicates(cell_summaries& cells, const chain_state& state,
                               const sampler_setup& setup);

// Grand mean and main effects. The per-environment version also returns the
// additive fit (tau[i] + mu) + delta[j] of the new values, which the later
// steps of the iteration use.
void update_main_effects_common(chain_state& state, const sampler_setup& setup,
                                const arma::mat& cell_means);
void update_main_effects_env(chain_state& state, const sampler_setup& setup,
                             const arma::mat& cell_means, arma::mat& additive_fit);

// Singular value of term k. The common-variance version returns
// v = cell_means * gamma[, k]; the per-environment version returns the residual
// E_k of all terms but k and g = gamma[, k] % w, which the score draws reuse.
arma::vec update_singular_value_common(chain_state& state, const sampler_setup& setup,
                                       const arma::mat& cell_means, arma::uword k);
void update_singular_value_env(chain_state& state, const sampler_setup& setup,
                               const arma::mat& cell_means, const arma::mat& additive_fit,
                               arma::uword k, arma::mat& E_k, arma::vec& g);

// Term k of the multiplicative sweep: singular value, genotype scores,
// environment scores, then the optional sign alignment.
void update_term_common(chain_state& state, const sampler_setup& setup, const arma::mat& cell_means,
                        arma::uword k);
void update_term_env(chain_state& state, const sampler_setup& setup, const arma::mat& cell_means,
                     const arma::mat& additive_fit, arma::uword k);

// Joint redraw of score-column pairs where single columns can only flip sign,
// then the sign alignment of every term (common-variance branch, K >= 2).
void update_score_pairs(chain_state& state, const sampler_setup& setup,
                        const arma::mat& cell_means);

// Negates alpha[, k] and gamma[, k] together when alpha[, k] points away from
// the reference column.
void align_term_signs(chain_state& state, const sampler_setup& setup, arma::uword k);

// Both also return the interaction alpha diag(lambda) gamma' of the final
// scores of the iteration, which the store step reuses.
void update_residual_variances_common(chain_state& state, const sampler_setup& setup,
                                      const cell_summaries& cells, arma::mat& interaction);
void update_residual_variances_env(chain_state& state, const sampler_setup& setup,
                                   const cell_summaries& cells, const arma::mat& additive_fit,
                                   arma::mat& interaction);

// Deviance of the observed replicates and the running pointwise
// log-likelihood summaries of one kept draw.
void record_fit_diagnostics(const chain_state& state, const sampler_setup& setup,
                            const observations& obs, const arma::mat& interaction, arma::uword row,
                            arma::vec& deviance, arma::vec& lse, arma::vec& lmean, arma::vec& lm2);
