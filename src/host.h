// The library's side of the host's error and interrupt machinery: how an
// entry runs its body, ends in the host's error once its storage is gone,
// and takes interrupts where they cannot jump over C++ frames (host.cpp).
#ifndef TAVOLIN_HOST_H
#define TAVOLIN_HOST_H

#include <initializer_list>
#include <new>
#include <stdexcept>

#include "internal.h"

namespace tavolin {

// The sizes a host entry names in its message when it fails, e.g. {"n", 20}.
struct CallSize {
    const char *name;
    int value;
};
struct CallSizes {
    CallSizes(std::initializer_list<CallSize> list) {
        for (const CallSize &s : list)
            if (k < 4) items[k++] = s;
    }
    CallSize items[4] = {};
    int k = 0;
};

// Thrown at an iteration boundary when the user has asked to interrupt.
struct Interrupted {
    int iteration;
};

// Thrown where a model code names none of the fourteen covariance
// structures.  code holds the string as given (its first characters, any
// that are not printable shown as '?'); a null code is "(none)".  valid
// lists the codes that would have been accepted, as the thrower adds them.
struct UnknownModel {
    explicit UnknownModel(const char *s);
    void allow(const char *valid_code);
    char code[24];
    char valid[96] = "";
};

enum class Failure { none, memory, interrupted, internal, model };

// Raises the host's error for a failed entry ("not enough memory for loopC:
// n = 2000000, G = 5", "interrupted at iteration 7", "loopU: unknown model
// code \"XYZ\" ..."); it does not return.  detail is the model code of an
// UnknownModel and valid its list of accepted codes.  Called only once every
// owner of the entry's storage has been destroyed.
void raise_failure(const char *entry, const CallSizes &sizes, Failure what, int iteration,
                   const char *detail = nullptr, const char *valid = nullptr);

// Whether the user has asked to interrupt (R's check, run so that it cannot
// jump over the caller's frames); the request is consumed.
bool interrupt_requested();
// The "*" of one iteration, printed so that an interrupt arriving through
// the console cannot jump over the caller's frames; then throws Interrupted
// when an interrupt is pending.  iteration counts from 1.
void iteration_mark(int iteration, bool print = true);

// Runs the body of a host entry.  No exception crosses the C boundary: every
// C++ owner the body holds is destroyed first, and only then is the failure
// raised as an error of the host, from a frame with nothing left to destroy.
template <class F>
inline void host_call(const char *entry, CallSizes sizes, F &&body) noexcept {
    Failure what = Failure::none;
    int iteration = 0;
    char code[sizeof UnknownModel::code] = "";
    char valid[sizeof UnknownModel::valid] = "";
    try {
        body();
    } catch (const Interrupted &e) {
        what = Failure::interrupted;
        iteration = e.iteration;
    } catch (const UnknownModel &e) {
        what = Failure::model;
        for (std::size_t k = 0; k < sizeof code; ++k) code[k] = e.code[k];
        for (std::size_t k = 0; k < sizeof valid; ++k) valid[k] = e.valid[k];
    } catch (const std::bad_alloc &) {
        what = Failure::memory;
    } catch (const std::length_error &) {
        what = Failure::memory;
    } catch (...) {
        what = Failure::internal;
    }
    if (what != Failure::none) raise_failure(entry, sizes, what, iteration, code, valid);
}

}  // namespace tavolin

#endif
