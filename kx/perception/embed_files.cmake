# Writes a C++ source holding files as a table of kx::perception::EmbeddedFile entries.
#
#   cmake -DOUTPUT=out.cc -DNAMES=a;b -DPATHS=/x/a;/x/b -DNAMESPACE=kx::perception
#         -DFILES_FUNCTION=GetFiles -DCOUNT_FUNCTION=GetFileCount -P embed_files.cmake
#
# NAMES[i] is the name stored for the file at PATHS[i]. Each file's bytes are followed by one
# uncounted zero byte; the MD5 digest is computed here; a zero entry ends the table.
cmake_minimum_required(VERSION 3.20)

list(LENGTH NAMES _count)
list(LENGTH PATHS _paths)
if(NOT _count EQUAL _paths)
  message(FATAL_ERROR "embed_files: ${_count} names for ${_paths} files")
endif()

set(_out "// Written by embed_files.cmake at build time.\n\n")
string(APPEND _out "#include \"kx/perception/embedded_file.h\"\n\n")
string(APPEND _out "namespace ${NAMESPACE} {\nnamespace {\n\n")

# "0xab," per byte of a hex string.
function(_hex_to_initializer hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

set(_entries "")
if(_count GREATER 0)
  math(EXPR _last "${_count} - 1")
  foreach(i RANGE ${_last})
    list(GET NAMES ${i} _name)
    list(GET PATHS ${i} _path)
    if(NOT EXISTS "${_path}")
      message(FATAL_ERROR "embed_files: ${_path} does not exist")
    endif()
    file(SIZE "${_path}" _size)
    file(READ "${_path}" _hex HEX)
    file(MD5 "${_path}" _md5)
    # A string literal brings the uncounted zero byte after the data by itself.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _body "${_hex}")
    string(REGEX REPLACE "((\\\\x..)(\\\\x..)(\\\\x..)(\\\\x..)(\\\\x..)(\\\\x..)(\\\\x..)(\\\\x..))" "\\1\"\n    \"" _body "${_body}")
    _hex_to_initializer("${_md5}" _digest)
    string(APPEND _out "const char kData${i}[] =\n    \"${_body}\";\n")
    string(APPEND _out "static_assert(sizeof(kData${i}) == ${_size} + 1, \"embedded size\");\n\n")
    string(REPLACE "\\" "\\\\" _cname "${_name}")
    string(REPLACE "\"" "\\\"" _cname "${_cname}")
    string(APPEND _entries "    {\"${_cname}\", kData${i}, ${_size}, {${_digest}}},\n")
  endforeach()
endif()

string(APPEND _out "const EmbeddedFile kFiles[] = {\n${_entries}    {nullptr, nullptr, 0, {0}},\n};\n\n")
string(APPEND _out "}  // namespace\n\n")
string(APPEND _out "const EmbeddedFile* ${FILES_FUNCTION}() { return kFiles; }\n")
string(APPEND _out "size_t ${COUNT_FUNCTION}() { return ${_count}; }\n\n")
string(APPEND _out "}  // namespace ${NAMESPACE}\n")

# Rewrite only on change, so that an unchanged table is not compiled again.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
  if(_old STREQUAL _out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${_out}")
