# zz_add_test(NAME name LABELS unit|integration|peer|gui... SOURCES ... LIBS ...
#             [TIMEOUT seconds] [PROPERTIES KEY value ...] [NO_SANITIZE] [OWN_MAIN] [WEB_ENGINE]
#             [ALONE name pattern])
# A list value is written with commas: PROPERTIES RESOURCE_LOCK lock_a,lock_b.
# One GoogleTest binary; each of its tests becomes a CTest test carrying the labels and properties
# (for example RESOURCE_LOCK for tests that share one daemon's state). NO_SANITIZE leaves the
# binary out of sanitizer and fuzzing builds (a test that replaces malloc, which their runtimes own).
# Tests start a QCoreApplication through zz_test_main (or a QApplication for the label gui).
# OWN_MAIN: the test brings its own main() (for a display it must set up before the application
# object exists) and links the support without one.
# ALONE name pattern: the tests whose names match the GoogleTest pattern change what the whole test
# environment does for every process in it (they announce system sleep on its one system bus, say):
# each program beside them that follows that state would act on it. They are left out of the
# discovered tests and run together as one CTest test, `name`, in a test environment of their own.
# WEB_ENGINE: the test runs the system's web engine, in its own process or in a program it starts.
# Under AddressSanitizer the engine's own deletes, sized by a base class of what it made, read as
# new/delete size mismatches (the library is not built with the sanitizer), and what it still holds
# at exit reads as leaks, some through its own frames the unwinder cannot follow. Those two checks
# are off for these tests, and only for them; every other check of ASan and UBSan stays.
include(GoogleTest)
find_package(GTest REQUIRED)

function(zz_add_test)
  cmake_parse_arguments(T "NO_SANITIZE;OWN_MAIN;WEB_ENGINE" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;PROPERTIES;ALONE" ${ARGN})
  if(NOT ZIZARID_BUILD_TESTS)
    return()
  endif()
  if(T_NO_SANITIZE AND (ZIZARID_SANITIZE OR ZIZARID_FUZZ))
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  zz_mark_test_target(${T_NAME})
  if(T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE zz_test_support_gui)
  elseif("gui" IN_LIST T_LABELS)
    target_link_libraries(${T_NAME} PRIVATE zz_test_main_gui)
  else()
    target_link_libraries(${T_NAME} PRIVATE zz_test_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  # The programs the tests start behave as after their first launch: the first-run tour would wait
  # for a person. The tour's own tests clear ZIZARID_SKIP_TOUR. ZZ_TEST_TIMEOUT lets a test
  # program print its threads' stacks shortly before ctest would kill it.
  set(environment "ZIZARID_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZIZARID_BINARY_DIR=${CMAKE_BINARY_DIR};ZIZARID_SKIP_TOUR=1;ZZ_TEST_TIMEOUT=${T_TIMEOUT}")
  if(T_ALONE)
    list(GET T_ALONE 0 alone_name)
    list(GET T_ALONE 1 alone_pattern)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_LIST ${T_NAME}_TESTS TEST_FILTER "-${alone_pattern}")
    add_test(NAME ${alone_name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/testenv $<TARGET_FILE:${T_NAME}>
                                        --gtest_filter=${alone_pattern})
    set_tests_properties(${alone_name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${environment}")
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_LIST ${T_NAME}_TESTS)
  endif()

  # The discovered tests get their properties from a script of ours that CTest reads after the
  # discovery: gtest_discover_tests flattens list values (several labels, several variables).
  string(JOIN ";" labels ${T_LABELS})
  set(body "LABELS \"${labels}\" TIMEOUT ${T_TIMEOUT} ENVIRONMENT \"${environment}\"")
  if(T_WEB_ENGINE AND ZIZARID_SANITIZE MATCHES "address")
    string(APPEND body " ENVIRONMENT_MODIFICATION \"ASAN_OPTIONS=string_append::new_delete_type_mismatch=0:detect_leaks=0\"")
  endif()
  set(rest ${T_PROPERTIES})
  while(rest)
    list(POP_FRONT rest key value)
    # A list value is written with commas (RESOURCE_LOCK a,b): a semicolon would split the pairs.
    string(REPLACE "," ";" value "${value}")
    string(APPEND body " ${key} \"${value}\"")
  endwhile()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${script} "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ${body})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# zz_add_test_support(NAME name SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINITIONS ...])
# Helpers that several test programs share, compiled once for all of them rather than into each:
# a static library whose users include its folder's tests/ (and INCLUDES).
function(zz_add_test_support)
  cmake_parse_arguments(S "" "NAME" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  if(NOT ZIZARID_BUILD_TESTS)
    return()
  endif()
  add_library(${S_NAME} STATIC ${S_SOURCES})
  zz_mark_test_target(${S_NAME})
  target_include_directories(${S_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests ${S_INCLUDES})
  target_compile_definitions(${S_NAME} PRIVATE ${S_DEFINITIONS})
  target_link_libraries(${S_NAME} PUBLIC ${S_LIBS} zz_test_env GTest::gtest)
endfunction()

# zz_add_library(name SOURCES... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Headers live beside the sources; callers include them as "<folder>/<Header>.h" from the
# parent of the library's folder.
function(zz_add_library name)
  cmake_parse_arguments(L "" "INCLUDE_ROOT" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  if(NOT L_INCLUDE_ROOT)
    get_filename_component(L_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  target_include_directories(${name} PUBLIC ${L_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# zz_carry_tsan_suppressions(target)
# A program that the tests start as a process of its own (an application, a helper) carries the
# tests' suppressions of reports inside libraries not built with the sanitizer, in a
# ThreadSanitizer build with tests; every other build leaves it as it is.
function(zz_carry_tsan_suppressions target)
  if(ZIZARID_BUILD_TESTS AND ZIZARID_SANITIZE MATCHES "thread")
    target_link_libraries(${target} PRIVATE zz_tsan_suppressions)
  endif()
endfunction()
