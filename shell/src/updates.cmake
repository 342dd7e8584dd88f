# Software updates: the module, the updater with its signature check, and the installer.
find_package(CURL REQUIRED)

set(TESSARY_UPDATES_ORIGIN "https://updates.tessary.app"
  CACHE STRING "Origin of the update service, used when ELVANE_UPDATES_URL is not set")
set(TESSARY_UPDATE_MAX_BYTES "268435456"
  CACHE STRING "The most bytes the updater downloads for one release manifest or package (256 MiB)")
if(NOT TESSARY_UPDATE_MAX_BYTES MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TESSARY_UPDATE_MAX_BYTES must be a positive whole number of bytes")
endif()

add_library(tessary_updates STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/installer.cpp)
target_include_directories(tessary_updates PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(tessary_updates PRIVATE
  TESSARY_UPDATES_ORIGIN="${TESSARY_UPDATES_ORIGIN}" TESSARY_UPDATE_MAX_BYTES=${TESSARY_UPDATE_MAX_BYTES}ULL)
target_link_libraries(tessary_updates
  PUBLIC tessary_config nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto tessary_warnings)
