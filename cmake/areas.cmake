# Source layout: every application folder contributes its *.cc files to one static library
# (encoder_app); files named *_test.cc are unit tests, one test binary per folder. Adding a
# file to a folder needs no change here.

set(APP_AREAS app core config media hdmi librtsp Protocol web relay serial net upgrade panel)

set(APP_SOURCES)
set(AREA_TESTS)
foreach(area ${APP_AREAS})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${area}/*.cc ${CMAKE_SOURCE_DIR}/${area}/*.c)
  foreach(f ${_src})
    if(f MATCHES "_test\\.cc$")
      list(APPEND AREA_TESTS_${area} ${f})
    elseif(f MATCHES "/encoderd_main\\.cc$")
      # the process entry is linked only into encoderd
    else()
      list(APPEND APP_SOURCES ${f})
    endif()
  endforeach()
endforeach()

# Platform layer: common code plus the selected backend.
file(GLOB_RECURSE PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/common/*.cc
  ${CMAKE_SOURCE_DIR}/platform/${ENCODER_PLATFORM}/*.cc)
list(FILTER PLATFORM_SOURCES EXCLUDE REGEX "_test\\.cc$")
file(GLOB_RECURSE PLATFORM_TESTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/common/*_test.cc
  ${CMAKE_SOURCE_DIR}/platform/${ENCODER_PLATFORM}/*_test.cc)

add_library(encoder_platform STATIC ${PLATFORM_SOURCES})
target_include_directories(encoder_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(encoder_platform PRIVATE ${ENCODER_WARNINGS})
target_link_libraries(encoder_platform PUBLIC Threads::Threads rt)
# The board's backend links the vendor media SDK (not in this repository): its libraries here.
set(ENCODER_MI_SDK_LIBS "" CACHE STRING "vendor media SDK libraries (linux platform backend)")
# Without them the backend links a stand-in whose every call fails (cmake/mi_sdk_standin.cmake).
if(ENCODER_PLATFORM STREQUAL "linux")
  if(ENCODER_MI_SDK_LIBS)
    target_link_libraries(encoder_platform PUBLIC ${ENCODER_MI_SDK_LIBS})
  else()
    include(${CMAKE_SOURCE_DIR}/cmake/mi_sdk_standin.cmake)
    target_link_libraries(encoder_platform PUBLIC mi_sdk_standin)
  endif()
endif()
if(ENCODER_PLATFORM STREQUAL "sim")
  pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
  target_link_libraries(encoder_platform PUBLIC PkgConfig::FFMPEG)
  target_compile_definitions(encoder_platform PUBLIC ENCODER_PLATFORM_SIM=1)
endif()

# Libraries the application uses (Debian packages; see scripts/setup).
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(FDKAAC REQUIRED IMPORTED_TARGET fdk-aac)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)  # the web front end's self-signed certificate

add_library(encoder_app STATIC ${APP_SOURCES})
target_include_directories(encoder_app PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/librtsp/src)
target_compile_options(encoder_app PRIVATE ${ENCODER_WARNINGS})
target_link_libraries(encoder_app PUBLIC encoder_platform PkgConfig::CJSON PkgConfig::FDKAAC ${MBEDX509_LIB} ${MBEDCRYPTO_LIB} Threads::Threads rt)

add_executable(encoderd app/encoderd_main.cc)
target_compile_options(encoderd PRIVATE ${ENCODER_WARNINGS})
target_link_libraries(encoderd PRIVATE encoder_app)


if(ENCODER_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  function(encoder_add_test_binary name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${ENCODER_WARNINGS})
    target_link_libraries(${name} PRIVATE encoder_app GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endfunction()
  foreach(area ${APP_AREAS})
    if(AREA_TESTS_${area})
      encoder_add_test_binary(${area}_tests ${AREA_TESTS_${area}} ${CMAKE_SOURCE_DIR}/tests/support/test_support.cc)
    endif()
  endforeach()
  if(PLATFORM_TESTS)
    encoder_add_test_binary(platform_tests ${PLATFORM_TESTS} ${CMAKE_SOURCE_DIR}/tests/support/test_support.cc)
  endif()
  # encoderd with a switch that stops a chosen thread (liveness system test; never shipped).
  add_executable(encoderd_stall ${CMAKE_SOURCE_DIR}/tests/support/encoderd_stall_main.cc)
  target_link_libraries(encoderd_stall PRIVATE encoder_app)
  file(GLOB_RECURSE _unit CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cc)
  if(_unit)
    encoder_add_test_binary(unit_tests ${_unit} ${CMAKE_SOURCE_DIR}/tests/support/test_support.cc)
  endif()
endif()

if(ENCODER_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB _bench CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cc)
  foreach(b ${_bench})
    get_filename_component(_n ${b} NAME_WE)
    add_executable(${_n} ${b})
    target_compile_options(${_n} PRIVATE ${ENCODER_WARNINGS})
    target_link_libraries(${_n} PRIVATE encoder_app benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endif()

if(ENCODER_BUILD_FUZZ)
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cc)
  foreach(f ${_fuzz})
    get_filename_component(_n ${f} NAME_WE)
    add_executable(${_n} ${f})
    target_link_options(${_n} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${_n} PRIVATE encoder_app)
    if(_n MATCHES "^webcgi_")
      target_link_libraries(${_n} PRIVATE webcgi_core)  # the CGI program's request handling
    endif()
  endforeach()
endif()

# Tools come last so they can use the test setup above.
# Tools: every folder under tools/ with a CMakeLists.txt (boardsim, avctl).
file(GLOB _tools CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*/CMakeLists.txt)
foreach(t ${_tools})
  get_filename_component(_d ${t} DIRECTORY)
  add_subdirectory(${_d})
endforeach()
