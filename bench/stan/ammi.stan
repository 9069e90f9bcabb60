// The Bayesian AMMI model as quenvale fits it, for sampling with NUTS.
//
// A plot of genotype i in environment j is normal with mean
//   mu + tau_i + delta_j + sum_k lambda_k alpha_ik gamma_jk
// and variance sigma2_j (one per environment) or sigma2 (one common).
// The likelihood is that of the plots, taken from each observed cell's
// count n, mean ybar and within-cell sum of squares W:
//   sum over its plots of (y - m)^2 = W + n (ybar - m)^2.
// Cells without plots do not enter it.
//
// Priors, as in qnv_prior():
// - mu ~ N(mu_mean, mu_sd^2);
// - tau = H_I' z_tau, delta = H_J' z_delta with H the (n - 1) x n
//   orthonormal sum-to-zero contrasts, z_tau ~ N(0, tau_sd^2) and
//   z_delta ~ N(0, delta_sd^2) coordinate by coordinate;
// - lambda_k ~ N(lambda_mean_k, lambda_sd^2) restricted to
//   lambda_1 > ... > lambda_K > 0: the restriction's normalising constant
//   does not depend on the parameters, so the product of the normal
//   densities on the ordered set is the prior up to a constant;
// - alpha uniform on the I x K matrices of orthonormal columns orthogonal to
//   the ones vector, gamma likewise (J x K): alpha = H_I' P(Z_alpha) with
//   Z_alpha an (I - 1) x K matrix of independent N(0, 1) and P(Z) =
//   Z (Z'Z)^(-1/2) its polar factor, which is uniform on the orthonormal
//   (I - 1) x K matrices because the law of Z is invariant under rotations
//   and P(O Z) = O P(Z); H_I' maps those onto the orthonormal columns
//   orthogonal to the ones;
// - each residual variance scaled inverse chi-square with nu degrees of
//   freedom and scale s2 (nu s2 / sigma2 ~ chi2_nu), or 1 / sigma2 for
//   nu = 0.
//
// Signs of the terms are not fixed: the posterior has 2^K mirror images
// (negating column k of both alpha and gamma), and chains may settle in
// different ones. Compare chains on quantities that do not depend on the
// signs: the cell means, the singular values, the variances.
functions {
  // Z (Z'Z)^(-1/2), Z of full column rank. For K = 2 the inverse square
  // root has a closed form, smooth in Z: with s = sqrt(det M) and
  // t = sqrt(tr M + 2 s), sqrt(M) = (M + s I) / t and
  // M^(-1/2) = adj(M + s I) / (s t). Otherwise from the eigenvectors.
  matrix polar_factor(matrix Z) {
    int K = cols(Z);
    matrix[K, K] M = crossprod(Z);
    matrix[K, K] root_inv;
    if (K == 1) {
      root_inv[1, 1] = 1 / sqrt(M[1, 1]);
    } else if (K == 2) {
      real s = sqrt(M[1, 1] * M[2, 2] - M[1, 2] * M[2, 1]);
      real t = sqrt(M[1, 1] + M[2, 2] + 2 * s);
      root_inv[1, 1] = (M[2, 2] + s) / (s * t);
      root_inv[2, 2] = (M[1, 1] + s) / (s * t);
      root_inv[1, 2] = -M[1, 2] / (s * t);
      root_inv[2, 1] = root_inv[1, 2];
    } else {
      vector[K] values = eigenvalues_sym(M);
      matrix[K, K] vectors = eigenvectors_sym(M);
      root_inv = diag_post_multiply(vectors, inv_sqrt(values)) * vectors';
    }
    return Z * root_inv;
  }
}
data {
  int<lower=2> I;
  int<lower=2> J;
  int<lower=1> K;
  int<lower=1> N;                  // observed cells
  int<lower=1, upper=I> gen[N];
  int<lower=1, upper=J> env[N];
  vector<lower=1>[N] n;            // plots of the cell
  vector[N] ybar;                  // their mean
  vector<lower=0>[N] within_ss;    // their sum of squares about it
  matrix[I - 1, I] H_I;
  matrix[J - 1, J] H_J;
  int<lower=0, upper=1> env_var;   // one residual variance per environment
  real mu_mean;
  real<lower=0> mu_sd;
  real<lower=0> tau_sd;
  real<lower=0> delta_sd;
  vector[K] lambda_mean;
  real<lower=0> lambda_sd;
  real<lower=0> nu;
  vector<lower=0>[env_var ? J : 1] s2;
}
transformed data {
  int S = env_var ? J : 1;
  vector[K] lambda_mean_rising;    // the prior means in increasing order
  int var_of[N];                   // the residual variance of each cell
  for (c in 1:N) var_of[c] = env_var ? env[c] : 1;
  for (k in 1:K) lambda_mean_rising[k] = lambda_mean[K + 1 - k];
}
parameters {
  real mu;
  vector[I - 1] z_tau;
  vector[J - 1] z_delta;
  positive_ordered[K] lambda_rising;  // lambda in increasing order
  matrix[I - 1, K] Z_alpha;
  matrix[J - 1, K] Z_gamma;
  vector<lower=0>[S] sigma2;
}
transformed parameters {
  vector[K] lambda;
  matrix[I, K] alpha = H_I' * polar_factor(Z_alpha);
  matrix[J, K] gamma = H_J' * polar_factor(Z_gamma);
  for (k in 1:K) lambda[k] = lambda_rising[K + 1 - k];
}
model {
  vector[I] tau = H_I' * z_tau;
  vector[J] delta = H_J' * z_delta;
  vector[N] m = mu + tau[gen] + delta[env]
                + rows_dot_product(diag_post_multiply(alpha[gen], lambda),
                                   gamma[env]);
  vector[N] s = sigma2[var_of];

  mu ~ normal(mu_mean, mu_sd);
  z_tau ~ normal(0, tau_sd);
  z_delta ~ normal(0, delta_sd);
  lambda_rising ~ normal(lambda_mean_rising, lambda_sd);
  to_vector(Z_alpha) ~ std_normal();
  to_vector(Z_gamma) ~ std_normal();
  if (nu > 0) {
    sigma2 ~ scaled_inv_chi_square(nu, sqrt(s2));
  } else {
    target += -sum(log(sigma2));
  }

  target += -0.5 * sum(n .* log(2 * pi() * s)
                       + (within_ss + n .* square(ybar - m)) ./ s);
}
generated quantities {
  // the mean of every cell, observed or not
  matrix[I, J] cell_mean = mu + rep_matrix(H_I' * z_tau, J)
                           + rep_matrix((H_J' * z_delta)', I)
                           + diag_post_multiply(alpha, lambda) * gamma';
}
