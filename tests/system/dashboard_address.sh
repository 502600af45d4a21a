# Sourced by the main command's system tests.

# Prints the dashboard address that the main command started as process $2 writes to its log $1,
# once it has (a build from nothing takes a while: up to 30 minutes); nothing when the process
# ends first or the time runs out.
dashboard_address() {
  local found=""
  for _ in $(seq 1 3600); do
    found=$(sed 's/\x1b\[[0-9;]*m//g' "$1" | sed -n 's/^ *Dashboard *: *//p' | head -1)
    [ -n "$found" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.5
  done
  echo "$found"
}
