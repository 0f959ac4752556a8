# Precompiled headers. Most of a file's compile time goes into the headers it
# includes (the statement engine's, the backend's and the database's take 5 to
# 17 s on their own); precompiling them saves their parsing in every file,
# about 15 % of a clean build. Each library and test executable with many or
# heavy files gets one: the standard headers most files use, plus the few of
# its own headers that most of its files reach.
# Off by default: a change to any header a precompiled one reaches recompiles
# every file of its target and misses ccache for all of them, which costs more
# than it saves wherever ccache is warm. scripts/test turns it on for clean
# builds on small machines. Trees without it still compile every file on its
# own includes, so a missing include is caught there.
option(QV_PCH "Precompile the headers most files of a library or test folder include" OFF)

set(QV_PCH_STD
  <algorithm> <array> <atomic> <cmath> <cstdint> <cstring> <expected> <functional> <limits> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h>)

# The project headers of each library and test folder, by what most of their
# files include directly or through others.
set(QV_PCH_graph "graph/store/graph_types.h" "graph/adjacency/csr.h")
set(QV_PCH_execution "execution/cpu/cpu_backend.h")
set(QV_PCH_cypher
  "cypher/view/graph_read_view.h" "cypher/plan/physical_plan.h" "cypher/syntax/builtin.h"
  "cypher/procedure/definition.h" "cypher/bind/transaction_dependencies.h"
  "execution/backend/execution_backend.h" "execution/result/query_result.h" "execution/row/row.h")
set(QV_PCH_gpu "execution/backend/execution_backend.h" "gpu/accelerator/gpu_resident.h" "gpu/metal/device_work.h")
set(QV_PCH_server_broker "server/broker/reply.h" "server/broker/state.h")
set(QV_PCH_server_server "server/server/database.h")
set(QV_PCH_embedded "embedded/database.h")
set(QV_PCH_python "python/convert.h")
set(QV_PCH_test_graph "graph/columns/property_columns.h")
set(QV_PCH_test_execution "execution/cpu/cpu_fixture.h")
set(QV_PCH_test_cypher
  "cypher/bind/binder.h" "cypher/plan/physical_plan.h" "cypher/syntax/parser.h" "graph/index/statistics.h"
  "execution/backend/execution_backend.h" "execution/result/query_result.h" "graph/store_test_util.h")
set(QV_PCH_test_gpu "gpu/metal/device_fixture.h" "gpu/metal/metal_backend.h" "gpu/mtl/device.h")
set(QV_PCH_test_embedded "embedded/database.h" "embedded/database_core.h" "storage/temp_dir.h")
set(QV_PCH_test_server_broker "server_broker/broker_fixture.h")
set(QV_PCH_test_server_server "server_server/fixture.h")

# In a unity tree these libraries compile in two to five batches, each of
# which parses their heavy header once: building the precompiled header costs
# more than it saves them. CPU time (user + sys) of the target's batches
# without it, against the header plus the batches on it, 2 January:
# qv_embedded 30.7 s against 18.0 + 21.4 s, qv_python_core 32.2 against
# 19.6 + 23.9 s, qv_server_server 107.9 against 15.7 + 99.6 s. File by file
# they keep it.
set(QV_PCH_UNITY_SKIP embedded python server_server)

# qv_precompile(<target> <key> [TEST]): a library's key is its layer, a test
# executable's its folder.
function(qv_precompile target key)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT QV_PCH)
    return()
  endif()
  if(QV_UNITY AND NOT ARG_TEST AND key IN_LIST QV_PCH_UNITY_SKIP)
    return()
  endif()
  if(ARG_TEST)
    set(own ${QV_PCH_test_${key}})
  else()
    set(own ${QV_PCH_${key}})
  endif()
  # Only where it pays: a precompiled header costs 10 to 30 s to build and
  # 100 to 450 MB of disk, more than it saves a target of a few light files.
  if(NOT own)
    return()
  endif()
  set(headers ${QV_PCH_STD} ${own})
  if(ARG_TEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  # Named with <>: a quoted name would be taken relative to the listing folder.
  list(TRANSFORM headers REPLACE "^([^<].*)$" "<\\1>")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
