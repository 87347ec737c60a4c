# Cross-building for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and GoogleTest need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VLPT_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VLPT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VLPT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VLPT_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VLPT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs built here run under Wine for their tests.
find_program(VLPT_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(VLPT_WINE64 NAMES wine64)
if(VLPT_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VLPT_WINE64})
endif()
