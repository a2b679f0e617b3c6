#pragma once
// Names of the application state, the shell's handle and the machine store, for headers that only hand them on.

namespace pexil::app {
struct AppState;
class AppHandle;
class Store;
}  // namespace pexil::app
