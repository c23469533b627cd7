# Fails when a file of the foundation (base/) includes a header of the session layer (kx/): the
# foundation is built into both libraries and must not reach up into the runtime.
#
#   cmake -DROOT=<repository root> -P base/check_no_session_includes.cmake

file(GLOB_RECURSE sources "${ROOT}/base/*.h" "${ROOT}/base/*.cc")
set(offenders "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]kx/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH relative "${ROOT}" "${source}")
    list(APPEND offenders "${relative}: ${line}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "The foundation includes the session layer:\n${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} foundation files include nothing of kx/")
