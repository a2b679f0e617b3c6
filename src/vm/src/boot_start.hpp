#pragma once
// Pieces of the start phase that tests look at on their own. Private to src/vm.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"

namespace pexil::vm {

// The ssh_port of every other machine of the list, leaving out 0, in list order.
std::vector<std::uint16_t> other_ssh_ports(const std::vector<app::VmEntry>& vms, std::string_view id);


// The VirtualBox window settings removed when a machine's display settings are reset.
inline constexpr std::array<std::string_view, 14> kWindowKeys{
    "GUI/Fullscreen",          "GUI/Seamless",          "GUI/Scale",
    "GUI/AutoresizeGuest",     "GUI/ScaleFactor",       "GUI/LastNormalWindowPosition",
    "GUI/LastScaleWindowPosition", "GUI/LastGuestSizeHint", "GUI/MenuBar/Enabled",
    "GUI/StatusBar/Enabled",   "GUI/ShowMiniToolBar",   "GUI/MiniToolBarAutoHide",
    "GUI/MiniToolBarAlignment", "GUI/VirtualScreenToHostScreen"};

inline constexpr std::uint16_t kSshFirstPort = 2222;
inline constexpr std::uint16_t kSshPortCount = 200;

// The processor count a machine without a chosen count should have, when it should change:
// 1 on a host whose virtualisation another hypervisor holds (for a machine with 2 or more);
// else half the host's cores from 6 cores up, 2 below, at most 4 (for a machine with 1).
std::optional<std::uint32_t> cpu_target(std::uint32_t host_cores, bool hypervisor, std::uint32_t current);

// The saved port when it is 1024 or more, no other machine's and free; else the first port
// of 2222..2421 that is no other machine's and free; none when there is none.
std::optional<std::uint16_t> choose_ssh_port(std::uint16_t saved, const std::vector<std::uint16_t>& others,
                                             const std::function<bool(std::uint16_t)>& is_free);


}  // namespace pexil::vm
