// What the private module returns for a scan of inputs outside the physical
// domain (novaru.inputs.domain_messages reads it): None when every value
// lies in the domain; else (samples with such values, fields), fields
// holding per field (period, semi-amplitude, eccentricity, star mass) None
// or (values outside, sample, planet row, value) of the first of them.
#pragma once

#include <nanobind/nanobind.h>

#include "../tellamir/domain.hpp"

nanobind::object domain_result(const tellamir::DomainScan &result);
