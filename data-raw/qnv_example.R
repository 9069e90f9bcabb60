# Makes data/qnv_example.rda, the small simulated trial shipped with the
# package. Run from the package root: Rscript data-raw/qnv_example.R
#
# Eight genotypes in six environments with three replicates, from an AMMI
# model with two multiplicative terms and a common residual variance; then
# four plots lose their yield (rows removed) and one genotype is missing from
# one environment altogether.

set.seed(20240611)
I <- 8L
J <- 6L
r <- 3L
genotypes <- sprintf("G%d", seq_len(I))
environments <- sprintf("E%d", seq_len(J))

mu <- 5
tau <- c(0.6, 0.3, 0.2, 0, -0.1, -0.2, -0.3, -0.5)
delta <- c(1.2, 0.5, 0.1, -0.3, -0.6, -0.9)

# Orthonormal scores orthogonal to the ones vector, from a QR decomposition
# of centred random matrices.
centred_scores <- function(n, k) {
  q <- qr.Q(qr(cbind(1, matrix(rnorm(n * k), n, k))))
  q[, 1L + seq_len(k)]
}
lambda <- c(2.0, 1.0)
alpha <- centred_scores(I, 2L)
gamma <- centred_scores(J, 2L)
cell_mean <- mu + outer(tau, delta, "+") + alpha %*% (lambda * t(gamma))
sigma <- 0.3

qnv_example <- expand.grid(rep = seq_len(r), genotype = genotypes,
                           environment = environments,
                           KEEP.OUT.ATTRS = FALSE, stringsAsFactors = TRUE)
qnv_example <- qnv_example[, c("genotype", "environment", "rep")]
g <- as.integer(qnv_example$genotype)
e <- as.integer(qnv_example$environment)
qnv_example$yield <- round(cell_mean[cbind(g, e)] +
                             rnorm(nrow(qnv_example), 0, sigma), 2)

# Missing replicates in four cells, and an empty cell (G5 in E4).
drop <- with(qnv_example,
             (genotype == "G2" & environment == "E1" & rep == 3L) |
               (genotype == "G7" & environment == "E3" & rep == 2L) |
               (genotype == "G3" & environment == "E5" & rep == 1L) |
               (genotype == "G8" & environment == "E6" & rep == 3L) |
               (genotype == "G5" & environment == "E4"))
qnv_example <- qnv_example[!drop, ]
rownames(qnv_example) <- NULL

save(qnv_example, file = file.path("data", "qnv_example.rda"),
     compress = "xz")
