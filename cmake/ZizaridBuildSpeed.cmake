# What keeps a cold build cheap on a small machine, each measured before it was kept:
# - the mold linker where it is installed (lld else): linking a hundred test and fuzz programs;
# - ZIZARID_DEBUG_INFO=lines (-g1) where nobody steps through the code (CI): line tables keep
#   backtraces readable and cost a quarter less than full debug information;
# - precompiled headers of the standard library, Qt Core and GoogleTest, built once for each
#   kind of target and reused by every target of that kind (gcc only: clang refuses a header
#   built with other definitions rather than falling back to reading it).
# - test code (test programs and their support libraries) optimised at -O1 rather than -O2: it
#   is a third of the build's CPU, compiles a quarter faster so, and spends its running time
#   waiting on peers and sound servers, not computing; what it tests keeps the build type's level.
# Project headers stay out of the precompiled ones, so that a change to one of ours rebuilds
# only what includes it.

set(ZIZARID_DEBUG_INFO "full" CACHE STRING "Debug information of RelWithDebInfo: full (-g) or lines (-g1)")
set_property(CACHE ZIZARID_DEBUG_INFO PROPERTY STRINGS full lines)
if(ZIZARID_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
elseif(NOT ZIZARID_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "ZIZARID_DEBUG_INFO is full or lines, not ${ZIZARID_DEBUG_INFO}")
endif()

option(ZIZARID_FAST_LINKER "Link with mold (or lld) when it is installed" ON)
if(ZIZARID_FAST_LINKER)
  find_program(ZZ_MOLD mold)
  find_program(ZZ_LLD ld.lld)
  if(ZZ_MOLD)
    add_link_options(-fuse-ld=mold)
  elseif(ZZ_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Unity build: each target compiles its sources six to a translation unit, so the precompiled
# header (about 2 CPU-s to load a unit) and the common headers are paid once a batch instead of
# once a file. A cold build of everything took 38.6 CPU-min this way against 77.7 one file at a
# time (same commit, 3 jobs, no ccache), and the whole suite passes on it. Files of one target must
# then not define the same file-local names; a file that cannot share a unit says why in its own
# CMakeLists.txt. While editing, ZIZARID_UNITY=0 scripts/build (or -DZIZARID_UNITY=OFF) rebuilds
# one changed file rather than its batch.
option(ZIZARID_UNITY "Compile each target's sources in batches (unity build)" ON)
set(ZIZARID_UNITY_BATCH_SIZE 6 CACHE STRING "Sources a unity batch holds")
if(ZIZARID_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZIZARID_UNITY_BATCH_SIZE})
  # gcc takes every source of a batch for a header, and warns of each test fixture in an
  # anonymous namespace as if a header defined it: hundreds of warnings about nothing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

set(ZIZARID_TEST_OPTIMIZATION "-O1" CACHE STRING "Optimisation of test code in optimised builds (empty: the build type's)")
# zz_test_code_options(target): test code's own compile options.
function(zz_test_code_options target)
  if(ZIZARID_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${ZIZARID_TEST_OPTIMIZATION}>)
  endif()
endfunction()

option(ZIZARID_PCH "Precompile the common headers (gcc)" ON)
set(ZZ_USE_PCH OFF)
if(ZIZARID_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZZ_USE_PCH ON)
endif()

# The three precompiled headers: code in a library (position-independent), code in a program,
# code in a test program. Each is built in a target of its own, with the flags its users get.
if(ZZ_USE_PCH)
  # The sound server's and the DNS-SD library's flags define _REENTRANT, which the C library
  # reads and which would make their users refuse the headers; with g++ (_GNU_SOURCE) it changes
  # nothing, so everything gets it.
  add_compile_definitions(_REENTRANT)
  set(zz_pch_dir ${CMAKE_CURRENT_LIST_DIR}/pch)
  add_library(zz_pch_library SHARED EXCLUDE_FROM_ALL ${zz_pch_dir}/empty.cpp)
  target_link_libraries(zz_pch_library PRIVATE Qt6::Core)
  # A header built with a macro that its user lacks is refused: no zz_pch_library_EXPORTS.
  set_target_properties(zz_pch_library PROPERTIES DEFINE_SYMBOL "")
  target_precompile_headers(zz_pch_library PRIVATE ${zz_pch_dir}/CommonHeaders.h)
  add_executable(zz_pch_program EXCLUDE_FROM_ALL ${zz_pch_dir}/empty_main.cpp)
  target_link_libraries(zz_pch_program PRIVATE Qt6::Core)
  target_precompile_headers(zz_pch_program PRIVATE ${zz_pch_dir}/CommonHeaders.h)
  if(ZIZARID_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_executable(zz_pch_test EXCLUDE_FROM_ALL ${zz_pch_dir}/empty_main.cpp)
    target_link_libraries(zz_pch_test PRIVATE Qt6::Core GTest::gtest GTest::gmock)
    target_precompile_headers(zz_pch_test PRIVATE ${zz_pch_dir}/TestHeaders.h)
    zz_test_code_options(zz_pch_test)
  endif()
endif()

# zz_mark_test_target(target): the target is test code (it gets the test headers).
function(zz_mark_test_target target)
  set_property(TARGET ${target} PROPERTY ZZ_TEST_PROGRAM ON)
  zz_test_code_options(${target})
endfunction()

# zz_for_each_target(function): calls `function` with each target of ours, folder after folder.
macro(zz_for_each_target function)
  set(zz_dirs ${CMAKE_SOURCE_DIR})
  while(zz_dirs)
    list(POP_FRONT zz_dirs zz_dir)
    get_property(zz_subdirs DIRECTORY ${zz_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND zz_dirs ${zz_subdirs})
    get_property(zz_targets DIRECTORY ${zz_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(zz_target ${zz_targets})
      cmake_language(CALL ${function} ${zz_target})
    endforeach()
  endwhile()
endmacro()

# Called once all folders are added: moc runs only for the targets that need it. Qt's automatic
# moc costs every target a scan of its sources (with a run of the compiler for its definitions)
# and a compile of the collection it makes, and of about 330 targets 14 have a class for moc:
# the rest are left without it. A target needs it when one of its sources, or the header beside
# a source that has its name (the headers moc looks at), declares a class, gadget or namespace
# for moc or includes moc's output (a moc_*.cpp or *.moc file).
# The marks are one extended regular expression in cmake/moc-marks.txt, which scripts/build reads
# too (a file that gains or loses one configures again).
function(zz_limit_automoc)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/moc-marks.txt ZZ_MOC_MARKS LIMIT_COUNT 1)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/moc-marks.txt)
  zz_for_each_target(zz_limit_automoc_of)
endfunction()
function(zz_limit_automoc_of target)
  get_target_property(automoc ${target} AUTOMOC)
  if(NOT automoc)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files)
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      return() # a generator expression: what it names is not known here
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${source_dir}/${source})
    endif()
    list(APPEND files ${source})
    get_filename_component(dir ${source} DIRECTORY)
    get_filename_component(name ${source} NAME_WE)
    foreach(header ${dir}/${name}.h ${dir}/${name}.hpp ${dir}/${name}_p.h)
      if(EXISTS ${header})
        list(APPEND files ${header})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  foreach(file ${files})
    if(NOT EXISTS ${file})
      get_source_file_property(generated ${file} TARGET_DIRECTORY ${target} GENERATED)
      if(generated)
        continue() # made during the build (protocol buffers' code): never a class for moc
      endif()
      return()
    endif()
    file(STRINGS ${file} marks REGEX "${ZZ_MOC_MARKS}")
    if(marks)
      return()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
endfunction()

# Called once all folders are added: every C++ target of ours reuses the precompiled header of
# its kind.
function(zz_apply_precompiled_headers)
  if(ZZ_USE_PCH)
    zz_for_each_target(zz_apply_precompiled_header_of)
  endif()
endfunction()
function(zz_apply_precompiled_header_of target)
  if(target MATCHES "^zz_pch_")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(test ${target} ZZ_TEST_PROGRAM)
  # A target's moc collection is empty where its classes' moc output is included by the sources:
  # loading a 130 MB header for an empty file costs more than it saves.
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    get_target_property(bin ${target} BINARY_DIR)
    set_source_files_properties(${bin}/${target}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  if(type STREQUAL "EXECUTABLE")
    if(test AND TARGET zz_pch_test)
      target_precompile_headers(${target} REUSE_FROM zz_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM zz_pch_program)
    endif()
  elseif(type MATCHES "^(SHARED|STATIC|MODULE)_LIBRARY$")
    target_precompile_headers(${target} REUSE_FROM zz_pch_library)
  endif()
endfunction()
