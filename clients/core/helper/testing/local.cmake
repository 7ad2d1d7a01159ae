# The end-to-end sandbox and helper_tests' own main (it enters a private
# mount namespace before any thread starts).
add_library(ql_sandbox STATIC sandbox.cc)
target_link_libraries(ql_sandbox PUBLIC ql_common GTest::gtest)
target_compile_definitions(ql_sandbox PRIVATE QL_TEST_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
target_sources(helper_tests PRIVATE test_main.cc)
target_link_libraries(helper_tests PRIVATE ql_sandbox)

file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e_*_test.cc)
if(TARGET quorlex-helper)
  target_sources(helper_tests PRIVATE ${E2E_TESTS})
  add_dependencies(helper_tests quorlex-helper)
endif()
