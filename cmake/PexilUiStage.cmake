# Stages the front end's fonts and vendor libraries from node_modules into
# PEXIL_UI_STAGE_DIR (in the build tree, never committed), next to ui/ for embedding:
# fonts/fonts.css with its woff2 slices, and vendor/ (highlight.js, KaTeX, Mermaid).
# Runs at configure time, so the embedding's file list sees the staged files; it is
# redone when package-lock.json, the installed packages or the stage script change.
set(PEXIL_UI_STAGE_DIR ${CMAKE_BINARY_DIR}/ui-staged)

function(_pexil_stage_ui)
  find_program(NODE_EXECUTABLE NAMES node nodejs)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/stage_ui.js)
  set(lock ${CMAKE_SOURCE_DIR}/package-lock.json)
  set(installed ${CMAKE_SOURCE_DIR}/node_modules/.package-lock.json)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${lock})
  file(MAKE_DIRECTORY ${PEXIL_UI_STAGE_DIR})
  if(NOT NODE_EXECUTABLE OR NOT EXISTS ${installed})
    message(WARNING "node or node_modules missing (run scripts/bootstrap): the page is built without its fonts and vendor libraries")
    return()
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${installed})
  file(SHA256 ${script} h1)
  file(SHA256 ${lock} h2)
  file(SHA256 ${installed} h3)
  set(want "${h1}${h2}${h3}")
  set(stamp ${CMAKE_BINARY_DIR}/ui-staged.stamp)
  set(have "")
  if(EXISTS ${stamp})
    file(READ ${stamp} have)
  endif()
  if(have STREQUAL want AND EXISTS ${PEXIL_UI_STAGE_DIR}/fonts/fonts.css)
    return()
  endif()
  execute_process(
    COMMAND ${NODE_EXECUTABLE} ${script} ${CMAKE_SOURCE_DIR}/node_modules ${PEXIL_UI_STAGE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "staging the front end's fonts and libraries failed:\n${out}${err}")
  endif()
  message(STATUS "${out}")
  file(WRITE ${stamp} "${want}")
endfunction()

_pexil_stage_ui()
