#!/usr/bin/env bash
# An installation as an administrator makes one: `cmake --install` into a prefix, the tree
# registered in a machine root with platform/register (systemd units written into a folder of
# the test), the service started through it, the quick suite run with wmic, and the tree
# unregistered again, leaving no process, service, setting, schema or unit behind.
#   install_test.sh BUILD_DIR
set -uo pipefail
build=$1
work=$(mktemp -d /tmp/wendrel-install.XXXXXX)
prefix=$work/opt/wendrel
export WENDREL_MACHINE=$work/machine
export QT_QPA_PLATFORM=offscreen
failures=0 passes=0

check() {
  local what=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: $what" >&2
  fi
}

# Whatever happens, nothing of this machine root outlives the test.
cleanup() {
  local marker="WENDREL_MACHINE=$WENDREL_MACHINE" f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [[ "$pid" == "$$" ]] && continue
    { tr "\0" "\n" <"$f"; } 2>/dev/null | grep -qxF "$marker" && kill -9 "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

machine_processes() {
  local marker="WENDREL_MACHINE=$WENDREL_MACHINE" f pid exe
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [[ "$pid" == "$$" || "$pid" == "$BASHPID" ]] && continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    [[ "$exe" == "$prefix/"* ]] || continue
    { tr "\0" "\n" <"$f"; } 2>/dev/null | grep -qxF "$marker" && echo "$pid"
  done
  return 0
}

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAILED: cmake --install" >&2; exit 1; }
platform=$prefix/platform
ns='root\QEVV1'
# A quick level of a few seconds on the least memory, house numbers only, without the rest after
# each window, so that the buffer is tested once (a run that does not test it once warns).
sed -i -e 's/CmdArgs="-MAXMEM=100"/CmdArgs="-MAXMEM=1"/' \
  -e 's/-DURATION=300 -SUBTESTS=0X00000007/-DURATION=5 -FULL -SUBTESTS=0X00000001/' \
  "$prefix/Config/ToolInfo.xml"
# The memory test alone: the other tools would write into this machine's disks or send echo
# requests to its own networks.
sed -i -e 's/Selected="True"/Selected="False"/' \
  -e '/Toolname="MemoryTest"/s/Selected="False"/Selected="True"/' \
  "$prefix/Config/TestSuites/WinYORB_Level1.xml"

check "register" "$platform/register" --start --no-group --units "$work/units"
check "the service runs" bash -c "'$platform/sc' query Runwarden | grep -q 'STATE : 4 RUNNING'"
check "the wmid unit" grep -qxF "ExecStart=\"$platform/wmid\" --foreground" "$work/units/wendrel-wmid.service"
check "the service unit" grep -qxF "ExecStart=\"$platform/wsvc\" --foreground \"Runwarden\"" \
  "$work/units/wendrel-runwarden.service"
check "the service unit follows wmid" grep -qxF "After=wendrel-wmid.service" \
  "$work/units/wendrel-runwarden.service"

check "the suite starts" "$platform/wmic" /namespace:"$ns" path CKWO_TestSuiteConfig call Start \
  ConfigFile=WinYORB_Level1.xml TestSuite=WinYORB
running() {
  "$platform/wmic" /namespace:"$ns" path CKWO_TestSuiteConfig call IsRunning 2>/dev/null |
    grep -qiE '^IsRunning=(TRUE|-1|1)$'
}
deadline=$((SECONDS + 180))
while running && ((SECONDS < deadline)); do sleep 1; done
check "the suite ends" test "$SECONDS" -lt "$deadline"
rows=$("$platform/wmic" /namespace:"$ns" path CKwo_SingleTest get TestName,State /format:list)
check "the memory test ran to its end" grep -qx "State=6" <<<"$rows"
result=$("$platform/wmic" /namespace:"$ns" path CKWO_TestSuite get Result /format:list | sed -n 's/^Result=//p')
check "the suite found no error (Result=$result)" test "$result" = 1

# A program of the installation that ignores SIGTERM: --stop still ends it, in bounded time.
cp /bin/sleep "$prefix/Tests/Stuck"
(trap '' TERM; exec "$prefix/Tests/Stuck" 600) &
check "register --stop returns" timeout 120 "$platform/register" --stop
check "register --stop leaves no process" test -z "$(machine_processes)"
rm -f "$prefix/Tests/Stuck"

check "unregister" "$platform/register" --unregister --units "$work/units"
check "no process is left" test -z "$(machine_processes)"
"$platform/sc" query Runwarden >/dev/null 2>&1
check "the service is gone" test $? -eq 160
check "the settings are gone" bash -c "! '$platform/reg' query 'HKLM\\SOFTWARE\\Norvane\\Wendrel' >/dev/null 2>&1"
check "the units are gone" test ! -e "$work/units/wendrel-wmid.service" -a ! -e "$work/units/wendrel-runwarden.service"
check "the schema is gone" bash -c "! '$platform/wmic' /namespace:'$ns' path CKwo_SingleTest get ID >/dev/null 2>&1"

echo "$passes passed, $failures failed"
((failures == 0))
