# Sourced by the scripts that unpack Debian packages into .toolchain/
# without installing them (toolchain.sh, tidy.sh, wheeltools.sh): a private
# apt configuration over Debian sid, its list and cache in folders of ours.

# The archive address from the machine's own apt sources (deb822 files
# first, then sources.list), leaving out the security archive; empty when
# there is none.
debian_uri() {
  local uri="" f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ {print $2; exit}' "$f")
    case "$uri" in *security*|"") uri="" ;; *) break ;; esac
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  printf '%s' "$uri"
}

# debian_sources STATE URI: the private list of sid's main packages at URI.
debian_sources() {
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $2 sid main" >"$1/sources.list"
}

# debian_aptopts STATE CACHE: sets the array `aptopts`, the options that make
# apt-get use the list in STATE and the cache in CACHE, nothing of the system's.
debian_aptopts() {
  aptopts=(-o "Dir::Etc::SourceList=$1/sources.list" -o Dir::Etc::SourceParts=/dev/null
           -o "Dir::State::Lists=$1/lists" -o "Dir::Cache=$2"
           -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
}
