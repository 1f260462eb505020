// Python results of the backup readers: the full read-back (`read_backup_as_array`), the legacy
// dict, and the typed column arrays the queries share. Needs the interpreter lock.
#pragma once

#include "binding/binding.hpp"
#include "engine/store/reader.hpp"

namespace zb::backup::py {

// Column arrays. An empty column is the empty float64 array NumPy makes from an empty list.
PyObject* int_column(std::vector<int64_t>&& v);
PyObject* float_column(std::vector<double>&& v);
PyObject* ucs4_column(std::vector<uint32_t>&& v, std::size_t rows, std::size_t width);
PyObject* str_column(const std::vector<std::string>& v);
// arr.reshape((rows, cols)); steals `arr`. NumPy's own error is raised when the sizes differ.
PyObject* reshape(PyObject* arr, std::size_t rows, std::size_t cols);
// dict[key] = value, stealing `value`; false (with the exception set) on failure.
bool dict_put(PyObject* dict, const char* key, PyObject* value);

// The dict of the legacy reader: "date", "code", "timestamp", "factors".
PyObject* legacy_backup_dict(LegacyItems&& items);

// None for a missing file, a float64 array (rows, nf + 3) for the record and fixed forms, the
// legacy dict for a legacy file; NULL with the exception set on error.
PyObject* read_backup_as_array(const std::string& path, const Filters& filters);

}  // namespace zb::backup::py
