# Turns a firmware release folder into compiled-in constants:
#   image.bin      exactly 136 x 512 bytes, the image as delivered
#   checksums.txt  136 expected block checksums (hex or decimal, '#' comments)
#   release.txt    the image's release, e.g. 0x0130
# Runs at configure time; editing any of the three re-runs it. A wrong size
# stops the build with a message naming the file.

# The entries of a release file: '#' starts a comment, blank lines are
# skipped, surrounding white space is dropped.
function(kestrel_release_entries file out_var)
  file(STRINGS "${file}" lines)
  set(entries "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "")
      list(APPEND entries "${line}")
    endif()
  endforeach()
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

function(kestrel_embed_firmware release_dir out_dir out_source)
  set(image "${release_dir}/image.bin")
  set(table "${release_dir}/checksums.txt")
  set(release_file "${release_dir}/release.txt")
  foreach(f IN ITEMS "${image}" "${table}" "${release_file}")
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "Firmware release: ${f} is missing (KESTREL_FIRMWARE_DIR=${release_dir})")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${image}" "${table}" "${release_file}")

  set(block_size 512)
  set(block_count 136)
  math(EXPR image_size "${block_size} * ${block_count}")

  file(SIZE "${image}" actual_size)
  if(NOT actual_size EQUAL image_size)
    message(FATAL_ERROR "Firmware release: ${image} is ${actual_size} bytes; "
                        "an image must be exactly ${image_size} bytes (${block_count} blocks of ${block_size})")
  endif()

  kestrel_release_entries("${table}" table_entries)
  set(checksums "")
  set(count 0)
  foreach(line IN LISTS table_entries)
    if(NOT line MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
      message(FATAL_ERROR "Firmware release: ${table} has an entry that is not a number: '${line}'")
    endif()
    math(EXPR value "${line}" OUTPUT_FORMAT HEXADECIMAL)
    if(value GREATER 0xFFFFFFFF)
      message(FATAL_ERROR "Firmware release: ${table} entry ${line} does not fit in 32 bits")
    endif()
    string(APPEND checksums "    ${value}u,\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(NOT count EQUAL block_count)
    message(FATAL_ERROR "Firmware release: ${table} has ${count} checksums; "
                        "it must have exactly ${block_count}, one per block")
  endif()

  kestrel_release_entries("${release_file}" release_entries)
  set(release "")
  if(release_entries)
    list(GET release_entries 0 release)
  endif()
  if(NOT release MATCHES "^0[xX][0-9a-fA-F]+$")
    message(FATAL_ERROR "Firmware release: ${release_file} must hold the release as hex, e.g. 0x0130")
  endif()
  math(EXPR release_value "${release}" OUTPUT_FORMAT HEXADECIMAL)
  if(release_value GREATER 0xFFFF)
    message(FATAL_ERROR "Firmware release: ${release_file} holds ${release}, which does not fit in 16 bits")
  endif()

  file(READ "${image}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

  file(CONFIGURE OUTPUT "${out_dir}/update/FirmwareRelease.h" CONTENT
"#pragma once
// Generated from ${release_file}; do not edit.
#include <cstdint>
namespace kestrel {
inline constexpr std::uint16_t FILE_RELEASE = ${release_value};
}  // namespace kestrel
" @ONLY)
  file(CONFIGURE OUTPUT "${out_source}" CONTENT
"// Generated from ${release_dir}; do not edit.
#include \"update/FirmwarePackage.h\"
namespace kestrel {
const std::array<std::uint8_t, IMAGE_SIZE> g_firmwareImage{${bytes}};
const std::array<std::uint32_t, BLOCK_COUNT> g_blockChecksums{
${checksums}};
}  // namespace kestrel
" @ONLY)
endfunction()
