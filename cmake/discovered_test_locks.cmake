# gtest_discover_tests flattens list-valued PROPERTIES: RESOURCE_LOCK "vault;display" reaches the
# tests as RESOURCE_LOCK vault and a stray property named display. Tests that hold several locks
# get them from a file that ctest includes after the target's discovered tests.
function(korva_discovered_tests_lock target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake)
  file(CONFIGURE OUTPUT ${file} CONTENT "if(DEFINED ${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARGN}\")
endif()
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
