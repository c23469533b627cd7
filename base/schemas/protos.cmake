# veltro_proto_library(name PROTOS ... [DEPS ...] [INTO ...])
#   Generates C++ for each .proto (paths relative to the repository root, which is the import
#   root) into the build tree under the same relative paths, and builds the generated sources as
#   one OBJECT library through veltro_library. OBJECT linking keeps every file's descriptor
#   registration in the final library.
function(veltro_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS;DEPS;INTO" ${ARGN})
  set(all_protos "")
  foreach(p IN LISTS A_PROTOS)
    list(APPEND all_protos ${CMAKE_SOURCE_DIR}/${p})
  endforeach()
  # Imports may reach into the protos of an earlier call.
  get_property(known GLOBAL PROPERTY VELTRO_PROTO_FILES)
  set_property(GLOBAL APPEND PROPERTY VELTRO_PROTO_FILES ${all_protos})
  set(sources "")
  foreach(p IN LISTS A_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${p})
    set(cc ${CMAKE_BINARY_DIR}/${stem}.pb.cc)
    set(h ${CMAKE_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${CMAKE_BINARY_DIR} -I${CMAKE_SOURCE_DIR}
              ${CMAKE_SOURCE_DIR}/${p}
      DEPENDS ${all_protos} ${known} protobuf::protoc
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "protoc ${p}"
      VERBATIM)
    list(APPEND sources ${cc})
  endforeach()
  veltro_library(${name} SOURCES ${sources} DEPS protobuf::libprotobuf ${A_DEPS} INTO ${A_INTO})
endfunction()
