# Cross-compiles for 64-bit Windows with MinGW-w64 (posix thread model: std::thread needs it),
# against the static libraries that scripts/build-windows-deps.sh builds into HALVERN_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

if(NOT HALVERN_MINGW_PREFIX AND DEFINED ENV{HALVERN_MINGW_PREFIX})
  set(HALVERN_MINGW_PREFIX "$ENV{HALVERN_MINGW_PREFIX}")
endif()
if(NOT HALVERN_MINGW_PREFIX)
  message(FATAL_ERROR "Set HALVERN_MINGW_PREFIX to the prefix that scripts/build-windows-deps.sh prints")
endif()
set(HALVERN_MINGW_PREFIX "${HALVERN_MINGW_PREFIX}" CACHE PATH "Prefix of the MinGW-w64 dependencies")
# try_compile projects see only the environment, not this project's cache.
set(ENV{HALVERN_MINGW_PREFIX} "${HALVERN_MINGW_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVERN_MINGW_PREFIX)

# Libraries and headers come from the MinGW sysroot and the prefix only, never from /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} "${HALVERN_MINGW_PREFIX}")
set(CMAKE_PREFIX_PATH "${HALVERN_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR "${HALVERN_MINGW_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained .exe: the C and C++ runtimes and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
