# The update service's fixed settings: where the manifest is and which key signs the packages.
# They belong to the release process (set them with -D at configure time); both are compiled into
# the program and checked here, so a build cannot carry a malformed address or key.
set(TOLVRANE_UPDATE_ENDPOINT "https://telechargements.tolvrane.com/drive/latest.json" CACHE STRING
  "Update manifest address (https, path ending in /latest.json)")
# The release key's public half: the base64 text of its public-key file (152 characters). The
# default is a key whose secret half was never kept: a build that the release process has not
# given its own key accepts no update at all.
set(TOLVRANE_UPDATE_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDg4RTgzMzVEMjY0QTE1NEMKUldSTUZVb21YVFBvaUNKYVYyNEJ6dHRseXNHZFF4YW5yUzUwd0VEQWdzMXA2T201VVBDRExlYm8K"
  CACHE STRING "Update signature public key (base64 of a minisign public-key file, 152 characters)")

if(NOT TOLVRANE_UPDATE_ENDPOINT MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~!$&'()*+,;=:@%/-]*)?/latest\\.json$")
  message(FATAL_ERROR "TOLVRANE_UPDATE_ENDPOINT must be an https address whose path ends in /latest.json "
    "(got \"${TOLVRANE_UPDATE_ENDPOINT}\")")
endif()
if(TOLVRANE_UPDATE_ENDPOINT MATCHES "[{}]")
  message(FATAL_ERROR "TOLVRANE_UPDATE_ENDPOINT must not hold placeholders")
endif()
string(LENGTH "${TOLVRANE_UPDATE_PUBLIC_KEY}" tolvrane_key_length)
if(NOT tolvrane_key_length EQUAL 152 OR NOT TOLVRANE_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TOLVRANE_UPDATE_PUBLIC_KEY must be the 152-character base64 text of a minisign "
    "public-key file (got ${tolvrane_key_length} characters)")
endif()
# The decoded file must begin with its comment line (base64 of "untrusted comment: ").
if(NOT TOLVRANE_UPDATE_PUBLIC_KEY MATCHES "^dW50cnVzdGVkIGNvbW1lbnQ6")
  message(FATAL_ERROR "TOLVRANE_UPDATE_PUBLIC_KEY is not a public-key file in base64")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/update_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/app/update_settings.h @ONLY)
