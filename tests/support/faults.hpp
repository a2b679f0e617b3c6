#pragma once
// Faults the tests make in what the client's files go through.
namespace pexil::test {

// While on, replacing a file atomically (fs::write_atomic) fails at its last step, the
// rename of the written temporary file over the old one, with EIO: the old file stays as it
// was. Every test program has it (faults.cpp).
void fail_file_replace(bool on);

}  // namespace pexil::test
