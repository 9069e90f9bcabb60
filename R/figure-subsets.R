# Which genotypes a figure of a large trial shows. A breeder decides about
# the top of a ranking and the genotypes they name; a figure of 150 rows or
# labels is read by no one. Each figure ranks the genotypes by what it is
# about, shows the first `top` and those named, and says in its caption how
# many it leaves out and which arguments bring them back.

# Most genotypes a default selection or pairwise figure shows.
default_top <- 30L

# `top` checked: a positive whole number, or Inf for every genotype.
check_top <- function(top) {
  if (!is.numeric(top) || length(top) != 1L || is.na(top) || top < 1 ||
      (is.finite(top) && top != round(top))) {
    stop_arg("`top` must be a positive whole number (or Inf for every ",
             "genotype), not ", format_value(top), ".")
  }
  top
}

# The genotypes named in `genotypes`, checked against those of the table.
check_named_genotypes <- function(genotypes, names, arg = "genotypes") {
  if (is.null(genotypes)) return(character())
  if (is.factor(genotypes)) genotypes <- as.character(genotypes)
  if (!is.character(genotypes) || anyNA(genotypes)) {
    stop_arg("`", arg, "` must be NULL or names of genotypes, not ",
             describe_object(genotypes), ".")
  }
  unknown <- setdiff(genotypes, names)
  if (length(unknown)) {
    stop_arg("`", arg, "` names genotypes not in the fit: ",
             paste0("\"", utils::head(unknown, 5L), "\"", collapse = ", "),
             if (length(unknown) > 5L) ", ...", ".")
  }
  unique(genotypes)
}

# The genotypes shown: the first `top` of `ranked` (names, most important
# first) and the named ones, in the order of `ranked`.
shown_genotypes <- function(ranked, top, genotypes) {
  ranked <- as.character(ranked)
  keep <- seq_along(ranked) <= top | ranked %in% genotypes
  ranked[keep]
}

# The caption line for the genotypes left out, NULL when none is.
left_out_caption <- function(n_shown, n_all, what = "shown") {
  if (n_shown >= n_all) return(NULL)
  sprintf("%d of %d genotypes %s; `top` and `genotypes` show others.",
          n_shown, n_all, what)
}
