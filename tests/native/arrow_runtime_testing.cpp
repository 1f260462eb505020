// Test entry: which Arrow C++ the module objects were linked against.
#include "binding/binding.hpp"
#include "io/parquet/arrow_runtime.hpp"

using namespace zb::py;

ZB_FUNCTION(arrow_runtime_version, 0, "Version text of the linked Arrow C++ library.") {
    return to_py(zb::pq::arrow_runtime_version());
}
