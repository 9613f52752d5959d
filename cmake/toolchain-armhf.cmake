# Cross build for armhf with Debian's cross compiler (crossbuild-essential-armhf)
# and the multi-arch libraries (libglib2.0-dev:armhf, libgsoap-dev:armhf, ...);
# soapcpp2 runs on the build machine. scripts/cross armhf uses this:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(WSD_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
# GCC notes each std::vector<long long> growth as an ABI change of GCC 7.1
# for this target (-Wpsabi); nothing here is built against code of then.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
