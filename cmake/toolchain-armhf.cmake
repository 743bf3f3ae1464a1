# Cross-compiles for the handheld's word size: 32-bit ARM, hard-float ABI, with Debian's
# arm-linux-gnueabihf toolchain. Target programs run under qemu-user, which finds the target's
# loader and libraries under the toolchain's library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TEVO_CROSS_TRIPLET arm-linux-gnueabihf)
set(TEVO_CROSS_ROOT /usr/${TEVO_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${TEVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TEVO_CROSS_TRIPLET}-g++)

# ARM rather than Thumb code: Thumb function addresses carry a set low bit, which the
# sanitizer's alignment check takes for a misaligned reference whenever a function is bound to
# one (std::function from a function name).
set(CMAKE_C_FLAGS_INIT "-marm")
set(CMAKE_CXX_FLAGS_INIT "-marm")

set(CMAKE_FIND_ROOT_PATH ${TEVO_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, test discovery and the tool tests start every target program through this.
find_program(TEVO_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TEVO_QEMU_ARM} -L ${TEVO_CROSS_ROOT})
