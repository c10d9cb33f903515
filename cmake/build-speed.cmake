# Build speed: a compiler cache shared by every build folder and clone, lld as the linker, and lean
# debug information for the Windows executables.

# Precompiled headers for the heavy third-party headers, off unless asked for: with g++ 12 a header
# of Asio, Beast, nlohmann and toml++ compiles to some 300 MB, and loading it costs each source
# about as much as parsing what it uses, and far more where it uses none of it (figures in
# bench/README.md). clang refuses a reused header on any flag difference, so it never gets them.
option(TESSARYN_PCH "Precompiled headers for the heavy third-party headers (g++ only)" OFF)
if(TESSARYN_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TESSARYN_PCH OFF)
endif()

# ccache keeps its objects in the user's cache folder beside the cross libraries; paths below the
# source tree count relative to it, so another clone of the tree hits the same entries.
set(_tessaryn_compile_launcher)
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
    CCACHE_MAXSIZE=20G)
  if(TESSARYN_PCH)
    # Sources that use a precompiled header stay cacheable: the preprocessed text names the
    # header, whose content ccache then hashes.
    list(APPEND _launcher CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    add_compile_options(-fpch-preprocess)
  else()
    # Entries found by the source and the headers the compiler's dependency file lists: a miss
    # (every source of a fresh build) then costs no separate run of the preprocessor, about a
    # second and a half for a batch. A change in a comment now recompiles its batch.
    list(APPEND _launcher CCACHE_DEPEND=1)
  endif()
  set(_tessaryn_compile_launcher ${_launcher} ${TESSARYN_CCACHE})
endif()

# Every compile and link waits for a job token when `make test` runs its builds side by side
# (scripts/job-slot.sh; with no tokens set it runs at once).
set(_tessaryn_job_slot ${CMAKE_SOURCE_DIR}/scripts/job-slot.sh)
set(CMAKE_C_COMPILER_LAUNCHER ${_tessaryn_job_slot} ${_tessaryn_compile_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${_tessaryn_job_slot} ${_tessaryn_compile_launcher})
set(CMAKE_C_LINKER_LAUNCHER ${_tessaryn_job_slot})
set(CMAKE_CXX_LINKER_LAUNCHER ${_tessaryn_job_slot})

# lld for every link: MinGW's COFF objects too, in seconds where ld takes minutes for a static
# Windows executable. Debian's MinGW g++ has its ld built in (--with-ld), so -fuse-ld=lld does not
# reach lld there; a specs file replaces the driver's link step (collect2) with ld.lld, which takes
# the same arguments and turns to its MinGW mode on the "-m i386pep" the driver passes.
find_program(TESSARYN_LLD ld.lld)
if(TESSARYN_LLD)
  if(WIN32)
    set(_specs ${CMAKE_BINARY_DIR}/lld-link.specs)
    file(WRITE ${_specs}.new "*linker:\n${TESSARYN_LLD}\n\n")
    file(COPY_FILE ${_specs}.new ${_specs} ONLY_IF_DIFFERENT)
    file(REMOVE ${_specs}.new)
    add_link_options(-specs=${_specs})
  else()
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# LLVM's archiver for every static library: MinGW's ar spends minutes of CPU indexing the symbols of
# the agent library's large COFF objects, and GNU ar and ranlib take several times as long as
# llvm-ar on its ELF objects too (figures in bench/README.md); the archive format is the same. The
# agent library is archived again after every change to one of its sources.
find_program(TESSARYN_LLVM_AR NAMES llvm-ar llvm-ar-19 llvm-ar-14)
find_program(TESSARYN_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-19 llvm-ranlib-14)
if(TESSARYN_LLVM_AR AND TESSARYN_LLVM_RANLIB)
  set(CMAKE_AR ${TESSARYN_LLVM_AR})
  set(CMAKE_RANLIB ${TESSARYN_LLVM_RANLIB})
endif()

if(WIN32)
  # Line tables only: full debug information makes every static Windows link several times larger.
  set(CMAKE_C_FLAGS_DEBUG "-g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()
