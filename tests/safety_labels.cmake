# Labels of the machine-safety table's tests, run by CTest after the
# discovered tests are defined (tests/CMakeLists.txt).
foreach(t IN LISTS safety_fast_tests)
  set_tests_properties("${t}" PROPERTIES LABELS "e2e;safety")
endforeach()
foreach(t IN LISTS safety_slow_tests)
  set_tests_properties("${t}" PROPERTIES LABELS "e2e;safety;slow")
endforeach()
