// The command table: the bodies the subsystems register (their names, keys and argument
// types come from their definitions) and the names the page may call that are not built yet.
#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "pexil/dispatch/dispatch.hpp"

namespace pexil::dispatch {

namespace {

// Sorted (checked below), so a lookup is a binary search. A subsystem that builds one of
// these defines it with cmd::def and takes it off this list. Every command is built today.
constexpr std::array<std::string_view, 0> kNotBuilt{};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kNotBuilt); ++i)
    if (!(kNotBuilt[i - 1] < kNotBuilt[i])) return false;
  return true;
}
static_assert(sorted_and_unique(), "names not built yet: sorted and unique");

// Their rows: a name, no arguments, no function.
const std::vector<Command>& not_built_rows() {
  static const auto* rows = [] {
    auto* out = new std::vector<Command>();
    for (auto n : kNotBuilt) out->push_back(Command{std::string(n), {}, {}, {}});
    return out;
  }();
  return *rows;
}

const Command* not_built_row(std::string_view name) {
  const auto* it = std::lower_bound(std::begin(kNotBuilt), std::end(kNotBuilt), name);
  if (it == std::end(kNotBuilt) || *it != name) return nullptr;
  return &not_built_rows()[static_cast<std::size_t>(it - std::begin(kNotBuilt))];
}

}  // namespace

std::span<const std::string_view> not_built_names() { return kNotBuilt; }

const Command* find_command(const cmd::Registry& registry, std::string_view name) {
  if (const auto* b = registry.find(name)) return b;
  return not_built_row(name);
}

std::vector<const Command*> command_table(const cmd::Registry& registry) {
  auto out = registry.bodies();
  for (const auto& row : not_built_rows())
    if (!registry.find(row.name)) out.push_back(&row);
  std::ranges::sort(out, {}, &Command::name);
  return out;
}

void check_bodies(const cmd::Registry& registry) {
  for (const cmd::Body* b : registry.bodies())
    if (not_built_row(b->name))
      throw std::logic_error(fmt::format("command {} is built: take it off the list of names not built yet", b->name));
}

}  // namespace pexil::dispatch
