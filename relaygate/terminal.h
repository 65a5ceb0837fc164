// SPDX-License-Identifier: ISC
// The caller's terminal under another identity: the relay program never
// holds it.  Where one of its standard descriptors is a terminal it gets a
// pseudo-terminal of its own, which a process of the caller's relays.
#ifndef RELAYGATE_TERMINAL_H
#define RELAYGATE_TERMINAL_H

// Whether any of descriptors 0 to 2 is a terminal.
bool standard_descriptor_is_terminal();

// Closes every descriptor above 2 that refers to a terminal, those above 255
// included, which otherwise pass.
void close_terminal_descriptors();

// Gives up a controlling terminal that none of descriptors 0 to 2 holds, so
// that the relay program cannot open /dev/tty.  A missing, unopenable or
// stand-in /dev/tty is no terminal.  Stops when one is there and cannot be
// given up.
void give_up_terminal();

// Still privileged, with a terminal among descriptors 0 to 2: makes a
// pseudo-terminal and forks.  Returns in the child, which goes on to become
// the relay program: it leads a session of its own whose controlling terminal
// is the new one, which stands on each of descriptors 0 to 2 that was a
// terminal.  The parent takes the caller's real ids, relays between the two
// terminals until the child ends, and ends as the child did; it never
// returns.
void relay_through_own_terminal();

#endif
