# Cross build for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against the arm64 multiarch libraries under
# /usr/lib/aarch64-linux-gnu (scripts/setup-arm64.sh installs both).
# Test discovery and CTest run the aarch64 programs under qemu-user.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch libraries live in the host's own /usr, beside the host's; only
# their arch folder tells them apart, so pkg-config reads only the arm64 .pc
# files (and the arch-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(ORVIK_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
# The arm64 libc's loader is /lib/ld-linux-aarch64.so.1 (libc6:arm64), so qemu
# needs no separate sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVIK_QEMU_AARCH64})
