# Shared by the toolchain files: Debian's <triplet>-gcc, the multi-arch
# library folders /usr/lib/<triplet>, and qemu-user to run what is built
# (the tests).
set(CMAKE_C_COMPILER ${WSD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WSD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${WSD_CROSS_TRIPLET})

# Headers and libraries of the target only; programs (soapcpp2) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${WSD_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${WSD_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(_wsd_qemu qemu-aarch64)
else()
  set(_wsd_qemu qemu-arm)
endif()
find_program(WSD_QEMU ${_wsd_qemu})
# No -L /usr/<triplet>: the multi-arch libc6:<arch> that the libraries
# depend on puts the target's loader and libc where the binaries look for
# them (/lib/ld-linux-*.so.*, /lib/<triplet>). The cross sysroot holds the
# cross compiler's own libc build (libc6-<arch>-cross, an older package
# version), and running the multi-arch libraries on that one hung the tests.
if(WSD_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WSD_QEMU})
endif()
