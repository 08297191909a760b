// Conversion of Python sequences of numbers into std::vector<double> and
// std::vector<std::vector<double>>, for the bindings of both modules.
//
// It is nanobind's own sequence caster (stl/vector.h) step for step, with the
// same signature text, except for one thing: nanobind's from_python is
// noexcept, so running out of memory while the vector grows would end the
// process through std::terminate. Here the allocation failure leaves the
// caster, the dispatcher translates it into MemoryError, and the temporary
// tuple and everything converted so far are released on the way out.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <vector>

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <typename List, typename Entry>
struct float_list_caster : list_caster<List, Entry> {
    // May throw std::bad_alloc (reported as MemoryError); fails otherwise
    // exactly where nanobind's caster fails.
    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) {
        size_t size;
        PyObject *temp;
        PyObject **o = seq_get(src.ptr(), &size, &temp);
        object temp_guard = steal(temp);  // released on every path

        this->value.clear();
        this->value.reserve(size);

        make_caster<Entry> caster;
        flags = flags_for_local_caster<Entry>(flags);
        if (o == nullptr)
            return false;
        for (size_t i = 0; i < size; ++i) {
            if (!caster.from_python(o[i], flags, cleanup) ||
                !caster.template can_cast<Entry>())
                return false;
            this->value.push_back(caster.operator cast_t<Entry>());
        }
        return true;
    }
};

template <>
struct type_caster<std::vector<double>> : float_list_caster<std::vector<double>, double> {};

template <>
struct type_caster<std::vector<std::vector<double>>>
    : float_list_caster<std::vector<std::vector<double>>, std::vector<double>> {};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
