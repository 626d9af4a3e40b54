# The embedded page: the Vite build of web/ into the build tree, then the packer that compresses it
# with brotli, hashes the script for the content-security policy, decodes the default window icon
# and writes the asset table's C++ source, compiled into the static library tolvrane_assets.
# Included by cmake/platform.cmake, and by the asset tests when the platform layer is not built.
include_guard(GLOBAL)

find_program(TOLVRANE_NPM npm REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(TOLVRANE_BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
pkg_check_modules(TOLVRANE_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)

set(web_dir ${CMAKE_SOURCE_DIR}/web)
set(web_dist ${CMAKE_BINARY_DIR}/web-dist)
set(web_dist_stamp ${CMAKE_BINARY_DIR}/web-dist.stamp)
set(web_install_stamp ${web_dir}/node_modules/.install-stamp)
set(asset_source ${CMAKE_BINARY_DIR}/generated/assets/asset_data.cpp)

# The npm packages pinned by package-lock.json, with the same stamp as scripts/install-deps, so a
# fresh checkout builds without running that script first.
add_custom_command(
  OUTPUT ${web_install_stamp}
  COMMAND ${TOLVRANE_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${web_install_stamp}
  DEPENDS ${web_dir}/package-lock.json ${web_dir}/package.json
  WORKING_DIRECTORY ${web_dir}
  COMMENT "Installing the page's npm packages"
  VERBATIM)

file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS
  ${web_dir}/src/* ${web_dir}/public/*)
list(APPEND web_inputs
  ${web_dir}/index.html ${web_dir}/package.json ${web_dir}/package-lock.json
  ${web_dir}/vite.config.ts ${web_dir}/tsconfig.json ${web_dir}/eslint.config.js)

# Type check, lint the hooks, then build. The output goes to the build tree; the folder is emptied first so that a
# file the page no longer has is not embedded.
add_custom_command(
  OUTPUT ${web_dist_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${web_dist}
  COMMAND ${web_dir}/node_modules/.bin/tsc --noEmit -p ${web_dir}
  COMMAND ${web_dir}/node_modules/.bin/eslint --max-warnings 0 ${web_dir}
  COMMAND ${web_dir}/node_modules/.bin/vite build --logLevel warn --outDir ${web_dist} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${web_dist_stamp}
  DEPENDS ${web_inputs} ${web_install_stamp}
  WORKING_DIRECTORY ${web_dir}
  COMMENT "Building the page"
  VERBATIM)

add_executable(tolvrane_asset_pack
  ${CMAKE_SOURCE_DIR}/src/assets/tools/asset_pack.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/content_type.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/icon.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/perfect_hash.cpp)
target_include_directories(tolvrane_asset_pack PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tolvrane_asset_pack PRIVATE PkgConfig::TOLVRANE_BROTLIENC OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${asset_source}
  COMMAND tolvrane_asset_pack ${web_dist} ${CMAKE_SOURCE_DIR}/icons/icon.ico ${asset_source}
  DEPENDS tolvrane_asset_pack ${web_dist_stamp} ${CMAKE_SOURCE_DIR}/icons/icon.ico
  COMMENT "Packing the page into the asset table"
  VERBATIM)

add_library(tolvrane_assets STATIC
  ${CMAKE_SOURCE_DIR}/src/assets/assets.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/content_type.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/icon.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/perfect_hash.cpp
  ${asset_source})
target_include_directories(tolvrane_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tolvrane_assets PUBLIC tolvrane_core PRIVATE PkgConfig::TOLVRANE_BROTLIDEC)

# The page's own unit tests (Vitest), run from CTest like every other test.
if(TOLVRANE_BUILD_TESTS)
  enable_testing()
  add_test(NAME unit_web COMMAND ${web_dir}/node_modules/.bin/vitest run WORKING_DIRECTORY ${web_dir})
  set_tests_properties(unit_web PROPERTIES LABELS unit TIMEOUT 300)
endif()

