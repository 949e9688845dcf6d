// Ziggurat tables for the 256-layer normal sampler, derived once from their recurrence.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "rotation/rng.h"
#include "support/once_cell.h"

namespace tessaly {
namespace {

double gaussian_density(double x) {
    return std::exp(-x * x / 2.0);
}

// The density tables were published as decimals with 18 places; reading those decimals back
// gives the doubles the sampler's rejection test has always used.
double round_to_18_places(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.18f", value);
    return std::strtod(text, nullptr);
}

// One published density entry is one unit in the last place below its 18-place rounding. The
// sampler's acceptance test compares against it, so it is kept exactly as published.
constexpr std::size_t DENSITY_OVERRIDE_LAYER = 94;
constexpr double DENSITY_OVERRIDE_VALUE = 0.2064054063986793;

ZigguratTables derive_tables() {
    ZigguratTables table{};
    const double r = ZIGGURAT_R;
    const double v = ZIGGURAT_V;

    table.x[0] = v / gaussian_density(r);
    table.x[1] = r;
    for (std::size_t i = 2; i < ZIGGURAT_LAYERS; ++i) {
        const double previous = table.x[i - 1];
        table.x[i] = std::sqrt(-2.0 * std::log(gaussian_density(previous) + v / previous));
    }
    table.x[ZIGGURAT_LAYERS] = 0.0;

    for (std::size_t i = 0; i <= ZIGGURAT_LAYERS; ++i) {
        table.f[i] = round_to_18_places(gaussian_density(table.x[i]));
    }
    table.f[DENSITY_OVERRIDE_LAYER] = DENSITY_OVERRIDE_VALUE;
    return table;
}

// Not a function-local static: a child forked while another thread derived the tables would wait
// for that thread forever, where the cell lets the child derive them itself.
constinit OnceCell<ZigguratTables> tables;

}  // namespace

const ZigguratTables& ziggurat_tables() {
    return tables.get_or_build(derive_tables);
}

}  // namespace tessaly
