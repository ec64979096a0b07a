// The keyboard as the BIOS keyboard services offer it: whether a keystroke is waiting, and
// taking one. A keystroke is waiting when the input (standard input, or a descriptor given by a
// test) has a byte to read; a pipe counts, end of input never does. A terminal standard input
// is switched to non-canonical, no-echo mode while the program runs (signals stay on, so that
// Ctrl-C is a break) and put back on exit.
#pragma once
#include <cstdint>

namespace kevsan {

bool KeystrokeWaiting();
// Waits (sleeping, showing a frame first) until a keystroke is waiting and removes it: one
// byte, or a whole escape sequence when the bytes of one are there together. Returns the
// first byte; 0 without waiting when the input has ended, since no key can come any more. A
// break signal during the wait halts the program.
uint8_t TakeKeystroke();

void KeyboardSetup();    // non-canonical, no-echo when standard input is a terminal
void KeyboardRestore();  // safe inside a signal handler
void KeyboardResume();   // back to non-canonical after a job-control stop; signal safe

// Tests: keys come from fd (-1: standard input again); the look-ahead is dropped.
void SetKeyboardInput(int fd);

}  // namespace kevsan
