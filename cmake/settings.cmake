# Build settings come from config/settings.json (plus config/settings.test.json for the test
# profile) and become constants in generated/build_settings.h.
set(_settings_file ${CMAKE_SOURCE_DIR}/config/settings.json)
set(_overlay_file ${CMAKE_SOURCE_DIR}/config/settings.test.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_settings_file} ${_overlay_file})
file(READ ${_settings_file} _settings)
set(_overlay "{}")
if(VELKORA_PROFILE STREQUAL "test")
  file(READ ${_overlay_file} _overlay)
endif()

function(velkora_setting out group key)
  string(JSON _value ERROR_VARIABLE _err GET "${_overlay}" ${group} ${key})
  if(_err)
    string(JSON _value GET "${_settings}" ${group} ${key})
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

velkora_setting(VELKORA_PRODUCT_NAME app productName)
velkora_setting(VELKORA_DESCRIPTION app description)
velkora_setting(VELKORA_VERSION app version)
velkora_setting(VELKORA_IDENTIFIER app identifier)
velkora_setting(VELKORA_UPDATER_ENDPOINT updater endpoint)
velkora_setting(VELKORA_UPDATER_PUBLIC_KEY updater publicKey)
velkora_setting(VELKORA_READ_AAF_TIME_LIMIT_SECONDS scripts readAafTimeLimitSeconds)
foreach(_key IN ITEMS anthropicBaseUrl geminiBaseUrl grokBaseUrl anthropicKeyPrefix
    geminiKeyPrefix grokKeyPrefix modelConnectTimeoutSeconds modelTotalTimeoutSeconds
    gatewayPath gatewayHandshakeTimeoutSeconds gatewayMessageLimitMiB hostCallTimeoutSeconds)
  string(TOUPPER "${_key}" _upper)
  velkora_setting(VELKORA_ASK_${_upper} askVelkora ${_key})
endforeach()
velkora_setting(VELKORA_BROKER_ENDPOINT page brokerEndpoint)
foreach(_key IN ITEMS textTransferBytes platformApiBytes signInBytes flowCaptureBytes
    refusalBytes)
  string(TOUPPER "${_key}" _upper)
  velkora_setting(VELKORA_BODY_${_upper} responseBodyLimits ${_key})
endforeach()
# The offline store's key label: every store is readable only by builds with the label it was
# written with, so it keeps its value from build to build. 14 printable ASCII characters.
velkora_setting(VELKORA_SECURE_STORE_KEY_LABEL secureStore keyLabel)
string(LENGTH "${VELKORA_SECURE_STORE_KEY_LABEL}" _label_length)
if(NOT _label_length EQUAL 14 OR NOT VELKORA_SECURE_STORE_KEY_LABEL MATCHES "^[] !#-[^-~]+$")
  message(FATAL_ERROR "secureStore.keyLabel must be 14 printable ASCII characters without \" or \\")
endif()
set(VELKORA_SCRIPTS_DIR "${CMAKE_SOURCE_DIR}/scripts" CACHE PATH "folder of the media scripts")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
add_custom_target(velkora_settings)
