// The codes of the fourteen covariance structures: the one table that the
// dispatcher and the M-steps read.  A code is matched by exact equality.
#ifndef TAVOLIN_MODELS_CODES_H
#define TAVOLIN_MODELS_CODES_H

#include <cstring>

namespace tavolin {

enum class Structure { EII, VII, EEI, VEI, EVI, VVI, EEE, EEV, VEV, VVV, EVE, VVE, VEE, EVV };

struct StructureCode {
    const char *code;
    Structure id;
    bool diagonal;  // the estimator reads only the diagonals of the scatter matrices
};

inline constexpr StructureCode structure_codes[] = {
    {"EII", Structure::EII, true},  {"VII", Structure::VII, true},
    {"EEI", Structure::EEI, true},  {"VEI", Structure::VEI, true},
    {"EVI", Structure::EVI, true},  {"VVI", Structure::VVI, true},
    {"EEE", Structure::EEE, false}, {"EEV", Structure::EEV, false},
    {"VEV", Structure::VEV, false}, {"VVV", Structure::VVV, false},
    {"EVE", Structure::EVE, false}, {"VVE", Structure::VVE, false},
    {"VEE", Structure::VEE, false}, {"EVV", Structure::EVV, false}};

// The table's entry of code, or nullptr when code (or its absence) names
// no structure.
inline const StructureCode *find_structure(const char *code) {
    if (!code) return nullptr;
    for (const StructureCode &s : structure_codes)
        if (std::strcmp(code, s.code) == 0) return &s;
    return nullptr;
}

}  // namespace tavolin

#endif
