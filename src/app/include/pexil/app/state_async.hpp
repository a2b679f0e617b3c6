#pragma once
// TRANSITIONAL: the state from a task, for the subsystems not converted yet (see transitional.hpp).
#include "pexil/app/transitional.hpp"
