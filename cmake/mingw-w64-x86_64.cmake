# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, for
# std::thread), linked statically so no DLL has to ship beside an .exe. Tests run under Wine.
# -DQA_WINDOWS_DEPS=<folder> names the folder of the Windows libraries (scripts/windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QA_WINDOWS_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QA_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QA_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QA_WINDOWS_HOST}-windres)

set(QA_WINDOWS_DEPS "" CACHE PATH "Folder of the static Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QA_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${QA_WINDOWS_HOST} ${QA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the Windows libraries, never the build machine's.
if(QA_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${QA_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests start the test programs through Wine (a listing whose Wine
# start hangs is tried again, see scripts/wine-run.sh).
find_program(QA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "/bin/bash;${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${QA_WINE}")
endif()
