# Cross-compiles for macOS with zig (clang, libc++ and the libSystem stubs of macOS 11-13), one
# architecture per build tree. scripts/build-macos-binary writes the compiler wrappers and the staged
# libraries, then configures with:
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DHALCYRA_MACOS_TOOLS=<wrappers> -DHALCYRA_MACOS_ARCH=<arch>
#   -DHALCYRA_MACOS_PREFIX=<staged libraries and headers of that architecture>
# Nothing of the build machine is searched: libraries, headers and CMake packages come from the staged
# prefix only, so a Linux header or library can never be picked up by accident.
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin's own version of macOS 11, so that CMake's platform checks see the oldest system we run on.
set(CMAKE_SYSTEM_VERSION 20.1.0)

foreach(_var HALCYRA_MACOS_TOOLS HALCYRA_MACOS_ARCH HALCYRA_MACOS_PREFIX)
  if(NOT ${_var})
    message(FATAL_ERROR "zig-macos.cmake: ${_var} is not set (configure through scripts/build-macos-binary)")
  endif()
endforeach()
# try_compile projects read the toolchain file again: they must see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALCYRA_MACOS_TOOLS HALCYRA_MACOS_ARCH HALCYRA_MACOS_PREFIX)
set(CMAKE_SYSTEM_PROCESSOR ${HALCYRA_MACOS_ARCH})

set(CMAKE_C_COMPILER ${HALCYRA_MACOS_TOOLS}/${HALCYRA_MACOS_ARCH}-cc)
set(CMAKE_CXX_COMPILER ${HALCYRA_MACOS_TOOLS}/${HALCYRA_MACOS_ARCH}-c++)
set(CMAKE_AR ${HALCYRA_MACOS_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HALCYRA_MACOS_TOOLS}/ranlib CACHE FILEPATH "")
# No Xcode here: CMake must not go looking for an SDK or an architecture list of its own; the
# deployment target (11.0) and the architecture are fixed by the wrappers' -target.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# A call to anything newer than macOS 11 without an availability check would crash there at start-up
# or at the call: it must not compile.
set(CMAKE_C_FLAGS_INIT "-Werror=unguarded-availability-new")
set(CMAKE_CXX_FLAGS_INIT "-Werror=unguarded-availability-new")

set(CMAKE_FIND_ROOT_PATH ${HALCYRA_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${HALCYRA_MACOS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
