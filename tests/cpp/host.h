// A small stand-in for the R host: console capture and a seeded generator.
#ifndef TAVOLIN_TEST_HOST_H
#define TAVOLIN_TEST_HOST_H

#include <cstdint>
#include <string>

namespace host {

// Everything printed through Rprintf since the last clear().
const std::string &console();
void clear();

// Restarts the generator; unif_rand and exp_rand draw from it.
void seed(std::uint64_t s);
// How often GetRNGstate / PutRNGstate were called since the last seed().
int rng_loads();
int rng_saves();

}  // namespace host

#endif
