// Private extension module novaru._native: the native entry points behind
// novaru's Python API (stability reports, classification of many samples).
#pragma once

#include <nanobind/nanobind.h>

void bind_report(nanobind::module_ &m);
void bind_samples(nanobind::module_ &m);
void bind_domain(nanobind::module_ &m);
