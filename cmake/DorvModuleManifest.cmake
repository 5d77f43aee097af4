# The build step that writes a loadable module version's manifest beside it.
#
#   include(DorvModuleManifest)
#   dorv_module_manifest(<target> [OUTPUT <file>])
#
# <target> is a MODULE or SHARED library built as NAME.vN.so whose code
# defines its manifest with DORV_MODULE_MANIFEST (include/dorv/dev_module.h).
# After each link of <target>, the manifest is copied out of the object's
# section .dorv.manifest and written as <file> (default: NAME.vN.manifest
# beside the object), followed by one last line that the object cannot
# carry about itself:
#
#   object SIZE SHA256        the object's size in bytes, its SHA-256 in hex
#
# The development host and the resident load a version only while its
# object has that size and digest, so a copy still being written, a
# truncated or altered object, or a manifest of another build is refused
# before anything of it is mapped. The file is written under a temporary
# name and renamed into place, so that no reader sees half of it.
#
# Needs objcopy (CMAKE_OBJCOPY, or one found on the path). This file also
# runs as a script (cmake -P) for the step itself, with -DOBJECT=, -DOUTPUT=
# and -DOBJCOPY=.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.17)
  foreach(var OBJECT OUTPUT OBJCOPY)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "DorvModuleManifest: -D${var}= is missing")
    endif()
  endforeach()
  set(section ${OUTPUT}.section)
  execute_process(COMMAND ${OBJCOPY} -O binary --only-section=.dorv.manifest ${OBJECT} ${section}
                  RESULT_VARIABLE copied)
  if(NOT copied EQUAL 0 OR NOT EXISTS ${section})
    message(FATAL_ERROR "DorvModuleManifest: cannot copy the section .dorv.manifest out of ${OBJECT}")
  endif()
  # The section's text ends in its NUL: only what comes before it is read.
  file(READ ${section} bytes HEX)
  string(REGEX MATCHALL ".." bytes "${bytes}")
  list(FIND bytes "00" text_length)
  if(text_length LESS 0)
    list(LENGTH bytes text_length)
  endif()
  set(text "")
  if(text_length GREATER 0)
    file(READ ${section} text LIMIT ${text_length})
  endif()
  file(REMOVE ${section})
  if(NOT text MATCHES "^dorv-manifest ")
    message(FATAL_ERROR "DorvModuleManifest: ${OBJECT} carries no manifest in its section .dorv.manifest")
  endif()
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  file(SIZE ${OBJECT} size)
  file(SHA256 ${OBJECT} digest)
  string(TOLOWER ${digest} digest)
  file(WRITE ${OUTPUT}.part "${text}object ${size} ${digest}\n")
  file(RENAME ${OUTPUT}.part ${OUTPUT})
  return()
endif()

function(dorv_module_manifest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "")
  if(arg_OUTPUT)
    set(output ${arg_OUTPUT})
  else()
    set(output "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.manifest")
  endif()
  set(objcopy ${CMAKE_OBJCOPY})
  if(NOT objcopy)
    find_program(DORV_OBJCOPY objcopy REQUIRED)
    set(objcopy ${DORV_OBJCOPY})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJECT=$<TARGET_FILE:${target}> -DOUTPUT=${output} -DOBJCOPY=${objcopy}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "manifest of ${target}"
    VERBATIM)
endfunction()
