# Link-time stand-in of the board's vendor media SDK (MI_*), for builds of the board backend
# without the SDK's libraries (ENCODER_MI_SDK_LIBS empty): every function that platform/mi_*.h
# declares is defined here and fails with the module's "not supported" error. encoderd then
# links whole, so a call into the SDK that the headers do not declare (misspelt, or missing
# from them) fails the build at the compile or the link instead of on the board. The
# definitions include the headers, so a stand-in whose parameters differ from a declaration
# does not compile. Never shipped: the board's build names the SDK's libraries.
file(GLOB _mi_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/mi_*.h)
set(_mi_text "// Generated from platform/mi_*.h by cmake/mi_sdk_standin.cmake.\n")
set(_mi_defs "")
set(_mi_count 0)
foreach(_h ${_mi_headers})
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_h})
  string(APPEND _mi_text "#include \"${_rel}\"\n")
  file(READ ${_h} _src)
  # Declarations start a line: "MI_S32 MI_<MODULE>_<Name>(<parameters>);"
  string(REGEX MATCHALL "\nMI_S32 MI_[A-Z]+_[A-Za-z0-9_]+\\([^;{}]*\\)" _decls "${_src}")
  foreach(_d ${_decls})
    string(STRIP "${_d}" _d)
    string(REGEX REPLACE "^MI_S32 MI_([A-Z]+)_.*$" "\\1" _module "${_d}")
    string(APPEND _mi_defs
           "${_d} {\n  return MI_DEF_ERR(E_MI_MODULE_ID_${_module}, MI_ERR_LEVEL_ERROR, MI_ERR_NOT_SUPPORT);\n}\n")
    math(EXPR _mi_count "${_mi_count} + 1")
  endforeach()
endforeach()
string(APPEND _mi_text "\nextern \"C\" {\n\n${_mi_defs}\n}  // extern \"C\"\n")
# Rewritten only when the headers change what it holds, so the library is not rebuilt for nothing.
file(WRITE ${CMAKE_BINARY_DIR}/mi_sdk_standin.cc.new "${_mi_text}")
configure_file(${CMAKE_BINARY_DIR}/mi_sdk_standin.cc.new ${CMAKE_BINARY_DIR}/mi_sdk_standin.cc COPYONLY)

add_library(mi_sdk_standin STATIC ${CMAKE_BINARY_DIR}/mi_sdk_standin.cc)
target_include_directories(mi_sdk_standin PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(mi_sdk_standin PRIVATE ${ENCODER_WARNINGS} -Wno-unused-parameter)
message(STATUS "vendor media SDK: link-time stand-in (${_mi_count} MI_* functions, each failing); "
               "name the SDK's libraries with -DENCODER_MI_SDK_LIBS=... for a working board build")
