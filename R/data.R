#' A small simulated multi-environment trial
#'
#' Yields of eight genotypes in six environments with three replicates,
#' simulated from an AMMI model with two multiplicative terms (singular
#' values 2 and 1), a grand mean of 5 and a residual standard deviation of
#' 0.3. Four plots are missing (one replicate of cells G2 x E1, G7 x E3,
#' G3 x E5 and G8 x E6) and genotype G5 was not grown in environment E4, so
#' the table has unequal replication and one empty cell. The script that made
#' it is `data-raw/qnv_example.R` in the package sources.
#'
#' @format A data frame with 137 rows, one per plot, and 4 columns:
#' \describe{
#'   \item{genotype}{factor, G1 to G8}
#'   \item{environment}{factor, E1 to E6}
#'   \item{rep}{integer replicate number, 1 to 3}
#'   \item{yield}{numeric yield}
#' }
#' @examples
#' head(qnv_example)
#' with(qnv_example, table(genotype, environment))
#' @docType data
#' @keywords datasets
#' @name qnv_example
NULL
