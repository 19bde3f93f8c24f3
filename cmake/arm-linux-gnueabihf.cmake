# Cross-building for 32-bit ARM (Debian's armhf: ARMv7, hardware floating point, EABI) with
# Debian's cross compilers (g++-arm-linux-gnueabihf) and the armhf libraries installed as foreign
# packages (libc6-dev:armhf after dpkg --add-architecture armhf).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
