# Build speed: a compiler cache shared by every build folder and clone, lld as the linker, and lean
# debug information for the Windows executables.

# ccache keeps its objects in the user's cache folder beside the cross libraries; paths below the
# source tree count relative to it, so another clone of the tree hits the same entries.
find_program(TESSARYN_CCACHE ccache)
if(TESSARYN_CCACHE)
  if(DEFINED ENV{TESSARYN_CACHE})
    set(_tessaryn_cache $ENV{TESSARYN_CACHE})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_tessaryn_cache $ENV{XDG_CACHE_HOME}/tessaryn)
  else()
    set(_tessaryn_cache $ENV{HOME}/.cache/tessaryn)
  endif()
  set(_launcher ${CMAKE_COMMAND} -E env
    CCACHE_DIR=${_tessaryn_cache}/ccache CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
    CCACHE_MAXSIZE=20G ${TESSARYN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# lld for the Linux links. MinGW g++ 12's driver still runs its own ld despite the option.
find_program(TESSARYN_LLD ld.lld)
if(TESSARYN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(WIN32)
  # Line tables only: full debug information makes every static Windows link several times larger.
  set(CMAKE_C_FLAGS_DEBUG "-g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()
