# What both MIPS cross builds share; the toolchain files set DVBSU_TRIPLE,
# DVBSU_QEMU_NAME and CMAKE_SYSTEM_PROCESSOR, then include this file.
set(CMAKE_SYSTEM_NAME Linux)

# Debian's cross GCC by default; -DDVBSU_CROSS_CLANG=ON builds with Clang for
# the same target, on the cross GCC's headers, libraries and linker.
option(DVBSU_CROSS_CLANG "Cross-compile with Clang instead of the cross GCC" OFF)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DVBSU_CROSS_CLANG)
if(DVBSU_CROSS_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${DVBSU_TRIPLE})
  set(CMAKE_CXX_COMPILER_TARGET ${DVBSU_TRIPLE})
else()
  set(CMAKE_C_COMPILER ${DVBSU_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${DVBSU_TRIPLE}-g++)
endif()

# Headers, libraries and packages come from the target's root only; programs
# (python3 for the end-to-end tests, the emulator) come from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${DVBSU_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# 64-bit time_t and file offsets on the 32-bit target: times stay right past
# 2038. The emulator reads SO_SNDTIMEO back wrongly in this mode (setting it
# works), so nothing may rely on reading that limit back.
if(NOT DEFINED DVBSU_TIME64)
  set(DVBSU_TIME64 ON)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DVBSU_TIME64)
if(DVBSU_TIME64)
  set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()

# 32-bit MIPS has no 8-byte atomic instructions: GCC calls libatomic for
# them. Linked as needed only, so programs without such atomics (the server)
# do not depend on it.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")

# The emulator with the target's root as prefix, so that the dynamic loader
# and the C library of the target are found.
find_program(DVBSU_QEMU ${DVBSU_QEMU_NAME} NO_CMAKE_FIND_ROOT_PATH)
if(NOT DVBSU_QEMU)
  set(DVBSU_QEMU ${DVBSU_QEMU_NAME})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${DVBSU_QEMU} -L /usr/${DVBSU_TRIPLE})
