// The container instantiations the library exports, compiled once here.
#include "containers/yrk_map.h"
#include "containers/yrk_variant.h"
#include "containers/yrk_vector.h"

namespace yrk {

// Copying an outer vector copies each inner vector into its own block, because elements are
// copy-constructed.
template class vector<vector<short>>;
template class vector<vector<float>>;
template class vector<vector<unsigned short>>;
template class vector<short>;
template class vector<unsigned short>;
template class vector<float>;
template class vector<int>;
template class map<unsigned long, variant>;
// These are free functions, not members of map, so the class instantiation above does not
// explicitly instantiate them.
template MapNode<unsigned long, variant>* allocMapNode<unsigned long, variant>();
template void deallocMapNode<unsigned long, variant>(MapNode<unsigned long, variant>*);

}  // namespace yrk
