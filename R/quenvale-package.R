#' quenvale: Bayesian AMMI and GGE models for multi-environment trials
#'
#' @keywords internal
#' @useDynLib quenvale, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom ggplot2 .data
"_PACKAGE"
