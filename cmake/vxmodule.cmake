# vx_add_module(NAME SOURCES ... [LIBS ...])
# A module is a shared library lib<NAME>.so with hidden symbols: only the
# framework exports and its entry are visible.  The support library is
# compiled in; nothing links against another module.
function(vx_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES} $<TARGET_OBJECTS:vxexports>)
  target_link_libraries(${name} PRIVATE vxsupport ${M_LIBS})
  target_include_directories(${name} PRIVATE ${M_INCLUDES})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE ${VX_SHARED_LINK_OPTIONS})
endfunction()

# vx_add_test(NAME SOURCES ... [LIBS ...] [FIXTURES ...] [LABELS ...])
function(vx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;FIXTURES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main vxtestkit ${T_LIBS})
  # Only non-empty properties: an empty value would shift the name/value pairs.
  set(props ENVIRONMENT "VX_MODULE_DIR=${VX_MODULE_DIR}")
  if(T_FIXTURES)
    list(JOIN T_FIXTURES ";" fixtures)
    list(APPEND props FIXTURES_REQUIRED "${fixtures}")
  endif()
  if(T_LABELS)
    list(JOIN T_LABELS ";" labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 30)
endfunction()
