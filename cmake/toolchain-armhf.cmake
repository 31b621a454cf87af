# Cross build for the board's CPU (32-bit ARM, hard-float ABI) with Debian's cross compiler and
# the :armhf multiarch libraries (scripts/setup installs both):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Programs of this tree (unit tests, encoderd) run on the PC through qemu-user; the board's
# vendor media SDK is named with -DENCODER_MI_SDK_LIBS=... (see README).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(_triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
# Debian's multiarch layout: headers in /usr/include (+ /usr/include/<triplet>), libraries and
# CMake package files in /usr/lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config must describe the armhf libraries, never the PC's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${_triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests and helpers of the build (CTest, gtest discovery) run under user-mode emulation.
find_program(ENCODER_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(ENCODER_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ENCODER_QEMU_ARM})
endif()
