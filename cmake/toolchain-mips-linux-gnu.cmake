# Cross build for big-endian 32-bit MIPS receivers with Debian's cross
# compiler (package g++-mips-linux-gnu). Programs built here run on this
# machine under user-mode emulation (package qemu-user-static): CTest and the
# end-to-end harness start them through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips-linux-gnu.cmake
#
# -DDVBSU_TIME64=OFF builds with the C library's 32-bit time_t and off_t.
set(DVBSU_TRIPLE mips-linux-gnu)
set(DVBSU_QEMU_NAME qemu-mips-static)

set(CMAKE_SYSTEM_PROCESSOR mips)

include(${CMAKE_CURRENT_LIST_DIR}/mips-cross.cmake)
