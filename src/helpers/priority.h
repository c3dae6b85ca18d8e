// Background priority of threads: the Linux stand-in for the macOS
// background task policy, kept to the threads that do background work (the
// indexing worker's file threads), never whole processes: a process that has
// been in the idle class cannot leave it without privileges, and the api
// process and the managed servers must answer at normal speed.
//
// Background means the idle scheduling class (SCHED_IDLE: the thread runs
// only on processors nothing else wants) and the idle I/O class; where the
// idle class cannot be set, nice 19 on the thread. Threads started later
// inherit both from the thread that starts them. Leaving SCHED_IDLE or
// raising nice again needs CAP_SYS_NICE or an RLIMIT_NICE of 20 or more:
// without them EnterThreadForeground fails, and a caller that must return to
// normal replaces the thread with one started from a thread at normal
// priority.
//
// Each function acts on the calling thread only.
#pragma once

#include "apperr/error.h"

namespace nuvra::helpers {

// SCHED_IDLE and the idle I/O class; nice 19 when the idle class is refused.
// Fails only when neither the idle class nor nice 19 could be set.
Status EnterThreadBackground();

// SCHED_OTHER, the nice value from before a nice-19 fallback, and the
// best-effort I/O class. Fails, leaving the
// thread as it is as far as the system allows, when the thread may not
// return (see above).
Status EnterThreadForeground();

}  // namespace nuvra::helpers
