# Fails when a file includes a header of a higher layer, or a header kept in another component's
# src/ folder.
#
#   cmake -DROOT=<repository root> -P cmake/check_layers.cmake
#
# The layers, lowest first; the folders on one line are peers and may include each other. A file
# belongs to the longest folder that holds it; every top folder with sources must be named. Tests
# (*_test.cc), a component's test helpers (its testing/ folder) and benchmarks sit above
# everything, so only the src/ rule holds for them; the shared test tools in the top testing/
# folder keep their layer.
set(layers
  "android_stand_in cmake"
  "base util logs storage"
  "infrastructure platform/service platform/quarlo_hal"
  "perception/imu_processing"
  "perception/image_processing"
  "perception/calibration"
  "platform/quarlo_oem perception/depth_processing perception/reconstruction
   perception/plane_detection perception/statistics_gatherer perception/pose_manager
   perception/feature_combo"
  "perception/map_data"
  "perception/loop_closure"
  "perception/mapping"
  "perception/odometry"
  "surface_jni kx/camera kx/analytics"
  "kx/infrastructure kx/calibration"
  "kx/perception"
  "kx/core"
  "image_conversion"
  "testing/sequence testing/synthetic testing"
  "replay"
  "bench")

# Includes that still run against the rules, one "file -> header" a line; each is a debt.
set(exceptions_file "${ROOT}/cmake/layering_exceptions.txt")

set(folders "")
set(level 0)
foreach(line IN LISTS layers)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "[ \t\n]+" ";" peers "${line}")
  foreach(folder IN LISTS peers)
    list(APPEND folders ${folder})
    set(level_of_${folder} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

# The folder of the layer table that holds PATH, in OUT ("" when none does).
function(layer_folder path out)
  set(best "")
  set(best_length 0)
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${folder}/" AND length GREATER best_length)
      set(best ${folder})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(exceptions "")
if(EXISTS "${exceptions_file}")
  file(STRINGS "${exceptions_file}" exceptions REGEX "^[^#].* -> ")
endif()

file(GLOB tops RELATIVE "${ROOT}" "${ROOT}/*")
set(sources "")
foreach(top IN LISTS tops)
  if(IS_DIRECTORY "${ROOT}/${top}" AND NOT EXISTS "${ROOT}/${top}/CMakeCache.txt"
     AND NOT top MATCHES "^\\.")
    file(GLOB_RECURSE found RELATIVE "${ROOT}" "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.cc"
         "${ROOT}/${top}/*.c" "${ROOT}/${top}/*.cpp" "${ROOT}/${top}/*.hpp")
    list(APPEND sources ${found})
  endif()
endforeach()

set(offenders "")
set(used_exceptions "")
set(checked 0)
foreach(source IN LISTS sources)
  layer_folder("${source}" from)
  if(from STREQUAL "")
    list(APPEND offenders "${source}: its folder is in no layer")
    continue()
  endif()
  set(is_test FALSE)
  if(source MATCHES "_test\\.cc$" OR source MATCHES "^.+/testing/" OR from STREQUAL "bench")
    set(is_test TRUE)
  endif()
  file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" top "${header}")
    if(NOT EXISTS "${ROOT}/${top}" OR NOT IS_DIRECTORY "${ROOT}/${top}")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    set(fault "")
    if(header MATCHES "^(.+)/src/")
      set(component "${CMAKE_MATCH_1}")
      string(FIND "${source}" "${component}/" at)
      if(NOT at EQUAL 0)
        set(fault "the private header of ${component}")
      endif()
    endif()
    if(fault STREQUAL "" AND NOT is_test)
      layer_folder("${header}" to)
      if(NOT to STREQUAL "" AND level_of_${to} GREATER level_of_${from})
        set(fault "${from} is below ${to}")
      endif()
    endif()
    if(NOT fault STREQUAL "")
      set(entry "${source} -> ${header}")
      list(FIND exceptions "${entry}" known)
      if(known EQUAL -1)
        list(APPEND offenders "${entry}  (${fault})")
      else()
        list(APPEND used_exceptions "${entry}")
      endif()
    endif()
  endforeach()
endforeach()

# An exception that no longer happens must leave the list, so that it only shrinks.
foreach(entry IN LISTS exceptions)
  list(FIND used_exceptions "${entry}" used)
  if(used EQUAL -1)
    list(APPEND offenders "${entry}  (listed as an exception but no longer there: remove it)")
  endif()
endforeach()

if(offenders)
  list(JOIN offenders "\n" text)
  list(LENGTH offenders count)
  message(NOTICE "${text}")
  message(FATAL_ERROR "${count} includes against the layers (listed above)")
endif()
list(LENGTH sources files)
list(LENGTH exceptions debts)
message(STATUS "${checked} includes in ${files} files checked; ${debts} listed exceptions")
