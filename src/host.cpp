// The library's side of the host's error and interrupt machinery.  R reports
// an error or an interrupt by a long jump; none may pass over a C++ frame
// that still owns storage, so interrupts are taken where they cannot jump
// (inside R_ToplevelExec) and errors are raised only by the entry's last
// frame, once everything it owned is gone.
#include <cstdio>
#include <cstring>

#define R_NO_REMAP
#include <R_ext/Error.h>
#include <Rinternals.h>

#include "host.h"

namespace {

void check_fn(void *) { R_CheckUserInterrupt(); }

void print_fn(void *text) { Rprintf("%s", static_cast<const char *>(text)); }

}  // namespace

namespace tavolin {

bool interrupt_requested() { return R_ToplevelExec(check_fn, nullptr) == FALSE; }

void iteration_mark(int iteration, bool print) {
    char star[] = "*";
    const bool printed = !print || R_ToplevelExec(print_fn, star) != FALSE;
    if (!printed || interrupt_requested()) throw Interrupted{iteration};
}

UnknownModel::UnknownModel(const char *s) {
    const char *shown = s ? s : "(none)";
    const std::size_t room = sizeof code - 1;
    std::size_t k = 0;
    for (; k < room && shown[k] != '\0'; ++k) {
        const unsigned char c = static_cast<unsigned char>(shown[k]);
        code[k] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (k == room && shown[k] != '\0') code[k - 1] = code[k - 2] = code[k - 3] = '.';
    code[k] = '\0';
}

void UnknownModel::allow(const char *valid_code) {
    const std::size_t used = std::strlen(valid);
    if (used) std::snprintf(valid + used, sizeof valid - used, ", %s", valid_code);
    else std::snprintf(valid, sizeof valid, "%s", valid_code);
}

void raise_failure(const char *entry, const CallSizes &sizes, Failure what, int iteration,
                   const char *detail, const char *valid) {
    char msg[256];
    if (what == Failure::model) {
        std::snprintf(msg, sizeof msg,
                      "%s: unknown model code \"%s\": the code must be one of %s",
                      entry, detail ? detail : "", valid ? valid : "");
    } else if (what == Failure::interrupted) {
        std::snprintf(msg, sizeof msg, "%s interrupted at iteration %d", entry, iteration);
    } else {
        int len = std::snprintf(msg, sizeof msg, "%s %s",
                                what == Failure::memory ? "not enough memory for"
                                                        : "internal failure in",
                                entry);
        for (int k = 0; k < sizes.k && len > 0 && len < static_cast<int>(sizeof msg); ++k)
            len += std::snprintf(msg + len, sizeof msg - len, "%s %s = %d", k ? "," : ":",
                                 sizes.items[k].name, sizes.items[k].value);
    }
    Rf_error("%s", msg);
}

}  // namespace tavolin
