// Python binding of the AMD stability module.
#include "system.hpp"

#include <nanobind/nanobind.h>
#include "../common/float_lists.hpp"

NB_MODULE(tellamir, m) {
    m.def("AMD_stable", [](const novaru::Rows &planets, novaru::Real star_mass) {
        return tellamir::AMD_stable(planets, star_mass);
    });
}
