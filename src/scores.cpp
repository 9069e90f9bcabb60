#include <Rmath.h>

#include "generators.h"
#include "updates.h"

// Score columns are drawn one at a time on the unit sphere of the subspace
// left free by the other columns of their matrix (and, where the model asks
// for it, by the ones vector): a column is N z with N an orthonormal basis of
// that complement and z a unit vector drawn in its coordinates.

// The basis is the Gram-Schmidt one of orthonormal_complement(), held in its
// structured form so that a column step costs O(n K) rather than O(n^3).

static structured_complement genotype_complement(const chain_state& state, arma::uword k) {
  return make_structured_complement(columns_except(state.alpha, k, true));
}

static structured_complement environment_complement(const chain_state& state,
                                                    const sampler_setup& setup, arma::uword k) {
  return make_structured_complement(columns_except(state.gamma, k, !setup.gge));
}

void align_term_signs(chain_state& state, const sampler_setup& setup, arma::uword k) {
  const double t = arma::dot(state.alpha.col(k), setup.alpha_ref.col(k));
  if (t < 0.0) {
    state.alpha.col(k) = -state.alpha.col(k);
    state.gamma.col(k) = -state.gamma.col(k);
  }
}

// One residual variance: both score columns have von Mises-Fisher
// conditionals, with the matrix von Mises-Fisher priors P0 and Q0 added to
// their data terms.
void update_term_common(chain_state& state, const sampler_setup& setup, const arma::mat& cell_means,
                        arma::uword k) {
  const double s = state.sigma2(0);
  const arma::vec v = update_singular_value_common(state, setup, cell_means, k);

  {
    const structured_complement N = genotype_complement(state, k);
    const arma::vec m = (state.lambda(k) * setup.r) * v + setup.prior.P0.col(k);
    const arma::vec h = complement_t_times(N, m) / s;
    state.alpha.col(k) = complement_times(N, sample_vmf_vector(h));
  }
  {
    const structured_complement N = environment_complement(state, setup, k);
    arma::arma_assert_mul_size(cell_means.n_cols, cell_means.n_rows, state.alpha.n_rows, 1,
                               "matrix multiplication");
    const arma::vec u = table_t_times(cell_means, state.alpha.colptr(k));
    const arma::vec m = (state.lambda(k) * setup.r) * u + setup.prior.Q0.col(k);
    const arma::vec h = complement_t_times(N, m) / s;
    state.gamma.col(k) = complement_times(N, sample_vmf_vector(h));
  }

  if (setup.align_signs) align_term_signs(state, setup, k);
}

// Current environment column in complement coordinates. A column with no
// component in the complement (a start that breaks the constraints, such as
// an all-zero column) starts from the first complement direction instead of
// a non-finite vector.
static arma::vec complement_coordinates(const structured_complement& N, const arma::vec& column) {
  arma::vec x0 = complement_t_times(N, column);
  const double length = arma::norm(x0);
  if (length > 0.0 && std::isfinite(length)) {
    x0 = x0 / length;
  } else {
    x0.zeros();
    x0(0) = 1.0;
  }
  return x0;
}

// One residual variance per environment: the genotype column is von
// Mises-Fisher; the unequal weights give the environment column a quadratic
// term, so it takes one Bingham-von Mises-Fisher step from its current value.
void update_term_env(chain_state& state, const sampler_setup& setup, const arma::mat& cell_means,
                     const arma::mat& additive_fit, arma::uword k) {
  arma::mat E_k;
  arma::vec g;
  update_singular_value_env(state, setup, cell_means, additive_fit, k, E_k, g);
  const arma::vec w = 1.0 / state.sigma2;

  {
    const structured_complement N = genotype_complement(state, k);
    const arma::vec h = (state.lambda(k) * setup.r) * complement_t_times(N, table_times(E_k, g.memptr()));
    state.alpha.col(k) = complement_times(N, sample_vmf_vector(h));
  }
  {
    const structured_complement N = environment_complement(state, setup, k);
    const arma::vec u = table_t_times(E_k, state.alpha.colptr(k));
    const arma::vec m = (u % w) * (state.lambda(k) * setup.r);
    const double q = ((-0.5 * setup.r) * state.lambda(k)) * state.lambda(k);
    // A is formed from the materialised J x d basis, summed as the dense
    // product: the eigenvectors that the Bingham step takes from it are
    // sensitive to the rounding of A when eigenvalues are close, and this
    // grouping keeps that rounding where the Gram-Schmidt basis had it.
    const arma::mat basis = complement_matrix(N);
    const arma::mat A = (basis.t() * arma::diagmat(q * w)) * basis;
    const arma::vec x0 = complement_coordinates(N, state.gamma.col(k));
    const arma::vec c = complement_t_times(N, m);
    state.gamma.col(k) = complement_times(N, sample_bmf_vector(x0, c, A));
  }

  if (setup.align_signs) align_term_signs(state, setup, k);
}

void update_score_pairs(chain_state& state, const sampler_setup& setup,
                        const arma::mat& cell_means) {
  const double s = state.sigma2(0);
  const arma::uword K = static_cast<arma::uword>(setup.K);
  const arma::uword ones_columns = setup.gge ? 0 : 1;

  if (setup.I - 1 == K) {
    const arma::mat G_alpha =
        (setup.r * cell_means * state.gamma * arma::diagmat(state.lambda) + setup.prior.P0) / s;
    sample_column_pairs(state.alpha, G_alpha, true);
  }
  if (setup.J - ones_columns == K) {
    const arma::mat G_gamma =
        (setup.r * cell_means.t() * state.alpha * arma::diagmat(state.lambda) + setup.prior.Q0) / s;
    sample_column_pairs(state.gamma, G_gamma, !setup.gge);
  }
  if (setup.align_signs) {
    for (arma::uword k = 0; k < K; ++k) align_term_signs(state, setup, k);
  }
}
