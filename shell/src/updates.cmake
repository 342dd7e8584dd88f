# Software updates: the module, the updater with its signature check, and the installer.
find_package(CURL REQUIRED)

set(TESSARY_UPDATES_ORIGIN "https://updates.tessary.app"
  CACHE STRING "Origin of the update service, used when ELVANE_UPDATES_URL is not set")

add_library(tessary_updates STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/installer.cpp)
target_include_directories(tessary_updates PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(tessary_updates PRIVATE TESSARY_UPDATES_ORIGIN="${TESSARY_UPDATES_ORIGIN}")
target_link_libraries(tessary_updates
  PUBLIC tessary_config nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto tessary_warnings)
