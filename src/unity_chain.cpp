// The chain's frame, compiled as one unit: the entry point, the set-up and
// its argument checks, the iteration loop, the draw store and the imputation
// and main-effect updates. Each part stays in its own source; compiling
// them together parses Rcpp and Armadillo once instead of once per file
// (Makevars lists the two units as the library's objects).

#include "entry.cpp"
#include "sampler.cpp"
#include "argument_checks.cpp"
#include "driver.cpp"
#include "draw_store.cpp"
#include "imputation.cpp"
#include "main_effects.cpp"
#include "residual_variances.cpp"
#include "table_products.cpp"
