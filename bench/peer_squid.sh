# Sourced by the bench scripts: squid as a peer to compare against, from Debian, never in the
# product. squid_install installs it when missing; squid_configure DIR PORT writes a minimal
# configuration (no cache, no access log, loopback clients only) to DIR/squid.conf.
squid_install() {
  command -v squid >/dev/null && return 0
  local created_policy="" status=0
  # No service start from the package's scripts.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d
    created_policy=1
  fi
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends squid >/dev/null || status=$?
  [ -n "$created_policy" ] && rm -f /usr/sbin/policy-rc.d
  return $status
}

squid_configure() {  # DIR PORT
  local dir=$1 port=$2
  mkdir -p "$dir"
  cat > "$dir/squid.conf" <<CONF
http_port 127.0.0.1:$port
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $dir/cache.log
pid_filename $dir/squid.pid
coredump_dir $dir
shutdown_lifetime 1 seconds
via off
forwarded_for delete
CONF
  chown -R proxy "$dir"
  chmod 755 "$(dirname "$dir")"
}
