#pragma once
// Registration of each group of machine commands (register.cpp calls them all).

namespace pexil::vm {

}  // namespace pexil::vm
