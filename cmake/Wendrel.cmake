# One way to declare a component: libraries, programs, loadable modules and tests.
#
#   wendrel_library(NAME n [SHARED] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [DESCRIPTION text])
#   wendrel_program(NAME n SOURCES ... [DEPS ...] [DESTINATION Bin] [DESCRIPTION text]
#                   [VERSION_BLOCK [VERSION a.b.c.d] [VERSION_TEXT t] [LANGUAGE 040904b0]
#                                  [PRODUCT name] [PRODUCT_VERSION a.b.c.d]])
#   wendrel_module(NAME n SOURCES ... [DEPS ...] [DESTINATION Bin] [DESCRIPTION text])
#   wendrel_test(NAME n SOURCES ... [DEPS ...] [HELPERS target...])
#   wendrel_resource(TARGET t NAME n TYPE t FILE path)
#   wendrel_fuzz_target(NAME n SOURCES ... [DEPS ...] [CORPUS folder])
#
# A library's public headers live in its folder's include/. Static libraries are compiled into
# each deliverable; shared libraries (the platform layer) install into lib/. Every program,
# module and shared library carries a version record that platform/base reads back.

include_guard(GLOBAL)

if(WENDREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build: clang's coverage for libFuzzer in every object, with the sanitizers and the
# standard library's own checks (an element read past a container's end inside its storage, which
# AddressSanitizer cannot see); only the fuzz targets link libFuzzer's driver.
if(WENDREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WENDREL_FUZZ needs clang (the fuzz preset)")
  endif()
  add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
endif()

# lld links the many programs and tests in a fraction of the default linker's time. (mold 1.10
# can start the read-only-after-relocation range in a page that no segment maps when the
# thread-local block ends just before a page boundary; the loader then refuses the program with
# "cannot apply additional memory protection after relocation", depending only on the layout,
# which the build folder's path alone changes.)
find_program(WENDREL_LLD ld.lld)
if(WENDREL_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()

set(WENDREL_VERSION_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/version_record.cpp.in")

function(_wendrel_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # g++ 12 reports -Wrestrict, -Wmaybe-uninitialized and -Warray-bounds falsely on inlined
  # std::string code at -O2 and -O3 (its bugs 105329 and 105562, and their like for array
  # bounds): keep them as warnings, not errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized
                                             -Wno-error=array-bounds)
  endif()
  target_compile_features(${target} PUBLIC cxx_std_20)
  # In a unity build every source is an included file, which g++ then warns of as it would of a
  # header whose types use an anonymous namespace.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(_wendrel_version_record target description original_filename)
  set(WENDREL_FILE_DESCRIPTION "${description}")
  if(WENDREL_FILE_DESCRIPTION STREQUAL "")
    set(WENDREL_FILE_DESCRIPTION "${target}")
  endif()
  set(WENDREL_INTERNAL_NAME "${target}")
  set(WENDREL_ORIGINAL_FILENAME "${original_filename}")
  set(tweak ${PROJECT_VERSION_TWEAK})
  if(tweak STREQUAL "")
    set(tweak 0)
  endif()
  set(project_version
      "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${tweak}")
  # A program may carry a version block of its own (wendrel_program's VERSION_BLOCK).
  set(WENDREL_RECORD_VERSION "${project_version}")
  set(WENDREL_RECORD_VERSION_TEXT "${project_version}")
  set(WENDREL_RECORD_LANGUAGE "040704b0")
  set(WENDREL_RECORD_PRODUCT "${WENDREL_PRODUCT}")
  set(WENDREL_RECORD_PRODUCT_VERSION "${project_version}")
  if(ARGC GREATER 3)
    cmake_parse_arguments(BLOCK "" "VERSION;VERSION_TEXT;LANGUAGE;PRODUCT;PRODUCT_VERSION" ""
                          ${ARGN})
    foreach(field VERSION VERSION_TEXT LANGUAGE PRODUCT PRODUCT_VERSION)
      if(DEFINED BLOCK_${field})
        set(WENDREL_RECORD_${field} "${BLOCK_${field}}")
      endif()
    endforeach()
  endif()
  string(MAKE_C_IDENTIFIER "${target}" WENDREL_SYMBOL)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.cpp")
  configure_file("${WENDREL_VERSION_TEMPLATE}" "${out}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()

function(_wendrel_rpath target destination)
  if(destination STREQUAL "lib")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  endif()
endfunction()

function(wendrel_library)
  cmake_parse_arguments(ARG "SHARED" "NAME;DESCRIPTION" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SHARED)
    add_library(${ARG_NAME} SHARED ${ARG_SOURCES})
    _wendrel_version_record(${ARG_NAME} "${ARG_DESCRIPTION}" "lib${ARG_NAME}.so")
    _wendrel_rpath(${ARG_NAME} lib)
    install(TARGETS ${ARG_NAME} LIBRARY DESTINATION lib)
  else()
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  endif()
  _wendrel_defaults(${ARG_NAME})
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
  target_include_directories(${ARG_NAME} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  if(ARG_DEPS)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

function(wendrel_program)
  cmake_parse_arguments(ARG "" "NAME;DESTINATION;DESCRIPTION;OUTPUT_NAME"
                        "SOURCES;DEPS;VERSION_BLOCK" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set(file_name ${ARG_NAME})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${ARG_NAME} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    set(file_name ${ARG_OUTPUT_NAME})
  endif()
  _wendrel_defaults(${ARG_NAME})
  _wendrel_version_record(${ARG_NAME} "${ARG_DESCRIPTION}" "${file_name}" ${ARG_VERSION_BLOCK})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  # Loaded modules resolve the program's exported symbols (gg_ptrc) by name.
  set_target_properties(${ARG_NAME} PROPERTIES ENABLE_EXPORTS ON)
  if(ARG_DESTINATION)
    _wendrel_rpath(${ARG_NAME} ${ARG_DESTINATION})
    install(TARGETS ${ARG_NAME} RUNTIME DESTINATION ${ARG_DESTINATION})
  endif()
endfunction()

function(wendrel_module)
  cmake_parse_arguments(ARG "" "NAME;DESTINATION;DESCRIPTION" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} MODULE ${ARG_SOURCES})
  # A module binds to its own copies of the in-house libraries and exports only what it names.
  set_target_properties(${ARG_NAME} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${ARG_NAME} PRIVATE -Wl,-Bsymbolic)
  _wendrel_defaults(${ARG_NAME})
  _wendrel_version_record(${ARG_NAME} "${ARG_DESCRIPTION}" "${ARG_NAME}.so")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION Bin)
  endif()
  _wendrel_rpath(${ARG_NAME} ${ARG_DESTINATION})
  install(TARGETS ${ARG_NAME} LIBRARY DESTINATION ${ARG_DESTINATION})
endfunction()

# The headers every test file reads, compiled once for all tests: GoogleTest's and the standard
# library's parse for longer than most test files themselves compile. A test whose options the
# compiled headers do not fit reads them as usual.
set(WENDREL_TEST_PCH_HOST "${CMAKE_CURRENT_LIST_DIR}/test_headers.cpp")
function(_wendrel_test_headers target)
  if(NOT TARGET wendrel_test_headers)
    add_executable(wendrel_test_headers "${WENDREL_TEST_PCH_HOST}")
    _wendrel_defaults(wendrel_test_headers)
    target_compile_options(wendrel_test_headers PRIVATE -fPIC)
    target_link_libraries(wendrel_test_headers PRIVATE GTest::gtest)
    target_precompile_headers(wendrel_test_headers PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
      <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex>
      <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)
  endif()
  # Qt asks its users for -fPIC: every test and the compiled headers take it alike.
  target_compile_options(${target} PRIVATE -fPIC)
  target_precompile_headers(${target} REUSE_FROM wendrel_test_headers)
endfunction()

# A GoogleTest program. HELPERS are targets the test starts as child processes; their paths
# reach the test as WENDREL_HELPER_<NAME> compile definitions. TIMEOUT is each test's bound in
# seconds (300 unless given).
function(wendrel_test)
  if(NOT WENDREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;HELPERS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  _wendrel_defaults(${ARG_NAME})
  _wendrel_test_headers(${ARG_NAME})
  # The main comes from wendrel_testing: it gives every test its own machine root.
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} wendrel_testing GTest::gtest GTest::gmock)
  set_target_properties(${ARG_NAME} PROPERTIES ENABLE_EXPORTS ON)
  foreach(helper IN LISTS ARG_HELPERS)
    string(MAKE_C_IDENTIFIER "${helper}" helper_id)
    string(TOUPPER "${helper_id}" helper_id)
    target_compile_definitions(${ARG_NAME} PRIVATE
                               "WENDREL_HELPER_${helper_id}=\"$<TARGET_FILE:${helper}>\"")
    add_dependencies(${ARG_NAME} ${helper})
  endforeach()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# A program that only tests start (child processes, fixtures); never installed.
function(wendrel_test_helper)
  if(NOT WENDREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  _wendrel_defaults(${ARG_NAME})
  _wendrel_version_record(${ARG_NAME} "${ARG_NAME}" "${ARG_NAME}")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

# Puts a file into a program's or library's file as the resource NAME of TYPE, which
# FindResource (platform/resource.h) finds. Attach it to the program or shared library itself:
# a static library's object would not be linked.
function(wendrel_resource)
  cmake_parse_arguments(ARG "" "TARGET;NAME;TYPE;FILE" "" ${ARGN})
  get_filename_component(file "${ARG_FILE}" ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" data_hex HEX)
  string(LENGTH "${data_hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # The entry: magic, type, name and size as NUL-terminated texts, then the bytes.
  set(entry_hex "")
  foreach(text IN ITEMS "WENDREL-RESOURCE-1" "${ARG_TYPE}" "${ARG_NAME}" "${size}")
    string(HEX "${text}" text_hex)
    string(APPEND entry_hex "${text_hex}00")
  endforeach()
  string(APPEND entry_hex "${data_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${entry_hex}")
  string(MAKE_C_IDENTIFIER "${ARG_TARGET}_${ARG_TYPE}_${ARG_NAME}" symbol)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_resource.cpp")
  set(text "// Generated from ${file}: the resource ${ARG_NAME} of type ${ARG_TYPE}.\n")
  string(APPEND text "namespace {\n[[gnu::used, gnu::section(\".wendrel_resources\")]] const unsigned char\n")
  string(APPEND text "    kWendrelResource_${symbol}[] = {${bytes}};\n}  // namespace\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
  target_sources(${ARG_TARGET} PRIVATE "${out}")
endfunction()

# A fuzz target: SOURCES define LLVMFuzzerTestOneInput for one parser; CORPUS (corpus/NAME
# unless given) holds its seed inputs. The fuzz build links it with libFuzzer; every other
# build with the tests links it with a main that feeds it each corpus file, a test of its own.
set(WENDREL_FUZZ_SUPPORT_DIR "${CMAKE_CURRENT_LIST_DIR}/fuzz")
function(wendrel_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT WENDREL_FUZZ AND NOT WENDREL_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${ARG_NAME}")
  endif()
  get_filename_component(corpus "${ARG_CORPUS}" ABSOLUTE)
  add_executable(${ARG_NAME} ${ARG_SOURCES} "${WENDREL_FUZZ_SUPPORT_DIR}/fuzz_support.cpp")
  _wendrel_defaults(${ARG_NAME})
  target_include_directories(${ARG_NAME} PRIVATE "${WENDREL_FUZZ_SUPPORT_DIR}")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES ENABLE_EXPORTS ON)
  if(WENDREL_FUZZ)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    # What scripts/fuzz reads to run the target on a copy of its corpus.
    set_property(GLOBAL APPEND PROPERTY WENDREL_FUZZ_TARGETS
                 "${ARG_NAME}=$<TARGET_FILE:${ARG_NAME}>=${corpus}")
  else()
    target_sources(${ARG_NAME} PRIVATE "${WENDREL_FUZZ_SUPPORT_DIR}/fuzz_replay.cpp")
    add_test(NAME fuzz_replay.${ARG_NAME} COMMAND ${ARG_NAME} "${corpus}")
    set_tests_properties(fuzz_replay.${ARG_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz_replay)
  endif()
endfunction()

# The list of fuzz targets of the fuzz build, for scripts/fuzz: name=program=corpus, one a line.
function(wendrel_fuzz_manifest)
  if(WENDREL_FUZZ)
    get_property(targets GLOBAL PROPERTY WENDREL_FUZZ_TARGETS)
    list(JOIN targets "\n" text)
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${text}\n")
  endif()
endfunction()
