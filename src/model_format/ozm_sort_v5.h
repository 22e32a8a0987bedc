// Keyword-state order of a version-5 model.
//
// The keyword search walks the states of a keyword in index order and needs
// every predecessor of a state to come before it. is_keyword_model_states_sorted
// tests that property; sort_keyword_model_states renumbers the states of each
// keyword into a topological order of its predecessor graph (first in, first
// out, ties in index order).
//
// The sort never writes into the arrays it reads: the state records, the
// predecessor lists and the end states are rebuilt in new blocks tracked by
// the body, so a model decoded in place leaves its blob untouched.
#pragma once

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when no state refers to a later state (directly or through an entry of
// its predecessor list), else 0. A model without states is sorted. A state
// whose list reference lies outside field 613 counts as not sorted.
int is_keyword_model_states_sorted(const _OZM_ModelTypeV5* body);

// 1 when the states were sorted and their arrays rewritten; 0 when nothing was
// done: no keywords or no states, a cycle (a state that is its own
// predecessor included), a predecessor in another keyword's block, a
// predecessor, list or end state out of range, a list of one entry, or an
// allocation failure. On 0 the model is unchanged.
int sort_keyword_model_states(_OZM_ModelTypeV5* body);

#ifdef __cplusplus
}  // extern "C"
#endif
