# Build helpers shared by every component folder.
#
#   veltro_library(name SOURCES ... [DEPS ...] [INTO veltro_c calvane tintra])
#     An OBJECT library. DEPS are other veltro libraries or imported targets; INTO names the
#     deliverables whose shared library gets this library's objects (with all of its DEPS).
#   veltro_test(name SOURCES ... [DEPS ...] [LABELS ...] [NO_MAIN])
#     A GoogleTest executable registered with CTest. It links the objects of DEPS and of
#     everything they depend on, so static registration works exactly as in the libraries.
#   veltro_benchmark(name SOURCES ... [DEPS ...])
#     A Google Benchmark executable in bench/ (not run by the tests).
#   veltro_executable(name SOURCES ... [DEPS ...])
#     A tool executable.
#   veltro_tsan_absl_mutex(target)
#     Under ThreadSanitizer, links the target with annotations that show absl::Mutex locking to
#     the sanitizer (Debian's Abseil is not instrumented); nothing otherwise. veltro_finalize does
#     it for every program and deliverable.
#   veltro_java_check(name LIBRARY deliverable CLASS java.main.Class [ARGS ...])
#     A CTest test that runs the Java program CLASS from the project's jar in a real VM, with the
#     deliverable's folder on java.library.path and ARGS as the program's arguments.

set(VELTRO_DELIVERABLES veltro_c calvane tintra)

macro(veltro_setup_toolchain)
  find_program(VELTRO_CCACHE ccache)
  if(VELTRO_CCACHE)
    # The base directory lets a clone in another folder reuse the cache.
    set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${VELTRO_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  endif()
  if(VELTRO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # Eigen's headers switch to their own aligned allocator under AddressSanitizer, while Debian's
    # Ceres (not sanitized) allocates Eigen storage with plain malloc: a matrix allocated on one
    # side and freed on the other would be freed wrongly. The sanitizer's malloc aligns to 16 as
    # glibc's does, so both sides can use plain malloc.
    add_compile_definitions(EIGEN_MALLOC_ALREADY_ALIGNED=1)
  endif()
  if(VELTRO_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    # Debian's protobuf was built without ThreadSanitizer, and its headers change the layout of
    # map fields under it; cmake/tsan_include gives every compilation the library's layout.
    include_directories(BEFORE ${CMAKE_SOURCE_DIR}/cmake/tsan_include)
  endif()
  add_compile_options(-Wall -Wno-sign-compare -Wno-unused-parameter)
endmacro()

macro(veltro_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  find_package(Protobuf REQUIRED)
  find_package(absl REQUIRED)
  find_package(Eigen3 3.4 REQUIRED NO_MODULE)
  find_package(Ceres QUIET)
  # The JDK of the project is OpenJDK 17, whatever else the machine has.
  if(NOT DEFINED ENV{JAVA_HOME} AND EXISTS /usr/lib/jvm/java-17-openjdk-amd64)
    set(JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64)
  endif()
  find_package(Java 17 REQUIRED COMPONENTS Development)
  find_package(JNI REQUIRED)
  include(UseJava)
  find_package(Halide QUIET)
endmacro()

function(_veltro_register_target kind name)
  set_property(GLOBAL APPEND PROPERTY VELTRO_${kind}_TARGETS ${name})
endfunction()

function(veltro_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INTO" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  set_property(TARGET ${name} PROPERTY VELTRO_DEPS "${A_DEPS}")
  foreach(lib IN LISTS A_INTO)
    if(NOT lib IN_LIST VELTRO_DELIVERABLES)
      message(FATAL_ERROR "${name}: unknown deliverable ${lib}")
    endif()
    set_property(GLOBAL APPEND PROPERTY VELTRO_INTO_${lib} ${name})
  endforeach()
endfunction()

function(veltro_test name)
  cmake_parse_arguments(A "NO_MAIN" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  # The test code itself compiles at -O1: about a third less build time, and the code under test
  # keeps its own flags in its libraries.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(A_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  set_property(TARGET ${name} PROPERTY VELTRO_DEPS "${A_DEPS}")
  _veltro_register_target(LINKED ${name})
  add_test(NAME ${name} COMMAND ${name})
  # Debian's CHOLMOD runs each supernode on a team of 4 OpenMP threads whatever OMP_NUM_THREADS
  # says; on a busy machine the spinning team makes a small Ceres solve hundreds of times slower.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "OMP_THREAD_LIMIT=1")
  if(VELTRO_TSAN)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan_uninstrumented.supp")
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

function(veltro_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELTRO_BENCHMARKS OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  set_property(TARGET ${name} PROPERTY VELTRO_DEPS "${A_DEPS}")
  _veltro_register_target(LINKED ${name})
endfunction()

function(veltro_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_property(TARGET ${name} PROPERTY VELTRO_DEPS "${A_DEPS}")
  _veltro_register_target(LINKED ${name})
endfunction()

function(veltro_tsan_absl_mutex target)
  if(NOT VELTRO_TSAN)
    return()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY VELTRO_DEPS testing_tsan_absl_mutex)
  foreach(symbol IN ITEMS _ZN4absl7debian35Mutex4LockEv _ZN4absl7debian35Mutex6UnlockEv
                          _ZN4absl7debian35Mutex10ReaderLockEv _ZN4absl7debian35Mutex12ReaderUnlockEv
                          _ZN4absl7debian35MutexD1Ev _ZN4absl7debian35MutexD2Ev
                          _ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE
                          _ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE
                          _ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE)
    target_link_options(${target} PRIVATE -Wl,--wrap=${symbol})
  endforeach()
endfunction()

function(veltro_java_check name)
  cmake_parse_arguments(A "" "LIBRARY;CLASS;LEAK_SUPPRESSIONS;TIMEOUT" "ARGS" ${ARGN})
  get_property(jar GLOBAL PROPERTY VELTRO_JAVA_JAR)
  if(NOT jar)
    set(jar ${CMAKE_BINARY_DIR}/java/veltro_java.jar)
  endif()
  set(java ${Java_JAVA_EXECUTABLE})
  if(EXISTS /usr/lib/jvm/java-17-openjdk-amd64/bin/java)
    set(java /usr/lib/jvm/java-17-openjdk-amd64/bin/java)
  endif()
  add_test(NAME ${name}
           COMMAND ${java} -Djava.library.path=$<TARGET_FILE_DIR:${A_LIBRARY}> -cp ${jar} ${A_CLASS} ${A_ARGS})
  if(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
  if(VELTRO_SANITIZE)
    # The java launcher is not built with the sanitizer: its runtime must come first, and the VM's
    # own signal use is not ours to judge. With a suppression file leaks are checked, less the
    # VM's own allocations; the checker's walk of the VM threads' dynamic TLS faults, so TLS is
    # not scanned. Without one, the VM's allocations would read as leaks.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(A_LEAK_SUPPRESSIONS)
      set(env "LD_PRELOAD=${asan_runtime};ASAN_OPTIONS=detect_leaks=1:handle_segv=0;LSAN_OPTIONS=use_tls=0:suppressions=${A_LEAK_SUPPRESSIONS}")
    else()
      set(env "LD_PRELOAD=${asan_runtime};ASAN_OPTIONS=detect_leaks=0:handle_segv=0")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(VELTRO_TSAN)
    # As above: the sanitizer's runtime must be loaded before the library that needs it.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                    OUTPUT_VARIABLE tsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
        "LD_PRELOAD=${tsan_runtime};TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan_uninstrumented.supp")
  endif()
endfunction()

# Collects `dep` and, for veltro OBJECT libraries, everything it depends on.
function(_veltro_closure out)
  set(result "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST result)
      continue()
    endif()
    list(APPEND result ${item})
    if(TARGET ${item})
      get_target_property(deps ${item} VELTRO_DEPS)
      if(deps)
        list(APPEND queue ${deps})
      endif()
    endif()
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_veltro_link_closure target)
  get_target_property(deps ${target} VELTRO_DEPS)
  if(NOT deps)
    return()
  endif()
  _veltro_closure(all ${deps})
  target_link_libraries(${target} PRIVATE ${all})
endfunction()

macro(veltro_add_component_folders)
  file(GLOB_RECURSE _lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    if(_l MATCHES "^build" OR _l MATCHES "^\\.")
      continue()
    endif()
    get_filename_component(_d ${_l} DIRECTORY)
    add_subdirectory(${_d})
  endforeach()
endmacro()

function(veltro_finalize)
  foreach(lib IN LISTS VELTRO_DELIVERABLES)
    get_property(members GLOBAL PROPERTY VELTRO_INTO_${lib})
    add_library(${lib} SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
    set(map ${CMAKE_SOURCE_DIR}/cmake/${lib}.map)
    target_link_options(${lib} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
    set_property(TARGET ${lib} APPEND PROPERTY LINK_DEPENDS ${map})
    if(members)
      _veltro_closure(all ${members})
      target_link_libraries(${lib} PRIVATE ${all})
    endif()
    target_link_libraries(${lib} PRIVATE android_stand_in)
    if(VELTRO_TSAN)
      veltro_tsan_absl_mutex(${lib})
      target_link_libraries(${lib} PRIVATE testing_tsan_absl_mutex)
    endif()
    add_test(NAME ${lib}_exports
             COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${lib}>
                     -DEXPECTED=${CMAKE_SOURCE_DIR}/cmake/${lib}.exports
                     -P ${CMAKE_SOURCE_DIR}/cmake/check_exports.cmake)
  endforeach()
  get_property(linked GLOBAL PROPERTY VELTRO_LINKED_TARGETS)
  foreach(t IN LISTS linked)
    veltro_tsan_absl_mutex(${t})
    _veltro_link_closure(${t})
  endforeach()
endfunction()
