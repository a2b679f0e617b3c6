#pragma once
// TRANSITIONAL: the machine routes for the subsystems not converted to the composition root
// yet (none left: hostproxy and diag take the Net in their constructors). They reach the one
// Net of the process that the composition root (or a test's set-up) installed, and refuse
// (std::logic_error) without one. A converted
// subsystem is handed the Net (or the part of it it needs) and never includes this header.
// Delete it, with src/net/src/transitional.cpp and the root's NetInstalled, once the last of
// them takes what it needs in its constructor.
namespace pexil::net {

class Net;

// Makes installed() answer `net` while it lives.
class NetInstalled {
 public:
  explicit NetInstalled(Net& net);
  ~NetInstalled();
  NetInstalled(const NetInstalled&) = delete;
  NetInstalled& operator=(const NetInstalled&) = delete;

 private:
  Net* previous_;
};

Net& installed();

}  // namespace pexil::net
