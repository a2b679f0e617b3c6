#pragma once
// The report of a fault that ends the process: an uncaught exception (std::terminate) and a
// fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). Only the first fault is reported.
// The signal's report is one line written by the handler with write(2) alone, to the log's
// report descriptor (log::report_descriptor) and to stderr: the faulting thread may hold the
// allocator's or the log's lock. So everything it writes is prepared at installation, and its
// state is the process's own.
#include <functional>
#include <string>

namespace pexil::platform {

struct FaultReport {
  // What follows the local date and time on the signal's line, before "11 (SIGSEGV) at address
  // 0x…": " ERROR app    程序内部错误（panic）：signal ".
  std::string signal_line_head;
  // The uncaught exception's description ("terminate called after throwing an instance of
  // 'std::runtime_error': boom"), on the failing thread; the previous terminate handler
  // runs after it.
  std::function<void(const std::string& what)> uncaught;
};

// Installs the handlers; each hands on to what was there before (a signal is raised again
// with the previous disposition, so the system's own report follows).
void install_fault_report(FaultReport report);

}  // namespace pexil::platform
