#include "host.h"

#include <csetjmp>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>

#define R_NO_REMAP
#include <R_ext/Error.h>
#include <R_ext/Print.h>
#include <R_ext/Random.h>
#include <Rinternals.h>

namespace {
std::string buffer;
std::mt19937_64 engine(12345);
int loads = 0, saves = 0;

// Errors: the message of the last one, and where Rf_error jumps back to.
std::string error_message;
std::jmp_buf *error_target = nullptr;

// Interrupts: the check on which the user "presses Ctrl-C" (0: never), the
// checks made so far, and where R_CheckUserInterrupt jumps back to.
long interrupt_at = 0, checks = 0;
std::jmp_buf *toplevel_target = nullptr;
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

bool run_catching(void (*fn)(void *), void *arg) {
    std::jmp_buf here;
    std::jmp_buf *outer = error_target;
    error_message.clear();
    error_target = &here;
    if (setjmp(here) != 0) {  // Rf_error jumped back: fn did not return
        error_target = outer;
        return false;
    }
    fn(arg);
    error_target = outer;
    return true;
}
const std::string &last_error() { return error_message; }

void interrupt_on_check(long k) {
    interrupt_at = k;
    checks = 0;
}
long interrupt_checks() { return checks; }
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

void Rf_error(const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    error_message = text;
    if (!error_target) {
        std::fprintf(stderr, "Rf_error outside host::run_catching: %s\n", text);
        std::abort();
    }
    std::longjmp(*error_target, 1);
}

Rboolean R_ToplevelExec(void (*fun)(void *), void *data) {
    std::jmp_buf here;
    std::jmp_buf *outer = toplevel_target;
    toplevel_target = &here;
    if (setjmp(here) != 0) {
        toplevel_target = outer;
        return FALSE;
    }
    fun(data);
    toplevel_target = outer;
    return TRUE;
}

void R_CheckUserInterrupt(void) {
    ++checks;
    if (interrupt_at > 0 && checks == interrupt_at) {
        if (!toplevel_target) {
            std::fprintf(stderr, "interrupt outside R_ToplevelExec\n");
            std::abort();
        }
        std::longjmp(*toplevel_target, 1);
    }
}

}  // extern "C"
