import os

from hypothesis import settings

# CI runs the same examples every time (a fixed seed) and never fails on a
# slow example: a sanitizer build is many times slower than a normal one.
settings.register_profile("ci", derandomize=True, deadline=None, max_examples=1000)
settings.register_profile("dev", deadline=None, max_examples=300)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") else "dev"))
