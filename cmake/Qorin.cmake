# Shared build helpers.

# Adds every immediate subdirectory that carries a CMakeLists.txt.
function(qorin_add_all_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qorin_library(NAME <target> [LIBS ...])
# One library per directory: every .cpp below the current directory is part of it.
function(qorin_library)
  cmake_parse_arguments(Q "" "NAME" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${Q_NAME} STATIC ${sources})
    target_include_directories(${Q_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${Q_NAME} PUBLIC ${Q_LIBS})
  else()
    add_library(${Q_NAME} INTERFACE)
    target_include_directories(${Q_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${Q_NAME} INTERFACE ${Q_LIBS})
  endif()
endfunction()

set(QORIN_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-sandbox.sh CACHE INTERNAL "")

# qorin_test(NAME <name> SOURCES ... [LIBS ...] [SANDBOX] [TIMEOUT secs] [LABELS ...])
# SANDBOX runs the test binary inside private namespaces (see tests/sandbox),
# and gives it a main that refuses to run anywhere else (tests/support/
# sandbox_guard.hpp): every test that changes the host must say SANDBOX.
# A binary is one ctest entry. Long binaries used to be split into shards
# (gtest's sharding), each in a sandbox of its own: each shard repeats the
# binary's set-up (a sandbox, MariaDB, nginx, the daemon), and what bounds
# the tests on the virtual machines this runs on is the processes they
# start, which do not start faster with more cores. On eight cores the
# Release tests took 559 s split and 477 s whole.
#
# In a sanitizer tree given an optimised one (QORIN_CLIENT_TREE), the tests
# of a directory that drive the daemon from outside
# (qorin_tests_drive_the_daemon) are not built: their entries run the
# optimised tree's binaries against this tree's instrumented daemons. Their
# own code runs uninstrumented either way (qorin_clients_uninstrumented),
# and building them again cost a third of this tree.
function(qorin_test)
  cmake_parse_arguments(Q "SANDBOX" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(from_client_tree OFF)
  if(QORIN_SANITIZE AND QORIN_CLIENT_TREE AND QORIN_TESTS_DRIVE_THE_DAEMON)
    set(from_client_tree ON)
  endif()
  if(from_client_tree)
    add_executable(${Q_NAME} EXCLUDE_FROM_ALL ${Q_SOURCES})
    file(RELATIVE_PATH here ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(binary ${QORIN_CLIENT_TREE}/${here}/${Q_NAME})
  else()
    add_executable(${Q_NAME} ${Q_SOURCES})
    set(binary $<TARGET_FILE:${Q_NAME}>)
  endif()
  target_include_directories(${Q_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(Q_SANDBOX)
    set(main qorin_test_sandbox_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${Q_NAME} PRIVATE ${Q_LIBS} GTest::gmock ${main} Threads::Threads)
  target_compile_definitions(${Q_NAME} PRIVATE
    QORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QORIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(Q_SANDBOX)
    set(command ${QORIN_SANDBOX} ${binary})
  else()
    set(command ${binary})
  endif()
  add_test(NAME ${Q_NAME} COMMAND ${command})
  set(entries ${Q_NAME})
  if(from_client_tree)
    set_tests_properties(${entries} PROPERTIES ENVIRONMENT
      "QORIN_AGENT_TREE=${CMAKE_BINARY_DIR};QORIN_DAEMON_SANITIZED=1")
  endif()
  if(QORIN_SANITIZE AND "sanitize" IN_LIST Q_LABELS)
    if(from_client_tree)
      add_dependencies(qorin_sanitize_tier qorin-agent qorin-agent-testbed)
    else()
      add_dependencies(qorin_sanitize_tier ${Q_NAME})
    endif()
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  # A test's figure is a generous bound on an idle machine. The limit is
  # there only to end a hang, and a machine that runs other work beside the
  # tests, or has two cores, takes several times longer for the same test:
  # ctest's limit is three times the figure.
  math(EXPR Q_TIMEOUT "${Q_TIMEOUT} * 3")
  set_tests_properties(${entries} PROPERTIES TIMEOUT ${Q_TIMEOUT})
  # Its measured time (tests/costs.cmake), so that ctest starts the long
  # ones first.
  list(FIND QORIN_TEST_COSTS ${Q_NAME} at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET QORIN_TEST_COSTS ${at} cost)
    set_tests_properties(${entries} PROPERTIES COST ${cost})
  endif()
  # The quick tier (scripts/test --quick) is every test that needs neither
  # the sandbox nor a real service: unit tests with fake hosts, and checks
  # with the real tools that change nothing.
  if(NOT Q_SANDBOX)
    list(APPEND Q_LABELS quick)
  endif()
  if(Q_LABELS)
    set_tests_properties(${entries} PROPERTIES LABELS "${Q_LABELS}")
  endif()
  # A test that starts real services (MariaDB, nginx, php-fpm, vsftpd, sshd,
  # cron) counts as one processor, like any other: most of its time is
  # waits on those services and on the daemon, so that on two cores one ran
  # alone used about half of the machine, and ctest -j 2 running two of them
  # side by side used 1.2 cores, timed no row out, and took a third less
  # time. What keeps two cores busy through its whole run says so itself
  # (qorin_test_takes_two_cores). Sanitized, the daemon and the tests take
  # several times the CPU: there two side by side on two cores left a
  # tenant's sessions unconnected after a minute, so there they still run
  # one at a time.
  if("qorin_test_services" IN_LIST Q_LIBS AND QORIN_SANITIZE AND QORIN_CORES LESS 4)
    set_tests_properties(${entries} PROPERTIES PROCESSORS 2)
  endif()
endfunction()

# qorin_tests_drive_the_daemon()
# Says, at the top of a directory, that its tests are clients of the built
# daemons (over their socket or command line), not of the code they link.
macro(qorin_tests_drive_the_daemon)
  set(QORIN_TESTS_DRIVE_THE_DAEMON ON)
endmacro()

# qorin_test_takes_two_cores(<name>)
# For a test whose own processes keep about two cores busy (fork chains): it
# counts as two processors for ctest -j, so that it runs alone on a machine
# of two cores. ctest starts a test only once that
# many of its slots are free at the same time, which in a run of shorter
# one-slot tests happens only when the rest of the run is over: the test
# then ran alone at the end. So it is started first, while every slot is
# free (the highest cost). Not RUN_SERIAL either: ctest would first wait for
# every running test to end.
function(qorin_test_takes_two_cores name)
  set_tests_properties(${name} PROPERTIES PROCESSORS 2 COST 100000)
endfunction()

# qorin_clients_uninstrumented(EXCEPT <target>...)
# In a sanitizer tree, the targets of the calling directory (but those named)
# are compiled as plain -O0 code: the end-to-end tests drive the daemon over
# its socket, and it is the daemon (and every library of this project they
# link) that carries the instrumentation. Their own code, the client side,
# runs instrumented in no other way than as the same tests of the optimised
# tree, and compiling it instrumented at -O1 cost as much as the daemon
# itself. They still link the sanitizer runtimes, so LeakSanitizer checks
# their heap too. QORIN_DAEMON_SANITIZED tells them that the daemon they
# start is instrumented (__SANITIZE_ADDRESS__ no longer does).
function(qorin_clients_uninstrumented)
  cmake_parse_arguments(Q "" "" "EXCEPT" ${ARGN})
  if(NOT QORIN_SANITIZE)
    return()
  endif()
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    if(target IN_LIST Q_EXCEPT)
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    list(REMOVE_ITEM options ${QORIN_SANITIZE_FLAGS})
    list(APPEND options -O0)
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}")
    target_compile_definitions(${target} PRIVATE QORIN_DAEMON_SANITIZED)
  endforeach()
endfunction()

find_package(GTest REQUIRED)

# The cores the tests get: scripts/build and scripts/test pass `nproc`, which
# counts only the processors the run may use (taskset, a container's cpuset);
# CMake's own count is every processor of the machine.
if(NOT QORIN_CORES)
  cmake_host_system_information(RESULT QORIN_CORES QUERY NUMBER_OF_LOGICAL_CORES)
endif()

# qorin_gcc12_restrict_off_below()
# For the trees of test and benchmark code, which build strings with
# `"text" + std::string(...)` on nearly every line: GCC 12's false -Wrestrict
# on that concatenation (see cmake/Gcc12FalsePositives.cmake) is off for
# every target below the calling directory. The daemon's own code keeps it,
# file by file.
macro(qorin_gcc12_restrict_off_below)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-restrict)
  endif()
endmacro()
