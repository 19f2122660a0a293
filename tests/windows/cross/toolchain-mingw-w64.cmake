# 64-bit Windows programs built with Debian's MinGW-w64 (the posix-threads variant: the win32 one
# has no std::mutex or std::call_once) and run under Wine with a prefix of the build's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# mscoree and mshtml off: otherwise creating the prefix offers to download Mono and Gecko.
if(QUILLMERE_WINE AND QUILLMERE_WINEPREFIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "WINEPREFIX=${QUILLMERE_WINEPREFIX}" "WINEDLLOVERRIDES=mscoree,mshtml=" WINEDEBUG=-all
      "${QUILLMERE_WINE}")
endif()
