# Sourced by the builds that take their libraries from third-party.txt.

# The COLUMN (2: Debian package, 3: release, 4: upstream tag, 5: repository)
# of library NAME in third-party.txt.
third_party() {  # name column
  awk -v n="$1" -v c="$2" '$1 == n {print $c; found = 1} END {exit !found}' third-party.txt ||
    { echo "third-party.txt names no $1" >&2; return 1; }
}

# RapidJSON 1.1.0's GenericStringRef::operator= assigns its const members,
# which Clang from LLVM 19 on (Xcode 16.3 and later) and GCC 14 reject even
# where nothing calls it. Later upstream commits declare it without a body;
# here it is deleted. Applied to the headers of DIR/rapidjson/document.h.
fix_rapidjson() {  # include-dir
  local doc=$1/rapidjson/document.h
  local body='GenericStringRef& operator=(const GenericStringRef& rhs) { s = rhs.s; length = rhs.length; }'
  grep -qF "$body" "$doc" || { echo "$doc: not RapidJSON 1.1.0's operator=" >&2; return 1; }
  sed -i.orig "s|$body|GenericStringRef\\& operator=(const GenericStringRef\\& rhs) = delete;|" "$doc"
  rm -f "$doc.orig"
}
