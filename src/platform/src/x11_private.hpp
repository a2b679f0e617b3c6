// The X11 connections this layer opens for itself (clipboard watch, window lookups): a failed
// request on one of them (a window that went meanwhile) fails that request alone, where Xlib's
// default handler would end the process; a lost server ends that connection alone (its calls
// return at once; a user may set its own exit handler to hear of it). Other connections (GTK's)
// keep the handlers that were there before.
#pragma once

#include <X11/Xlib.h>

namespace pexil::platform::x11 {

// Opens a private connection to `name` (the default display when null); null when none.
Display* open(const char* name = nullptr);
// Closes a connection open() gave.
void close(Display* d);

}  // namespace pexil::platform::x11
