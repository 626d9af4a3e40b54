# The asset table is built by cmake/assets.cmake; the platform layer includes it too, and whichever
# comes first defines it.
if(NOT TARGET tolvrane_assets)
  include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake)
endif()
# The encoder builds compressed fixtures; libcrypto checks the script hash independently.
target_link_libraries(${target} PRIVATE tolvrane_assets PkgConfig::TOLVRANE_BROTLIENC OpenSSL::Crypto)
