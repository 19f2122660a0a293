# Deployment settings. Production builds override these on the cmake command line; the defaults
# point at the reserved .invalid domain so an unconfigured build can never reach a real service.
set(QUILLMERE_SERVICE_SCHEME "https" CACHE STRING "Scheme of the service endpoint (https in production)")
set(QUILLMERE_SERVICE_HOST "links.quillmere.invalid" CACHE STRING "Host of the service endpoint")
set(QUILLMERE_SERVICE_PORT "443" CACHE STRING "Port of the service endpoint (443 in production)")
set(QUILLMERE_SERVICE_PATH "/link.php" CACHE STRING "Request target of the service endpoint")
set(QUILLMERE_SERVICE_KEY "placeholder-key-00000000000" CACHE STRING "Service key sent as apikey")
set(QUILLMERE_SCRAMBLE_BYTE "0x5A" CACHE STRING "Byte the host, path and key are scrambled with (1..255)")
set(QUILLMERE_ACCOUNT_URL "https://www.quillmere.invalid/createaccount" CACHE STRING
    "Account creation page: the game's website at the path /createaccount")
set(QUILLMERE_SOCIAL_URL "https://social.quillmere.invalid/" CACHE STRING "Game's social profile page")
set(QUILLMERE_CHAT_URL "https://chat.quillmere.invalid/" CACHE STRING "Game's chat invite page")
set(QUILLMERE_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (base64, as quillmere-server keygen prints it) that signs the updates; empty: unsigned")

math(EXPR _quillmere_scramble "${QUILLMERE_SCRAMBLE_BYTE}")
if(_quillmere_scramble LESS 1 OR _quillmere_scramble GREATER 255)
  message(FATAL_ERROR "QUILLMERE_SCRAMBLE_BYTE must lie in 1..255")
endif()
# The key goes into a JSON string as it is, so it may hold nothing that JSON would have to escape.
if(QUILLMERE_SERVICE_KEY MATCHES "[\"\\\\\n\r\t]")
  message(FATAL_ERROR "QUILLMERE_SERVICE_KEY must not contain quotes, backslashes or control characters")
endif()
# 32 raw bytes in base64: 43 characters, the last with its two low bits clear, and one "=".
string(LENGTH "${QUILLMERE_UPDATE_PUBLIC_KEY}" _quillmere_key_length)
if(NOT _quillmere_key_length EQUAL 0
   AND (NOT _quillmere_key_length EQUAL 44 OR NOT QUILLMERE_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$"))
  message(FATAL_ERROR "QUILLMERE_UPDATE_PUBLIC_KEY must be empty or an Ed25519 public key in base64 (44 characters)")
endif()
if(NOT QUILLMERE_SERVICE_SCHEME MATCHES "^https?$")
  message(FATAL_ERROR "QUILLMERE_SERVICE_SCHEME must be http or https")
endif()

# Writes "NAME" as a scrambled byte array: every UTF-8 byte exclusive-or the scramble byte,
# so the plain text never lands in the binary or the generated sources.
function(_quillmere_scramble_setting out_var name value)
  set(_tmp "${CMAKE_CURRENT_BINARY_DIR}/generated/.setting_${name}")
  file(WRITE "${_tmp}" "${value}")
  file(READ "${_tmp}" _hex HEX)
  file(REMOVE "${_tmp}")
  string(LENGTH "${_hex}" _hex_len)
  set(_bytes "")
  set(_count 0)
  if(_hex_len GREATER 0)
    math(EXPR _last "${_hex_len} - 2")
    foreach(_i RANGE 0 ${_last} 2)
      string(SUBSTRING "${_hex}" ${_i} 2 _byte)
      math(EXPR _scrambled "0x${_byte} ^ ${_quillmere_scramble}" OUTPUT_FORMAT HEXADECIMAL)
      string(APPEND _bytes "${_scrambled}, ")
      math(EXPR _count "${_count} + 1")
    endforeach()
  endif()
  set(${out_var}
      "constexpr unsigned char ${name}[] = { ${_bytes}0x00 };\nconstexpr int ${name}Length = ${_count};\n"
      PARENT_SCOPE)
endfunction()

_quillmere_scramble_setting(_host serviceHost "${QUILLMERE_SERVICE_HOST}")
_quillmere_scramble_setting(_path servicePath "${QUILLMERE_SERVICE_PATH}")
_quillmere_scramble_setting(_key serviceKeyBytes "${QUILLMERE_SERVICE_KEY}")
math(EXPR _quillmere_scramble_hex "${_quillmere_scramble}" OUTPUT_FORMAT HEXADECIMAL)

set(_settings_header "${CMAKE_BINARY_DIR}/generated/QuillmereBuildSettings.h")
set(_settings_text "// Generated at configure time from the QUILLMERE_* cache variables. Do not edit.
#pragma once

namespace BuildSettings {
constexpr unsigned char scrambleByte = ${_quillmere_scramble_hex};
${_host}${_path}${_key}constexpr const char serviceScheme[] = \"${QUILLMERE_SERVICE_SCHEME}\";
constexpr int servicePort = ${QUILLMERE_SERVICE_PORT};
constexpr const char accountUrl[] = \"${QUILLMERE_ACCOUNT_URL}\";
constexpr const char socialUrl[] = \"${QUILLMERE_SOCIAL_URL}\";
constexpr const char chatUrl[] = \"${QUILLMERE_CHAT_URL}\";
// Empty: updates are taken unsigned, as before signing existed.
constexpr const char updatePublicKey[] = \"${QUILLMERE_UPDATE_PUBLIC_KEY}\";
} // namespace BuildSettings
")
# Rewritten only when it changes, so a reconfigure does not rebuild everything.
set(_old_settings "")
if(EXISTS "${_settings_header}")
  file(READ "${_settings_header}" _old_settings)
endif()
if(NOT _old_settings STREQUAL _settings_text)
  file(WRITE "${_settings_header}" "${_settings_text}")
endif()

# Carries the language standard, warnings and Qt strictness for every target.
add_library(quillmere_settings INTERFACE)
target_compile_features(quillmere_settings INTERFACE cxx_std_17)
target_compile_options(quillmere_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
target_compile_definitions(quillmere_settings INTERFACE
  QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_DISABLE_DEPRECATED_BEFORE=0x050F00)
target_include_directories(quillmere_settings INTERFACE "${CMAKE_BINARY_DIR}/generated")
if(MSVC)
  # The sources hold Portuguese literals in UTF-8; MSVC would read them in the system code page.
  target_compile_options(quillmere_settings INTERFACE /utf-8)
endif()

# A second build for the test suite: AddressSanitizer (with its leak checker) and UBSan on every
# target of ours, any finding fatal. Qt and the system libraries stay uninstrumented, which these
# two tolerate; their run-time options are set where the tests are registered.
option(QUILLMERE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILLMERE_SANITIZE)
  set(_quillmere_sanitize -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(quillmere_settings INTERFACE ${_quillmere_sanitize})
  # Static runtimes share one copy of the reporting code. With GCC's shared libasan and libubsan
  # each keeps its own, and UBSan's copy ignores log_path: its reports would go to stderr, where
  # a child's report is lost.
  target_link_options(quillmere_settings INTERFACE ${_quillmere_sanitize} -static-libasan -static-libubsan)
endif()

# The fuzz build (scripts/fuzz): libFuzzer's coverage on every target of ours, ASan and UBSan with
# any finding fatal; the fuzz targets in tests/fuzz link libFuzzer's main. Clang only.
option(QUILLMERE_FUZZ "Build the fuzz targets with libFuzzer, ASan and UBSan (clang)" OFF)
if(QUILLMERE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUILLMERE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(QUILLMERE_SANITIZE)
    message(FATAL_ERROR "QUILLMERE_FUZZ brings its own sanitizers; leave QUILLMERE_SANITIZE off")
  endif()
  set(_quillmere_fuzz_sanitize -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(quillmere_settings INTERFACE ${_quillmere_fuzz_sanitize} -fsanitize=fuzzer-no-link)
  target_link_options(quillmere_settings INTERFACE ${_quillmere_fuzz_sanitize})
endif()
