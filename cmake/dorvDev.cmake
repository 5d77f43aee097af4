# The development side of the dorv package, for projects that build with
# it (included by dorvConfig.cmake):
#
#   dorv_dev_build(<target>)
#     Makes the executable <target> a development build: the agent's stub
#     linked whole (dorv::agent), which under dorv-host loads the agent's
#     library from the package's library directory (put in the program's
#     run path) and otherwise does nothing at all.
#
#   dorv_add_module(<name> VERSION <n> SOURCES <file>... [OUTPUT_DIRECTORY <dir>])
#     Builds one version of a loadable module: <name>.v<n>.so (target
#     <name>.v<n>), compiled position-independent against the runtime's
#     headers and linked with -z now and nothing else (dorv-resident gives
#     it the runtime), with its manifest <name>.v<n>.manifest written
#     beside it after each link, from the manifest its code defines with
#     DORV_MODULE_MANIFEST. Run it with dorv-resident, and load a later
#     version into the running program with dorv-host reload.
include_guard(GLOBAL)

function(dorv_dev_build target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "dorv_dev_build: no target ${target}")
  endif()
  target_link_libraries(${target} PRIVATE dorv::agent)
endfunction()

# The step that writes a module version's manifest beside it, with its
# object's size and SHA-256: the same piece this repository's own modules
# are built with.
include(${CMAKE_CURRENT_LIST_DIR}/DorvModuleManifest.cmake)

function(dorv_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;OUTPUT_DIRECTORY" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dorv_add_module(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_][A-Za-z0-9_+-]*$")
    message(FATAL_ERROR "dorv_add_module: a module's name is letters, digits, '_', '+' and '-', not \"${name}\"")
  endif()
  if(NOT DEFINED arg_VERSION OR NOT arg_VERSION MATCHES "^[0-9]+$")
    message(FATAL_ERROR "dorv_add_module(${name}): VERSION takes a decimal number, not \"${arg_VERSION}\"")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "dorv_add_module(${name}): no SOURCES")
  endif()
  set(target ${name}.v${arg_VERSION})
  add_library(${target} MODULE ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE dorv::headers)
  target_link_options(${target} PRIVATE LINKER:-z,now)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target} SUFFIX ".so"
                        POSITION_INDEPENDENT_CODE ON)
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
  dorv_module_manifest(${target})
endfunction()
