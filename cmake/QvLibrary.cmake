# One library per folder of src/. Each folder has a rank; a library may only
# depend on folders of lower rank, so the dependency graph stays acyclic and
# matches the layering in docs/architecture.md. tests/layering checks that the
# includes of every folder respect the same declaration.
set(QV_LAYERS
  types
  storage
  graph
  execution
  cypher
  gpu
  artifact_loader
  embedding
  server_protocol
  server_broker
  server_server
  server_engine
  query
  client
  embedded
  python)

# Unity builds: each library and test executable compiles its files in
# batches of up to QV_UNITY_BATCH, one translation unit per batch, so the
# headers they share are parsed, and their inline functions and templates
# compiled, once per batch instead of once per file. Off by default for the
# same reason as QV_PCH: a change to one file recompiles its whole batch.
# scripts/test turns it on for clean builds on small machines.
# scripts/unity_groups.py forms the batches: two files share one only if
# neither can change what the other's names mean (a same-named helper in the
# same namespace, a `using namespace` or alias whose names the other
# mentions, a header bringing in a namespace that would catch the other's
# `leaf::` qualifier, a macro left defined); a file that fits no batch
# compiles alone.
# The grouping reads the sources' and headers' text, so an edit to any of them
# configures again. Files with their own compile options are kept apart by CMake itself.
option(QV_UNITY "Compile each library and test folder in batches of files (unity build)" OFF)
set(QV_UNITY_BATCH 16 CACHE STRING "Files per unity batch")
# The test executables' own optimisation level in the optimised trees
# (-O<level>, qv_add_test_folder): unless set, g in unity trees and 1
# otherwise, decided at each configure so that turning QV_UNITY over changes it.
set(QV_TEST_OPT "" CACHE STRING "Optimisation level of the test executables' own files (empty: g in unity trees, else 1)")
if(NOT QV_TEST_OPT STREQUAL "")
  set(QV_TEST_OPT_LEVEL ${QV_TEST_OPT})
elseif(QV_UNITY)
  set(QV_TEST_OPT_LEVEL g)
else()
  set(QV_TEST_OPT_LEVEL 1)
endif()

# qv_unity_groups(<out> <file>...): the batches of the files, as lines
# "<group> <file>" (a file in none compiles alone).
function(qv_unity_groups out)
  # The reading of the headers is kept in the tree for the next target's call.
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/unity_groups.py
                          --cache ${CMAKE_BINARY_DIR}/unity_headers.cache ${QV_UNITY_BATCH} ${ARGN}
                  OUTPUT_VARIABLE groups COMMAND_ERROR_IS_FATAL ANY)
  # It reads the headers too: what they declare and which namespaces they open.
  file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/tests/*.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN} ${headers}
                                                                 ${PROJECT_SOURCE_DIR}/scripts/unity_groups.py)
  string(REPLACE "\n" ";" groups "${groups}")
  set(${out} ${groups} PARENT_SCOPE)
endfunction()

function(qv_unity target)
  if(NOT QV_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(files)
  foreach(src IN LISTS srcs)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    if(path MATCHES "\\.cpp$" AND EXISTS ${path})
      list(APPEND files ${path})
    endif()
  endforeach()
  qv_unity_groups(groups ${files})
  foreach(line IN LISTS groups)
    if(line MATCHES "^([0-9]+) (.*)$")
      set_source_files_properties(${CMAKE_MATCH_2} PROPERTIES UNITY_GROUP ${target}_${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ warns of a class whose member's type is file-local only outside the
  # main file, where it would mean a header's class: in a batch every source
  # is outside it. The trees without batches keep the warning.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # In a batch g++ 12 inlines across files and then reports members of
  # optionals it has just built as maybe uninitialised (as under the
  # sanitizers' -O1); which batch meets it moves with every new file. The
  # trees without batches keep the warning as an error.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endfunction()

function(qv_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  list(FIND QV_LAYERS ${name} rank)
  if(rank EQUAL -1)
    message(FATAL_ERROR "unknown layer ${name}")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    list(FIND QV_LAYERS ${dep} dep_rank)
    if(dep_rank EQUAL -1 OR NOT dep_rank LESS rank)
      message(FATAL_ERROR "layer ${name} may not depend on ${dep}")
    endif()
  endforeach()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A layer whose first code has not arrived yet still links.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(qv_${name} PRIVATE ${QV_WARNINGS})
  set_target_properties(qv_${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden)
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND deps qv_${dep})
  endforeach()
  target_link_libraries(qv_${name} PUBLIC ${deps} ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY QV_DECLARED_LAYERS "${name}:${ARG_DEPS}")
  qv_precompile(qv_${name} ${name})
  qv_unity(qv_${name})
endfunction()

# Ranks the sub-folders of a layer, low to high: a sub-folder may include only
# itself and lower-ranked sub-folders of its layer. Folders joined by '|' share
# a rank and do not see each other. Every source file of the layer must sit in
# a ranked sub-folder; names may be ranked before their folder has code.
function(qv_rank_folders name)
  list(FIND QV_LAYERS ${name} rank)
  if(rank EQUAL -1)
    message(FATAL_ERROR "unknown layer ${name}")
  endif()
  string(JOIN ">" order ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QV_FOLDER_RANKS "${name}=${order}")
endfunction()

# A GoogleTest executable for tests/<folder>/*.cpp, run by ctest as one test.
function(qv_add_test_folder folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(qv_${folder}_tests ${srcs})
  target_compile_options(qv_${folder}_tests PRIVATE ${QV_WARNINGS})
  target_include_directories(qv_${folder}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qv_${folder}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_precompile(qv_${folder}_tests ${folder} TEST)
  qv_unity(qv_${folder}_tests)
  # The tests' own code is checked, not timed: -O1 compiles it about a fifth
  # faster than -O2 (the libraries under test keep -O2), which counts on a
  # two-core machine's clean build. At -O1 g++ 12 inlines ScalarValue's
  # move into vector relocation differently and reports a bounds fault that
  # is not there (-Warray-bounds, -Wstringop-overflow); AddressSanitizer checks the real bounds.
  # A unity batch of test files spends most of its time optimising (about
  # two thirds at -O1), so the small machines' unity trees compile their
  # tests at -Og (QV_TEST_OPT), about a fifth faster; the trees without
  # batches keep -O1.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(qv_${folder}_tests PRIVATE -O${QV_TEST_OPT_LEVEL} -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  # Full output (not brief): when a hung run is stopped at its time limit, the
  # last test started is the one that hung.
  # ThreadSanitizer's Debug tree runs the suites about twenty times slower.
  set(timeout 900)
  if(QV_TSAN)
    set(timeout 5400)
  endif()
  # The suites also check every resident MERGE's payload beside its replay.
  set(environment "QV_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;QV_CHECK_MERGE_PAYLOADS=1")
  # In a sanitizer tree the longest suites run as shards side by side: run
  # whole, one of them outlasts every other suite together (the device suite
  # takes over twenty minutes under ThreadSanitizer), and the stage's share
  # of the run ends before it does. A shard is named <suite>/<index>.
  set(shards 1)
  if((QV_TSAN OR QV_SANITIZE) AND folder IN_LIST QV_SHARDED_SUITES)
    set(shards ${QV_SANITIZER_SHARDS})
  endif()
  if(shards EQUAL 1)
    add_test(NAME ${folder} COMMAND qv_${folder}_tests)
    set_tests_properties(${folder} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${timeout})
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${folder}/${index} COMMAND qv_${folder}_tests)
    set_tests_properties(
      ${folder}/${index} PROPERTIES ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
                                    TIMEOUT ${timeout})
  endforeach()
endfunction()

# Compiles a shader text natively into `target`: the generated file includes
# the text through the shader prelude, binds each kernel's parameters and
# defines `<namespace>::<table>()`, the table of its kernels with their
# digests (and, with TEXT, `<namespace>::<text>()`, the text itself).
function(qv_metal_kernels target shader namespace table)
  cmake_parse_arguments(ARG "" "TEXT" "PRELUDE" ${ARGN})
  get_filename_component(stem ${shader} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_kernels.cpp)
  set(extra)
  if(ARG_TEXT)
    set(extra --text ${ARG_TEXT})
  endif()
  # Preludes of shared helpers go before the shader, in the order given, in
  # the carried text and in the native build.
  set(prelude_dep)
  foreach(prelude IN LISTS ARG_PRELUDE)
    list(APPEND extra --prelude ${prelude})
    list(APPEND prelude_dep ${prelude})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen_metal_kernels.py ${shader} ${out}
            ${namespace} ${table} ${extra}
    DEPENDS ${shader} ${prelude_dep} ${PROJECT_SOURCE_DIR}/scripts/gen_metal_kernels.py
    COMMENT "Building the kernels of ${stem}")
  target_sources(${target} PRIVATE ${out})
  # Kernels are the device's hot loops: the full vectorizer (no fast-math, so
  # results stay the same) pays for itself there.
  # A kernel file includes only the shader prelude, and a precompiled header
  # built at the target's -O2 would not serve its -O3.
  set_source_files_properties(${out} PROPERTIES INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/gpu/mtl/msl
                                                COMPILE_OPTIONS -O3 SKIP_PRECOMPILE_HEADERS ON)
endfunction()
