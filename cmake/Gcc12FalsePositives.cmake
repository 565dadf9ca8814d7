# Warnings GCC 12 is known to give about correct code, turned off only for
# the files where they arise, only under GCC 12, and only the kind reported
# there: the same warning in any other file, or under another compiler,
# still stops the build.

# qorin_gcc12_false_positive(WARNING <name> DIRECTORY <dir> FILES <file>...)
# <dir> is the directory (relative to the top) whose CMakeLists.txt makes
# the target the files belong to; the files are relative to it.
function(qorin_gcc12_false_positive)
  cmake_parse_arguments(Q "" "WARNING;DIRECTORY" "FILES" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/${Q_DIRECTORY})
  list(TRANSFORM Q_FILES PREPEND ${dir}/ OUTPUT_VARIABLE files)
  set_property(SOURCE ${files} DIRECTORY ${dir} APPEND PROPERTY COMPILE_OPTIONS -Wno-${Q_WARNING})
endfunction()

# At -O2 and above GCC 12 inlines `"text" + std::string(...)` down to
# basic_string::_M_replace and then reports the copy of its own
# constant-propagated ranges as overlapping (-Wrestrict), with sizes near
# 2^63 that no string can have (GCC bugs 105329 and 105651, fixed in later
# releases). These files build messages that way.
qorin_gcc12_false_positive(WARNING restrict DIRECTORY src/core FILES
  validation/backup.cpp
  validation/cron.cpp
  validation/fs.cpp
  validation/port.cpp
  validation/web.cpp)
qorin_gcc12_false_positive(WARNING restrict DIRECTORY src/templates FILES
  nftables/nftables.cpp)
qorin_gcc12_false_positive(WARNING restrict DIRECTORY src/agent FILES
  services/sites/site_validation.cpp)
# Test and benchmark code has it off as a whole (qorin_gcc12_restrict_off_below).

# The same release also reports the engaged flag of a std::optional member as
# maybe used uninitialized when it inlines the destruction of an array of
# aggregates that hold one (GCC bug 80635 and its many duplicates): every
# element of such an array is fully initialized by its braces.
qorin_gcc12_false_positive(WARNING maybe-uninitialized DIRECTORY tests/agent FILES
  services/cron/service_test.cpp)
