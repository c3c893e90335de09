# Shared by the scripts that start the local cloud and the broker in the background.

# waitfor SECONDS PID FILE: until FILE exists; fails when PID ends first or time runs out.
waitfor() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [ -e "$3" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
