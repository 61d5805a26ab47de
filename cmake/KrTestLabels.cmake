# kr_mark_serial_e2e(TARGET): the tests gtest_discover_tests found for TARGET (its TEST_LIST must be
# TARGET_list) get the labels "app;e2e" and run one at a time, since they share the Postfix servers.
# A second label cannot pass through gtest_discover_tests' PROPERTIES, so it is set once the tests
# are known.
function(kr_mark_serial_e2e target)
  set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${_labels_file}
    "foreach(_t IN LISTS ${target}_list)\n"
    "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"app;e2e\" RUN_SERIAL TRUE)\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
endfunction()
