# Every library the project uses, found once here. A missing one stops the
# configure step with the name of the Debian package that provides it;
# scripts/setup.sh installs them all.

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config not found: install the Debian package 'pkg-config' (or run scripts/setup.sh)")
endif()

function(ov_missing what package)
  message(FATAL_ERROR "${what} not found: install the Debian package '${package}' (or run scripts/setup.sh)")
endfunction()

# find_package(<name>) that fails with the Debian package's name.
macro(ov_find_package name package)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    ov_missing(${name} ${package})
  endif()
endmacro()

# pkg-config module imported as PkgConfig::<var>.
macro(ov_pkg_check var package)
  pkg_check_modules(${var} QUIET IMPORTED_TARGET ${ARGN})
  if(NOT ${var}_FOUND)
    ov_missing("${ARGN}" ${package})
  endif()
endmacro()

# Header-only library found by one of its headers; defines an interface target.
function(ov_find_header target header package)
  find_path(${target}_INCLUDE_DIR ${header})
  if(NOT ${target}_INCLUDE_DIR)
    ov_missing(${header} ${package})
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE ${${target}_INCLUDE_DIR})
endfunction()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

ov_find_package(SQLite3 libsqlite3-dev)
ov_find_package(fmt libfmt-dev)
ov_find_package(spdlog libspdlog-dev)
ov_find_package(nlohmann_json nlohmann-json3-dev)
ov_find_package(cxxopts libcxxopts-dev)
ov_find_package(ZLIB zlib1g-dev)
ov_find_package(zstd libzstd-dev)
ov_find_package(mimalloc libmimalloc-dev)
ov_find_package(PNG libpng-dev)

ov_pkg_check(HTTPLIB libcpp-httplib-dev cpp-httplib)
# The tests' compressed request bodies (the HTTP library needs it too).
ov_pkg_check(BROTLIENC libbrotli-dev libbrotlienc)
ov_pkg_check(TURBOJPEG libturbojpeg0-dev libturbojpeg)
ov_pkg_check(LIBJPEG libjpeg62-turbo-dev libjpeg)
ov_pkg_check(STB libstb-dev stb)
ov_pkg_check(FFMPEG "libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev"
             libavformat libavcodec libavutil libswscale libswresample)

ov_find_header(ov_concurrentqueue concurrentqueue/concurrentqueue.h libconcurrentqueue-dev)
ov_find_header(ov_readerwriterqueue readerwriterqueue/readerwritercircularbuffer.h libreaderwriterqueue-dev)

find_path(ASTROMETRY_INCLUDE_DIR astrometry/simplexy.h)
find_library(ASTROMETRY_LIBRARY astrometry)
if(NOT ASTROMETRY_INCLUDE_DIR OR NOT ASTROMETRY_LIBRARY)
  ov_missing("astrometry.net utility library" libastrometry-dev)
endif()
add_library(ov_astrometry INTERFACE IMPORTED GLOBAL)
target_include_directories(ov_astrometry INTERFACE ${ASTROMETRY_INCLUDE_DIR})
target_link_libraries(ov_astrometry INTERFACE ${ASTROMETRY_LIBRARY})

# The overlay font, compressed into the program at build time.
find_file(OV_OVERLAY_FONT wqy-zenhei.ttc PATHS /usr/share/fonts/truetype/wqy NO_DEFAULT_PATH)
if(NOT OV_OVERLAY_FONT)
  ov_missing("overlay font wqy-zenhei.ttc" fonts-wqy-zenhei)
endif()

# The published bright-star catalogue (committed under data/bsc5), turned
# into the program's star table at build time.
set(OV_BSC5_DAT "${PROJECT_SOURCE_DIR}/data/bsc5/bsc5.dat")
if(NOT EXISTS "${OV_BSC5_DAT}")
  message(FATAL_ERROR "Bright-star catalogue not found: ${OV_BSC5_DAT}")
endif()

if(ORVANTA_BUILD_TESTS)
  ov_find_package(GTest libgtest-dev)
endif()
if(ORVANTA_BUILD_BENCH)
  ov_find_package(benchmark libbenchmark-dev)
endif()
