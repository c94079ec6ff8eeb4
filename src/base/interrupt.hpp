// InterruptCheck: how a long core loop lets its caller stop it without the core knowing why.
//
// The loop calls the check now and then on the calling thread. A check that wants the loop to end
// throws; the exception unwinds the loop like any other (the binding's check throws when Ctrl-C is
// pending, with KeyboardInterrupt already set). A null check never interrupts.
#pragma once

namespace marrowdale {

using InterruptCheck = void (*)();

inline void check_interrupt(InterruptCheck check) {
  if (check) check();
}

}  // namespace marrowdale
