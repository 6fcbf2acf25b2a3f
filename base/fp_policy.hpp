// The floating-point policy of every rodvolt library. Results are reproduced
// to the last bit, so the compiler may neither fuse a*b+c into one rounding
// nor reassociate: the build passes -ffp-contract=off to everything that
// includes these headers and refuses -ffast-math and its relatives. This
// header, which every public header includes, stops a translation unit that
// was compiled with -ffast-math anyway.
#pragma once

#if defined(__FAST_MATH__)
#error "rodvolt must not be built with -ffast-math: its results are exact to the last bit"
#endif
