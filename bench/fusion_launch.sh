#!/bin/bash
# fusion_launch to the window mapped, against `xpra attach` of the same session, in rounds
# that alternate the order (see README).
set -euo pipefail
build=${1:-build}
cmake --build "$build" -j2 --target chat_fusion_test
cd "$build/tests/chat"
PATH="$(cd ../../.. && pwd)/sim/bin:$PATH" ./chat_fusion_test --gtest_also_run_disabled_tests \
  --gtest_filter='FusionRig.DISABLED_BenchLaunchAgainstPlainAttach'
