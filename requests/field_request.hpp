// Rod sets as users describe them (rod radius ratio r / r0, an optional
// housing, each rod's radius and offset in units of r0), checked, and their
// multipoles.
#pragma once

#include "field.hpp"
#include "requests.hpp"

namespace rodvolt::requests {

struct FieldOutcome {
    Error error;
    field::RodSet set;
    field::Multipoles multipoles;
};

// The largest order asked for: A_n of higher orders are below 1e-15 of A_2
// for every set the checks accept, and the expansion about the axis is
// evaluated in double precision.
inline constexpr int kMaxFieldOrder = 40;

// rod_radius_ratio finite and positive; housing_radius_ratio 0 (none) or
// finite and positive; radii (4, NaN keeps the nominal radius) finite and
// positive; offsets (4 x (dx, dy)) finite; order in [2, kMaxFieldOrder];
// then the geometry (field::check), whose words are the error.
FieldOutcome field_request(double rod_radius_ratio, double housing_radius_ratio,
                           const double* radii, const double* offsets, int order);

}  // namespace rodvolt::requests
