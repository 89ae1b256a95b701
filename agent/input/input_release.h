#pragma once
// Letting go of what a session holds when its input ends: a first attempt,
// a second one, and then abandoning (without an event) what still fails,
// so the counts never block a later session.

#include "agent/input/input_injector.h"

namespace kelvo::agent {

// Releases `button` if the session holds it. Takes the ownership lock.
void release_mouse_button(InputInjector& injector, platform::MouseButton button);

// First attempt: buttons left, right, middle, then the keys in release
// order. What fails stays held. The caller holds input_lock().
void release_all_input(InputInjector& injector);

// Second attempt, then abandonment with one error line. Takes input_lock().
void release_held_input(InputInjector& injector);

// What the injector runs when the session's input ends: the first attempt
// under input_lock(), then release_held_input. The session holds nothing after.
void release_at_session_end(InputInjector& injector);

}  // namespace kelvo::agent
