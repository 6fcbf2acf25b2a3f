"""Inputs shared by the module tests."""

import math

# Every class of float that the argument check must refuse.
NOT_POSITIVE_FINITE = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf]
