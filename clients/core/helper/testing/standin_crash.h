// The crash-point knob shared by every stand-in (networksetup, scutil, the
// kernel), for tests that enumerate the moments a helper can die at.
//
// Files in the directory of the stand-in state (statePath()):
//   "crash-at"     "N parent" or "N kernel": the Nth stand-in run from now
//                  on SIGKILLs the process that started it (the helper), or
//                  the running stand-in kernel; the run then goes on as
//                  usual, as a tool goes on when its caller dies
//   "crash-count"  the runs counted so far (the test removes it to restart
//                  the count); kept in a file because every run is a
//                  process of its own
//   "kernel-running"
//                  "PID EXE" of the stand-in kernel serving "run", written
//                  while "crash-at" or "stall" exists
//   "stall"        lines "MS WORDS", "hang WORDS", "hang-once WORDS" or
//                  "kill-kernel WORDS": a run whose command line (the
//                  program's base name, then its arguments, blank
//                  separated) begins with WORDS waits MS ms first, or never
//                  answers; a "hang-once" line is taken out of the file by
//                  the run it hangs, so the next such run answers; a
//                  "kill-kernel" run SIGKILLs the running stand-in kernel
//                  and goes on once it has ended. The first matching line
//                  counts. For tests of a slow or hung tool, or of a kernel
//                  that dies at a given moment.
// Without "crash-at" nothing is counted; without it or "stall" nothing is
// written.
#pragma once

namespace ql::standin {

// Counts this run and fires the knob when its turn has come; then stalls
// as "stall" says.
void crashPoint();

// Called by a stand-in kernel that starts serving: remembers its pid for a
// "kernel" knob.
void noteRunningKernel();

}  // namespace ql::standin
