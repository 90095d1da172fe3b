# Compiler settings shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)

if(ORVANTA_SANITIZE AND ORVANTA_TSAN)
  message(FATAL_ERROR "ORVANTA_SANITIZE and ORVANTA_TSAN cannot be combined")
endif()

if(ORVANTA_SANITIZE)
  set(OV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${OV_SANITIZER_FLAGS})
  add_link_options(${OV_SANITIZER_FLAGS})
  add_compile_definitions(ORVANTA_SANITIZED=1)
endif()

if(ORVANTA_TSAN)
  set(OV_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${OV_SANITIZER_FLAGS})
  add_link_options(${OV_SANITIZER_FLAGS})
  add_compile_definitions(ORVANTA_SANITIZED=1 ORVANTA_TSAN=1)
endif()

# GCC 12 reads the sanitizers' instrumentation as uninitialised reads
# (every file that includes <regex>, as gtest and cxxopts do, gets a false
# report). The Release build keeps the warning.
if(ORVANTA_SANITIZE OR ORVANTA_TSAN)
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# Fuzz build: every target instrumented for libFuzzer, with the address and
# undefined-behaviour sanitizers; the fuzz programs link libFuzzer itself.
if(ORVANTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANTA_FUZZ needs clang: configure with CC=clang CXX=clang++ (Debian package 'clang')")
  endif()
  if(ORVANTA_SANITIZE OR ORVANTA_TSAN)
    message(FATAL_ERROR "ORVANTA_FUZZ brings its own sanitizers; leave ORVANTA_SANITIZE and ORVANTA_TSAN off")
  endif()
  set(OV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${OV_SANITIZER_FLAGS})
  add_link_options(${OV_SANITIZER_FLAGS})
  add_compile_definitions(ORVANTA_SANITIZED=1)
endif()
