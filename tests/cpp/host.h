// A small stand-in for the R host: console capture, a seeded generator,
// errors that end the call and interrupts on demand.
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

// Runs fn(arg) as the host runs an entry: an error raised through Rf_error
// ends it (returns false) and its message is kept for last_error().
bool run_catching(void (*fn)(void *), void *arg);
const std::string &last_error();
template <class F>
bool run_catching(F &f) {
    return run_catching([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

// The k-th interrupt check from now (k >= 1) finds Ctrl-C pressed; 0: never.
void interrupt_on_check(long k);
// Checks made since interrupt_on_check.
long interrupt_checks();

}  // namespace host

#endif
