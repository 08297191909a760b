"""Settings shared by the whole suite.

One Hypothesis profile for every module: "novaru" while developing (random
examples, a database of failures), "ci" under CI (derandomised, so a run can
be repeated example for example, and no database). NOVARU_HYPOTHESIS_PROFILE
picks one; CI sets it to "ci". A test that needs more or fewer examples says
so with its own @settings.
"""

import os

from hypothesis import HealthCheck, settings

_COMMON = {"deadline": None, "max_examples": 200, "suppress_health_check": [HealthCheck.too_slow]}
settings.register_profile("novaru", **_COMMON)
settings.register_profile("ci", derandomize=True, database=None, print_blob=True, **_COMMON)
settings.load_profile(os.environ.get("NOVARU_HYPOTHESIS_PROFILE", "novaru"))
