#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Idempotent: installs only what is missing and prints nothing when all is present.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git clang lld libclang-rt-14-dev
  # schemas and RPC
  protobuf-compiler libprotobuf-dev protobuf-compiler-grpc libgrpc++-dev golang-github-gogo-googleapis-dev
  # Boost 1.81 (Asio, Beast, URL, Program_options)
  libboost1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev
  # storage
  libsqlite3-dev sqlite3 libsoci-dev libmariadb-dev
  # logging, configuration, utilities
  libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  libssl-dev zlib1g-dev uuid-dev libre2-dev liblog4cplus-dev libinih-dev
  libpaho-mqtt-dev libpaho-mqttpp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nghttp2-client
  mariadb-server mariadb-client mosquitto mosquitto-clients curl openssl gzip procps python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "bootstrap: done"
