// Every case of the golden table (tests/golden), which a separate Python
// transcription of the model wrote, reproduced bit for bit by the core: the
// fast routines and the straightforward reference alike. The fast-against-
// reference tests cannot see a slip in the code the two share (the window's
// formulas, the slope search, the solvers); this table can.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "operating_point.hpp"
#include "reference_model.hpp"
#include "stability_model.hpp"

namespace {

// Reads the golden table into memory once and replays each case through the core and, where there
// is one, the reference. A table line holds a kind, the inputs, an arrow and the expected outputs;
// load() splits it into a Case. The fields() overloads flatten a result struct into the same
// column order as the table, and same() compares the two lists by bit pattern. The number of the
// table line travels with the case so that a failure points back to it.
struct Case {
    std::string kind;
    std::vector<double> in;
    std::vector<double> out;
    int line;
};

std::vector<Case> load() {
    // A file that cannot be opened makes the first getline fail, so the result is an empty table
    // and no exception. The first test below turns that into a failure.
    std::ifstream file(RODVOLT_GOLDEN_TABLE);
    std::vector<Case> cases;
    std::string text;
    int number = 0;
    while (std::getline(file, text)) {
        ++number;
        std::istringstream words(text);
        Case c{{}, {}, {}, number};
        words >> c.kind;
        std::string word;
        // Points into the local c, which is copied into the vector only after its line is parsed,
        // so the pointer never outlives its target.
        std::vector<double>* target = &c.in;
        while (words >> word) {
            if (word == "->") {
                // Values before the arrow are inputs; from here on they are expected outputs.
                target = &c.out;
            } else if (word != "RuntimeError") {
                // strtod also reads hexadecimal floats, inf and nan, which stream extraction into
                // a double does not do reliably. It would turn the word RuntimeError into 0, so
                // that word is skipped above and adds no output.
                target->push_back(std::strtod(word.c_str(), nullptr));
            }
        }
        cases.push_back(c);
    }
    return cases;
}

// The static local loads the file on first use, and both tests share the result.
const std::vector<Case>& table() {
    static const std::vector<Case> cases = load();
    return cases;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Bit-for-bit equality that also holds for NaN and tells -0 from +0.
testing::AssertionResult same(const std::vector<double>& got, const std::vector<double>& want) {
    // Checked first, because the loop below indexes both lists by the length of got.
    if (got.size() != want.size()) {
        return testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(want[i])) {
            return testing::AssertionFailure()
                   << "field " << i << ": " << std::hexfloat << got[i] << " != " << want[i];
        }
    }
    return testing::AssertionSuccess();
}

// The order must stay that of the table's output columns. The slope is left out because the window
// only repeats its input.
std::vector<double> fields(const rodvolt::StabilityWindow& w) {
    return {w.valid ? 1.0 : 0.0, w.q_low, w.q_high, w.q_center, w.a_center, w.width, w.resolution};
}

std::vector<double> fields(const rodvolt::MassSolution& s) {
    return {s.valid ? 1.0 : 0.0, s.mass_kg, s.resolution, s.slope, s.q_center, s.a_center};
}

// DC comes before RF here; swapping them would fail every valid voltages case.
std::vector<double> fields(const rodvolt::VoltageSolution& v) {
    return {v.valid ? 1.0 : 0.0, v.resolution, v.slope, v.q_center,
            v.a_center, v.dc_voltage_v, v.rf_voltage_v};
}

TEST(GoldenTable, IsThereAndCoversEveryRoutine) {
    int kinds = 0;
    for (const char* kind : {"boundary", "crossing", "window", "slope", "mass", "voltages"}) {
        bool found = false;
        for (const Case& c : table()) {
            found = found || c.kind == kind;
        }
        // Names each kind that is absent before the total is asserted, so one run reports all of
        // them.
        EXPECT_TRUE(found) << kind;
        kinds += found;
    }
    ASSERT_EQ(kinds, 6) << "cannot read " << RODVOLT_GOLDEN_TABLE;
}

TEST(GoldenTable, CoreReproducesEveryCase) {
    namespace ref = rodvolt::reference;
    // With an empty table this loop would check nothing, which is why the test above has to insist
    // on all six kinds.
    for (const Case& c : table()) {
        // The inputs are indexed without a length check, so a table line must supply them all: two
        // for boundary, three for crossing, one for window and slope, four for mass and voltages.
        const auto& in = c.in;
        if (c.kind == "boundary") {
            EXPECT_TRUE(same({rodvolt::stability_boundary_a(in[0], in[1])}, c.out)) << c.line;
        } else if (c.kind == "crossing") {
            EXPECT_TRUE(same({rodvolt::find_boundary_crossing(in[0], in[1], in[2])}, c.out)) << c.line;
            EXPECT_TRUE(same({ref::find_boundary_crossing(in[0], in[1], in[2])}, c.out)) << c.line;
        } else if (c.kind == "window") {
            EXPECT_TRUE(same(fields(rodvolt::stability_window(in[0])), c.out)) << c.line;
            EXPECT_TRUE(same(fields(ref::stability_window(in[0])), c.out)) << c.line;
        } else if (c.kind == "slope") {
            EXPECT_TRUE(same({rodvolt::slope_for_resolution(in[0])}, c.out)) << c.line;
            EXPECT_TRUE(same({ref::slope_for_resolution(in[0])}, c.out)) << c.line;
        } else if (c.kind == "mass") {
            EXPECT_TRUE(same(fields(rodvolt::solve_mass_resolution(in[0], in[1], in[2], in[3])),
                             c.out)) << c.line;
            EXPECT_TRUE(same(fields(ref::solve_mass_resolution(in[0], in[1], in[2], in[3])),
                             c.out)) << c.line;
        } else if (c.kind == "voltages") {
            EXPECT_TRUE(same(fields(rodvolt::solve_voltages(in[0], in[1], in[2], in[3])), c.out))
                << c.line;
            EXPECT_TRUE(same(fields(ref::solve_voltages(in[0], in[1], in[2], in[3])), c.out))
                << c.line;
        }
    }
}

}  // namespace
