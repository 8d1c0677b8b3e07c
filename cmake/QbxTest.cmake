# qbx_add_tests(): a subsystem's tests folder, when tests are built at all.
macro(qbx_add_tests)
  if(QBX_BUILD_TESTS)
    add_subdirectory(tests)
  endif()
endmacro()

# qbx_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>]
#          [SERIAL])
# One GoogleTest executable, each of its tests registered with CTest. The working directory is
# the test's source folder so that fixture files are found by relative path. SERIAL: its tests
# change what the whole machine sees (a kernel parameter), so no other test runs beside them.
function(qbx_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  # An empty value would shift the property pairs, so only given properties are passed.
  set(properties)
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QBX_TSAN_TESTS ${name})
  endif()
endfunction()

# The target `tsan_tests` builds the executables of every test labelled "tsan", so that the
# ThreadSanitizer build compiles only what it runs. Call once, after every subsystem.
function(qbx_tsan_target)
  get_property(targets GLOBAL PROPERTY QBX_TSAN_TESTS)
  add_custom_target(tsan_tests DEPENDS ${targets})
endfunction()
