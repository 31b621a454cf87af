# Source layout: one static library per folder, encoder_<folder> (the application folder's is
# encoder_app), with the folders it uses declared below in one order from the platform up to
# the application layer. Files named *_test.cc are unit tests, one test binary per folder.
# Adding a file to a folder needs no change here. scripts/layer_check checks the includes
# against the same order.

# Libraries the application uses (Debian packages; see scripts/setup).
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(FDKAAC REQUIRED IMPORTED_TARGET fdk-aac)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)  # the web front end's self-signed certificate

# Bottom first; a folder uses only folders before it.
set(APP_AREAS core librtsp config panel net serial hdmi media upgrade relay Protocol web app)

set(AREA_USES_core     encoder_platform)
set(AREA_USES_librtsp  encoder_core)
set(AREA_USES_config   encoder_core)
set(AREA_USES_panel    encoder_core encoder_config)
set(AREA_USES_net      encoder_core encoder_librtsp encoder_config encoder_panel)
set(AREA_USES_serial   encoder_core encoder_config)
set(AREA_USES_hdmi     encoder_core encoder_librtsp encoder_config encoder_panel encoder_platform_media)
set(AREA_USES_media    encoder_core encoder_librtsp encoder_config encoder_panel encoder_hdmi
                       encoder_platform_media PkgConfig::FDKAAC)
set(AREA_USES_upgrade  encoder_core encoder_panel ${MBEDCRYPTO_LIB})
set(AREA_USES_relay    encoder_core encoder_panel encoder_serial encoder_media encoder_upgrade PkgConfig::CJSON
                       ${MBEDCRYPTO_LIB})
set(AREA_USES_Protocol encoder_core encoder_librtsp encoder_config encoder_panel encoder_net
                       encoder_serial encoder_hdmi encoder_media encoder_upgrade encoder_relay PkgConfig::CJSON)
set(AREA_USES_web      encoder_core encoder_librtsp encoder_config encoder_panel encoder_net
                       encoder_serial encoder_hdmi encoder_media encoder_upgrade encoder_relay encoder_Protocol
                       PkgConfig::CJSON ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
set(AREA_USES_app      encoder_core encoder_librtsp encoder_config encoder_panel encoder_net
                       encoder_serial encoder_hdmi encoder_media encoder_upgrade encoder_relay
                       encoder_Protocol encoder_web)
# The libraries each folder's unit tests use beyond their own folder's.
set(TEST_USES_core     encoder_app)     # the supervision pass
set(TEST_USES_config   encoder_app)     # the record defaults of the start-up
set(TEST_USES_librtsp  encoder_media)   # the audio records the publisher describes
set(TEST_USES_media    encoder_app)
set(TEST_USES_relay    encoder_app)
set(TEST_USES_serial   encoder_app)
set(TEST_USES_upgrade  encoder_relay)   # the upgrade over the TCP 5888 server

# Platform layer: common code plus the selected backend. The media SDK (mi_*) is a library of
# its own, so programs that do not capture or encode link no codec.
file(GLOB_RECURSE PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/common/*.cc
  ${CMAKE_SOURCE_DIR}/platform/${ENCODER_PLATFORM}/*.cc)
list(FILTER PLATFORM_SOURCES EXCLUDE REGEX "_test\\.cc$")
set(PLATFORM_MEDIA_SOURCES ${PLATFORM_SOURCES})
list(FILTER PLATFORM_MEDIA_SOURCES INCLUDE REGEX "/(mi_[^/]*|sim_pattern)\\.cc$")
list(FILTER PLATFORM_SOURCES EXCLUDE REGEX "/(mi_[^/]*|sim_pattern)\\.cc$")
file(GLOB_RECURSE PLATFORM_TESTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/common/*_test.cc
  ${CMAKE_SOURCE_DIR}/platform/${ENCODER_PLATFORM}/*_test.cc)

add_library(encoder_platform STATIC ${PLATFORM_SOURCES})
target_include_directories(encoder_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(encoder_platform PRIVATE ${ENCODER_WARNINGS})
target_link_libraries(encoder_platform PUBLIC Threads::Threads rt)
if(PLATFORM_MEDIA_SOURCES)
  add_library(encoder_platform_media STATIC ${PLATFORM_MEDIA_SOURCES})
  target_compile_options(encoder_platform_media PRIVATE ${ENCODER_WARNINGS})
  set(_pm PUBLIC)
else()
  add_library(encoder_platform_media INTERFACE)  # the board's SDK libraries only
  set(_pm INTERFACE)
endif()
target_link_libraries(encoder_platform_media ${_pm} encoder_platform)
# The board's backend links the vendor media SDK (not in this repository): its libraries here.
set(ENCODER_MI_SDK_LIBS "" CACHE STRING "vendor media SDK libraries (linux platform backend)")
# Without them the backend links a stand-in whose every call fails (cmake/mi_sdk_standin.cmake).
if(ENCODER_PLATFORM STREQUAL "linux")
  if(ENCODER_MI_SDK_LIBS)
    target_link_libraries(encoder_platform_media ${_pm} ${ENCODER_MI_SDK_LIBS})
  else()
    include(${CMAKE_SOURCE_DIR}/cmake/mi_sdk_standin.cmake)
    target_link_libraries(encoder_platform_media ${_pm} mi_sdk_standin)
  endif()
endif()
if(ENCODER_PLATFORM STREQUAL "sim")
  pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
  target_link_libraries(encoder_platform_media ${_pm} PkgConfig::FFMPEG)
  target_compile_definitions(encoder_platform PUBLIC ENCODER_PLATFORM_SIM=1)
endif()

foreach(area ${APP_AREAS})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${area}/*.cc ${CMAKE_SOURCE_DIR}/${area}/*.c)
  set(_lib_src)
  set(AREA_TESTS_${area})
  foreach(f ${_src})
    if(f MATCHES "_test\\.cc$")
      list(APPEND AREA_TESTS_${area} ${f})
    elseif(f MATCHES "/encoderd_main\\.cc$")
      # the process entry is linked only into encoderd
    else()
      list(APPEND _lib_src ${f})
    endif()
  endforeach()
  add_library(encoder_${area} STATIC ${_lib_src})
  target_include_directories(encoder_${area} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/librtsp/src)
  target_compile_options(encoder_${area} PRIVATE ${ENCODER_WARNINGS})
  target_link_libraries(encoder_${area} PUBLIC ${AREA_USES_${area}} Threads::Threads rt)
endforeach()

add_executable(encoderd app/encoderd_main.cc)
target_compile_options(encoderd PRIVATE ${ENCODER_WARNINGS})
target_link_libraries(encoderd PRIVATE encoder_app)


if(ENCODER_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The helpers every unit test binary shares (temporary board root, watchdog stand-in).
  add_library(encoder_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_support.cc)
  target_include_directories(encoder_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(encoder_test_support PRIVATE ${ENCODER_WARNINGS})
  target_link_libraries(encoder_test_support PUBLIC encoder_panel GTest::gtest)
  # encoder_add_test_binary(NAME SOURCES... [LIBS libraries...])
  function(encoder_add_test_binary name)
    cmake_parse_arguments(PARSE_ARGV 1 _t "" "" "LIBS")
    add_executable(${name} ${_t_UNPARSED_ARGUMENTS})
    target_compile_options(${name} PRIVATE ${ENCODER_WARNINGS})
    target_link_libraries(${name} PRIVATE ${_t_LIBS} encoder_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endfunction()
  foreach(area ${APP_AREAS})
    if(AREA_TESTS_${area})
      encoder_add_test_binary(${area}_tests ${AREA_TESTS_${area}} LIBS encoder_${area} ${TEST_USES_${area}})
    endif()
  endforeach()
  if(PLATFORM_TESTS)
    encoder_add_test_binary(platform_tests ${PLATFORM_TESTS} LIBS encoder_platform_media)
  endif()
  # encoderd with a switch that stops a chosen thread (liveness system test; never shipped).
  add_executable(encoderd_stall ${CMAKE_SOURCE_DIR}/tests/support/encoderd_stall_main.cc)
  target_link_libraries(encoderd_stall PRIVATE encoder_app)
  file(GLOB_RECURSE _unit CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cc)
  if(_unit)
    encoder_add_test_binary(unit_tests ${_unit} LIBS encoder_hdmi)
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
