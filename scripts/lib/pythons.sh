# Sourced by the packaging scripts. `find_python 3.12` prints the path of a CPython 3.12
# interpreter (pyenv's newest 3.12.x, else python3.12 on PATH) or nothing; `newest_python`
# prints the newest supported one.
SUPPORTED_PYTHONS=(3.10 3.11 3.12 3.13)

find_python() {
  local minor=$1 version path
  if command -v pyenv >/dev/null 2>&1; then
    version=$(pyenv versions --bare 2>/dev/null | grep -E "^${minor//./\\.}\.[0-9]+$" | sort -V | tail -n 1 || true)
    if [ -n "$version" ]; then
      path="$(pyenv prefix "$version" 2>/dev/null)/bin/python"
      if [ -x "$path" ]; then
        echo "$path"
        return 0
      fi
    fi
  fi
  # pyenv's shims exist for every installed version but fail for those not selected, so run it.
  path=$(command -v "python$minor" 2>/dev/null) && "$path" -c '' 2>/dev/null && echo "$path"
  return 0
}

newest_python() {
  local index path
  for ((index = ${#SUPPORTED_PYTHONS[@]} - 1; index >= 0; index--)); do
    path=$(find_python "${SUPPORTED_PYTHONS[index]}")
    if [ -n "$path" ]; then
      echo "$path"
      return 0
    fi
  done
  command -v python3
}
