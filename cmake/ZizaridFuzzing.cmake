# zz_add_fuzz_target(NAME name SOURCES ... LIBS ...)
# A libFuzzer entry point (LLVMFuzzerTestOneInput, and LLVMFuzzerInitialize when it needs one)
# with its seed corpus in fuzz/corpus/<name>/ beside the calling CMakeLists.txt.
# - Normal build: it links the small replay main of tests/support/fuzz and becomes the CTest test
#   fuzz.<name> (label unit) that feeds it every corpus file, so that what fuzzing once found
#   stays fixed with any compiler.
# - ZIZARID_FUZZ (clang, scripts/fuzz): it links libFuzzer; build-fuzz/fuzz-corpus/<name> names
#   its seed folder for the script.

if(ZIZARID_FUZZ OR ZIZARID_BUILD_TESTS)
  add_library(zz_fuzz_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/fuzz/FuzzSupport.cpp)
  target_include_directories(zz_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/fuzz)
  target_link_libraries(zz_fuzz_support PUBLIC platform_foundation Qt6::Core)
  # The loopback UDP socket of the network tests and of the fuzz targets that feed a listener.
  add_library(zz_network_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/LoopbackUDPSocket.cpp)
  target_include_directories(zz_network_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(zz_network_test_support PUBLIC Qt6::Core)
endif()
if(ZIZARID_BUILD_TESTS AND NOT ZIZARID_FUZZ)
  add_library(zz_fuzz_replay_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/fuzz/replay_main.cpp)
endif()

function(zz_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${F_NAME} has no seed corpus in ${corpus}")
  endif()
  if(ZIZARID_FUZZ)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_link_libraries(fuzz_${F_NAME} PRIVATE zz_fuzz_support ${F_LIBS})
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME} "${corpus}\n")
  elseif(ZIZARID_BUILD_TESTS)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_link_libraries(fuzz_${F_NAME} PRIVATE zz_fuzz_replay_main zz_fuzz_support ${F_LIBS})
    add_test(NAME fuzz.${F_NAME} COMMAND fuzz_${F_NAME} ${corpus})
    set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS unit TIMEOUT 300
      ENVIRONMENT "ZIZARID_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZIZARID_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
