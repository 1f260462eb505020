// Shared pieces of the query entries: filter arguments and the typed column dict.
#pragma once

#include "engine/store/query_kernels.hpp"
#include "binding/binding.hpp"

namespace zb::backup::py {

// Builds the filter sets from the optional `dates` and `codes` arguments in the given slots.
bool make_filters(zb::py::Call& call, std::size_t date_slot, std::size_t code_slot, Filters& f);
// {"date", "code", "timestamp", "factors"} of `query_backup_fast`.
PyObject* columns_dict(Columns&& c);

}  // namespace zb::backup::py
