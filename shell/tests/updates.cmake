# Software updates: the signature check, the updater and the check flow against a local HTTPS
# update service, the installer, and a probe program that updates itself.
add_library(update_service STATIC update_service.cpp)
target_link_libraries(update_service PUBLIC OpenSSL::SSL OpenSSL::Crypto PRIVATE tessary_warnings)

add_executable(updates_tests
  minisign_test.cpp
  updates_test.cpp
  installer_test.cpp)
target_link_libraries(updates_tests PRIVATE tessary_updates update_service GTest::gtest_main tessary_warnings)
gtest_discover_tests(updates_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES LABELS headless)

foreach(probe IN ITEMS old new)
  add_executable(update_probe_${probe} update_probe.cpp)
  target_link_libraries(update_probe_${probe} PRIVATE tessary_updates tessary_warnings)
endforeach()
target_compile_definitions(update_probe_old PRIVATE TESSARY_PROBE_VERSION="1.0.0-build.33")
target_compile_definitions(update_probe_new PRIVATE TESSARY_PROBE_VERSION="1.0.1")
add_dependencies(updates_tests update_probe_old update_probe_new)
target_compile_definitions(updates_tests PRIVATE
  TESSARY_PROBE_OLD="$<TARGET_FILE:update_probe_old>"
  TESSARY_PROBE_NEW="$<TARGET_FILE:update_probe_new>")

# The measuring aid of bench/updates.js.
add_executable(update_bench update_bench.cpp)
target_link_libraries(update_bench PRIVATE tessary_updates update_service tessary_warnings)

# Updates inside the shell, against the shell's application double.
add_executable(updates_shell_tests updates_shell_test.cpp)
target_link_libraries(updates_shell_tests PRIVATE tessary_shell GTest::gtest_main tessary_warnings)
gtest_discover_tests(updates_shell_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES LABELS headless)

# The update prompt on a virtual display.
add_executable(update_dialog_tests update_dialog_test.cpp)
target_link_libraries(update_dialog_tests PRIVATE tessary_shell GTest::gtest_main tessary_warnings)
set_target_properties(update_dialog_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "xvfb-run;-a;-s;-screen 0 1024x768x24 -noreset")
gtest_discover_tests(update_dialog_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 900)
