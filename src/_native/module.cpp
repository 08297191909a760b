/*
 * Creates the _native extension module and adds the report, sample and domain bindings to it.
 */
#include "bindings.hpp"

NB_MODULE(_native, m) {
    bind_report(m);
    bind_samples(m);
    bind_domain(m);
}
