// SPDX-License-Identifier: ISC
// Defensive checks that no input can make fail on the platforms built for,
// kept for the day that changes: NEVER(condition) for one that is never
// true, ALWAYS(condition) for one that is always true, each with its reason
// beside it.  Every build tests the condition; only the coverage build,
// which measures what the tests reach, takes them for the constants they
// are said to be, so that a branch no input can take is not counted as one
// the tests missed.
#ifndef SUPPORT_DEFENSIVE_H
#define SUPPORT_DEFENSIVE_H

#ifdef NEWS_COVERAGE
#define ALWAYS(condition) (true)
#define NEVER(condition) (false)
#else
#define ALWAYS(condition) (condition)
#define NEVER(condition) (condition)
#endif

#endif
