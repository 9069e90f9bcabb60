# Joint-distribution checks of the chain with the steps between sweeps (see
# helper-joint-distribution.R). The bound of 4 on |z| fails for a turn
# accepted every time (|z| 26) or by half its log ratio (5 to 5.6), for a
# main-effects draw with a prior variance four times too large (7.3 to 8.3)
# or one that leaves the interaction in the cell totals (55), and for a
# draw of the scores whose density leaves out the volume of the singular
# values (34 to 36, on the singular values), and for a joint move of the
# scores whose volume term has two dimensions too many (28 to 31) or whose
# environment matrix has a normal density four times wider than the lift
# draws it from (17 to 26), both measured before the move carried the main
# effects, and for a joint move whose priors of the main effects are four
# times too wide (7.4 and 7.6). The sound chain stayed under 2.8 on another
# seed without the joint move; with the move carrying the main effects it
# gave 2.12 and 1.05 on this seed and 1.64 and 2.46 on another.

test_that("the chain with the steps between sweeps keeps the joint distribution", {
  skip_on_cran()
  # a third of the 6 x 5 cells empty, every genotype and environment seen;
  # with one plot in 12 of the other cells, over half the plots missing
  empty <- c(2, 8, 9, 15, 16, 22, 24, 27, 29, 30)
  single <- c(1, 3, 5, 7, 11, 13, 17, 19, 21, 23, 25, 28)
  steps <- c("rotation", "main_effects", "variances")
  cases <- list(
    list(I = 5, J = 4, gge = FALSE, env_var = FALSE, empty = integer(),
         single = integer(), moves = "rotation"),
    list(I = 5, J = 4, gge = TRUE, env_var = TRUE, empty = integer(),
         single = integer(), moves = "rotation"),
    list(I = 6, J = 5, gge = FALSE, env_var = TRUE, empty = empty,
         single = integer(), moves = steps),
    list(I = 6, J = 5, gge = TRUE, env_var = FALSE, empty = empty,
         single = integer(), moves = steps),
    list(I = 6, J = 5, gge = FALSE, env_var = TRUE, empty = empty,
         single = single, moves = c(steps, "scores", "joint_scores")),
    list(I = 6, J = 5, gge = TRUE, env_var = FALSE, empty = empty,
         single = single, moves = c(steps, "scores", "joint_scores"))
  )
  for (case in cases) {
    L <- joint_layout(case$I, case$J, r = 2, K = 2, gge = case$gge,
                      env_var = case$env_var, empty = case$empty)
    L$cell_n[case$single] <- 1
    info <- sprintf("%s, %s variance, %d empty cells, %d of one plot, %s",
                    if (case$gge) "GGE" else "AMMI",
                    if (case$env_var) "per-environment" else "common",
                    length(case$empty), length(case$single),
                    paste(case$moves, collapse = " + "))
    moves <- quenvale:::active_moves(TRUE, 2L, list(cell_n = L$cell_n, r = 2L),
                                     case$env_var)
    expect_identical(names(moves), case$moves, info = info)
    # the steps are made after every sweep of this chain
    z <- joint_distribution_z(L, moves, n_mc = 6000, n_sc = 6000)
    expect_lt(max(abs(z)), 4, label = paste(info, ": largest |z|",
                                            names(z)[which.max(abs(z))]))
  }
})
