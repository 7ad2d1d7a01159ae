# Cross-compiles the Mac build on Linux with Zig's clang, which carries
# Apple's libc headers of macOS 11 to 13, LLVM's libc++ and libSystem link
# stubs, and links Mach-O. One architecture per build tree:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/macos-zig.cmake \
#         -DQL_ZIG=/path/to/zig -DQL_MACOS_ARCH=arm64|x86_64 \
#         -DQL_MACOS_SYSROOT=DIR ...
# QL_MACOS_SYSROOT holds the third-party libraries built for the same
# architecture (lib/, include/, lib/cmake/); the system frameworks Zig lacks
# come from the declaration stubs and .tbd link stubs of
# packaging/macos/sdk-stubs. The project's
# CMakeLists decide the sources, exactly as on a Mac: APPLE is true here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 21.0)  # Darwin 21 is macOS 12
set(QL_MACOS_MIN "12.0")
# try_compile() reads this file again in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QL_ZIG QL_ZIG_CACHE QL_MACOS_ARCH
     QL_MACOS_SYSROOT)

foreach(var QL_ZIG QL_MACOS_ARCH QL_MACOS_SYSROOT)
  if(NOT ${var})
    message(FATAL_ERROR "macos-zig: set ${var} (see scripts/check-macos-cross.sh)")
  endif()
endforeach()
if(QL_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
elseif(QL_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "macos-zig: QL_MACOS_ARCH is arm64 or x86_64, not ${QL_MACOS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${QL_MACOS_ARCH})
set(zig_target ${zig_arch}-macos.${QL_MACOS_MIN})

# CMake runs one program per compiler: small scripts that add the target,
# kept beside Zig (one folder per target) so every tree of it shares them.
get_filename_component(zig_dir ${QL_ZIG} DIRECTORY)
set(wrap_dir ${zig_dir}/ql-wrappers/${zig_target})
# Zig's own cache (libc++ and compiler-rt, built once per target) goes
# where the wrappers say, whoever runs them.
if(NOT QL_ZIG_CACHE)
  set(QL_ZIG_CACHE ${zig_dir}/ql-cache)
endif()
# Zig's unoptimised mode adds full debug information and UBSan's trap
# checks to every object (and to the libc++ it builds): neither is what a
# Mac build compiles, and together they cost a third of the time. Given to
# every call alike, so that Zig builds one libc++ per target, not one per
# set of flags.
foreach(tool cc c++ ar ranlib)
  set(args "${tool} -target ${zig_target} -g0 -fno-sanitize=undefined")
  if(tool STREQUAL "ar" OR tool STREQUAL "ranlib")
    set(args "${tool}")
  endif()
  file(CONFIGURE OUTPUT ${wrap_dir}/${tool} @ONLY CONTENT
"#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR='${QL_ZIG_CACHE}' ZIG_LOCAL_CACHE_DIR='${QL_ZIG_CACHE}-local'
exec '${QL_ZIG}' ${args} \"$@\"
")
  file(CHMOD ${wrap_dir}/${tool} PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${wrap_dir}/cc)
set(CMAKE_CXX_COMPILER ${wrap_dir}/c++)
set(CMAKE_OBJCXX_COMPILER ${wrap_dir}/c++)
set(CMAKE_AR ${wrap_dir}/ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${wrap_dir}/ranlib CACHE FILEPATH "ranlib")
# CMake asks for it on Darwin; only an install from the tree would run it.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool-14 llvm-install-name-tool
             REQUIRED)
# Zig's -target already names the architecture and the oldest macOS; no SDK
# path, no -arch.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

# Frameworks Zig does not ship: declaration headers and link stubs, searched
# after Apple's own headers so that a real header always wins.
get_filename_component(ql_stubs ${CMAKE_CURRENT_LIST_DIR}/../packaging/macos/sdk-stubs ABSOLUTE)
set(ql_fw_flags "-idirafter ${ql_stubs}")
set(CMAKE_C_FLAGS_INIT "${ql_fw_flags}")
set(CMAKE_CXX_FLAGS_INIT "${ql_fw_flags}")
# Zig hands clang the language of a .mm file itself, so CMake's
# "-x objective-c++" reaches clang as an unused argument.
set(CMAKE_OBJCXX_FLAGS_INIT "${ql_fw_flags} -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${ql_stubs}/Frameworks")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-F${ql_stubs}/Frameworks")

# CMake's Darwin platform file allows run paths only when sw_vers, which
# Linux lacks, names macOS 10.5 or later; without them a library's install
# name would be its path in this build tree instead of the
# @rpath/libNAME.dylib a Mac's CMake gives it.
set(CMAKE_INSTALL_NAME_DIR "@rpath")
set(CMAKE_BUILD_WITH_INSTALL_NAME_DIR ON)

# Libraries and packages come only from the sysroot; programs run here.
set(CMAKE_FIND_ROOT_PATH ${QL_MACOS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig 0.11's Mach-O linker takes no -exported_symbols_list: the JNI library
# is linked here without its export list, and verify.sh compares only the
# JNI names of its export trie (packaging/macos/README.md).
set(QL_LINK_EXPORT_LIST OFF)

# Test programs are Mach-O: CTest lists their tests when it runs them (on
# a Mac), not at build time here.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
