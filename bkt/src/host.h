// The host-call protocol of the procedure module: every host operation is
// reached by group and slot through the interface mcn_main kept.
#pragma once

#include "vxhost.h"

// Set once by mcn_main; valid while the library is loaded.
extern hostInterface *bktHost;
extern void *bktHostValue;

// The entry of an operation; marks its group used first.
template <typename Fn>
inline Fn bktHostEntry(int32_t group, int32_t slot) {
    bktHost->groupUsed[group] = 1;
    return reinterpret_cast<Fn>(bktHost->groups[group][slot]);
}

// BKT_HOST(HOST_END_STEP, hostEndStepFn, rc, rc): calls the operation with
// its group and slot numbers first and returns its result unchanged.
#define BKT_HOST(op, type, ...) \
    (bktHostEntry<type>(op##_G, op##_S)(op##_G, op##_S, ##__VA_ARGS__))

// The task of the current step: the alternative task holder when it is set
// (a first word of 1 sends the search back to the current step), else the
// current step.
hostTask *bktTask();

// Ends the step.  The handler returns right after every call, so a host
// whose end-of-step returns is served as well as one that does not.
void bktEndStep(int32_t returnCode, int32_t second);
