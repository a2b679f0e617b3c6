# The bridge's configuration texts, and the machine-side scripts of vm/hostx built into the
# client as text (the client fills and sends them; the machine never sees the repository).
target_sources(pexil_hostx PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/config_texts.cpp)

set(_vm_dir ${CMAKE_SOURCE_DIR}/vm/hostx)
set(_vm_files hostx.sh claude-session.sh fix-claude.sh via-host.sh prepare.sh clip.sh
    teardown.sh managed-block.sh proc-stamp.sh)
set(_vm_entries "")
# The host launcher script rides along under its own name.
set(_vm_paths "")
foreach(f ${_vm_files})
  list(APPEND _vm_paths ${_vm_dir}/${f})
endforeach()
list(APPEND _vm_paths ${CMAKE_CURRENT_LIST_DIR}/launcher/pexil-claude)
foreach(_path ${_vm_paths})
  get_filename_component(f ${_path} NAME)
  file(READ ${_path} _text)
  string(FIND "${_text}" ")PEXILVM\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the raw string delimiter")
  endif()
  string(APPEND _vm_entries "    {\"${f}\", R\"PEXILVM(${_text})PEXILVM\"},\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
endforeach()
set(_vm_out ${CMAKE_CURRENT_BINARY_DIR}/vm_templates.cpp)
file(CONFIGURE OUTPUT ${_vm_out} CONTENT [=[
// Generated from vm/hostx at configure time.
#include <string_view>
#include <utility>

namespace pexil::hostx {
extern const std::pair<std::string_view, std::string_view> kVmTemplates[];
extern const std::size_t kVmTemplateCount;
const std::pair<std::string_view, std::string_view> kVmTemplates[] = {
@_vm_entries@};
const std::size_t kVmTemplateCount = std::size(kVmTemplates);
}  // namespace pexil::hostx
]=] @ONLY)
target_sources(pexil_hostx PRIVATE ${_vm_out})
