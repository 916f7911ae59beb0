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
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# vx_add_test(NAME SOURCES ... [LIBS ...] [FIXTURES ...])
function(vx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;FIXTURES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main vxtestkit ${T_LIBS})
  gtest_discover_tests(${name}
    PROPERTIES ENVIRONMENT "VX_MODULE_DIR=${VX_MODULE_DIR}"
               FIXTURES_REQUIRED "${T_FIXTURES}"
               LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()
