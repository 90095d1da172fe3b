# Small wrappers so each folder's CMakeLists.txt states only its own files.
# Include paths are rooted at src/: #include "config/Config.h".

set(OV_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

# ov_add_library(<name> [SOURCES ...] [DEPS ...])
# A static library per subsystem; without sources it is an interface target
# so that dependants can already name it.
function(ov_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${OV_SOURCE_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${OV_SOURCE_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Plug-ins are dlopen()ed MODULE libraries named exactly as given (no "lib"
# prefix). Only plugin_info and the kind's getter are exported: everything
# else stays hidden so that plug-ins cannot bind to each other's symbols.
function(ov_set_plugin_properties name)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE ${OV_SOURCE_ROOT})
endfunction()

# Limits a plug-in's dynamic symbol table to its two exports.
function(ov_limit_plugin_exports name)
  set(map ${PROJECT_SOURCE_DIR}/cmake/PluginExports.map)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# ov_add_plugin(<name> SOURCES ... [DEPS ...])
# Shipped plug-ins land beside the program, where the station looks for them.
function(ov_add_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  ov_set_plugin_properties(${name})
  ov_limit_plugin_exports(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
