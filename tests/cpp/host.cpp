#include "host.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <random>

#include <R_ext/Print.h>
#include <R_ext/Random.h>

namespace {
std::string buffer;
std::mt19937_64 engine(12345);
int loads = 0, saves = 0;
}  // namespace

namespace host {
const std::string &console() { return buffer; }
void clear() { buffer.clear(); }
void seed(std::uint64_t s) {
    engine.seed(s);
    loads = saves = 0;
}
int rng_loads() { return loads; }
int rng_saves() { return saves; }
}  // namespace host

extern "C" {

void Rprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (len > 0) {
        std::string piece(static_cast<std::size_t>(len) + 1, '\0');
        std::vsnprintf(piece.data(), piece.size(), format, ap);
        piece.resize(static_cast<std::size_t>(len));
        buffer += piece;
    }
    va_end(ap);
}

void GetRNGstate(void) { ++loads; }
void PutRNGstate(void) { ++saves; }

double unif_rand(void) {
    // (0, 1): never exactly 0 or 1.
    double u;
    do {
        u = std::generate_canonical<double, 53>(engine);
    } while (u <= 0.0 || u >= 1.0);
    return u;
}

double exp_rand(void) { return -std::log(unif_rand()); }

}  // extern "C"
