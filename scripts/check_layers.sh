#!/usr/bin/env bash
# The layering rules of the source tree, checked on every test run: lower layers never include upward.
#  - nothing outside app/ includes app/ (benchmarks and fuzz targets may);
#  - nothing outside tests/ includes tests/;
#  - the server's code (platform/) includes no stand-in (sim/); only the tests beside it (*_test.cc) start and
#    steer the stand-ins;
#  - the shared core (platform/core/) includes no other part of the server: not the trading calendar and data
#    clients (platform/data, platform/data-serv), not a subsystem, not term/ or broker/;
#  - the adapter (tradegw-direct/) includes no server code: only its own folder, the schemas, sim/ctp's API
#    layer and platform/core/util; its tests (*_test.cc and testing/) may also wait on conditions with the
#    header-only platform/core/testing/wait_until.h.
# Prints each offending line and fails when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
report() {
  local rule=$1 hits=$2
  if [ -n "$hits" ]; then
    echo "layering: $rule"
    echo "$hits" | sed 's/^/  /'
    status=1
  fi
}

report "only app/, bench/ and fuzz/ may include app/" \
  "$(git grep -nE '^\s*#\s*include\s+"app/' -- ':!app/' ':!bench/' ':!fuzz/' ':!*.md' 2>/dev/null)"
report "only tests/ may include tests/" \
  "$(git grep -nE '^\s*#\s*include\s+"tests/' -- ':!tests/' ':!*.md' 2>/dev/null)"
report "only the tests in platform/ may include sim/" \
  "$(git grep -nE '^\s*#\s*include\s+"sim/' -- 'platform/' ':!*_test.cc' 2>/dev/null)"
report "platform/core/ includes nothing of the server outside platform/core/" \
  "$(git grep -nE '^\s*#\s*include\s+"(platform|term|broker)/' -- 'platform/core/' 2>/dev/null |
     grep -vE '#\s*include\s+"platform/core/')"
report "the adapter includes no server code" \
  "$(git grep -nE '^\s*#\s*include\s+"(app|term|broker|platform)/' -- 'tradegw-direct/' 2>/dev/null |
     grep -vE '#\s*include\s+"platform/core/util/' |
     grep -vE '^tradegw-direct/([^:]*_test\.cc|[^:]*/testing/[^:]*):[0-9]+:\s*#\s*include\s+"platform/core/testing/wait_until\.h"')"
exit $status
