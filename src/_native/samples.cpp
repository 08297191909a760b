#include "bindings.hpp"

void bind_samples(nanobind::module_ &) {}
