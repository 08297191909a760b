// Python binding of the AMD stability module.
#include "system.hpp"

#include <nanobind/nanobind.h>
#include "../common/float_lists.hpp"

NB_MODULE(tellamir, m) {
    m.def("AMD_stable", &tellamir::AMD_stable);
}
