"""Inputs shared by the module tests."""

import math

# Every class of float that the argument check must refuse.
NOT_POSITIVE_FINITE = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf]


class Index:
    """An object that converts through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    """An object that converts through __float__ only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value
