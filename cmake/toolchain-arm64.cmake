# Cross build for arm64 with Debian's cross compiler (crossbuild-essential-arm64)
# and the multi-arch libraries (libglib2.0-dev:arm64, libgsoap-dev:arm64, ...);
# soapcpp2 runs on the build machine. scripts/cross arm64 uses this:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WSD_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
