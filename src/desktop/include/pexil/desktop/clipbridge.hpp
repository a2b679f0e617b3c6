#pragma once

namespace pexil::clipbridge {
// Body of the "clipbridge" thread: the clipboard image bridge for the life of the process.
void run();
}  // namespace pexil::clipbridge
