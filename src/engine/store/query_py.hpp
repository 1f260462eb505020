// Shared pieces of the query entries: filter arguments and the typed column dict.
#pragma once

#include "engine/store/query_kernels.hpp"
#include "binding/binding.hpp"

namespace zb::backup::py {

// Converts the optional `dates` and `codes` arguments in the given slots; the kernel builds the
// filter sets from them (build_filters), watched.
bool filter_lists(zb::py::Call& call, std::size_t date_slot, std::size_t code_slot, FilterLists& lists);
// {"date", "code", "timestamp", "factors"} of `query_backup_fast`.
PyObject* columns_dict(Columns&& c);

}  // namespace zb::backup::py
