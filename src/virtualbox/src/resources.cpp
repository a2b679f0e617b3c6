/*
 * Works out how many processors and how much memory a virtual machine may have, stores the user's
 * choice and applies it; machine naming and selection live here too. resource_limits derives the
 * bounds from a host probe, vm_resources reports them, and set_vm_resources passes a request to
 * change_resources, which checks, records and applies it. Changes to the stored state are
 * callbacks given to store_.update that look the machine up by id again, since the state may have
 * changed during a wait. A stored 0 means automatic.
 */
#include "pexil/virtualbox/resources.hpp"
#include "pexil/app/store.hpp"
#include "pexil/virtualbox/virtualbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <locale>

#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::virtualbox {

namespace {

// Looks the facet up once and keeps the answer. A system without the C.UTF-8 locale gives nullptr,
// and lower then folds ASCII letters only.
const std::ctype<wchar_t>* wide_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static because the facet belongs to the locale: the returned pointer is valid only while a
      // locale holding it exists.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

// Cuts the fraction and limits the result to the 32-bit range, because casting a double outside it
// is undefined. `!(v > 0)` also catches NaN, which `v <= 0` would let through.
std::uint32_t to_u32_cut(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Folds names for comparison, one code point at a time. Bytes that do not decode are copied
// unchanged, so two names that differ only there stay different.
std::string lower(std::string_view s) {
  const auto* ct = wide_ctype();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(s, i, cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t l = cp;
    if (cp < 0x80)
      l = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    else if (ct)
      l = static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(cp)));
    out = text::append_utf8(std::move(out), l);
    i += n;
  }
  return out;
}

// With 16 GB and 8 cores: total is 16384, the maximum is 12288 MB and 8 processors, and the
// automatic values are 4096 MB and 4 processors. When KVM holds the virtualization feature, the
// processor figures drop to 2 and 1.
ResourceLimits resource_limits(const precheck::SysInfo& s) {
  ResourceLimits r;
  const bool compat = s.hypervisor;
  const std::uint64_t total = to_u32_cut(s.ram_gb * 1024.0);
  r.max_cpus = s.cores == 0 ? 1 : std::min<std::uint32_t>(s.cores, compat ? 2 : 8);
  r.min_mem_mb = 2048;
  // Keeps 1024 MB for the host. The test matters because total is unsigned and the difference
  // would wrap. This bound is the tighter one only below 4096 MB; above that the three quarters in
  // `b` decide.
  const std::uint64_t a = total < 1024 ? 0 : total - 1024;
  const std::uint64_t b = (total / 4) * 3;
  // The lower bound keeps max_mem_mb from falling under min_mem_mb on small hosts: 2048 MB in
  // total gives 1024 from `a`, raised to 2048. apply_with_limits relies on this, as std::clamp
  // needs its low end not above its high end.
  r.max_mem_mb = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::min(a, b), 2048, 16384));
  // Half the cores from 6 upwards, capped at 4: 6 gives 3, 12 gives 4. Smaller hosts get 2, which
  // apply_with_limits cuts to max_cpus on a single core.
  r.auto_cpus = compat ? 1 : std::min<std::uint32_t>(s.cores > 5 ? s.cores / 2 : 2, 4);
  r.auto_mem_mb = std::clamp<std::uint32_t>(to_u32_cut(s.ram_gb * 1024.0 * 0.25), 2048, 8192);
  return r;
}


std::string default_vm_name(const std::vector<app::VmEntry>& vms) {
  std::vector<std::string> taken;
  taken.reserve(vms.size());
  for (const auto& v : vms) taken.push_back(virtualbox::lower(v.name));
  // Takes the lowest free number, so a gap left by a removed machine is used again. The loop ends
  // because the list is finite.
  for (unsigned n = 1;; ++n) {
    auto name = fmt::format("虚拟机 {}", n);
    if (std::find(taken.begin(), taken.end(), virtualbox::lower(name)) == taken.end()) return name;
  }
}

// Returns the trimmed name, which is the one to store. except_id leaves the machine being renamed
// out of the duplicate test, so it may keep its name or change only the letter case.
Result<std::string> validate_vm_name(const std::vector<app::VmEntry>& vms, std::optional<std::string_view> except_id,
                                     std::string_view name) {
  auto t = text::trim_unicode(name);
  if (t.empty()) return fail_coded("BAD_NAME", "名称不能为空");
  // Counts code points, not bytes: 20 Chinese characters pass although they take 60 bytes.
  if (text::count_code_points(t) > 20) return fail_coded("BAD_NAME", "名称最长 20 个字");
  for (std::size_t i = 0; i < t.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(t, i, cp);
    // An undecodable byte is read as U+FFFD, which is no control character, and the loop moves on
    // by one byte.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return fail_coded("BAD_NAME", "名称里不能有控制字符");
    i += n;
  }
  const auto want = virtualbox::lower(t);
  for (const auto& v : vms) {
    if (except_id && v.id == *except_id) continue;
    if (virtualbox::lower(v.name) == want) return fail_coded("BAD_NAME", "已有同名的虚拟机");
  }
  return std::string(t);
}

// Best effort: a failed change is logged and the caller is not told. A 0 leaves that setting as it
// is, and processors and memory are changed separately, so one can succeed without the other.
rt::Task<void> VirtualBox::apply_with_limits(std::string machine, std::uint32_t cpus, std::uint32_t mem_mb,
                                             precheck::SysInfo info) {
  const auto lim = virtualbox::resource_limits(info);
  if (cpus != 0) {
    const std::uint32_t target = info.cores == 0 ? 1 : std::min(cpus, lim.max_cpus);
    auto cur = co_await hypervisor_.cpus(machine);
    // An unread current value differs from any target, so the change is still tried; an equal one
    // saves a call.
    if (cur != target) {
      auto r = co_await hypervisor_.modify(machine, {.cpus = target});
      if (r)
        log::info("vm", fmt::format("{}：CPU 设为 {} 核（用户配置）", machine, target));
      else
        log::warn("vm", fmt::format("{}：设置 CPU 数失败：{}", machine, r.error().chain()));
    }
  }
  if (mem_mb != 0) {
    const std::uint32_t target = std::clamp(mem_mb, std::uint32_t{2048}, lim.max_mem_mb);
    auto cur = co_await hypervisor_.memory(machine);
    if (cur != target) {
      auto r = co_await hypervisor_.modify(machine, {.memory_mb = target});
      if (r)
        log::info("vm", fmt::format("{}：内存设为 {}MB（用户配置）", machine, target));
      else
        log::warn("vm", fmt::format("{}：设置内存失败：{}", machine, r.error().chain()));
    }
  }
}

rt::Task<void> VirtualBox::apply_resources(std::string machine, std::uint32_t cpus, std::uint32_t mem_mb) {
  auto info = co_await precheck::system_info();
  // Without a probe there are no limits to hold the values to, so nothing is applied.
  if (!info) co_return;
  co_await apply_with_limits(std::move(machine), cpus, mem_mb, std::move(*info));
}


Result<json::Value> VirtualBox::default_vm_name() { return json::Value(virtualbox::default_vm_name(store_.state().vms)); }

rt::Task<Result<std::string>> VirtualBox::rename_vm(std::string id, std::string name) {
  // Shared with the callback so that the name it trimmed can be returned once the update is done.
  // Validation happens inside the callback, against the same state the name is written to.
  auto stored = std::make_shared<std::string>();
  std::function<Status(app::State&, log::Pending&)> rename = [id, name, stored](app::State& st,
                                                                                log::Pending& told) -> Status {
    *stored = PEXIL_TRY(validate_vm_name(st.vms, id, name));
    auto* vm = app::find_vm(st.vms, id);
    if (!vm) return fail(std::string(app::kNoVm));
    told.info("vm", fmt::format("「{}」改名为「{}」", vm->name, *stored));
    vm->name = *stored;
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, store_.update(std::move(rename)));
  co_return *stored;
}

rt::Task<Status> VirtualBox::select_vm(std::string id) {
  std::function<Status(app::State&)> select = [id](app::State& st) -> Status {
    if (!app::find_vm(st.vms, id)) return fail(std::string(app::kNoVm));
    st.selected = id;
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, store_.update(std::move(select)));
  co_return Status{};
}

rt::Task<Result<json::Value>> VirtualBox::vm_resources(std::string id) {
  if (!hypervisor_.installed()) co_return fail_coded("NEED_VIRTUALBOX", "未检测到 VirtualBox");
  // A copy, so `vm` does not point into the live store.
  const app::State st = store_.state();
  const auto* vm = app::find_vm(st.vms, id);
  if (!vm) co_return fail(std::string(app::kNoVm));
  const std::string machine = vm->machine;
  const bool custom = vm->res_cpus != 0 || vm->res_mem_mb != 0;
  PEXIL_CO_AWAIT(auto info, precheck::system_info());
  const auto lim = resource_limits(info);
  auto cpus = co_await hypervisor_.cpus(machine);
  auto mem = co_await hypervisor_.memory(machine);
  json::Value out = json::Value::object();
  // Shows what the machine has now; the automatic value stands in only when VirtualBox gives none.
  out["cpus"] = cpus.value_or(lim.auto_cpus);
  out["mem_mb"] = mem.value_or(lim.auto_mem_mb);
  out["auto_cpus"] = lim.auto_cpus;
  out["auto_mem_mb"] = lim.auto_mem_mb;
  out["max_cpus"] = lim.max_cpus;
  out["min_mem_mb"] = lim.min_mem_mb;
  out["max_mem_mb"] = lim.max_mem_mb;
  out["custom"] = custom;
  out["compat"] = info.hypervisor;
  co_return out;
}

// set_vm_resources from the machine's state on, under the operation guard.
rt::Task<Result<json::Value>> VirtualBox::change_resources(std::string machine, std::string id, std::uint32_t cpus,
                                                           std::uint32_t mem_mb, precheck::SysInfo info) {
  auto vmstate = co_await hypervisor_.state(machine);
  // A state that cannot be read is refused like a running or saved machine.
  if (!vmstate || (*vmstate != "poweroff" && *vmstate != "aborted")) co_return fail_coded("NEED_POWEROFF", "请先关机再调整虚拟机配置");
  const auto lim = resource_limits(info);
  if (cpus > lim.max_cpus) co_return fail(fmt::format("BAD_RESOURCES|CPU 核数最多 {}", lim.max_cpus));
  // A 0 skips the range test because it asks for the automatic amount, not for no memory.
  if (mem_mb != 0 && (mem_mb < lim.min_mem_mb || mem_mb > lim.max_mem_mb))
    co_return fail(fmt::format("BAD_RESOURCES|内存要在 {}–{} MB 之间", lim.min_mem_mb, lim.max_mem_mb));
  // The choice is recorded before it is applied, so it stays stored even if VirtualBox then
  // rejects the change.
  std::function<Status(app::State&, log::Pending&)> record = [id, cpus, mem_mb](app::State& st,
                                                                               log::Pending& told) -> Status {
    auto* vm = app::find_vm(st.vms, id);
    if (!vm) return fail(std::string(app::kNoVm));
    told.info("vm", fmt::format("「{}」配置：CPU {} / 内存 {}MB（0=自动）", vm->name, cpus, mem_mb));
    vm->res_cpus = cpus;
    vm->res_mem_mb = mem_mb;
    return {};
  };
  PEXIL_CO_AWAIT(const app::State written, store_.update(std::move(record)));
  // The machine name was looked up before the waits; the state just written has the current one.
  if (const auto* vm = app::find_vm(written.vms, id)) machine = vm->machine;
  // The record keeps 0, but apply_with_limits takes 0 as "leave alone", so the automatic value has
  // to be filled in here.
  const std::uint32_t apply_cpus = cpus != 0 ? cpus : lim.auto_cpus;
  const std::uint32_t apply_mem = mem_mb != 0 ? mem_mb : lim.auto_mem_mb;
  // The probe just made serves the apply too: no second probe under the guard.
  co_await apply_with_limits(std::move(machine), apply_cpus, apply_mem, std::move(info));
  co_return json::Value(nullptr);
}

rt::Task<Result<json::Value>> VirtualBox::set_vm_resources(app::AppState& state, std::string id, std::uint32_t cpus,
                                                           std::uint32_t mem_mb) {
  // The host probe may take up to its time limit: it runs before the operation guard is
  // taken, so a slow probe never holds up every other long operation. A guard already
  // held is still refused at once.
  PEXIL_CO_TRY(cmd::no_operation_running(state));
  if (!hypervisor_.installed()) co_return fail_coded("NEED_VIRTUALBOX", "未检测到 VirtualBox");
  std::string machine;
  {
    const app::State st = store_.state();
    const auto* vm = app::find_vm(st.vms, id);
    if (!vm) co_return fail(std::string(app::kNoVm));
    machine = vm->machine;
  }
  PEXIL_CO_AWAIT(auto info, precheck::system_info());
  auto change = change_resources(std::move(machine), std::move(id), cpus, mem_mb, std::move(info));
  // The check at the top only refuses early; the guard covers change_resources, which reads the
  // machine's state anew.
  co_return co_await cmd::guarded_part(state, std::move(change));
}

}  // namespace pexil::virtualbox
