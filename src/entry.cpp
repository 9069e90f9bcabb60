// The library's one entry point for R: registration and the .Call routine.

#include <R_ext/Rdynload.h>

#include <climits>
#include <cmath>
#include <limits>

#include "sampler.h"

namespace {

// Cell indices arrive as R numbers; anything that is not a valid unsigned
// index (NA, negative, fractional overflow) is mapped to an index that the
// first use reports as out of bounds, instead of an undefined conversion.
arma::uvec read_cell_indices(SEXP x) {
  const Rcpp::NumericVector values(x);
  arma::uvec cells(values.size());
  const double largest = static_cast<double>(std::numeric_limits<arma::uword>::max());
  for (R_xlen_t o = 0; o < values.size(); ++o) {
    const double v = values[o];
    cells(o) = (v >= 0.0 && v <= largest) ? static_cast<arma::uword>(v)
                                          : std::numeric_limits<arma::uword>::max();
  }
  return cells;
}

// A whole number given as an R integer, logical or double. A double is
// checked before it is narrowed: converting NA, a fraction or a value beyond
// the int range would be undefined or silently truncated. Other types keep
// the converter's own messages.
int read_whole_number(SEXP x, const char* name) {
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) == 1) {
    const double v = REAL(x)[0];
    if (!(v == std::floor(v) && std::fabs(v) <= static_cast<double>(INT_MAX))) {
      const std::string label = ISNA(v)                ? "NA"
                                : ISNAN(v)               ? "NaN"
                                : !std::isfinite(v)      ? (v > 0 ? "Inf" : "-Inf")
                                                         : tfm::format("%g", v);
      Rcpp::stop("%s must be a whole number between %d and %d, not %s", name, -INT_MAX, INT_MAX,
                 label);
    }
    return static_cast<int>(v);
  }
  const int value = Rcpp::as<int>(x);
  if (value == NA_INTEGER) Rcpp::stop("%s must be a whole number, not NA", name);
  return value;
}

// TRUE or FALSE; NA would otherwise count as TRUE.
bool read_flag(SEXP x, const char* name) {
  if (TYPEOF(x) == LGLSXP && Rf_xlength(x) == 1 && LOGICAL(x)[0] == NA_LOGICAL) {
    Rcpp::stop("%s must be TRUE or FALSE, not NA", name);
  }
  return Rcpp::as<bool>(x);
}

}  // namespace

// Arguments are converted in a fixed order, so that the first faulty one
// decides the error: the matrices, mask and observations first, then the
// values passed by copy from the last argument backwards.
extern "C" SEXP _quenvale_qnv_gibbs_cpp(SEXP cell_sumSEXP, SEXP cell_sumsqSEXP, SEXP cell_nSEXP,
                                        SEXP rSEXP, SEXP KSEXP, SEXP ggeSEXP, SEXP env_varSEXP,
                                        SEXP prior_listSEXP, SEXP init_listSEXP, SEXP alpha_refSEXP,
                                        SEXP align_signsSEXP, SEXP n_iterSEXP, SEXP keep_maskSEXP,
                                        SEXP y_obsSEXP, SEXP obs_cellSEXP, SEXP obs_loglikSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_sum(cell_sumSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_sumsq(cell_sumsqSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_n(cell_nSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type alpha_ref(alpha_refSEXP);
  Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type keep_mask(keep_maskSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type y_obs(y_obsSEXP);
  const arma::uvec obs_cell = read_cell_indices(obs_cellSEXP);
  const bool obs_loglik = read_flag(obs_loglikSEXP, "obs_loglik");
  const int n_iter = read_whole_number(n_iterSEXP, "n_iter");
  const bool align_signs = read_flag(align_signsSEXP, "align_signs");
  const Rcpp::List init_list = Rcpp::as<Rcpp::List>(init_listSEXP);
  const Rcpp::List prior_list = Rcpp::as<Rcpp::List>(prior_listSEXP);
  const bool env_var = read_flag(env_varSEXP, "env_var");
  const bool gge = read_flag(ggeSEXP, "gge");
  const int K = read_whole_number(KSEXP, "K");
  const int r = read_whole_number(rSEXP, "r");
  result = Rcpp::wrap(qnv_gibbs_cpp(cell_sum, cell_sumsq, cell_n, r, K, gge, env_var, prior_list,
                                    init_list, alpha_ref, align_signs, n_iter, keep_mask, y_obs,
                                    obs_cell, obs_loglik));
  return result;
  END_RCPP
}

// R stores every routine as a generic function pointer; going through
// void (*)(void) makes the conversion explicit.
static const R_CallMethodDef qnv_call_table[] = {
    {"_quenvale_qnv_gibbs_cpp",
     reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&_quenvale_qnv_gibbs_cpp)), 16},
    {NULL, NULL, 0}};

extern "C" attribute_visible void R_init_quenvale(DllInfo* dll) {
  R_registerRoutines(dll, NULL, qnv_call_table, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
