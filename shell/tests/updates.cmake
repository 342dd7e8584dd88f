# Software updates: the signature check, the updater and the check flow against a local HTTPS
# update service, the installer, and a probe program that updates itself.
add_library(update_service STATIC update_service.cpp)
target_link_libraries(update_service PUBLIC OpenSSL::SSL OpenSSL::Crypto PRIVATE tessary_warnings)

add_executable(updates_tests
  minisign_test.cpp
  updates_test.cpp
  installer_test.cpp)
target_link_libraries(updates_tests PRIVATE tessary_updates update_service GTest::gtest_main tessary_warnings)
gtest_discover_tests(updates_tests DISCOVERY_MODE PRE_TEST)
