#include "pexil/desktop/clipbridge.hpp"

namespace pexil::clipbridge {

// The clipboard image bridge comes with the desktop integration; until then the thread
// ends at once.
void run() {}

}  // namespace pexil::clipbridge
