"""Settings shared by the whole suite.

One Hypothesis profile for every module: "novaru" while developing (random
examples, a database of failures), "ci" under CI (derandomised, so a run can
be repeated example for example, and no database), and "ci-light", the "ci"
profile with a quarter of the examples, for CI's runs on further
interpreters: the numeric cores are the same objects there, and what those
runs check is each interpreter's bindings, which the first examples of every
property already reach. NOVARU_HYPOTHESIS_PROFILE picks one. A test that
needs more or fewer examples says so with its own @settings.
"""

import os

from hypothesis import HealthCheck, settings

_COMMON = {"deadline": None, "suppress_health_check": [HealthCheck.too_slow]}
_CI = {"derandomize": True, "database": None, "print_blob": True}
settings.register_profile("novaru", max_examples=200, **_COMMON)
settings.register_profile("ci", max_examples=200, **_CI, **_COMMON)
settings.register_profile("ci-light", max_examples=50, **_CI, **_COMMON)
settings.load_profile(os.environ.get("NOVARU_HYPOTHESIS_PROFILE", "novaru"))
