// The multiplicative terms, compiled as one unit: the updates of the scores
// and singular values, the generators they draw from (truncated normal,
// von Mises-Fisher, Bingham-von Mises-Fisher, column pairs), the
// complements the score columns live in, and the fit diagnostics. Each
// part stays in its own source; see unity_chain.cpp.

#include "scores.cpp"
#include "singular_values.cpp"
#include "truncated_normal.cpp"
#include "vmf_vector.cpp"
#include "bmf_vector.cpp"
#include "column_pairs.cpp"
#include "orthonormal_complement.cpp"
#include "structured_complement.cpp"
#include "fit_diagnostics.cpp"
