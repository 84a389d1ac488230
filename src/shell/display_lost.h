#pragma once
// What the program says when its display goes away under it.

namespace shell {

// From now on, losing the connection to the X display logs "the connection to the display
// <name> was lost — exiting" (diagnostics log and standard error) and ends the process at
// once with status 1, as the toolkit would have, only no longer silently. Main thread,
// after the toolkit has opened the display (its own handler would replace this one).
void say_when_the_display_is_lost();

}  // namespace shell
